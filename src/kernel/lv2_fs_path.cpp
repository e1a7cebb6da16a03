/*
 * Maps a guest path to a host path. The guest path is normalised first, then tried against the
 * folders set for /dev_hdd0/ and /dev_flash/, then against a USRDIR base, and last placed below
 * the root. Only the root case probes the host for other layouts, and it keeps the plain joined
 * path when none exists, so a file about to be created still gets a name. Settings are cached
 * under one lock and handed out as a copy.
 */
#include "src/kernel/lv2_fs_path.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "host/fs.h"
#include "src/core/process/env.h"
#include "src/kernel/fs_guest_path.h"

namespace {

// Both hosts accept '/' between path parts; Linux accepts nothing else.
constexpr char kSep = '/';
constexpr size_t kRootMax = 511;

struct FsEnv {
    std::string root = ".";
    bool hdd0_set = false;
    std::string hdd0;
    std::string flash;  // empty: not used
};

std::mutex g_env_lock;
FsEnv g_env;
bool g_env_read = false;

// The values of one mapping; read once, the root re-read while it is still ".".
FsEnv env_now() {
    std::lock_guard<std::mutex> hold(g_env_lock);
    if (!g_env_read) {
        const char* h = env_folder("PS3_HDD0_ROOT");
        g_env.hdd0_set = h != nullptr;
        g_env.hdd0 = h ? h : "";
        const char* f = env_get("PS3_DEV_FLASH");
        g_env.flash = f ? f : "";
        g_env_read = true;
    }
    // While PS3_VFS_ROOT is unset the root stays "." and each call asks again, so a value set
    // later is still picked up.
    if (g_env.root == ".") {
        if (const char* r = env_folder("PS3_VFS_ROOT")) g_env.root = std::string(r).substr(0, kRootMax);
    }
    return g_env;
}

// Exists on the host as the file calls will find it: either separator, any case.
bool exists(const char* path) {
    HostFsStat st;
    return path && host_fs_stat(path, &st);
}

bool starts_with(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

std::string with_host_separators(std::string s) {
    for (char& c : s)
        if (c == '\\') c = kSep;
    return s;
}

// "a/b" whole into out; host separators.
FsPathAnswer join(char* out, size_t size, const std::string& a, const char* b) {
    return fs_path_fit(out, size, with_host_separators(a + "/" + b));
}

// Replaces `out` with `candidate` when that exists and fits.
void take_if_there(char* out, size_t size, const std::string& candidate) {
    if (candidate.size() < size && exists(candidate.c_str())) fs_path_fit(out, size, candidate);
}

const char* const kDevicePrefixes[] = {"/dev_bdvd/", "/app_home/", "/dev_hdd0/",   "/dev_hdd1/",
                                       "/dev_flash/", "/host_root/", "/dev_usb000/", "/dev_usb/"};

} // namespace

void lv2_fs_path_env_reload() {
    std::lock_guard<std::mutex> hold(g_env_lock);
    g_env = FsEnv{};
    g_env_read = false;
}

void lv2_fs_layout_fixup(char* path, size_t size, size_t from, bool may_remove) {
    if (!path || !*path || exists(path)) return;
    std::string p = path;
    if (from > p.size()) return;
    // A path with /PS3_GAME/ after `from` gets only the removal tried: "r/PS3_GAME/USRDIR/a"
    // becomes "r/USRDIR/a", the 10 skipped characters being "/PS3_GAME/".
    if (size_t game = p.find("/PS3_GAME/", from); may_remove && game != std::string::npos) {
        take_if_there(path, size, p.substr(0, game) + "/" + p.substr(game + 10));
        return;
    }
    size_t m = p.find("/USRDIR/", from);
    if (m == std::string::npos) m = p.find("\\USRDIR\\", from);
    if (m == std::string::npos) return;
    take_if_there(path, size, with_host_separators(p.substr(0, m) + "/PS3_GAME" + p.substr(m)));
}

FsPathAnswer lv2_fs_map_path(const char* guest, char* out, int size) {
    if (!out || size <= 0) return FS_PATH_TOO_LONG;
    size_t n = static_cast<size_t>(size);
    out[0] = 0;
    std::string normal;
    if (FsPathAnswer a = fs_guest_path_normal(guest, &normal)) return a;
    // From here `guest` points into `normal`, which must stay unchanged until the return.
    guest = normal.c_str();
    FsEnv env = env_now();
    // Tested before USRDIR, so a hard-disk path that contains USRDIR/ still goes to its own
    // folder.
    if (env.hdd0_set && starts_with(guest, "/dev_hdd0/")) return join(out, n, env.hdd0, guest + 10);
    if (!env.flash.empty() && starts_with(guest, "/dev_flash/")) return join(out, n, env.flash, guest + 11);
    const char* rest = nullptr;
    if (const char* u = std::strstr(guest, "USRDIR/")) {
        if (const char* base = env_get("PS3_USRDIR_BASE"); base && *base) return join(out, n, base, u);
        rest = u;
    }
    // The first matching prefix wins, and a `rest` already cut at USRDIR/ is kept.
    for (const char* p : kDevicePrefixes)
        if (!rest && starts_with(guest, p)) rest = guest + std::strlen(p);
    if (!rest) {
        if (const char* a = std::strstr(guest, "app_home/")) rest = a + 9;
        else rest = guest[0] == '/' ? guest + 1 : guest;
    }
    if (FsPathAnswer a = join(out, n, env.root, rest)) return a;
    // With root "r", "/dev_bdvd/PS3_GAME/USRDIR/a" was joined as "r/USRDIR/a"; when that is
    // absent, "r/extracted/USRDIR/a" is tried, and the fixup at the end tries
    // "r/PS3_GAME/USRDIR/a".
    if (const char* u = std::strstr(guest, "/USRDIR/"); u && !exists(out))
        take_if_there(out, n, with_host_separators(env.root + "/extracted/USRDIR/" + (u + 8)));
    if (!exists(out)) take_if_there(out, n, with_host_separators(env.root + "/USRDIR/" + rest));
    lv2_fs_layout_fixup(out, n, env.root.size(), false);
    return FS_PATH_OK;
}
