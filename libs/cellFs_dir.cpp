// cellFs's folders: listings, making and removing, and the removal of files.
#include <cstring>
#include <string>

#include "libs/cellFs_table.h"
#include "src/kernel/cellfs_path.h"
#include "src/kernel/fs_guest_io.h"
#include "src/kernel/fs_guest_path.h"
#include "src/kernel/lv2_handler.h"

namespace {

// Puts the answer in r3, where the guest looks for the result, so `return dir_set_r3(...)` answers
// and leaves the handler in one step.
void dir_set_r3(PpuContext* ctx, uint32_t code) { ctx->gpr[3] = static_cast<uint64_t>(lv2_error(code)); }

bool is_sep(char c) { return c == '/' || c == '\\'; }

} // namespace

// r3 path, r4 where the descriptor goes.
void cellFsOpendir(PpuContext* ctx) {
    char guest[CELLFS_PATH_MAX + 1], host[CELLFS_MAP_PATH_MAX];
    if (uint32_t refused = cellfs_guest_path(lv2_arg32(ctx, 3), false, guest, host))
        return dir_set_r3(ctx, refused);
    auto open = std::make_shared<FsOpen>();
    // An empty host path is answered like a folder the host can't open, without asking the host.
    open->dir = host[0] ? host_fs_opendir(host) : nullptr;
    if (cellfs_log_on()) std::fprintf(stderr, "[fs] opendir '%s' -> %s\n", guest, open->dir ? "OK" : "ENOENT");
    if (!open->dir) return dir_set_r3(ctx, CELL_ENOENT);
    // Both paths go in before the object enters the table, because from then on another thread can
    // look it up by descriptor.
    fs_path_copy(open->guest_path, sizeof open->guest_path, guest);
    fs_path_copy(open->host_path, sizeof open->host_path, host);
    int fd = cellfs_slot_take(open);
    if (fd < 0) return dir_set_r3(ctx, CELL_EAGAIN);
    // The guest's descriptor is written only on success; the refusals above leave it untouched.
    lv2_out_be32_inside(lv2_arg32(ctx, 4), static_cast<uint32_t>(fd));
    ctx->gpr[3] = 0;
}

// r3 descriptor, r4 where the entry goes, r5 where its size goes (0 after the last entry).
void cellFsReaddir(PpuContext* ctx) {
    FsRef o = cellfs_slot_dir(ctx->gpr[3]);
    if (!o) return dir_set_r3(ctx, CELL_EAGAIN);
    char name[CELLFS_NAME_MAX + 1];
    bool is_dir = false, more;
    {
        // The lock covers the host listing alone. Two threads on one descriptor then take turns
        // and each keeps its entry in its own `name`, so the guest writes below need no lock.
        std::lock_guard<std::mutex> hold(o->lock);
        more = host_fs_readdir(o->dir, name, sizeof name, &is_dir);
    }
    uint32_t entry = lv2_arg32(ctx, 4), size = lv2_arg32(ctx, 5);
    // The end of the listing is no error: r3 is 0, the size is 0 and the entry itself isn't
    // written.
    if (!more) {
        lv2_out_be64_inside(size, 0);
        ctx->gpr[3] = 0;
        return;
    }
    fs_guest_dirent(entry, name, is_dir);
    lv2_out_be64_inside(size, CELLFS_DIRENT_SIZE);
    ctx->gpr[3] = 0;
}

void cellFsClosedir(PpuContext* ctx) {
    cellfs_slot_release_dir(ctx->gpr[3]);
    ctx->gpr[3] = 0;
}

// r3 path: the folder and every missing folder above it. 0, or the answer to a refused path.
void cellFsMkdir(PpuContext* ctx) {
    char guest[CELLFS_PATH_MAX + 1], host[CELLFS_MAP_PATH_MAX];
    if (uint32_t refused = cellfs_guest_path(lv2_arg32(ctx, 3), true, guest, host))
        return dir_set_r3(ctx, refused);
    // Drops trailing separators, so "/a/b//" becomes "/a/b"; n > 1 leaves a lone "/" alone.
    for (size_t n = std::strlen(host); n > 1 && is_sep(host[n - 1]); n--)
        host[n - 1] = 0;
    // Starting at 1 avoids an empty prefix for a leading separator: "/a/b/c" makes "/a", then
    // "/a/b". Results are ignored, since a prefix may well exist already.
    for (size_t i = 1; host[i]; i++)
        if (is_sep(host[i])) host_fs_mkdir(std::string(host, i).c_str());
    // A folder that already exists makes the call fail, so the stat lets the log still say OK.
    bool made = host_fs_mkdir(host);
    HostFsStat st;
    bool ok = made || (host_fs_stat(host, &st) && st.is_dir);
    if (cellfs_log_on()) std::fprintf(stderr, "[fs] mkdir '%s' -> '%s' (%s)\n", guest, host, ok ? "OK" : "FAIL");
    ctx->gpr[3] = 0;
}

namespace {

// Shared by the file and folder removals, which differ only in the host function passed in.
// Whatever made that function fail, the guest gets ENOENT.
void remove_path(PpuContext* ctx, bool (*remove)(const char*)) {
    char guest[CELLFS_PATH_MAX + 1], host[CELLFS_MAP_PATH_MAX];
    if (uint32_t refused = cellfs_guest_path(lv2_arg32(ctx, 3), false, guest, host))
        return dir_set_r3(ctx, refused);
    if (remove(host)) ctx->gpr[3] = 0;
    else dir_set_r3(ctx, CELL_ENOENT);
}

} // namespace

void cellFsUnlink(PpuContext* ctx) { remove_path(ctx, host_fs_unlink); }
void cellFsRmdir(PpuContext* ctx) { remove_path(ctx, host_fs_rmdir); }
