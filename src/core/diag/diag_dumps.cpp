// Guest stack and host backtrace dumps. Host-to-guest lookups scan the whole function table for
// each frame: these run only on rare or capped paths.
#include "src/core/diag/diag_dumps.h"

#include <atomic>
#include <cstdio>

#include "host/process.h"
#include "src/core/calls/game_library.h"
#include "src/core/calls/ppu_context.h"
#include "src/core/diag/diag_lookup.h"
#include "src/core/diag/diag_records.h"
#include "src/core/diag/diag_text.h"
#include "src/core/memory/vm.h"
#include "src/core/process/env.h"

// Indexed by the low four bits of the thread id, so threads 2 and 18 write into the same ring.
DiagBranchRing diag_branch_rings[DIAG_RINGS];
DiagBreadcrumb diag_breadcrumbs[DIAG_BREADCRUMBS];

namespace {

constexpr int kDescribeFrames = 24;
constexpr int kDumpFrames = 48;

// Per matching frame: what the line appends and within which distance of the function's start.
enum FrameStyle { FRAME_GUEST, FRAME_GUEST_OFFSET, FRAME_FUNC };
// The three host-frame reports differ only in these values. A stop_at below cap leaves room for
// the last entry to be written whole.
struct FrameLine {
    const char* header; // one %s: the tag
    size_t cap;         // buffer size
    size_t stop_at;     // no more frames once the text is this long
    uint64_t window;    // a match lies at most this far past the host start
    FrameStyle style;
    bool skip_repeat; // a guest function equal to the one appended before is left out
};

void frame_line(const FrameLine& l, void* const* frames, int count, const char* tag) {
    // A FrameLine's cap must not exceed this array, since DiagText trusts the cap it is given.
    char buf[1800];
    DiagText t(buf, l.cap);
    t.add(l.header, tag);
    uint32_t previous = 0;
    for (int i = 0; i < count && t.len < l.stop_at; i++) {
        auto a = reinterpret_cast<uint64_t>(frames[i]);
        DiagLifted f = diag_nearest_lifted(a);
        // The nearest start below an address is only a guess at its function, so distance decides:
        // with kHostBt's 5119, a frame 0x13FF past the start is kept and one 0x1400 past is
        // dropped. A row with guest address 0 counts as no match.
        if (!f.guest || a - f.host_start > l.window) continue;
        // Only neighbours are merged: frames in A, A, B, A print as A, B, A.
        if (l.skip_repeat && f.guest == previous) continue;
        previous = f.guest;
        auto off = static_cast<unsigned long long>(a - f.host_start);
        if (l.style == FRAME_GUEST)
            t.add(" %08X", f.guest);
        else if (l.style == FRAME_GUEST_OFFSET)
            t.add(" %08X+%llX", f.guest, off);
        else
            t.add(" func_%08X+0x%llX", f.guest, off);
    }
    std::fprintf(stderr, "%s\n", buf);
}

const FrameLine kChain = {"[CHAIN:%s]", 1800, 1800, 0x1FFFFF, FRAME_GUEST, false};
const FrameLine kHostBt = {"[HOSTBT %s]", 1600, 1520, 5119, FRAME_GUEST_OFFSET, false};
const FrameLine kGcs = {"[GCS:%s] host-bt->guest:", 1500, 1400, 0x7FFF, FRAME_FUNC, true};

const char* or_unknown(const char* tag) {
    return tag ? tag : "?";
}
const char* or_empty(const char* tag) {
    return tag ? tag : "";
}
// Guest registers are 64 bits wide, but guest addresses here use the low 32.
uint32_t low32(uint64_t v) {
    return static_cast<uint32_t>(v);
}

// Prints nothing when the first word cannot be read; otherwise it stops at the first unreadable
// word. All 24 words need 229 characters, which fits the buffer.
void raw_stack_line(uint32_t sp) {
    uint32_t w;
    if (!diag_guest_word(sp, &w)) return;
    char buf[256];
    DiagText t(buf, sizeof buf);
    t.add("      rawstk:");
    for (uint32_t i = 0; i < 24 && diag_guest_word(sp + i * 4, &w); i++)
        t.add(" %08X", w);
    std::fprintf(stderr, "%s\n", buf);
}

// Two places where the game keeps a worker's argument object: its method descriptor tells which
// worker body a stuck thread runs.
void fixed_probes() {
    // Each pair is the object's address, used only for printing, and the address of the word 12
    // bytes into it, which is what gets read.
    static const uint32_t kProbes[][2] = {{0x40003450, 0x4000345C}, {0x40003E80, 0x40003E8C}};
    for (const auto& p : kProbes) {
        uint32_t v, code, toc;
        // The order matters: the first read supplies v, which the next two follow. If one of them
        // fails the probe prints nothing.
        if (diag_guest_word(p[1], &v) && diag_guest_word(v, &code) && diag_guest_word(v + 4, &toc))
            std::fprintf(stderr,
                         "      ARG[0x%08X] vtbl=0x%08X -> method code=0x%08X toc=0x%08X (worker body?)\n",
                         p[0], v, code, toc);
    }
}

// With a function at 0x10200, the address 0x10234 prints as func_00010200+0x34; an address below
// every known function prints bare.
void append_guest_function(DiagText& t, uint32_t lr) {
    uint32_t f = diag_guest_function_at(lr);
    if (f)
        t.add(" func_%08X+0x%X", f, lr - f);
    else
        t.add(" 0x%08X", lr);
}

// Follows the saved stack pointers: the doubleword at each frame's start holds the caller's frame
// address, and the return address is saved in the caller's frame at offset 16. Guest memory is
// big-endian, so its low word sits at offset 20.
void chain_line(uint32_t sp, const char* tag, uint32_t limit) {
    char buf[900];
    DiagText t(buf, sizeof buf);
    t.add("[GSTACK:%s] chain:", tag);
    uint32_t fp = sp;
    for (int i = 0; i < 24 && t.len < 820; i++) {
        uint64_t back_chain;
        uint32_t lr;
        if (!diag_guest_read(fp, 8, &back_chain)) break;
        uint32_t next = low32(back_chain);
        // Stacks grow downwards, so a caller's frame must lie higher. This ends the walk at a zero
        // link and keeps a damaged chain from looping.
        if (next <= fp || !diag_guest_word(next + 20, &lr)) break;
        // A return address outside the code range is left out, but the walk goes on to the next
        // frame.
        if (lr >= 0x10000 && lr < limit) append_guest_function(t, lr);
        fp = next;
    }
    std::fprintf(stderr, "%s\n", buf);
}

// Scans up to 700 consecutive words (2800 bytes) from sp instead of following links, so it can
// still show callers when the chain is broken. The price is that stale values left on the stack
// are listed too.
void annotated_words(uint32_t sp, const char* tag, uint32_t limit) {
    char buf[1200];
    DiagText t(buf, sizeof buf);
    t.add("[GSTACK:%s] sp=0x%08X:", tag, sp);
    uint32_t last = 0, w;
    for (uint32_t i = 0; i < 700 && t.len < 1100 && diag_guest_word(sp + i * 4, &w); i++) {
        if (w < 0x10000 || w >= limit || diag_table_empty()) continue;
        uint32_t f = diag_guest_function_at(w);
        // A return address follows a call, so a word equal to a function's start is taken for a
        // plain pointer and skipped. With a function at 0x10200, 0x10234 is listed and 0x14200, a
        // full 0x4000 past the start, is not.
        if (!f || w - f == 0 || w - f >= 0x4000 || w == last) continue;
        t.add(" func_%08X+0x%X", f, w - f);
        last = w;
    }
    std::fprintf(stderr, "%s\n", buf);
}

// Chooses the output once for the whole process. The exchange lets exactly one caller make the
// choice, and the file then stays open for later dumps.
FILE* ring_output() {
    static std::atomic<int> chosen{0};
    static std::atomic<FILE*> out{nullptr};
    if (chosen.exchange(1) == 0) {
        const char* path = env_get("BCTRL_RING");
        // A one-character value or a switch word turns into standard error, not into a file of
        // that name.
        bool named = path && path[0] && path[1] && !env_is_switch_word(path);
        FILE* f = named ? std::fopen(path, "w") : nullptr;
        // Falling back to stderr when the open fails means a non-null value is stored, which the
        // waiting loop below depends on.
        out.store(f ? f : stderr);
    }
    FILE* f;
    while (!(f = out.load())) {
    } // a second first caller waits for the choice
    return f;
}

} // namespace

const char* diag_describe_frames(void* const* frames, int count, char* out, unsigned out_len) {
    // Written first so that each early return, and a search without a match, leaves a valid
    // string.
    std::snprintf(out, out_len, "?");
    if (count <= 0 || diag_table_empty()) return out;
    for (int i = 0; i < count; i++) {
        auto a = reinterpret_cast<uint64_t>(frames[i]);
        DiagLifted f = diag_nearest_lifted(a);
        // The first frame within 128 KiB after a function's start wins, so the innermost match is
        // the one named.
        if (f.guest && a - f.host_start <= 0x1FFFF) {
            std::snprintf(out, out_len, "func_%08X+0x%llX", f.guest,
                          static_cast<unsigned long long>(a - f.host_start));
            break;
        }
    }
    return out;
}

const char* diag_describe_caller(char* out, unsigned out_len) {
    void* frames[kDescribeFrames];
    return diag_describe_frames(frames, host_backtrace(frames, kDescribeFrames), out, out_len);
}

void diag_guest_chain_frames(void* const* frames, int count, const char* tag) {
    frame_line(kChain, frames, count, or_unknown(tag));
}

void diag_guest_chain_dump(const char* tag) {
    void* frames[kDumpFrames];
    diag_guest_chain_frames(frames, host_backtrace(frames, kDumpFrames), tag);
}

void diag_host_backtrace_frames(void* const* frames, int count, const char* tag) {
    frame_line(kHostBt, frames, count, or_empty(tag));
    std::fflush(stderr);
}

void diag_host_backtrace(const char* tag) {
    void* frames[kDumpFrames];
    diag_host_backtrace_frames(frames, host_backtrace(frames, kDumpFrames), tag);
}

// Writes two lines from the same frames: each host offset with its guest address where one is
// known, then the filtered function names through kGcs.
void diag_host_to_guest_frames(void* const* frames, int count, const char* tag) {
    tag = or_unknown(tag);
    char buf[900];
    DiagText t(buf, sizeof buf);
    t.add("[GCS:%s] host rva:", tag);
    for (int i = 0; i < count && t.len < 850; i++) {
        uint32_t guest = ppu_host_pc_to_guest_uncached(reinterpret_cast<uint64_t>(frames[i]));
        if (guest)
            t.add(" %llX(f_%08X)", diag_program_rva(frames[i]), guest);
        else
            t.add(" %llX", diag_program_rva(frames[i]));
    }
    std::fprintf(stderr, "%s\n", buf);
    frame_line(kGcs, frames, count, tag);
    std::fflush(stderr);
}

void diag_host_to_guest_stack(const char* tag) {
    void* frames[kDumpFrames];
    diag_host_to_guest_frames(frames, host_backtrace(frames, kDumpFrames), tag);
}

void diag_breadcrumb_dump(const char* tag) {
    char buf[1700];
    DiagText t(buf, sizeof buf);
    t.add("[BC:%s]:", or_empty(tag));
    // The printed t number is a slot, the thread id modulo 64: t5 stands for thread 5 and also for
    // thread 69. Unused slots have count 0 and are left out.
    for (uint32_t i = 0; i < DIAG_BREADCRUMBS; i++)
        if (diag_breadcrumbs[i].count)
            t.add(" t%u=%08X(%u)", i, diag_breadcrumbs[i].last_target, diag_breadcrumbs[i].count);
    std::fprintf(stderr, "%s\n", buf);
    std::fflush(stderr);
}

void diag_bctrl_ring_dump(uint32_t tid, const char* tag) {
    // The masked value is also what the line prints, so a dump for thread 18 says tid=2.
    uint32_t t = tid & (DIAG_RINGS - 1);
    DiagBranchRing& ring = diag_branch_rings[t];
    uint32_t n = ring.counter.load(std::memory_order_relaxed);
    if (n == 0) return;
    FILE* out = ring_output();
    // The counter counts every record, not the entries held. With 600 records, 512 are shown,
    // starting at index (600 - 512) & 511 = 88, the oldest, and ending at index 87, the newest.
    uint32_t shown = n < DIAG_RING_ENTRIES ? n : DIAG_RING_ENTRIES;
    std::fprintf(out, "[BCTRL:%s] tid=%u last %u indirect targets:", or_empty(tag), t, shown);
    // The counter is read afresh for each entry, so a thread that keeps recording shifts the
    // window while it is printed.
    for (uint32_t k = shown; k > 0; k--)
        std::fprintf(
            out, " %08X",
            ring.target[(ring.counter.load(std::memory_order_relaxed) - k) & (DIAG_RING_ENTRIES - 1)]);
    std::fputc('\n', out);
    std::fflush(out);
}

void diag_register_lines(const PpuContext* ctx) {
    for (int first = 0; first < 32; first += 8) {
        char buf[128];
        DiagText t(buf, sizeof buf);
        t.add("      r%-2d:", first);
        for (int r = first; r < first + 8; r++)
            t.add(" %08X", low32(ctx->gpr[r]));
        std::fprintf(stderr, "%s\n", buf);
    }
}

// Goes from the surest facts to the loosest guesses: registers, raw stack words, the fixed
// objects, the linked chain and last the scan for likely return addresses. Without a context or
// mapped guest memory it prints nothing.
void diag_guest_stack_dump(const PpuContext* ctx, const char* tag) {
    if (!ctx || !vm_base) return;
    // A page remembered from an earlier dump may have been closed since, so it has to be tested
    // again.
    diag_page_memo_reset();
    tag = or_unknown(tag);
    // In the PowerPC calling convention r1 is the stack pointer.
    uint32_t sp = low32(ctx->gpr[1]);
    std::fprintf(
        stderr,
        "[GSTACK:%s] sp=0x%08X cia=0x%08X lr=0x%08X r3=0x%08X r4=0x%08X r5=0x%08X r28=0x%08X r29=0x%08X "
        "r31=0x%08X r30=0x%08X r13=0x%08X tid=%u\n",
        tag, sp, low32(ctx->cia), low32(ctx->lr), low32(ctx->gpr[3]), low32(ctx->gpr[4]), low32(ctx->gpr[5]),
        low32(ctx->gpr[28]), low32(ctx->gpr[29]), low32(ctx->gpr[31]), low32(ctx->gpr[30]),
        low32(ctx->gpr[13]), low32(ctx->tid));
    diag_register_lines(ctx);
    raw_stack_line(sp);
    fixed_probes();
    // Finding the limit scans the whole function table, so it is done once for both stack lines.
    uint32_t limit = diag_code_limit();
    chain_line(sp, tag, limit);
    annotated_words(sp, tag, limit);
}
