/*
 * Serves the guest's cellFs calls on host files: a handler takes its arguments from the guest
 * registers, does the work before returning and leaves its result in r3. Paths go through
 * cellfs_guest_path to a host path; cellFsOpen then puts the stream in a descriptor table, where
 * later calls look it up. The table's lock covers the slots, while each open has its own lock for
 * steps that depend on the stream position. Opens are shared references, so one closed during a
 * read lives until that read ends.
 */
#include "libs/cellFs.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "libs/cellAtrac_fs.h"
#include "libs/cellFs_table.h"
#include "libs/hle_overrides.h"
#include "src/core/calls/guest_call.h"
#include "src/core/hle/hle_nid.h"
#include "src/core/hle/hle_registry.h"
#include "src/core/process/env.h"
#include "src/kernel/cellfs_path.h"
#include "src/kernel/fs_guest_io.h"
#include "src/kernel/fs_guest_path.h"
#include "src/kernel/lv2_handler.h"

namespace {


// Files and directories share one range of descriptor numbers: a number is free only when both
// arrays are empty there.
struct FsTable {
    std::mutex lock;
    FsRef file[CELLFS_DESCRIPTORS];
    FsRef dir[CELLFS_DESCRIPTORS];
};

FsTable& table() {
    static FsTable t;
    return t;
}

std::atomic<uint32_t> g_aio_id{1};

void set_r3(PpuContext* ctx, uint32_t code) { ctx->gpr[3] = static_cast<uint64_t>(lv2_error(code)); }

// Hands back a copy of the reference, which keeps the stream open for the caller even if another
// thread releases the slot. An empty slot or a number out of range gives null.
FsRef slot_get(FsRef (&slots)[CELLFS_DESCRIPTORS], uint64_t fd) {
    if (fd >= CELLFS_DESCRIPTORS) return nullptr;
    std::lock_guard<std::mutex> hold(table().lock);
    return slots[fd];
}

void slot_release(FsRef (&slots)[CELLFS_DESCRIPTORS], uint64_t fd) {
    FsRef gone;  // closed, when it was the last user, outside the table's lock
    if (fd >= CELLFS_DESCRIPTORS) return;
    // Locals are destroyed in reverse order, so this lock is released before `gone` lets go of the
    // open. Declaring them the other way round would run the host close under the lock.
    std::lock_guard<std::mutex> hold(table().lock);
    gone.swap(slots[fd]);
}

uint64_t block_size() {
    // The environment is read once, on first use. Base 0 accepts hexadecimal, so 0x1000 gives
    // 4096; zero or text without a number falls back to the default.
    static const uint64_t size = [] {
        const char* v = env_get("PS3_FS_BLOCK_SIZE");
        uint64_t n = env_rule_holds(v, ENV_SET_NONEMPTY) ? std::strtoull(v, nullptr, 0) : 0;
        return n ? n : CELLFS_DEFAULT_BLOCK_SIZE;
    }();
    return size;
}

// The stream mode of an open's flags. A missing file to be created is made first, so that every
// combination of access and create has a mode.
const char* open_mode(uint32_t flags) {
    uint32_t access = flags & CELLFS_O_ACCMODE;
    bool writes = access == CELLFS_O_WRONLY || access == CELLFS_O_RDWR;
    // Truncate and append count only when the access writes; with both set, truncate wins.
    if (!writes) return "rb";
    if (flags & CELLFS_O_TRUNC) return "w+b";
    if (flags & CELLFS_O_APPEND) return "a+b";
    return "r+b";
}

// Reads up to `count` bytes at the stream's position into guest memory at `buffer`.
size_t read_into_guest(FsOpen& o, uint32_t buffer, uint64_t count) {
    // The caller holds the open's lock. The delay is based on the clamped count, the part that
    // fits guest memory, not on what the guest asked for.
    fs_test_delay(fs_guest_clamp(buffer, count));
    return fs_guest_read(o.file, buffer, count);
}

} // namespace

// Runs when the last reference goes, which may be in a read that outlasted the close.
FsOpen::~FsOpen() {
    if (file) std::fclose(file);
    if (dir) host_fs_closedir(dir);
}

// Gives out the lowest free number from CELLFS_FIRST_DESCRIPTOR up, or -1 when the table is full.
// The search and the store share one hold, so two threads cannot take the same slot.
int cellfs_slot_take(FsRef open) {
    FsTable& t = table();
    std::lock_guard<std::mutex> hold(t.lock);
    for (int fd = CELLFS_FIRST_DESCRIPTOR; fd < CELLFS_DESCRIPTORS; fd++)
        if (!t.file[fd] && !t.dir[fd]) {
            (open->dir ? t.dir[fd] : t.file[fd]) = std::move(open);
            return fd;
        }
    return -1;
}

FsRef cellfs_slot_file(uint64_t fd) { return slot_get(table().file, fd); }
FsRef cellfs_slot_dir(uint64_t fd) { return slot_get(table().dir, fd); }
void cellfs_slot_release_file(uint64_t fd) { slot_release(table().file, fd); }
void cellfs_slot_release_dir(uint64_t fd) { slot_release(table().dir, fd); }

// Returns 0 with both buffers filled, or the error for the guest. `guest` needs room for
// CELLFS_PATH_MAX + 1 bytes; `creates` takes part in choosing the error code.
uint32_t cellfs_guest_path(uint32_t address, bool creates, char* guest, char* host) {
    host[0] = 0;
    FsPathAnswer a =
        lv2_in_cstring(address, guest, CELLFS_PATH_MAX + 1) ? cellfs_map_path(host, guest) : FS_PATH_TOO_LONG;
    if (!a) return 0;
    std::fprintf(stderr, "[fs] refused '%.80s': %s\n", guest, fs_path_refusal_text(a));
    return fs_path_error(a, creates);
}

// Being set is enough: an empty value also turns the log on.
bool cellfs_log_on() { return env_get("PS3_FSLOG") != nullptr; }

void fs_test_delay(uint64_t bytes) {
    struct Delay {
        int fixed = 0, per_mb = 0;
    };
    static const Delay d = [] {
        Delay r;
        if (const char* v = env_get("PS3_TEST_FS_DELAY")) std::sscanf(v, "%d:%d", &r.fixed, &r.per_mb);
        // Negative values become 0 here, since the cast to unsigned below would turn them into
        // enormous waits.
        r.fixed = r.fixed < 0 ? 0 : r.fixed;
        r.per_mb = r.per_mb < 0 ? 0 : r.per_mb;
        if (r.fixed > 0 || r.per_mb > 0)
            std::fprintf(stderr, "[fs] TEST: every open/read waits %d ms + %d ms per MB (PS3_TEST_FS_DELAY)\n",
                         r.fixed, r.per_mb);
        return r;
    }();
    // With "5:20" a 2 MB read waits 2 * 20 + 5 = 45 ms. An open passes 0 bytes and so waits only
    // the fixed part.
    uint64_t ms = ((bytes * static_cast<uint64_t>(d.per_mb)) >> 20) + static_cast<uint64_t>(d.fixed);
    if (ms) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// r3 path, r4 flags, r5 where the descriptor goes.
void cellFsOpen(PpuContext* ctx) {
    char guest[CELLFS_PATH_MAX + 1], host[CELLFS_MAP_PATH_MAX];
    uint32_t flags = lv2_arg32(ctx, 4);
    if (uint32_t refused = cellfs_guest_path(lv2_arg32(ctx, 3), flags & CELLFS_O_CREAT, guest, host))
        return set_r3(ctx, refused);
    fs_test_delay(0);
    HostFsStat st;
    bool present = host_fs_stat(host, &st);
    if (present && st.is_dir) return set_r3(ctx, CELL_EISDIR);
    // "r+b" fails on a missing file, so the file is made first. Append mode keeps the contents if
    // the file has appeared since the check, and a failure here shows up in the open below.
    if ((flags & CELLFS_O_CREAT) && !present)
        if (std::FILE* made = host_fs_open(host, "ab")) std::fclose(made);
    auto open = std::make_shared<FsOpen>();
    open->file = host_fs_open(host, open_mode(flags));
    if (!open->file) {
        std::fprintf(stderr, "[fs] open FAIL '%s' -> '%s'\n", guest, host);
        return set_r3(ctx, CELL_ENOENT);
    }
    open->movie = std::strstr(guest, ".usm") != nullptr;
    fs_path_copy(open->guest_path, sizeof open->guest_path, guest);
    fs_path_copy(open->host_path, CELLFS_HOST_PATH_MAX + 1, host);
    int fd = cellfs_slot_take(open);
    // Returning drops the only reference, which closes the host stream.
    if (fd < 0) return set_r3(ctx, CELL_EAGAIN);
    lv2_out_be32_inside(lv2_arg32(ctx, 5), static_cast<uint32_t>(fd));
    cellfs_trace_open(ctx, *open, fd);
    ctx->gpr[3] = 0;
}

void cellFsClose(PpuContext* ctx) {
    // Traced first, while the slot still holds the open. `o` ends with this statement, so the
    // release below can drop the last reference. The answer is 0 even for an unknown descriptor.
    if (FsRef o = cellfs_slot_file(ctx->gpr[3])) cellfs_trace_close(ctx, ctx->gpr[3], *o);
    cellfs_slot_release_file(ctx->gpr[3]);
    ctx->gpr[3] = 0;
}

// r3 descriptor, r4 buffer, r5 count, r6 where the count read goes.
void cellFsRead(PpuContext* ctx) {
    uint64_t fd = ctx->gpr[3];
    FsRef o = cellfs_slot_file(fd);
    if (!o) return set_r3(ctx, CELL_EAGAIN);
    uint32_t buffer = lv2_arg32(ctx, 4);
    std::unique_lock<std::mutex> hold(o->lock);
    // The position is taken under the same hold as the read, so it is the file offset of the first
    // byte that lands in the buffer.
    int64_t before = host_fs_tell(o->file);
    size_t got = read_into_guest(*o, buffer, ctx->gpr[5]);
    hold.unlock();
    if (got) cellAtrac_fs_read(buffer, before, static_cast<uint32_t>(got), o->host_path);
    FsReadTrace r{fd, ctx->gpr[5], fs_guest_clamp(buffer, ctx->gpr[5]), got, before, buffer};
    // The guest is given the count that cellfs_trace_read returns.
    lv2_out_be64_inside(lv2_arg32(ctx, 6), cellfs_trace_read(ctx, *o, r));
    ctx->gpr[3] = 0;
}

// r3 descriptor, r4 buffer, r5 count, r6 where the count written goes.
void cellFsWrite(PpuContext* ctx) {
    FsRef o = cellfs_slot_file(ctx->gpr[3]);
    if (!o) return set_r3(ctx, CELL_EAGAIN);
    uint32_t buffer = lv2_arg32(ctx, 4);
    uint64_t put = fs_guest_write(o->file, buffer, ctx->gpr[5]);
    cellfs_trace_write(ctx, buffer, put);
    // A short write also answers 0 in r3, so the guest learns of it only from this count.
    lv2_out_be64_inside(lv2_arg32(ctx, 6), put);
    ctx->gpr[3] = 0;
}

// r3 descriptor, r4 offset, r5 whence (2 end, 1 current, else start), r6 where the position goes.
void cellFsLseek(PpuContext* ctx) {
    FsRef o = cellfs_slot_file(ctx->gpr[3]);
    if (!o) return set_r3(ctx, CELL_EAGAIN);
    uint32_t whence = lv2_arg32(ctx, 5);
    cellfs_trace_lseek(ctx->gpr[3], static_cast<int64_t>(ctx->gpr[4]), whence);
    // One hold covers the seek and the tell, so the position reported is the one this call set.
    std::lock_guard<std::mutex> hold(o->lock);
    if (!host_fs_seek(o->file, static_cast<int64_t>(ctx->gpr[4]), whence <= 2 ? static_cast<int>(whence) : 0))
        return set_r3(ctx, CELL_EINVAL);
    lv2_out_be64_inside(lv2_arg32(ctx, 6), static_cast<uint64_t>(host_fs_tell(o->file)));
    ctx->gpr[3] = 0;
}

void cellFsFGetBlockSize(PpuContext* ctx) {
    if (!cellfs_slot_file(ctx->gpr[3])) return set_r3(ctx, CELL_EAGAIN);
    // r4 and r5 mean the same in both calls, so the registers pass through untouched.
    cellFsGetBlockSize(ctx);
}

// r4 and r5: where the sector size and the block size go (the path in r3 is not examined).
void cellFsGetBlockSize(PpuContext* ctx) {
    lv2_out_be64_inside(lv2_arg32(ctx, 4), block_size());
    lv2_out_be64_inside(lv2_arg32(ctx, 5), block_size());
    ctx->gpr[3] = 0;
}

void cellFsStat(PpuContext* ctx) {
    char guest[CELLFS_PATH_MAX + 1], host[CELLFS_MAP_PATH_MAX];
    if (uint32_t refused = cellfs_guest_path(lv2_arg32(ctx, 3), false, guest, host))
        return set_r3(ctx, refused);
    HostFsStat st;
    bool found = host_fs_stat(host, &st);
    cellfs_trace_stat(guest, found, found ? st.size : 0);
    if (!found) return set_r3(ctx, CELL_ENOENT);
    fs_guest_stat_record(lv2_arg32(ctx, 4), st.is_dir ? CELLFS_MODE_FOLDER : CELLFS_MODE_FILE, st.size, &st, CELLFS_STAT_BLOCK);
    ctx->gpr[3] = 0;
}

void cellFsFstat(PpuContext* ctx) {
    FsRef o = cellfs_slot_file(ctx->gpr[3]);
    if (!o) return set_r3(ctx, CELL_EAGAIN);
    int64_t size;
    {
        // The size is found by seeking to the end and back. Without the lock, a read on another
        // thread could start from the end of the file.
        std::lock_guard<std::mutex> hold(o->lock);
        int64_t at = host_fs_tell(o->file);
        host_fs_seek(o->file, 0, 2);
        size = host_fs_tell(o->file);
        host_fs_seek(o->file, at, 0);
    }
    size = cellfs_trace_fstat(ctx->gpr[3], *o, size);
    HostFsStat st;
    bool have = host_fs_stat_open(o->file, &st);
    // A negative size, as from a failed tell, is recorded as 0.
    fs_guest_stat_record(lv2_arg32(ctx, 4), CELLFS_MODE_FILE, static_cast<uint64_t>(size < 0 ? 0 : size),
                         have ? &st : nullptr, CELLFS_STAT_BLOCK);
    ctx->gpr[3] = 0;
}

// Flushed to the device: a save the guest syncs survives a power loss.
void cellFsFsync(PpuContext* ctx) {
    if (FsRef o = cellfs_slot_file(ctx->gpr[3])) {
        std::lock_guard<std::mutex> hold(o->lock);
        host_fs_sync(o->file);
    }
    ctx->gpr[3] = 0;
}

// r3 request, r4 where the id goes, r5 completion function (may be 0): the read happens now, and
// the completion runs before the call returns.
void cellFsAioRead(PpuContext* ctx) {
    uint32_t req = lv2_arg32(ctx, 3);
    // A field outside guest space reads as 0. The sum is made in 64 bits so that a request near
    // the top of memory cannot wrap round to a low address and pass the check.
    auto field32 = [&](uint32_t at) { return vm_in_guest_space(uint64_t{req} + at, 4) ? lv2_in_be32(req + at) : 0; };
    auto field64 = [&](uint32_t at) { return vm_in_guest_space(uint64_t{req} + at, 8) ? lv2_in_be64(req + at) : 0; };
    uint32_t fd = field32(CELLFS_AIO_FD), buffer = field32(CELLFS_AIO_BUFFER);
    uint64_t offset = field64(CELLFS_AIO_OFFSET), size = field64(CELLFS_AIO_SIZE);
    uint32_t id = g_aio_id.fetch_add(1);
    // Stored before the completion runs, so the guest can already match the id it is handed there.
    lv2_out_be32_inside(lv2_arg32(ctx, 4), id);
    uint32_t error = CELL_ENOENT;
    size_t got = 0;
    if (FsRef o = cellfs_slot_file(fd)) {
        error = 0;
        std::lock_guard<std::mutex> hold(o->lock);
        // An offset above INT64_MAX would turn negative in the cast, so it is not sought and
        // nothing is read.
        if (offset <= INT64_MAX && host_fs_seek(o->file, static_cast<int64_t>(offset), 0))
            got = read_into_guest(*o, buffer, size);
    }
    if (cellfs_log_on())
        std::fprintf(stderr, "[fs] aio read id=%d fd=%d off=%llu size=%llu -> %zu\n", static_cast<int>(id),
                     static_cast<int>(fd), static_cast<unsigned long long>(offset),
                     static_cast<unsigned long long>(size), got);
    ctx->gpr[3] = 0;
    // The open's lock is already released, so the completion may itself read or seek on the same
    // descriptor.
    if (uint32_t done = lv2_arg32(ctx, 5)) guest_call(done, req, error, id, got, 0, 0, 0, 0);
    // Set again so that the call answers 0 whatever the completion left in r3.
    ctx->gpr[3] = 0;
}

void hle_register_cellfs() {
    struct ByName {
        const char* name;
        HleCtxHandler handler;
    };
    // The identifier is computed from the name, so the spelling must match the guest's import
    // exactly. The last four names share hle_ok_stub; as cellFsAioRead finishes inside its own
    // call, there is no queue here to start, drain or cancel.
    static const ByName kByName[] = {
        {"cellFsOpen", cellFsOpen},
        {"cellFsClose", cellFsClose},
        {"cellFsRead", cellFsRead},
        {"cellFsWrite", cellFsWrite},
        {"cellFsLseek", cellFsLseek},
        {"cellFsFGetBlockSize", cellFsFGetBlockSize},
        {"cellFsGetBlockSize", cellFsGetBlockSize},
        {"cellFsStat", cellFsStat},
        {"cellFsFstat", cellFsFstat},
        {"cellFsOpendir", cellFsOpendir},
        {"cellFsReaddir", cellFsReaddir},
        {"cellFsClosedir", cellFsClosedir},
        {"cellFsMkdir", cellFsMkdir},
        {"cellFsFsync", cellFsFsync},
        {"cellFsAioRead", cellFsAioRead},
        {"cellFsRmdir", cellFsRmdir},
        {"cellFsUnlink", cellFsUnlink},
        {"cellFsAllocateFileAreaWithoutZeroFill", hle_ok_stub},
        {"cellFsAioInit", hle_ok_stub},
        {"cellFsAioFinish", hle_ok_stub},
        {"cellFsAioCancel", hle_ok_stub},
    };
    for (const ByName& e : kByName) hle_register_ctx(hle_nid_from_name(e.name), e.name, e.handler);
}
