/*
 * Finds the user's videos folder, and makes folders or moves files without overwriting. The folder
 * comes from the user-dirs file when that names a usable one, else it is Videos under HOME;
 * without HOME the answer is empty. The two disk calls report failure as false plus the errno
 * value.
 */
#include "host/folders.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

namespace {

constexpr size_t kLineMax = 4096;

// One value of user-dirs.dirs: XDG_VIDEOS_DIR="$HOME/..." or an absolute path, quoted.
std::string xdg_videos(const std::string& home) {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::string file = (config && *config ? std::string(config) : home + "/.config") + "/user-dirs.dirs";
    std::FILE* f = std::fopen(file.c_str(), "r");
    if (!f) return {};
    char line[kLineMax];
    std::string found;
    static const char kKey[] = "XDG_VIDEOS_DIR=\"";
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, kKey, sizeof kKey - 1)) continue;
        std::string v(line + sizeof kKey - 1);
        size_t quote = v.find('"');
        if (quote == std::string::npos) continue;
        v.resize(quote);
        // With home /home/u, $HOME/Clips becomes /home/u/Clips. A value that is still relative is
        // passed over, and a later usable line replaces an earlier one.
        if (v.rfind("$HOME", 0) == 0) v = home + v.substr(5);
        if (!v.empty() && v[0] == '/') found = v;
    }
    std::fclose(f);
    return found;
}

} // namespace

std::string host_videos_folder() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return {};
    std::string xdg = xdg_videos(home);
    return xdg.empty() ? std::string(home) + "/Videos" : xdg;
}

bool host_make_folder(const char* path, uint32_t* error) {
    if (mkdir(path, 0777) == 0) return true;
    // Kept first, as the stat below may overwrite errno. A folder already there, also one reached
    // through a link, counts as success.
    int e = errno;
    struct stat st;
    if (e == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return true;
    *error = static_cast<uint32_t>(e);
    return false;
}

bool host_move_noreplace(const char* from, const char* to, uint32_t* error) {
    // The kernel tests for the target and renames in one step, so a file created in between is not
    // overwritten; an existing target gives EEXIST.
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
    *error = static_cast<uint32_t>(errno);
    return false;
}
