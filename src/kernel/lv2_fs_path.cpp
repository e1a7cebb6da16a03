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
constexpr size_t kJoinBuffer = 1024;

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
        const char* h = env_get("PS3_HDD0_ROOT");
        g_env.hdd0_set = h != nullptr;
        g_env.hdd0 = h ? h : "";
        const char* f = env_get("PS3_DEV_FLASH");
        g_env.flash = f ? f : "";
        g_env_read = true;
    }
    if (g_env.root == ".") {
        const char* r = env_get("PS3_VFS_ROOT");
        if (r && *r) g_env.root = std::string(r).substr(0, kRootMax);
    }
    return g_env;
}

// Exists on the host as the file calls will find it: either separator, any case.
bool exists(const char* path) {
    HostFsStat st;
    return path && host_fs_stat(path, &st);
}

bool starts_with(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

void to_host_separators(char* s) {
    for (; *s; s++)
        if (*s == '\\') *s = kSep;
}

// "a/b" into out, cut at size; host separators.
void join(char* out, size_t size, const std::string& a, const char* b) {
    fs_path_copy(out, size, (a + "/" + b).c_str());
    to_host_separators(out);
}

const char* const kDevicePrefixes[] = {"/dev_bdvd/", "/app_home/", "/dev_hdd0/",   "/dev_hdd1/",
                                       "/dev_flash/", "/host_root/", "/dev_usb000/", "/dev_usb/"};

} // namespace

void lv2_fs_path_env_reload() {
    std::lock_guard<std::mutex> hold(g_env_lock);
    g_env = FsEnv{};
    g_env_read = false;
}

void lv2_fs_layout_fixup(char* path, size_t size, bool may_remove) {
    if (!path || !*path || exists(path)) return;
    char cand[kJoinBuffer];
    if (const char* game = std::strstr(path, "/PS3_GAME/"); may_remove && game) {
        size_t before = static_cast<size_t>(game - path);
        if (before >= kJoinBuffer - 1) return;
        fs_path_copy(cand, sizeof cand, (std::string(path, before) + "/" + (game + 10)).c_str());
        if (exists(cand)) fs_path_copy(path, size, cand);
        return;
    }
    const char* m = std::strstr(path, "/USRDIR/");
    if (!m) m = std::strstr(path, "\\USRDIR\\");
    if (!m) return;
    size_t before = static_cast<size_t>(m - path), after = std::strlen(m);
    if (before + after + 10 > kJoinBuffer - 1) return;
    std::snprintf(cand, sizeof cand, "%.*s/PS3_GAME%s", static_cast<int>(before), path, m);
    to_host_separators(cand);
    if (exists(cand)) fs_path_copy(path, size, cand);
}

void lv2_fs_map_path(const char* guest, char* out, int size) {
    if (!out || size <= 0) return;
    size_t n = static_cast<size_t>(size);
    char normal[kJoinBuffer];
    fs_guest_path_normalize(guest, normal, sizeof normal);
    guest = normal;
    FsEnv env = env_now();
    if (env.hdd0_set && starts_with(guest, "/dev_hdd0/")) return join(out, n, env.hdd0, guest + 10);
    if (!env.flash.empty() && starts_with(guest, "/dev_flash/")) return join(out, n, env.flash, guest + 11);
    const char* rest = nullptr;
    if (const char* u = std::strstr(guest, "USRDIR/")) {
        if (const char* base = env_get("PS3_USRDIR_BASE"); base && *base) return join(out, n, base, u);
        rest = u;
    }
    for (const char* p : kDevicePrefixes)
        if (!rest && starts_with(guest, p)) rest = guest + std::strlen(p);
    if (!rest) {
        if (const char* a = std::strstr(guest, "app_home/")) rest = a + 9;
        else rest = guest[0] == '/' ? guest + 1 : guest;
    }
    join(out, n, env.root, rest);
    char cand[kJoinBuffer];
    if (const char* u = std::strstr(guest, "/USRDIR/"); u && !exists(out)) {
        fs_path_copy(cand, sizeof cand, (env.root + "/extracted/USRDIR/" + (u + 8)).c_str());
        to_host_separators(cand);
        if (exists(cand)) fs_path_copy(out, n, cand);
    }
    if (!exists(out)) {
        fs_path_copy(cand, sizeof cand, (env.root + "/USRDIR/" + rest).c_str());
        to_host_separators(cand);
        if (exists(cand)) fs_path_copy(out, n, cand);
    }
    lv2_fs_layout_fixup(out, n, false);
}
