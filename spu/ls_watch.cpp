/*
 * Reports selected SPU local-store accesses and program counters to stderr, steered by environment
 * switches. The switches are parsed once into a settings block plus two plain global flags, which
 * let accessors skip the work cheaply. A load or store then goes through the debug hooks, which
 * run the low-read, code-write and line-watch checks in turn. A watched access passes the pc and
 * image filters and is either printed at once or kept in a ring per line until a dump is asked
 * for. Line caps and claimed keys, shared by all threads, keep the output bounded for the
 * repeating reports.
 */
#include "spu/ls_watch.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"

// The switches are read at start, before the game library is bound, so that translated code sees
// the flags from its first access.
int32_t g_spu_ls_dbg = 1;
// Both flags have constant initial values that leave the checks on until the switches are read. At
// -1 the hooks' test for non-zero passes, but spu_ls_watch_slow() returns on any count of 0 or
// less.
int32_t g_spu_ls_watch_n = -1;

namespace {

constexpr int32_t kNoImageFilter = -2;
// Stands for an access without a context, in records and printed lines. Given as the image filter,
// it lets through accesses that do have a context, whatever their image.
constexpr int32_t kNoContext = -1;
constexpr uint32_t kLowReadEnd = 0x200;
constexpr uint32_t kWwsImage = 2;
constexpr uint32_t kWwsBuffers = 0xDF0, kWwsBufferBytes = 192;
constexpr uint32_t kWwsCodeLine = 0x1320;
constexpr int kWwsResLines = 48, kSmcLines = 48, kWwsCodeDumps = 6;
constexpr uint32_t kSmcLo = 0xA00, kSmcHi = 0x3700;
constexpr uint64_t kPcHistEvery = 4000000;

struct WatchSettings {
    uint32_t lines[SPU_LS_WATCH_LINES];
    bool pc_filter;
    uint32_t pc_lo, pc_hi;
    int32_t image;  // kNoImageFilter: every access
    bool exclude;
    bool ring;
    bool lowread;
    bool smc;
    int32_t smc_image;
    uint32_t smc_lo, smc_hi;
    bool branch_trace;
    bool pchist;
};
WatchSettings g_set{};

struct Record {
    uint8_t is_write;
    int32_t image;
    uint32_t pc, lr;
    uint8_t data[16];
};
// hits counts all matches since the switches were read, not the records held; the slot of a hit is
// its number modulo the ring size.
struct Ring {
    std::atomic<uint32_t> hits;
    Record records[SPU_LS_WATCH_RING_SIZE];
};
Ring g_rings[SPU_LS_WATCH_LINES];

// Reported low reads: keys claimed slot by slot with a compare-and-swap, so that no two threads
// write one slot, a key is reported once and no list passes its size. 0 marks a free slot (a key
// always holds an image above 0).
std::atomic<uint32_t> g_lowread_keys[SPU_LS_FAMILIES][SPU_LS_LOWREAD_KEYS];
std::atomic<int> g_smc_lines[SPU_LS_FAMILIES];
std::atomic<int> g_wws_res_lines{0}, g_wws_code_dumps{0};

std::atomic<uint64_t> g_pchist[8][8];
std::atomic<uint64_t> g_pchist_steps{0};
const char* const kBucketNames[8] = {"other", "BlockClear", "H2L_Body", "Host2Local", "Local2Local", "main",
                                     "DrawRect", "DrawEdge"};
// Exclusive upper bounds of buckets 1 to 7; each bucket starts where the one before it ends, the
// first at kBucketFirst. Names, bounds and the second dimension of g_pchist must stay in step.
const uint32_t kBucketEnds[7] = {0x350, 0x758, 0x928, 0x10F8, 0x51E8, 0x8700, 0x1493C};
constexpr uint32_t kBucketFirst = 0x188;

// Lines in SPU_LS_WATCH: up to four numbers (any C base) between commas and spaces.
int32_t parse_lines(const char* list, uint32_t* lines) {
    int32_t n = 0;
    for (const char* p = list; p && *p && n < SPU_LS_WATCH_LINES;) {
        if (*p == ',' || *p == ' ') {
            p++;
            continue;
        }
        char* end;
        unsigned long v = std::strtoul(p, &end, 0);
        // No digits were consumed, so the text is not a number; stopping here avoids an endless
        // loop and keeps the lines parsed so far.
        if (end == p) break;
        // Rounds down to the 16-byte line, as watched_line() compares whole lines: "0x1234,4096"
        // gives 0x1230 and 0x1000.
        lines[n++] = static_cast<uint32_t>(v) & 0xFFFFFFF0u;
        p = end;
    }
    return n;
}

// Takes two hexadecimal numbers split by a colon, with or without 0x. The upper one is exclusive:
// "350:758" keeps pc 0x350 up to 0x757.
void parse_pc_filter(const char* v, WatchSettings* s) {
    if (!v || !*v) return;
    char* end;
    s->pc_filter = true;
    s->pc_lo = static_cast<uint32_t>(std::strtoul(v, &end, 16));
    s->pc_hi = *end == ':' ? static_cast<uint32_t>(std::strtoul(end + 1, nullptr, 16)) : 0;
}

void parse_image_filter(const char* v, WatchSettings* s) {
    s->image = kNoImageFilter;
    if (!v || !*v) return;
    // A leading "!" turns the filter round: "!5" keeps all but image 5. If no number follows, the
    // filter is dropped altogether and `exclude` is cleared with it.
    s->exclude = *v == '!';
    char* end;
    long id = std::strtol(v + (s->exclude ? 1 : 0), &end, 0);
    if (end != v + (s->exclude ? 1 : 0)) s->image = static_cast<int32_t>(id);
    else s->exclude = false;
}

uint32_t number(const char* name, uint32_t fallback) {
    const char* v = env_get(name);
    return env_rule_holds(v, ENV_SET_NONEMPTY) ? static_cast<uint32_t>(std::strtoul(v, nullptr, 0)) : fallback;
}

// The constructor runs while this file's globals are initialised in order, so the tables declared
// above are ready before the switches are stored in them.
struct ReadAtStart {
    ReadAtStart() { spu_ls_watch_read_switches(); }
} g_read_at_start;

bool passes_filters(const SpuContext* ctx, uint32_t pc) {
    const WatchSettings& s = g_set;
    if (s.pc_filter && !(pc >= s.pc_lo && pc < s.pc_hi)) return false;
    int32_t img = ctx ? ctx->image_id : kNoContext;
    // An access without a context cannot belong to the excluded image, so it passes here, while
    // the inclusive filter below rejects it.
    if (s.exclude) return !(ctx && img == s.image);
    if (s.image >= 0) return ctx && img == s.image;
    if (s.image == kNoContext) return ctx != nullptr;
    return true;
}

int watched_line(uint32_t ls_addr) {
    // Drops the offset in the line and wraps the address to the 256 KB local store, so 0x41238 is
    // looked up as 0x01230.
    uint32_t line = ls_addr & 0x3FFF0;
    for (int i = 0; i < g_spu_ls_watch_n && i < SPU_LS_WATCH_LINES; i++)
        if (g_set.lines[i] == line) return i;
    return -1;
}

void record(int line, const SpuContext* ctx, uint32_t is_write, const uint8_t* bytes, uint32_t pc, uint32_t lr) {
    // The atomic increment gives each caller its own hit number. With 4096 records, hit 4096 lands
    // on record 0 again and replaces the oldest.
    uint32_t n = g_rings[line].hits.fetch_add(1, std::memory_order_relaxed);
    Record& r = g_rings[line].records[n % SPU_LS_WATCH_RING_SIZE];
    r.is_write = static_cast<uint8_t>(is_write != 0);
    r.image = ctx ? ctx->image_id : kNoContext;
    r.pc = pc;
    r.lr = lr;
    std::memcpy(r.data, bytes, 16);
}

void print_bytes16(const uint8_t* b) {
    for (int i = 0; i < 16; i += 4) std::fprintf(stderr, " %02X%02X%02X%02X", b[i], b[i + 1], b[i + 2], b[i + 3]);
    std::fputc('\n', stderr);
}

// True when `key` is newly claimed in `keys`.
bool claim_key(std::atomic<uint32_t>* keys, uint32_t key) {
    for (int i = 0; i < SPU_LS_LOWREAD_KEYS; i++) {
        uint32_t seen = keys[i].load(std::memory_order_acquire);
        if (seen == key) return false;
        if (seen != 0) continue;
        if (keys[i].compare_exchange_strong(seen, key, std::memory_order_acq_rel)) return true;
        // The failed exchange has loaded the winner's key into `seen`. The same key means another
        // thread reports it; a different one means this slot is gone and the search goes on.
        if (seen == key) return false;
    }
    return false;
}

uint32_t be_word(const SpuContext* ctx, uint32_t a) { return spu_ls_read32(ctx, a); }

} // namespace

void spu_ls_watch_read_switches() {
    // Filled as a local first and copied into g_set in one go, so settings from an earlier read do
    // not linger.
    WatchSettings s{};
    g_spu_ls_watch_n = parse_lines(env_get("SPU_LS_WATCH"), s.lines);
    parse_pc_filter(env_get("SPU_LS_WATCH_PC"), &s);
    parse_image_filter(env_get("SPU_LS_WATCH_IMG"), &s);
    const char* ring = env_get("SPU_LS_WATCH_RING");
    s.ring = ring && std::strtol(ring, nullptr, 0) != 0;
    // Presence alone counts for this switch, so even the value 0 turns it on. The code-write,
    // branch-trace and histogram switches work the same way.
    s.lowread = env_get("SPU_LS_LOWREAD") != nullptr;
    const char* smc = env_get("SPU_SMC_WATCH");
    s.smc = smc != nullptr;
    // The switch's value is the image whose code is watched; text that is no number selects image
    // 0.
    s.smc_image = smc ? static_cast<int32_t>(std::strtol(smc, nullptr, 0)) : 0;
    s.smc_lo = number("SPU_SMC_LO", kSmcLo);
    s.smc_hi = number("SPU_SMC_HI", kSmcHi);
    s.branch_trace = env_get("SPU_IBCOV") || env_get("SPU_POLLTRACE") || env_get("WYLO_POLTRACE");
    s.pchist = env_get("SPU_PCHIST") != nullptr;
    g_set = s;
    // Resetting the count is enough to empty a ring, because a dump reads just the records that
    // the count covers.
    for (Ring& r : g_rings) r.hits.store(0, std::memory_order_relaxed);
    for (auto& family : g_lowread_keys)
        for (auto& k : family) k.store(0, std::memory_order_relaxed);
    // The gate for all accessor checks. SPU_WWS_PROBES has no setting of its own: it only opens
    // the gate, and the [wws-...] probes also run when another switch has opened it.
    g_spu_ls_dbg = s.lowread || s.smc || g_spu_ls_watch_n > 0 || env_get("SPU_WWS_PROBES");
}

void spu_ls_watch_slow(SpuContext* ctx, uint32_t ls_addr, uint32_t is_write, const uint8_t* bytes, uint32_t pc,
                       uint32_t lr) {
    if (g_spu_ls_watch_n <= 0 || !passes_filters(ctx, pc)) return;
    int line = watched_line(ls_addr);
    if (line < 0) return;
    // Ring mode stores the access and prints nothing, which disturbs the timing of the watched
    // code far less than a line to stderr per access.
    if (g_set.ring) {
        record(line, ctx, is_write, bytes, pc, lr);
        return;
    }
    std::fprintf(stderr, "[spu-watch %s 0x%05X pc=0x%05X lr=0x%05X img=%d]", is_write ? "WR" : "rd",
                 ls_addr & 0x3FFF0, pc, lr, ctx ? ctx->image_id : kNoContext);
    print_bytes16(bytes);
    std::fflush(stderr);
}

bool spu_ls_watch_dma(SpuContext* ctx, uint32_t ls_addr, uint32_t value, const uint8_t* bytes) {
    // Without ring mode the answer is false, which tells the caller that nothing was kept of this
    // write.
    if (g_spu_ls_watch_n <= 0 || !g_set.ring) return false;
    uint32_t pc = ctx ? ctx->pc & SPU_LS_MASK : 0;
    if (!passes_filters(ctx, pc)) return false;
    int line = watched_line(ls_addr);
    if (line < 0) return false;
    record(line, ctx, 1, bytes, pc, value);
    return true;
}

void spu_ls_watch_dump(const char* reason) {
    if (!g_set.ring) return;
    for (int i = 0; i < g_spu_ls_watch_n && i < SPU_LS_WATCH_LINES; i++) {
        uint32_t hits = g_rings[i].hits.load(std::memory_order_relaxed);
        uint32_t n = hits < SPU_LS_WATCH_RING_SIZE ? hits : SPU_LS_WATCH_RING_SIZE;
        std::fprintf(stderr, "[spu-watch-ring line 0x%05X %s: %u hits, last %u]\n", g_set.lines[i] & 0x3FFF0, reason,
                     hits, n);
        // Oldest first: after 5000 hits n is 4096, so k runs from 904 to 4999. Comparing with !=
        // keeps the loop right even if the 32-bit numbers wrap between start and end.
        for (uint32_t k = hits - n; k != hits; k++) {
            const Record& r = g_rings[i].records[k % SPU_LS_WATCH_RING_SIZE];
            std::fprintf(stderr, "  #%u %s pc=0x%05X lr=0x%05X img=%d]", k, r.is_write ? "WR" : "rd", r.pc, r.lr,
                         r.image);
            print_bytes16(r.data);
        }
    }
    std::fflush(stderr);
}

void spu_ls_lowread_check(SpuContext* ctx, uint32_t a, SpuLsFamily family) {
    if (g_set.lowread && a < kLowReadEnd && ctx->image_id > 0 && ctx->kernel_call_flag == 0) {
        // One report per image and 16-byte line: image 3 reading 0x124 gives key 0x03000120, and a
        // later read of 0x128 gives the same key and stays silent.
        uint32_t key = (a & 0x1F0) | static_cast<uint32_t>(ctx->image_id) << 24;
        if (claim_key(g_lowread_keys[family], key)) {
            std::fprintf(stderr,
                         "[spu-lowread] img=%d read LS 0x%03X at pc=0x%05X ctx=%p r1=0x%05X r2=0x%08X r3=0x%08X "
                         "r4=0x%08X\n",
                         ctx->image_id, a, ctx->pc & SPU_LS_MASK, static_cast<void*>(ctx), ctx->gpr[1][0],
                         ctx->gpr[2][0], ctx->gpr[3][0], ctx->gpr[4][0]);
            std::fflush(stderr);
        }
    }
    // Unsigned subtraction wraps for addresses below the buffers, so the single test against
    // kWwsBufferBytes checks both ends. Offset 0x48 prints as job 1, set 2.
    uint32_t off = a - kWwsBuffers;
    if (ctx->image_id == static_cast<int32_t>(kWwsImage) && ctx->kernel_call_flag && off < kWwsBufferBytes &&
        report_turn(g_wws_res_lines, kWwsResLines))
        std::fprintf(stderr, "[wws-res] bufferSetArray read jobNum=%u logBufSet=%u off=0x%X\n", off >> 6,
                     (off >> 2) & 15, off);
}

void spu_ls_code_write_check(SpuContext* ctx, uint32_t a, const uint8_t* bytes, SpuLsFamily family) {
    // The range is half open: smc_hi itself is outside. Filtering comes before report_turn(), so
    // that stores elsewhere do not use up the family's lines.
    if (!g_set.smc || ctx->image_id != g_set.smc_image || a < g_set.smc_lo || a >= g_set.smc_hi) return;
    if (!report_turn(g_smc_lines[family], kSmcLines)) return;
    std::fprintf(stderr, "[spu-SMC] img=%d WROTE CODE @0x%05X (pc=0x%05X) = %02X%02X%02X%02X\n", ctx->image_id, a,
                 ctx->pc & SPU_LS_MASK, bytes[0], bytes[1], bytes[2], bytes[3]);
}

// `c` is the code address about to be stored; the other values come from the local store as it
// stands before that store.
void spu_wws_code_dump(SpuContext* ctx, uint32_t c) {
    if (ctx->image_id != static_cast<int32_t>(kWwsImage) || !ctx->kernel_call_flag) return;
    if (!report_turn(g_wws_code_dumps, kWwsCodeDumps)) return;
    uint32_t job = be_word(ctx, 0x12D0);
    std::fprintf(stderr, "[wws-code] codeLS=0x%05X (page 0x%X) loadJobNum=0x%X nextLoad=0x%X runJobNum=0x%X\n",
                 c & SPU_LS_MASK, (c >> 10) & 0xFF, job, be_word(ctx, 0x12C0), be_word(ctx, 0x12E0));
    // Each job has 64 bytes here, so job 2 is at 0xDF0 + 128 = 0xE70. A number of 4 or more would
    // point past the table, so the dump falls back to its start.
    uint32_t at = job < 4 ? kWwsBuffers + 64 * job : kWwsBuffers;
    std::fprintf(stderr, "  bufferSetArray[job=0x%X @0x%X]:", job, at);
    for (uint32_t i = 0; i < 32; i += 4) std::fprintf(stderr, " %08X", be_word(ctx, at + i));
    std::fprintf(stderr, "\n  loadCommands[0xC00]:");
    for (uint32_t i = 0; i < 128; i += 4) std::fprintf(stderr, " %08X", be_word(ctx, 0xC00 + i));
    std::fputc('\n', stderr);
}

void spu_ls_debug_load(SpuContext* ctx, uint32_t ls_addr, SpuLsFamily family) {
    spu_ls_lowread_check(ctx, ls_addr, family);
    uint32_t line = ls_addr & 0x3FFF0;
    // The low-read check got the exact address; the watch works on whole lines. Register 0 is the
    // link register in the SPU calling convention, hence the lr argument.
    if (g_spu_ls_watch_n != 0)
        spu_ls_watch_slow(ctx, line, 0, ctx->ls + line, ctx->pc & SPU_LS_MASK, ctx->gpr[0][0] & SPU_LS_MASK);
}

void spu_ls_debug_before_store(SpuContext* ctx, uint32_t line, uint32_t first_word) {
    // Runs before the store so that the dump shows the old state next to the incoming word.
    if (line == kWwsCodeLine && ctx->image_id == static_cast<int32_t>(kWwsImage) && ctx->kernel_call_flag)
        spu_wws_code_dump(ctx, first_word);
}

void spu_ls_debug_after_store(SpuContext* ctx, uint32_t line, SpuLsFamily family) {
    // Runs after the store, so the 16 bytes taken from the local store already hold the new value.
    if (g_spu_ls_watch_n != 0)
        spu_ls_watch_slow(ctx, line, 1, ctx->ls + line, ctx->pc & SPU_LS_MASK, ctx->gpr[0][0] & SPU_LS_MASK);
    if (g_set.smc) spu_ls_code_write_check(ctx, line, ctx->ls + line, family);
}

void spu_pc_histogram_step(SpuContext* ctx) {
    if (!g_set.pchist) return;
    // The row is the low three bits of spu_id, so ids 1 and 9 share one.
    uint32_t pc = ctx->pc & SPU_LS_MASK;
    int bucket = 0;
    if (pc >= kBucketFirst && pc < kBucketEnds[6]) {
        // For pc 0x400 the first bound, 0x350, is passed and the second, 0x758, is not, so the
        // bucket is 2. The range test above guarantees that the loop ends by bucket 7.
        bucket = 1;
        while (pc >= kBucketEnds[bucket - 1]) bucket++;
    }
    g_pchist[ctx->spu_id & 7][bucket].fetch_add(1, std::memory_order_relaxed);
    uint64_t steps = g_pchist_steps.fetch_add(1, std::memory_order_relaxed) + 1;
    // Each step gets its own total from the atomic add, so one thread prints for each multiple of
    // 4000000. Others keep counting meanwhile, so the printed numbers are close rather than exact.
    if (steps % kPcHistEvery) return;
    std::fprintf(stderr, "[pchist] %llu hops\n", static_cast<unsigned long long>(steps));
    for (int s = 0; s < 8; s++) {
        bool any = false;
        for (int b = 0; b < 8; b++) any = any || g_pchist[s][b].load(std::memory_order_relaxed);
        if (!any) continue;
        std::fprintf(stderr, "   spu%u", s);
        for (int b = 0; b < 8; b++)
            if (uint64_t n = g_pchist[s][b].load(std::memory_order_relaxed))
                std::fprintf(stderr, " %s=%llu", kBucketNames[b], static_cast<unsigned long long>(n));
        std::fputc('\n', stderr);
    }
    std::fflush(stderr);
}

bool spu_branch_trace_on() { return g_set.branch_trace; }
