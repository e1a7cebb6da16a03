// The file-system system calls: their own file and folder tables (descriptors 3 to 258 and 1 to
// 64), paths mapped below the sys_fs root.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "host/fs.h"
#include "host/process.h"
#include "src/core/process/env.h"
#include "src/core/syscall/syscall_numbers.h"
#include "src/kernel/fs_guest_io.h"
#include "src/kernel/fs_guest_path.h"
#include "src/kernel/lv2_fs.h"
#include "src/kernel/lv2_fs_path.h"
#include "src/kernel/lv2_handler.h"
#include "src/kernel/lv2_syscall.h"

namespace {

constexpr size_t kMapBuffer = 1024;
// The stored path is read back only by the DRIM_FSDBG trace, so being shorter than kMapBuffer does
// not affect which file is used.
constexpr size_t kStoredPath = 512;
// The low two bits are the access mode, where 0 means read only; the others are single bits that
// combine with it.
constexpr uint32_t kOpenWriteOnly = 1, kOpenReadWrite = 2, kOpenCreate = 0x40, kOpenTruncate = 0x200,
                   kOpenAppend = 0x400;
constexpr int kRetryTries = 3000;
constexpr auto kRetryPause = std::chrono::milliseconds(1);
// Octal 040744 and 0100644: the POSIX type bits of a directory and of a regular file, with
// rwxr--r-- and rw-r--r-- permissions.
constexpr uint32_t kModeFolder = 0x41E4, kModeFile = 0x81A4;
constexpr uint64_t kStatBlock = 4096;
constexpr uint32_t kNameMax = 255;
constexpr int kBacktraceFrames = 30;
constexpr int kTraceDefaultEvery = 200;

// Owns what it opened: `file` for an entry of g_files, `dir` for one of g_dirs. It is closed when
// the last reference goes, so a failed open needs no clean-up of its own.
struct Lv2FsObject {
    std::FILE* file = nullptr;
    HostFsDir* dir = nullptr;
    uint32_t flags = 0;
    char path[kStoredPath] = {};
    std::mutex lock;  // seek-and-read pairs, a folder's listing
    ~Lv2FsObject() {
        if (file) std::fclose(file);
        if (dir) host_fs_closedir(dir);
    }
};
using Lv2FsRef = std::shared_ptr<Lv2FsObject>;

// A table of open objects; descriptor = entry + first. A handler holds its own reference, so a
// close racing it never frees an object in use.
template <int N, int First> struct Lv2FsTable {
    // Guards the entries only. Work on an open object is guarded by that object's own lock, so a
    // slow read does not block opens and closes of other files.
    std::mutex lock;
    Lv2FsRef entry[N];
    void clear() {
        std::lock_guard<std::mutex> hold(lock);
        for (Lv2FsRef& e : entry) e.reset();
    }
    // Only a hint: another thread may take the last entry right after, so openers check the answer
    // of take as well.
    bool full() {
        std::lock_guard<std::mutex> hold(lock);
        for (Lv2FsRef& e : entry)
            if (!e) return false;
        return true;
    }
    // Uses the lowest free entry, so the first file opened gets descriptor 3. Gives -1 when the
    // table is full, and the object then closes as its references go.
    int64_t take(Lv2FsRef o) {
        std::lock_guard<std::mutex> hold(lock);
        for (int i = 0; i < N; i++)
            if (!entry[i]) {
                entry[i] = std::move(o);
                return i + First;
            }
        return -1;
    }
    Lv2FsRef get(uint64_t fd) {
        // Compared as 64 bits, so a value with high bits set is refused and not cut down to a
        // valid descriptor. For files the range is 3 to 258.
        if (fd < First || fd >= uint64_t{N} + First) return nullptr;
        std::lock_guard<std::mutex> hold(lock);
        return entry[fd - First];
    }
    bool release(uint64_t fd) {
        Lv2FsRef gone;  // closed outside the lock when it was the last user
        if (fd < First || fd >= uint64_t{N} + First) return false;
        // Declared after `gone` and therefore destroyed before it: the lock is already free when
        // the last reference closes the file. The other order would close it under the lock.
        std::lock_guard<std::mutex> hold(lock);
        // An entry that was already empty leaves `gone` null, so closing the same descriptor twice
        // gives false the second time.
        gone.swap(entry[fd - First]);
        return gone != nullptr;
    }
};

std::atomic<uint64_t> g_open_retries{0};
Lv2FsTable<LV2_FS_FILES, LV2_FS_FIRST_FILE> g_files;
Lv2FsTable<LV2_FS_DIRS, LV2_FS_FIRST_DIR> g_dirs;

uint32_t arg(const PpuContext* ctx, int r) { return lv2_arg32(ctx, r); }

// The guest path at `address` mapped into `host` (kMapBuffer bytes); its text in `guest`. 0, or the
// answer to a refused path (said on standard error) for a call that looks up or `creates` a file.
int64_t map_guest(uint32_t address, bool creates, char* guest, char* host) {
    // Leaves `host` a valid empty string when the guest path is too long and is never mapped.
    host[0] = 0;
    FsPathAnswer a = lv2_in_cstring(address, guest, kMapBuffer)
                         ? lv2_fs_map_path(guest, host, static_cast<int>(kMapBuffer))
                         : FS_PATH_TOO_LONG;
    if (!a) return 0;
    std::fprintf(stderr, "[sys_fs] refused '%.80s': %s\n", guest, fs_path_refusal_text(a));
    return lv2_error(fs_path_error(a, creates));
}

// Truncate wins over append. Flags 0x241 (write, create, truncate) give "wb", 0x402 (read and
// write, append) gives "a+b". The plain modes "rb" and "r+b" need the file to exist, so
// open_stream makes a missing one in a second try. A write-only open without truncate or append
// gets a stream that can read too.
const char* stream_mode(uint32_t flags) {
    uint32_t access = flags & 3;
    if (flags & kOpenTruncate) return access == kOpenReadWrite ? "w+b" : "wb";
    if (flags & kOpenAppend) return access == kOpenReadWrite ? "a+b" : "ab";
    return access == kOpenWriteOnly || access == kOpenReadWrite ? "r+b" : "rb";
}

void title_open_trace(const PpuContext* ctx, const char* guest) {
    size_t len = std::strlen(guest);
    std::fprintf(stderr, "[TITLEOPEN] path='%s' (len=%zu, ends_slash=%d) guest_lr=0x%08X\n", guest, len,
                 len && guest[len - 1] == '/' ? 1 : 0, static_cast<uint32_t>(ctx->lr));
    std::fflush(stderr);
    void* frames[kBacktraceFrames];
    int n = host_backtrace(frames, kBacktraceFrames);
    // Frames are printed relative to the program's base, so they stay comparable when it is loaded
    // at another address.
    uintptr_t base = host_program_base();
    std::string line = "[TITLEOPEN-bt] rva:";
    // Room for a space, up to 16 hex digits and the terminator, 18 bytes in all.
    char one[24];
    for (int i = 0; i < n; i++) {
        std::snprintf(one, sizeof one, " %llX",
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(frames[i]) - base));
        line += one;
    }
    std::fprintf(stderr, "%.819s\n", line.c_str());
    std::fflush(stderr);
}

// Opens the mapped path as the open call's steps say; null with the answer in `code`.
std::FILE* open_stream(const char* host, uint32_t flags, uint32_t* code) {
    HostFsFailure why{};
    std::FILE* f = host_fs_open(host, stream_mode(flags), &why);
    // A file briefly held by another program without sharing (Windows) is waited for.
    if (!f && why.kind == HOST_FS_SHARING && !(flags & (kOpenWriteOnly | kOpenCreate | kOpenTruncate))) {
        // At most 3000 pauses of 1 ms, so the calling thread can be held for three seconds or
        // more. Opens that are write-only, create or truncate do not wait.
        for (int i = 0; i < kRetryTries && !f; i++) {
            g_open_retries.fetch_add(1);
            std::this_thread::sleep_for(kRetryPause);
            f = host_fs_open(host, stream_mode(flags), &why);
        }
        if (f) std::fprintf(stderr, "[sys_fs] open recovered after retry: %s\n", host);
    }
    // "rb" and "r+b" fail on a missing file, so a create that got here makes it with "w+b".
    if (!f && (flags & kOpenCreate)) f = host_fs_open(host, "w+b", &why);
    if (f) return f;
    // Looked up only after a failure, to tell a folder (EISDIR) from the rest. The rest answers
    // ENOENT whatever the host's reason was; that reason goes to the log alone.
    HostFsStat st;
    bool exists = host_fs_stat(host, &st);
    if (exists && st.is_dir) {
        std::fprintf(stderr, "[sys_fs] open -> EISDIR (directory): %s\n", host);
        *code = CELL_EISDIR;
        return nullptr;
    }
    std::fprintf(stderr, "[sys_fs] open FAILED: %s (errno=%d %s, exists=%d, size=%lld)\n", host,
                 why.code, why.text.c_str(), exists ? 1 : 0, exists ? static_cast<long long>(st.size) : -1LL);
    *code = CELL_ENOENT;
    return nullptr;
}

// r3 path, r4 flags, r5 where the descriptor goes.
int64_t fs_open(PpuContext* ctx, Lv2SyscallTable*) {
    if (!arg(ctx, 3) || !arg(ctx, 5)) return lv2_error(CELL_EINVAL);
    char guest[kMapBuffer], host[kMapBuffer];
    uint32_t flags = arg(ctx, 4);
    if (int64_t refused = map_guest(arg(ctx, 3), flags & kOpenCreate, guest, host)) return refused;
    if (env_get("DRIM_TITLEOPEN") && std::strstr(guest, "Titles")) title_open_trace(ctx, guest);
    size_t len = std::strlen(host);
    // With DRIM_TITLEFIX set, a path that ends at the Titles folder gets a file name added. The
    // name has 18 characters, so keeping len + 20 within 1023 leaves room for it and the
    // terminator.
    if (env_get("DRIM_TITLEFIX") && len >= 8 && len + 20 <= kMapBuffer - 1 &&
        (std::strcmp(host + len - 7, "Titles\\") == 0 || std::strcmp(host + len - 7, "Titles/") == 0)) {
        std::strcat(host, "Titles_English.xml");
        std::fprintf(stderr, "[TITLEFIX] redirected empty-filename title open -> %s\n", host);
        std::fflush(stderr);
    }
    // Tested before the open, because opening can create or empty a file; a full table should fail
    // with the disk untouched.
    if (g_files.full()) return lv2_error(CELL_ENOMEM);
    uint32_t code = 0;
    auto o = std::make_shared<Lv2FsObject>();
    o->file = open_stream(host, flags, &code);
    if (!o->file) return lv2_error(code);
    o->flags = flags;
    fs_path_copy(o->path, sizeof o->path, host);
    int64_t fd = g_files.take(o);
    // Another thread may have taken the last entry since the test above. Returning drops `o`,
    // which closes the stream.
    if (fd < 0) return lv2_error(CELL_ENOMEM);
    std::fprintf(stderr, "[sys_fs] open OK: %s\n", host);
    lv2_out_be32_inside(arg(ctx, 5), static_cast<uint32_t>(fd));
    return 0;
}

// PS3_FSTRACE: every Nth read (0 when off).
long trace_every() {
    // Worked out once, at the first call, so later changes to the variable have no effect. "50"
    // gives 50; zero, a negative number or text that is no number gives 200.
    static const long every = [] {
        const char* v = env_get("PS3_FSTRACE");
        if (!v) return 0L;
        long n = std::strtol(v, nullptr, 10);
        return n <= 0 ? static_cast<long>(kTraceDefaultEvery) : n;
    }();
    return every;
}

// r3 descriptor, r4 buffer, r5 count, r6 where the count read goes.
int64_t fs_read(PpuContext* ctx, Lv2SyscallTable*) {
    static std::atomic<unsigned long> reads{0};
    Lv2FsRef o = g_files.get(ctx->gpr[3]);
    if (!o) return lv2_error(CELL_EBADF);
    uint32_t buffer = arg(ctx, 4);
    uint64_t asked = ctx->gpr[5], got;
    int64_t before;
    {
        // The position and the read belong together: without the lock another thread's read or
        // seek could move the stream between them.
        std::lock_guard<std::mutex> hold(o->lock);
        before = host_fs_tell(o->file);
        got = fs_guest_read(o->file, buffer, asked);
    }
    // A short count, as at the end of the file, is still a success; the guest learns of it only
    // from this value.
    lv2_out_be64_inside(arg(ctx, 6), got);
    unsigned long n = reads.fetch_add(1) + 1;
    // The count runs over all files together: with 200, the 200th and 400th reads are logged,
    // whichever descriptors they used.
    if (long every = trace_every(); every && n % static_cast<unsigned long>(every) == 0)
        std::fprintf(stderr, "[fs] n=%lu fd=%d off=%ld size=%llu -> %llu\n", n, static_cast<int>(ctx->gpr[3]),
                     static_cast<long>(before), static_cast<unsigned long long>(asked),
                     static_cast<unsigned long long>(got));
    if (env_get("DRIM_FSDBG")) {
        uint8_t h[4] = {};
        // Copies only bytes this read delivered, so after a read of two bytes the last two print
        // as 00.
        for (uint64_t i = 0; i < 4 && i < got; i++) h[i] = vm_base[buffer + i];
        std::fprintf(stderr, "[FSDBG] read fd=%d '%s' pos=%ld want=%llu got=%zu head=%02X%02X%02X%02X lr=0x%08X\n",
                     static_cast<int>(ctx->gpr[3]), o->path, static_cast<long>(before),
                     static_cast<unsigned long long>(asked), static_cast<size_t>(got), h[0], h[1], h[2], h[3],
                     static_cast<uint32_t>(ctx->lr));
    }
    return 0;
}

// r3 descriptor, r4 buffer, r5 count, r6 where the count written goes. Always 0.
int64_t fs_write(PpuContext* ctx, Lv2SyscallTable*) {
    // This is the count reported for an unknown descriptor; for an open file the result of the
    // write replaces it.
    uint64_t put = fs_guest_clamp(arg(ctx, 4), ctx->gpr[5]);
    if (Lv2FsRef o = g_files.get(ctx->gpr[3])) {
        std::lock_guard<std::mutex> hold(o->lock);
        put = fs_guest_write(o->file, arg(ctx, 4), ctx->gpr[5]);
        // Hands the data to the system after each write, so a second open of the same file or a
        // stat by path sees it.
        std::fflush(o->file);
    }
    lv2_out_be64_inside(arg(ctx, 6), put);
    return 0;
}

// Removes the descriptor at once, but the stream closes only when the last user lets go, so a read
// still running on another thread finishes normally.
int64_t fs_close(PpuContext* ctx, Lv2SyscallTable*) {
    return g_files.release(ctx->gpr[3]) ? 0 : lv2_error(CELL_EBADF);
}

// r3 path, r4 where the descriptor goes.
int64_t fs_opendir(PpuContext* ctx, Lv2SyscallTable*) {
    if (!arg(ctx, 3)) return lv2_error(CELL_EINVAL);
    char guest[kMapBuffer], host[kMapBuffer];
    if (int64_t refused = map_guest(arg(ctx, 3), false, guest, host)) return refused;
    if (g_dirs.full()) return lv2_error(CELL_ENOMEM);
    auto o = std::make_shared<Lv2FsObject>();
    o->dir = host_fs_opendir(host);
    if (!o->dir) return lv2_error(CELL_ENOENT);
    fs_path_copy(o->path, sizeof o->path, host);
    int64_t fd = g_dirs.take(o);
    if (fd < 0) return lv2_error(CELL_ENOMEM);
    lv2_out_be32_inside(arg(ctx, 4), static_cast<uint32_t>(fd));
    return 0;
}

// r3 descriptor, r4 where the entry goes, r5 where its size goes (0 after the last).
int64_t fs_readdir(PpuContext* ctx, Lv2SyscallTable*) {
    Lv2FsRef o = g_dirs.get(ctx->gpr[3]);
    if (!o) return lv2_error(CELL_EBADF);
    char name[kNameMax + 1];
    bool is_dir = false, more;
    {
        // A listing has one position, so two threads reading the same descriptor must take turns
        // to get different entries.
        std::lock_guard<std::mutex> hold(o->lock);
        more = host_fs_readdir(o->dir, name, sizeof name, &is_dir);
    }
    if (!more) {
        // The end of the listing is a success with size 0, and the guest's entry buffer is not
        // written.
        lv2_out_be64_inside(arg(ctx, 5), 0);
        return 0;
    }
    fs_guest_dirent(arg(ctx, 4), name, is_dir);
    // Two more than the name's length: a name of five characters reports 7.
    lv2_out_be64_inside(arg(ctx, 5), std::strlen(name) + 2);
    return 0;
}

int64_t fs_closedir(PpuContext* ctx, Lv2SyscallTable*) {
    return g_dirs.release(ctx->gpr[3]) ? 0 : lv2_error(CELL_EBADF);
}

// r3 path, r4 where the record goes.
int64_t fs_stat(PpuContext* ctx, Lv2SyscallTable*) {
    if (!arg(ctx, 3)) return lv2_error(CELL_EINVAL);
    char guest[kMapBuffer], host[kMapBuffer];
    if (int64_t refused = map_guest(arg(ctx, 3), false, guest, host)) return refused;
    HostFsStat st;
    if (!host_fs_stat(host, &st)) return lv2_error(CELL_ENOENT);
    fs_guest_stat_record(arg(ctx, 4), st.is_dir ? kModeFolder : kModeFile, st.size, &st, kStatBlock);
    return 0;
}

int64_t fs_fstat(PpuContext* ctx, Lv2SyscallTable*) {
    Lv2FsRef o = g_files.get(ctx->gpr[3]);
    HostFsStat st;
    if (!o) return lv2_error(CELL_EBADF);
    // Pushes buffered data out first, so the size the host reports includes it.
    std::fflush(o->file);
    if (!host_fs_stat_open(o->file, &st)) return lv2_error(CELL_EBADF);
    fs_guest_stat_record(arg(ctx, 4), kModeFile, st.size, &st, kStatBlock);
    return 0;
}

int64_t fs_mkdir(PpuContext* ctx, Lv2SyscallTable*) {
    if (!arg(ctx, 3)) return lv2_error(CELL_EINVAL);
    char guest[kMapBuffer], host[kMapBuffer];
    if (int64_t refused = map_guest(arg(ctx, 3), true, guest, host)) return refused;
    if (host_fs_mkdir(host)) return 0;
    HostFsStat st;
    // The cause is found by looking afterwards: a folder already there gives EEXIST. Anything else
    // gives ENOENT, including a plain file of that name.
    return lv2_error(host_fs_stat(host, &st) && st.is_dir ? CELL_EEXIST : CELL_ENOENT);
}

int64_t fs_rename(PpuContext* ctx, Lv2SyscallTable*) {
    if (!arg(ctx, 3) || !arg(ctx, 4)) return lv2_error(CELL_EINVAL);
    char guest[kMapBuffer], from[kMapBuffer], to[kMapBuffer];
    if (int64_t refused = map_guest(arg(ctx, 3), false, guest, from)) return refused;
    // The target is mapped as a path to be created and the source as one to be looked up, which
    // can change the error a refused path gives. `guest` is reused, as the first text is no longer
    // needed.
    if (int64_t refused = map_guest(arg(ctx, 4), true, guest, to)) return refused;
    return host_fs_rename(from, to) ? 0 : lv2_error(CELL_ENOENT);
}

// One body for rmdir and unlink. The host function is a template argument, so each instance has
// the plain handler signature that the entry table needs.
template <bool (*Remove)(const char*)> int64_t fs_remove(PpuContext* ctx, Lv2SyscallTable*) {
    if (!arg(ctx, 3)) return lv2_error(CELL_EINVAL);
    char guest[kMapBuffer], host[kMapBuffer];
    if (int64_t refused = map_guest(arg(ctx, 3), false, guest, host)) return refused;
    return Remove(host) ? 0 : lv2_error(CELL_ENOENT);
}

// r3 descriptor, r4 offset, r5 whence, r6 where the position goes.
int64_t fs_lseek(PpuContext* ctx, Lv2SyscallTable*) {
    Lv2FsRef o = g_files.get(ctx->gpr[3]);
    if (!o) {
        // An unknown descriptor is answered with success and position 0, before whence is even
        // looked at.
        lv2_out_be64_inside(arg(ctx, 6), 0);
        return 0;
    }
    uint64_t whence = ctx->gpr[5];
    // Tested at full 64-bit width, so the narrowing to int below sees only 0, 1 or 2.
    if (whence > 2) return lv2_error(CELL_EINVAL);
    // Held over both the seek and the tell, so the position reported is the one this call set.
    std::lock_guard<std::mutex> hold(o->lock);
    if (!host_fs_seek(o->file, static_cast<int64_t>(ctx->gpr[4]), static_cast<int>(whence)))
        return lv2_error(CELL_EINVAL);
    lv2_out_be64_inside(arg(ctx, 6), static_cast<uint64_t>(host_fs_tell(o->file)));
    return 0;
}

int64_t fs_ftruncate(PpuContext* ctx, Lv2SyscallTable*) {
    Lv2FsRef o = g_files.get(ctx->gpr[3]);
    if (!o) return lv2_error(CELL_EBADF);
    // Keeps the length from changing in the middle of another thread's read or write on the same
    // descriptor.
    std::lock_guard<std::mutex> hold(o->lock);
    return host_fs_set_length(o->file, ctx->gpr[4]) ? 0 : lv2_error(CELL_EINVAL);
}

} // namespace

uint64_t lv2_fs_open_retries() { return g_open_retries.load(); }

void lv2_register_fs(Lv2SyscallTable* t) {
    // Registering drops descriptors left from before, so numbering starts again at the first
    // entry. A file still held by a running handler closes when that handler ends.
    g_files.clear();
    g_dirs.clear();
    static const Lv2Entry kEntries[] = {
        {SYS_FS_OPEN, fs_open},         {SYS_FS_READ, fs_read},
        {SYS_FS_WRITE, fs_write},       {SYS_FS_CLOSE, fs_close},
        {SYS_FS_OPENDIR, fs_opendir},   {SYS_FS_READDIR, fs_readdir},
        {SYS_FS_CLOSEDIR, fs_closedir}, {SYS_FS_STAT, fs_stat},
        {SYS_FS_FSTAT, fs_fstat},       {SYS_FS_MKDIR, fs_mkdir},
        {SYS_FS_RENAME, fs_rename},     {SYS_FS_RMDIR, fs_remove<host_fs_rmdir>},
        {SYS_FS_UNLINK, fs_remove<host_fs_unlink>}, {SYS_FS_LSEEK, fs_lseek},
        {SYS_FS_FTRUNCATE, fs_ftruncate},
    };
    lv2_register_entries(t, kEntries);
}
