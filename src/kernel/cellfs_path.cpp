/*
 * Turns guest paths into host paths in two separate ways, both of which first normalise the path
 * and give up if that is refused. One picks a host folder by device prefix, from the environment
 * or the boot's root; the other takes the longest matching row of a prefix table, below a root
 * that is set separately. The table, that root and the cached environment value share one lock,
 * and helpers ending in _locked expect the caller to hold it.
 */
#include "src/kernel/cellfs_path.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "src/core/process/boot.h"
#include "src/core/process/env.h"
#include "src/kernel/fs_guest_path.h"
#include "src/kernel/lv2_fs_path.h"

namespace {

constexpr size_t kGuestPrefixMax = 127;
constexpr size_t kHostPrefixMax = 1023;
constexpr size_t kCellfsRootMax = 1023;

struct FsPathMapping {
    char guest_prefix[kGuestPrefixMax + 1];
    char host_prefix[kHostPrefixMax + 1];
    int32_t used;
};

struct Mappings {
    std::mutex lock;
    FsPathMapping rows[CELLFS_MAPPING_ROWS];
    bool defaults = false;
    std::string root = ".";
    // PS3_HDD0_ROOT, read once.
    bool hdd0_read = false, hdd0_set = false;
    std::string hdd0;
};

Mappings& mappings() {
    // Static storage is zeroed before construction, so every row starts unused.
    static Mappings m;
    return m;
}

const char* const kDefaultRows[][2] = {
    {"/dev_hdd0/", "gamedata/dev_hdd0/"},   {"/dev_bdvd/", "gamedata/dev_bdvd/"},
    {"/dev_flash/", "gamedata/dev_flash/"}, {"/app_home/", "gamedata/app_home/"},
    {"/dev_usb000/", "gamedata/dev_usb/"},
};

// Stripped from the guest path, so all of these devices share the boot's root folder.
const char* const kCellfsDevicePrefixes[] = {"/dev_bdvd/", "/app_home/", "/dev_hdd0/",   "/dev_hdd1/",
                                       "/dev_flash/", "/host_root/", "/dev_usb000/", "/dev_usb/"};

bool path_starts_with(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// `text` whole into the library mapper's output, with "/" for every "\\".
FsPathAnswer fit_slashes(char* out, std::string text) {
    for (char& c : text)
        if (c == '\\') c = '/';
    return fs_path_fit(out, CELLFS_MAP_PATH_MAX, text);
}

// A known prefix gets its host folder replaced, a new one the first free row. Once all 16 rows are
// taken, a new prefix is not added; the five defaults leave 11.
void add_locked(Mappings& m, const char* guest, const char* host) {
    for (FsPathMapping& r : m.rows)
        if (r.used && std::strcmp(r.guest_prefix, guest) == 0) {
            std::snprintf(r.host_prefix, sizeof r.host_prefix, "%s", host);
            return;
        }
    for (FsPathMapping& r : m.rows)
        if (!r.used) {
            r.used = 1;
            std::snprintf(r.guest_prefix, sizeof r.guest_prefix, "%s", guest);
            std::snprintf(r.host_prefix, sizeof r.host_prefix, "%s", host);
            return;
        }
}

// Must run before a caller's row is added: a mapping for "/dev_hdd0/" then replaces the default
// instead of being overwritten by it later.
void defaults_locked(Mappings& m) {
    if (m.defaults) return;
    m.defaults = true;
    for (auto& row : kDefaultRows)
        add_locked(m, row[0], row[1]);
}

// PS3_HDD0_ROOT, read once: null when unset or empty.
const char* hdd0_root() {
    Mappings& m = mappings();
    // The mutex is not recursive, so this must not be called with the lock held.
    std::lock_guard<std::mutex> hold(m.lock);
    if (!m.hdd0_read) {
        const char* h = env_folder("PS3_HDD0_ROOT");
        m.hdd0_set = h != nullptr;
        m.hdd0 = h ? h : "";
        m.hdd0_read = true;
    }
    return m.hdd0_set ? m.hdd0.c_str() : nullptr;
}

} // namespace

FsPathAnswer cellfs_map_path(char out[CELLFS_MAP_PATH_MAX], const char* guest) {
    out[0] = 0;
    std::string normal;
    if (FsPathAnswer a = fs_guest_path_normal(guest, &normal)) return a;
    const char* path = normal.c_str();
    // The prefix is 10 characters long: with PS3_HDD0_ROOT set to "hdd", "/dev_hdd0/game/a"
    // becomes "hdd/game/a". This and the flash branch return without the layout fix-up.
    if (const char* hdd0 = hdd0_root(); hdd0 && path_starts_with(path, "/dev_hdd0/"))
        return fit_slashes(out, std::string(hdd0) + "/" + (path + 10));
    if (path_starts_with(path, "/dev_flash/")) {
        const char* flash = env_get("PS3_DEV_FLASH");
        return fit_slashes(out,
                           std::string(flash && *flash ? flash : CELLFS_DEFAULT_FLASH) + "/" + (path + 11));
    }
    const char* rest = nullptr;
    for (const char* p : kCellfsDevicePrefixes) {
        size_t n = std::strlen(p);
        // "/dev_bdvd/a" leaves "a". The bare "/dev_bdvd", one character shorter than its prefix,
        // leaves an empty rest and so names the root itself.
        if (path_starts_with(path, p)) rest = path + n;
        else if (normal.size() == n - 1 && std::strncmp(path, p, n - 1) == 0)
            rest = "";
        if (rest) break;
    }
    // An unlisted device keeps its name as a folder: "/dev_x/a" goes to "dev_x/a" below the root.
    if (!rest) rest = path[0] == '/' ? path + 1 : path;
    std::string root = boot_vfs_root;
    if (FsPathAnswer a = fit_slashes(out, root + "/" + rest)) return a;
    // root.size() is the index of the separator after the root, so the root itself is not part of
    // what the fix-up looks at.
    lv2_fs_layout_fixup(out, CELLFS_MAP_PATH_MAX, root.size(), true);
    return FS_PATH_OK;
}

void cellfs_set_root_path(const char* root) {
    if (!root) return;
    Mappings& m = mappings();
    std::lock_guard<std::mutex> hold(m.lock);
    // Used by cellfs_translate_path only; cellfs_map_path goes by boot_vfs_root.
    m.root = std::string(root).substr(0, kCellfsRootMax);
}

void cellfs_add_path_mapping(const char* guest_prefix, const char* host_prefix) {
    if (!guest_prefix || !host_prefix) return;
    Mappings& m = mappings();
    std::lock_guard<std::mutex> hold(m.lock);
    defaults_locked(m);
    add_locked(m, guest_prefix, host_prefix);
}

int32_t cellfs_translate_path(const char* guest, char* out, size_t size) {
    if (!guest || !out || !size) return -1;
    std::string normal;
    if (fs_guest_path_normal(guest, &normal)) return -1;
    const char* path = normal.c_str();
    std::string root, host;
    size_t matched = 0;
    {
        Mappings& m = mappings();
        std::lock_guard<std::mutex> hold(m.lock);
        defaults_locked(m);
        const FsPathMapping* best = nullptr;
        size_t len = normal.size();
        for (const FsPathMapping& r : m.rows) {
            size_t n = std::strlen(r.guest_prefix);
            if (!r.used || !n) continue;
            // A prefix ending in a slash also matches the bare device: "/dev_hdd0" against
            // "/dev_hdd0/" counts as 9, so nothing of the guest path is left to append. Requiring
            // n >= 2 keeps "/" from matching with length 0.
            size_t match = std::strncmp(path, r.guest_prefix, n) == 0 ? n
                           : n >= 2 && r.guest_prefix[n - 1] == '/' && len == n - 1 &&
                                   std::strncmp(path, r.guest_prefix, n - 1) == 0
                               ? n - 1
                               : 0;
            // Strictly greater, so the longest match wins and the earlier row wins a tie.
            if (match > matched) {
                matched = match;
                best = &r;
            }
        }
        if (!best) return -1;
        // Copied under the lock, so the rest can work without it while other threads change the
        // table.
        root = m.root;
        host = best->host_prefix;
    }
    std::string mapped = root + "/" + host;
    // The fix-up looks from the separator before the guest's part on.
    size_t from = mapped.size() - (!host.empty() && (host.back() == '/' || host.back() == '\\') ? 1 : 0);
    mapped += path + matched;
    while (mapped.size() > 1 && (mapped.back() == '/' || mapped.back() == '\\'))
        mapped.pop_back();
    for (char& c : mapped)
        if (c == '/') c = '\\';
    // Equal sizes are refused too, for want of room for the terminator. Testing before the copy
    // keeps out untouched on refusal.
    if (mapped.size() >= size) return -1;
    fs_path_fit(out, size, mapped);
    lv2_fs_layout_fixup(out, size, from, true);
    return 0;
}

void cellfs_path_env_reload() {
    Mappings& m = mappings();
    std::lock_guard<std::mutex> hold(m.lock);
    // Only this value is cached; PS3_DEV_FLASH is looked up on each use.
    m.hdd0_read = false;
}
