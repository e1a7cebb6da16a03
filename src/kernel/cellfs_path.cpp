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
constexpr size_t kRootMax = 1023;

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
    static Mappings m;
    return m;
}

const char* const kDefaultRows[][2] = {
    {"/dev_hdd0/", "gamedata/dev_hdd0/"},   {"/dev_bdvd/", "gamedata/dev_bdvd/"},
    {"/dev_flash/", "gamedata/dev_flash/"}, {"/app_home/", "gamedata/app_home/"},
    {"/dev_usb000/", "gamedata/dev_usb/"},
};

const char* const kDevicePrefixes[] = {"/dev_bdvd/", "/app_home/", "/dev_hdd0/",   "/dev_hdd1/",
                                       "/dev_flash/", "/host_root/", "/dev_usb000/", "/dev_usb/"};

bool starts_with(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

void replace_all(char* s, char from, char to) {
    for (; *s; s++)
        if (*s == from) *s = to;
}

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

void defaults_locked(Mappings& m) {
    if (m.defaults) return;
    m.defaults = true;
    for (auto& row : kDefaultRows)
        add_locked(m, row[0], row[1]);
}

// PS3_HDD0_ROOT, read once: null when unset (an empty value counts as set).
const char* hdd0_root() {
    Mappings& m = mappings();
    std::lock_guard<std::mutex> hold(m.lock);
    if (!m.hdd0_read) {
        const char* h = env_get("PS3_HDD0_ROOT");
        m.hdd0_set = h != nullptr;
        m.hdd0 = h ? h : "";
        m.hdd0_read = true;
    }
    return m.hdd0_set ? m.hdd0.c_str() : nullptr;
}

} // namespace

void cellfs_map_path(char out[CELLFS_MAP_PATH_MAX], const char* guest) {
    char path[CELLFS_MAP_PATH_MAX];
    fs_guest_path_normalize(guest, path, sizeof path);
    if (const char* hdd0 = hdd0_root(); hdd0 && starts_with(path, "/dev_hdd0/")) {
        fs_path_copy(out, CELLFS_MAP_PATH_MAX, (std::string(hdd0) + "/" + (path + 10)).c_str());
        return replace_all(out, '\\', '/');
    }
    if (starts_with(path, "/dev_flash/")) {
        const char* flash = env_get("PS3_DEV_FLASH");
        fs_path_copy(out, CELLFS_MAP_PATH_MAX,
                     (std::string(flash && *flash ? flash : CELLFS_DEFAULT_FLASH) + "/" + (path + 11)).c_str());
        return replace_all(out, '\\', '/');
    }
    const char* rest = nullptr;
    for (const char* p : kDevicePrefixes) {
        size_t n = std::strlen(p);
        if (starts_with(path, p)) rest = path + n;
        else if (std::strlen(path) == n - 1 && std::strncmp(path, p, n - 1) == 0) rest = "";
        if (rest) break;
    }
    if (!rest) rest = path[0] == '/' ? path + 1 : path;
    fs_path_copy(out, CELLFS_MAP_PATH_MAX, (std::string(boot_vfs_root) + "/" + rest).c_str());
    replace_all(out, '\\', '/');
    lv2_fs_layout_fixup(out, CELLFS_MAP_PATH_MAX, true);
}

void cellfs_set_root_path(const char* root) {
    if (!root) return;
    Mappings& m = mappings();
    std::lock_guard<std::mutex> hold(m.lock);
    m.root = std::string(root).substr(0, kRootMax);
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
    char path[CELLFS_MAP_PATH_MAX];
    fs_guest_path_normalize(guest, path, sizeof path);
    std::string root, host;
    size_t matched = 0;
    {
        Mappings& m = mappings();
        std::lock_guard<std::mutex> hold(m.lock);
        defaults_locked(m);
        const FsPathMapping* best = nullptr;
        size_t len = std::strlen(path);
        for (const FsPathMapping& r : m.rows) {
            size_t n = std::strlen(r.guest_prefix);
            if (!r.used || !n) continue;
            size_t match = std::strncmp(path, r.guest_prefix, n) == 0 ? n
                           : n >= 2 && r.guest_prefix[n - 1] == '/' && len == n - 1 &&
                                   std::strncmp(path, r.guest_prefix, n - 1) == 0
                               ? n - 1
                               : 0;
            if (match > matched) {
                matched = match;
                best = &r;
            }
        }
        if (!best) return -1;
        root = m.root;
        host = best->host_prefix;
    }
    fs_path_copy(out, size, (root + "/" + host + (path + matched)).c_str());
    for (size_t n = std::strlen(out); n > 1 && (out[n - 1] == '/' || out[n - 1] == '\\'); n--)
        out[n - 1] = 0;
    replace_all(out, '/', '\\');
    lv2_fs_layout_fixup(out, size, true);
    return 0;
}

void cellfs_path_env_reload() {
    Mappings& m = mappings();
    std::lock_guard<std::mutex> hold(m.lock);
    m.hdd0_read = false;
}
