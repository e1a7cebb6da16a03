// cellFs's traces: the always-on open and read lines, and the lines each switch adds. All go to
// standard error. The counters that cap them are atomic; settings marked "once" are read at their
// first use.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/process.h"
#include "libs/cellFs_table.h"
#include "src/core/diag/diag_dumps.h"
#include "src/core/process/env.h"
#include "src/kernel/lv2_handler.h"

namespace {

// Descriptors from 64 up have no counters of their own: their reads count in the totals but never
// in the summary or as a first read.
constexpr int kTracedDescriptors = 64;
constexpr uint64_t kFirstReadsLogged = 50, kFirstReadsDebugged = 20, kSummaryEvery = 2000;
constexpr uint32_t kFstatsLogged = 12, kNullBufReports = 2;
constexpr uint64_t kNullBufBytes = 65536, kTocBytes = 50000;
constexpr int kCallerText = 64, kCapturedFrames = 30, kPrintedFrames = 16;
// The stack scan covers 128 words, or 512 bytes, and takes a value from kTocLow to kTocHigh, both
// included, for a return address.
constexpr uint32_t kTocWords = 128, kTocLow = 0x10000, kTocHigh = 0x5FFFFF;
constexpr uint64_t kConfigWriteMax = 4095;
constexpr size_t kConfigScan = 255;
constexpr int kChainFrames = 24;
constexpr uint32_t kChainTop = 0x0FFFFFFF;

// Shared by all threads. Nothing sets a count back at a close, so a descriptor number used again
// continues the old tally and gets no second "first read" mark. Reads and bytes are added one
// after the other, so a summary printed meanwhile may show one without the other.
struct Counters {
    std::atomic<uint64_t> reads{0}, total{0};
    std::atomic<uint32_t> fd_reads[kTracedDescriptors] = {};
    std::atomic<uint64_t> fd_bytes[kTracedDescriptors] = {};
    std::atomic<uint32_t> fstats{0}, null_reports{0};
    std::atomic<bool> eof_said{false};
};
Counters g;

// Looks only at whether the variable is there, not at its text: a switch set to "0" is on.
bool set(const char* name) { return env_get(name) != nullptr; }

// The four bytes at `at` (0 for bytes past `valid`).
std::string magic(uint32_t at, uint64_t valid = 4) {
    char text[9];
    uint8_t b[4] = {};
    for (uint64_t i = 0; i < 4 && i < valid; i++) b[i] = vm_base[at + i];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X", b[0], b[1], b[2], b[3]);
    return text;
}

// `out` must hold kCallerText bytes; the result can go straight into a print call.
const char* caller(char* out) { return diag_describe_caller(out, kCallerText); }

// PS3_FSLOG_READS as a descriptor number (once; unset: -1).
long reads_fd() {
    // A function's static is initialised once, even with several threads arriving together, so a
    // later change of the variable has no effect.
    static const long fd = [] {
        const char* v = env_get("PS3_FSLOG_READS");
        return v ? std::strtol(v, nullptr, 10) : -1L;
    }();
    return fd;
}

// PS3_FSLOG_EOF "fd,size" (once): reads of that descriptor from that size on report 0 bytes.
struct EofCut {
    // These defaults mean no cut: no descriptor is -1, and the read trace also wants a size above
    // 0.
    long fd = -1, size = 0;
};
const EofCut& eof_cut() {
    static const EofCut cut = [] {
        EofCut c;
        if (const char* v = env_get("PS3_FSLOG_EOF")) {
            c.fd = std::strtol(v, nullptr, 10);
            const char* comma = std::strchr(v, ',');
            // With "5,4096" reads of descriptor 5 are cut from byte 4096 on. Without a comma the
            // size is 0, which cuts nothing.
            c.size = comma ? std::strtol(comma + 1, nullptr, 10) : 0;
        }
        return c;
    }();
    return cut;
}

// Prints addresses as offsets from the program's base, so they compare between runs that load it
// elsewhere. The line is built whole and written in one call to keep other threads' output out of
// its middle.
void host_rvas(const char* head, int printed) {
    void* frames[kCapturedFrames];
    int n = host_backtrace(frames, kCapturedFrames);
    uintptr_t base = host_program_base();
    std::string line = head;
    char one[24];
    for (int i = 0; i < n && i < printed; i++) {
        std::snprintf(one, sizeof one, " %llX",
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(frames[i]) - base));
        line += one;
    }
    std::fprintf(stderr, "%s\n", line.c_str());
}

void toc_walk(const PpuContext* ctx, uint32_t buffer, size_t got) {
    std::fprintf(stderr, "[TOC] data.toc read into buf=0x%08X n=%zu; lr=0x%08llX; guest-stack RAs:\n", buffer, got,
                 static_cast<unsigned long long>(ctx->lr));
    uint64_t sp = static_cast<uint32_t>(ctx->gpr[1]);
    for (uint32_t i = 0; i < kTocWords; i++) {
        // The sum is made in 64 bits, so a stack pointer near the top of the 32-bit range runs out
        // of guest space and stops the scan instead of wrapping to 0.
        uint64_t at = sp + 4ull * i;
        if (!vm_in_guest_space(at, 4)) break;
        uint32_t v = lv2_in_be32(static_cast<uint32_t>(at));
        // A guess by value, not a walk of frames: leftovers or plain numbers in the range are
        // printed too. 0x00012345 in word 3 shows as @sp+0xC, while 0x00600000 is passed over.
        if (v >= kTocLow && v <= kTocHigh) std::fprintf(stderr, "[TOC]   ra 0x%08X (@sp+0x%X)\n", v, 4 * i);
    }
}

// The guest's back chain from r1 for a configuration write.
void config_chain(const PpuContext* ctx, uint32_t buffer) {
    // Room for the 60 characters printed and the terminator.
    char text[61];
    lv2_in_cstring(buffer, text, sizeof text);
    std::fprintf(stderr, "[cfgbt] write \"%.60s\" lr=0x%08X sp=0x%08X\n", text, static_cast<uint32_t>(ctx->lr),
                 static_cast<uint32_t>(ctx->gpr[1]));
    uint32_t frame = static_cast<uint32_t>(ctx->gpr[1]);
    if (frame >= 1 && frame <= kChainTop) {
        for (int i = 0; i < kChainFrames; i++) {
            uint32_t next = lv2_in_be32(frame);
            // Each link must lie above the last one, so a zero, a loop or a step down ends the
            // walk, as does an address past kChainTop.
            if (next <= frame || next > kChainTop) break;
            std::fprintf(stderr, "[cfgbt]   #%d lr=0x%08X\n", i, lv2_in_be32(next + 16));
            frame = next;
        }
    }
    std::fflush(stderr);
}

bool config_text(uint32_t buffer, uint64_t count) {
    static const char* const kWords[] = {"config", "Config", "Mystery", "downsample", "RenderTarget"};
    // The length is given because the buffer need not end in a zero. Only the first 255 bytes are
    // searched, so a word further on isn't found.
    std::string text(reinterpret_cast<const char*>(vm_base + buffer), count < kConfigScan ? count : kConfigScan);
    for (const char* w : kWords)
        if (text.find(w) != std::string::npos) return true;
    return false;
}

} // namespace

// An open is always logged; FS_CALLER only chooses the longer line with the caller and thread.
void cellfs_trace_open(const PpuContext* ctx, const FsOpen& o, int fd) {
    char who[kCallerText];
    if (set("FS_CALLER")) {
        std::fprintf(stderr, "[fs] open '%s' -> fd %d  (opened by %s, thread %llu)\n", o.guest_path, fd, caller(who),
                     static_cast<unsigned long long>(ctx->tid));
        const char* stack = env_get("FS_STACK");
        // FS_STACK is matched as a part of the guest path. Empty text is ruled out first, because
        // strstr would find it in every path.
        if (stack && stack[0] && std::strstr(o.guest_path, stack)) diag_host_backtrace("fs-open");
    } else {
        std::fprintf(stderr, "[fs] open '%s' -> fd %d\n", o.guest_path, fd);
    }
    if (o.movie && set("PS3_FSLOG_BT")) {
        std::fprintf(stderr, "[USMBT] open '%s' -> fd %d\n", o.guest_path, fd);
        std::fflush(stderr);
        diag_host_backtrace("usm-open");
    }
}

void cellfs_trace_close(const PpuContext* ctx, uint64_t fd, const FsOpen& o) {
    char who[kCallerText];
    if (set("FS_CALLER"))
        std::fprintf(stderr, "[fs] close fd=%d  (by %s, thread %llu)\n", static_cast<int>(fd), caller(who),
                     static_cast<unsigned long long>(ctx->tid));
    if (o.movie && set("PS3_FSLOG_READS")) std::fprintf(stderr, "[USMRD] CLOSE usm fd=%d\n", static_cast<int>(fd));
}

void cellfs_trace_lseek(uint64_t fd, int64_t offset, uint32_t whence) {
    char who[kCallerText];
    if (set("FS_CALLER"))
        std::fprintf(stderr, "[fs] lseek fd=%d off=%lld whence=%u  (by %s)\n", static_cast<int>(fd),
                     static_cast<long long>(offset), whence, caller(who));
}

uint64_t cellfs_trace_read(const PpuContext* ctx, const FsOpen& o, const FsReadTrace& r) {
    int fd = static_cast<int>(r.fd);
    uint64_t reported = r.got;
    const EofCut& cut = eof_cut();
    // The position before the read decides: with a cut at 4096, a read from 4000 is reported in
    // full even if it crosses the cut, and one from 4096 reports 0. Only the returned count
    // changes; the totals and lines below keep r.got.
    if (cut.fd == fd && cut.size > 0 && r.before >= cut.size) {
        reported = 0;
        // exchange hands back the old value, so just one thread sees false and prints the notice.
        if (!g.eof_said.exchange(true))
            std::fprintf(stderr, "[fs] PS3_FSLOG_EOF: fd=%d truncated at %ld bytes\n", fd, cut.size);
    }
    // fetch_add returns the value before the addition; adding 1 gives this read a number no other
    // thread gets, starting at 1.
    uint64_t n = g.reads.fetch_add(1) + 1;
    uint64_t total = g.total.fetch_add(r.got) + r.got;
    bool first = false;
    // The check keeps larger descriptors from indexing past the counter arrays.
    if (r.fd < kTracedDescriptors) {
        first = g.fd_reads[r.fd].fetch_add(1) == 0;
        g.fd_bytes[r.fd].fetch_add(r.got);
    }
    bool log = cellfs_log_on();
    if (log && n <= kFirstReadsDebugged)
        std::fprintf(stderr, "[FSDBG] fd=%d raw_nbytes=0x%llX clamped=0x%llX buf=0x%08X fpos_before=%ld n=%zu eof=%d err=%d\n",
                     fd, static_cast<unsigned long long>(r.raw), static_cast<unsigned long long>(r.asked), r.buffer,
                     static_cast<long>(r.before), r.got, r.got < r.asked ? 1 : 0, 0);
    // The counter comes last in the condition, so only reads that pass the other tests use up the
    // two reports.
    if (log && r.buffer == 0 && r.asked > kNullBufBytes && g.null_reports.fetch_add(1) < kNullBufReports)
        host_rvas("[FSBT] null-buf read caller rvas:", kPrintedFrames);
    if (o.movie && set("PS3_FSLOG_READS"))
        std::fprintf(stderr, "[USMRD] READ usm fd=%d nbytes=%llu -> %zu magic=%s pos=%ld lr=0x%08X\n", fd,
                     static_cast<unsigned long long>(r.asked), r.got, magic(r.buffer).c_str(), static_cast<long>(r.before),
                     static_cast<uint32_t>(ctx->lr));
    if (reads_fd() == fd)
        std::fprintf(stderr, "[fsread] fd=%d want=%llu got=%zu pos=%ld\n", fd, static_cast<unsigned long long>(r.asked),
                     r.got, static_cast<long>(r.before));
    if (set("PS3_FSLOG_TOC") && r.got >= kTocBytes) toc_walk(ctx, r.buffer, r.got);
    // After the 50th read a descriptor already seen falls silent unless FS_READ_ALL is set, but
    // the first read on a new one below 64 is still logged.
    if (n <= kFirstReadsLogged || first || set("FS_READ_ALL"))
        std::fprintf(stderr, "[fs] read fd=%d nbytes=%llu -> %zu (magic=%s, total=%llu) pos=%ld buf=0x%08X%s\n", fd,
                     static_cast<unsigned long long>(r.asked), r.got, magic(r.buffer).c_str(),
                     static_cast<unsigned long long>(total), static_cast<long>(r.before), r.buffer,
                     first ? "  <= FIRST READ ON THIS FD" : "");
    if (r.fd < kTracedDescriptors && o.guest_path[0] && set("FS_READ_PATH"))
        std::fprintf(stderr, "        from %s\n", o.guest_path);
    // Falls on reads 2000, 4000 and so on. Descriptors without reads are left out; 12 reads of
    // 4096 bytes on descriptor 5 show as "fd5=12x/49152B".
    if (n % kSummaryEvery == 0) {
        std::string line = "[fs] read summary after " + std::to_string(n) + " reads:";
        for (int d = 0; d < kTracedDescriptors; d++)
            if (uint32_t reads = g.fd_reads[d].load())
                line += " fd" + std::to_string(d) + "=" + std::to_string(reads) + "x/" +
                        std::to_string(g.fd_bytes[d].load()) + "B";
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    return reported;
}

void cellfs_trace_write(const PpuContext* ctx, uint32_t buffer, uint64_t count) {
    // The cheap tests run first; config_text copies guest memory, so it is reached only for a
    // non-null buffer, 1 to 4095 bytes and the switch on.
    if (buffer && count >= 1 && count <= kConfigWriteMax && set("PS3_FSLOG_BT") && config_text(buffer, count))
        config_chain(ctx, buffer);
}

int64_t cellfs_trace_fstat(uint64_t fd, const FsOpen& o, int64_t size) {
    char who[kCallerText];
    if (set("FS_CALLER")) std::fprintf(stderr, "[fs] fstat fd=%d  (by %s)\n", static_cast<int>(fd), caller(who));
    const char* cap_text = env_get("FS_FSTAT_CAP");
    const char* only = env_get("FS_FSTAT_CAP_PATH");
    // Without FS_FSTAT_CAP_PATH, or with it empty, the cap applies to every file.
    if (cap_text && (!only || !*only || std::strstr(o.guest_path, only))) {
        // Base 0 also accepts hexadecimal. A cap of 0x1000 turns a size of 5000 into 4096 and
        // leaves 3000 as it is; text that isn't a number gives 0, which caps nothing.
        long cap = std::strtol(cap_text, nullptr, 0);
        if (cap > 0 && cap < size) {
            std::fprintf(stderr, "[fs] fstat fd=%d size %ld -> capped %ld (FS_FSTAT_CAP)\n", static_cast<int>(fd),
                         static_cast<long>(size), cap);
            size = cap;
        }
    }
    // Counts only while the log is on, and shows the size after the cap, as the caller gets it.
    if (cellfs_log_on() && g.fstats.fetch_add(1) < kFstatsLogged)
        std::fprintf(stderr, "[FSDBG] cellFsFstat(fd=%d) -> size=0x%lX\n", static_cast<int>(fd), static_cast<long>(size));
    return size;
}

void cellfs_trace_stat(const char* guest, bool found, uint64_t size) {
    if (!cellfs_log_on()) return;
    if (found)
        std::fprintf(stderr, "[fs] stat '%s' -> OK (size=%lld)\n", guest, static_cast<long long>(size));
    else
        std::fprintf(stderr, "[fs] stat '%s' -> ENOENT\n", guest);
    if (found && std::strstr(guest, ".toc"))
        std::fprintf(stderr, "[FSDBG] cellFsStat('%s') -> size=0x%llX\n", guest, static_cast<unsigned long long>(size));
}
