/*
 * Maps save names to host folders and lists, types, describes and retires what they hold. Paths
 * start at savedata_resolve_root, and savedata_folder_path joins a name to it without checking the
 * name. Parameters pass through an escaped text form on their way to and from PARAM.SFO. PARAM.PFD
 * is a plain list of names, and it decides whether a file without a fixed name is typed secure or
 * normal, so a secure write has to be followed by savedata_add_secure_file.
 */
#include "libs/savedata_store.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "host/calendar.h"
#include "host/fs.h"
#include "libs/dir_chain.h"
#include "libs/guest_text.h"
#include "src/core/process/env.h"

namespace {

// Roots of 959 characters still leave room: with a 31-character folder, a 12-character file and
// two slashes a path has 1004, below 1023.
constexpr size_t kPathMax = 1023, kLineMax = 2047, kPfdLineMax = 63;
constexpr int kTrashTries = 100;
constexpr const char* kDefaultRoot = "./gamedata/dev_hdd0/home/00000001/savedata";

struct Special {
    const char* name;
    uint32_t type;
};
// These pairs must agree with kFixedNames in the runner, which turns the same types back into
// names.
constexpr Special kSpecial[] = {{"ICON0.PNG", SAVE_FILE_ICON0},
                                {"ICON1.PAM", SAVE_FILE_ICON1},
                                {"PIC1.PNG", SAVE_FILE_PIC1},
                                {"SND0.AT3", SAVE_FILE_SND0}};

// The bookkeeping files, which listings leave out and which do not count as content of a save.
bool is_meta(const char* name) {
    return std::strcmp(name, "PARAM.SFO") == 0 || std::strcmp(name, "PARAM.PFD") == 0;
}

// A field up to its first NUL, never past the field.
std::string field(const char* f, size_t width) {
    return std::string(f, strnlen(f, width));
}

// The backslash has to be escaped too: a value holding a backslash followed by the letter n would
// otherwise come back as a line break.
std::string escaped(const std::string& v) {
    std::string out;
    for (char c : v) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\\')
            out += "\\\\";
        else
            out += c;
    }
    return out;
}

// A later line of the same key replaces the whole field: no byte of the earlier value stays.
void unescape_into(const char* v, char* out, size_t max_chars) {
    std::memset(out, 0, max_chars + 1);
    size_t n = 0;
    for (; *v && n < max_chars; v++) {
        char c = *v;
        // Other pairs and a backslash at the end of the value are kept as they stand. Reading v[1]
        // stays in bounds because the string ends in a NUL.
        if (c == '\\' && (v[1] == 'r' || v[1] == 'n' || v[1] == '\\')) {
            c = v[1] == 'r' ? '\r' : v[1] == 'n' ? '\n' : '\\';
            v++;
        }
        out[n++] = c;
    }
    out[n] = 0;
}

// A save's small text file whole, up to 1 MB; false when it cannot be opened.
bool read_text(const char* path, std::string* text) {
    constexpr size_t kTextMax = 1u << 20;
    std::FILE* f = host_fs_open(path, "rb");
    if (!f) return false;
    char chunk[4096];
    size_t n;
    // Appends to *text, so callers pass an empty string. The size is tested before each chunk is
    // added.
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0 && text->size() < kTextMax)
        text->append(chunk, n);
    std::fclose(f);
    return true;
}

bool store_is_dir(const std::string& path) {
    HostFsStat st;
    return host_fs_stat(path.c_str(), &st) && st.is_dir;
}

} // namespace

const char* savedata_resolve_root() {
    // The static initialiser runs once, on the first call, so a later change of the environment
    // has no effect and the returned pointer stays valid.
    static const std::string root = [] {
        const char* dir = env_get("PS3_SAVEDATA_DIR");
        if (dir && *dir && std::strlen(dir) <= SAVE_ROOT_MAX) {
            std::printf("[cellSaveData] saves in %s (PS3_SAVEDATA_DIR)\n", dir);
            return std::string(dir);
        }
        return std::string(kDefaultRoot);
    }();
    return root.c_str();
}

std::string savedata_folder_path(const char* name) {
    std::string path = std::string(savedata_resolve_root()) + "/" + name;
    if (path.size() > kPathMax) path.resize(kPathMax);
    return path;
}

void savedata_make_dirs(const char* path) {
    dir_chain_make(path, kPathMax);
}

uint32_t savedata_list_folders(const char* prefix, SaveFolderName* out, uint32_t capacity) {
    // Listing creates the root when it is missing, so a first run finds an empty folder.
    savedata_make_dirs(savedata_resolve_root());
    HostFsDir* dir = host_fs_opendir(savedata_resolve_root());
    if (!dir) return 0;
    size_t prefix_len = prefix ? std::strlen(prefix) : 0;
    char name[256];
    bool folder;
    uint32_t found = 0;
    while (host_fs_readdir(dir, name, sizeof name, &folder)) {
        // Skipping a leading '.' also keeps the ".deleted" trash folder out of the list.
        if (!folder || name[0] == '.' || std::strlen(name) > SAVE_NAME_MAX) continue;
        if (prefix_len && std::strncmp(name, prefix, prefix_len) != 0) continue;
        if (out && found < capacity) text_copy(out[found].name, sizeof out[found].name, name);
        // Counts matches beyond capacity too, so a caller can tell that its array was too small.
        found++;
    }
    host_fs_closedir(dir);
    return found;
}

uint32_t savedata_file_type(const std::string& folder, const char* name) {
    // The fixed names are tried first, so ICON0.PNG keeps its own type even if PARAM.PFD lists it.
    for (const Special& s : kSpecial)
        if (std::strcmp(name, s.name) == 0) return s.type;
    return savedata_is_secure_file(folder, name) ? SAVE_FILE_SECURE : SAVE_FILE_NORMAL;
}

// With a null out it only counts, without querying or typing the files. The return value may
// exceed capacity, so callers must limit their walk over the array themselves.
uint32_t savedata_list_dir(const std::string& folder, SaveFileEntry* out, uint32_t capacity) {
    HostFsDir* dir = host_fs_opendir(folder.c_str());
    if (!dir) return 0;
    char name[256];
    bool sub;
    uint32_t count = 0;
    while (host_fs_readdir(dir, name, sizeof name, &sub)) {
        if (sub || is_meta(name)) continue;
        if (out && count < capacity) {
            SaveFileEntry& e = out[count];
            // Zeroed so that a file whose query fails is listed with size 0.
            HostFsStat st{};
            host_fs_stat((folder + "/" + name).c_str(), &st);
            e.type = savedata_file_type(folder, name);
            e.size = st.size;
            text_copy(e.name, sizeof e.name, name);
        }
        count++;
    }
    host_fs_closedir(dir);
    return count;
}

bool savedata_is_existing(const std::string& folder) {
    HostFsStat st;
    if (!store_is_dir(folder) || !host_fs_stat((folder + "/PARAM.SFO").c_str(), &st)) return false;
    // A folder holding nothing but PARAM.SFO and PARAM.PFD is still a new save.
    return savedata_list_dir(folder, nullptr, 0) > 0;
}

// The reserved and rest members are not written, so they come back as zero after a round trip.
// Text fields go through field() because a full one may have no closing NUL.
std::string savedata_param_sfo_text(const SaveParams& p) {
    return "TITLE=" + escaped(field(p.title, sizeof p.title)) + "\n" +
           "SUB_TITLE=" + escaped(field(p.subtitle, sizeof p.subtitle)) + "\n" +
           "DETAIL=" + escaped(field(p.detail, sizeof p.detail)) + "\n" +
           "ATTRIBUTE=" + std::to_string(p.attribute) + "\n" +
           "LIST_PARAM=" + escaped(field(p.list_param, sizeof p.list_param)) + "\n";
}

void savedata_parse_param_sfo(const char* text, size_t size, SaveParams* out) {
    std::memset(out, 0, sizeof *out);
    struct Key {
        const char* prefix;
        char* into;
        size_t max_chars;
    } const keys[] = {{"TITLE=", out->title, sizeof out->title - 1},
                      {"SUB_TITLE=", out->subtitle, sizeof out->subtitle - 1},
                      {"DETAIL=", out->detail, sizeof out->detail - 1},
                      {"LIST_PARAM=", out->list_param, sizeof out->list_param - 1}};
    size_t at = 0;
    while (at < size) {
        size_t end = at;
        while (end < size && text[end] != '\n')
            end++;
        // A line beyond 2047 characters is cut, and its remainder is skipped because the position
        // moves on to the real line end.
        std::string line(text + at, std::min(end - at, kLineMax));
        // May end up one past size when the last line has no line feed; the loop test copes with
        // that.
        at = end + 1;
        // Lets a file with CR LF line ends read like one with plain LF.
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
            line.pop_back();
        if (line.rfind("ATTRIBUTE=", 0) == 0) {
            out->attribute = static_cast<uint32_t>(std::strtoul(line.c_str() + 10, nullptr, 10));
            continue;
        }
        for (const Key& k : keys)
            if (line.rfind(k.prefix, 0) == 0) {
                unescape_into(line.c_str() + std::strlen(k.prefix), k.into, k.max_chars);
                break;
            }
    }
}

void savedata_read_param_sfo(const std::string& folder, SaveParams* out) {
    // Cleared first, so a save without a readable PARAM.SFO yields all zeros, not stale data.
    std::memset(out, 0, sizeof *out);
    std::string text;
    if (!read_text((folder + "/PARAM.SFO").c_str(), &text)) return;
    savedata_parse_param_sfo(text.data(), text.size(), out);
}

bool savedata_write_param_sfo(const std::string& folder, const SaveParams& params) {
    std::string text = savedata_param_sfo_text(params);
    // The writer reports success only when the whole text went out, so host_fs_replace learns of a
    // short write.
    return host_fs_replace(
        (folder + "/PARAM.SFO").c_str(),
        [&](std::FILE* f) { return std::fwrite(text.data(), 1, text.size(), f) == text.size(); }, 1);
}

bool savedata_pfd_lists(const char* text, size_t size, const char* name) {
    size_t at = 0;
    while (at < size) {
        // Lines are read in pieces of at most 63 characters, as a fixed line buffer reads them.
        size_t end = at;
        // A line of 70 characters gives pieces of 63 and 7, and each is compared with the name on
        // its own. File names of at most 12 characters fit in one piece.
        while (end < size && end - at < kPfdLineMax && text[end] != '\n')
            end++;
        std::string line(text + at, end - at);
        at = end < size && text[end] == '\n' ? end + 1 : end;
        // Cuts at a CR; when none is found, the minimum with the size leaves the line whole.
        line.resize(std::min(line.find_first_of("\r\n"), line.size()));
        if (line == name) return true;
    }
    return false;
}

bool savedata_is_secure_file(const std::string& folder, const char* name) {
    std::string text;
    if (!read_text((folder + "/PARAM.PFD").c_str(), &text)) return false;
    return savedata_pfd_lists(text.data(), text.size(), name);
}

void savedata_add_secure_file(const std::string& folder, const char* name) {
    // Keeps repeated writes of one file from adding its name again.
    if (savedata_is_secure_file(folder, name)) return;
    std::FILE* f = host_fs_open((folder + "/PARAM.PFD").c_str(), "ab");
    if (!f) return;
    std::fprintf(f, "%s\n", name);
    std::fclose(f);
}

std::string savedata_trash_stamp(int64_t unix_seconds) {
    std::tm local{};
    // The fixed fallback has the same shape as a real stamp such as 20240305-140709, so a move can
    // still be named when the time cannot be converted.
    if (!host_local_tm(unix_seconds, &local)) return "00000000-000000";
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return stamp;
}

int savedata_delete_move(const char* name) {
    return savedata_delete_move_at(name, static_cast<int64_t>(std::time(nullptr)));
}

int savedata_delete_move_at(const char* name, int64_t unix_seconds) {
    // Checked before a path is built, since savedata_folder_path joins whatever it is given.
    if (!dir_name_is_leaf(name) || std::strlen(name) > SAVE_NAME_MAX) return 0;
    std::string source = savedata_folder_path(name);
    std::string trash = std::string(savedata_resolve_root()) + "/.deleted";
    savedata_make_dirs(trash.c_str());
    std::string stamp = savedata_trash_stamp(unix_seconds);
    for (int i = 0; i < kTrashTries; i++) {
        std::string target = trash + "/" + name + "." + stamp;
        if (i) target += "-" + std::to_string(i);
        // Only a folder already holding the name leads to another try: first without a suffix,
        // then "-1" up to "-99". After 100 taken names the save stays where it is and 0 is
        // returned.
        if (store_is_dir(target)) continue;
        if (std::rename(host_fs_resolve(source.c_str()).c_str(), target.c_str()) == 0) {
            std::printf("[cellSaveData] Delete2: '%s' moved to '%s'\n", name, target.c_str());
            return 1;
        }
        // A failed rename ends the attempt at once, since the remaining suffixes only serve to
        // avoid taken names.
        std::printf("[cellSaveData] Delete2: cannot move '%s' (errno %d)\n", source.c_str(), errno);
        return 0;
    }
    return 0;
}
