// The branch-miss handler's image rules, its reports and its diagnostic switches.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/process.h"
#include "spu/branch_miss_internal.h"
#include "spu/ls_watch.h"
#include "spu/registry.h"
#include "spu/spurs/taskset.h"
#include "src/core/diag/diag_lookup.h"
#include "src/core/memory/vm.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"

namespace {

// Except for kImageKernel, which is only a lookup id here, these ids are compared with
// ctx->image_id to choose the rules that apply.
constexpr int32_t kImagePolicy = 2, kImageKernel = 1, kImageCoverage = 3, kImageTaskChain = 23;
constexpr uint32_t kPolicyEntry = 0xA00, kSelect = 0x290, kExit = 0x808;
constexpr uint32_t kTasksetWord = 0x27B8;
constexpr uint32_t kDefaultTaskset = 0x0F000000;
// The ranges include both ends, so each High constant is the last address that still belongs.
constexpr uint32_t kCodeLow = 0x4000, kJobresHigh = 0x3DFFF, kMicroHigh = 0x3EFFF;
constexpr uint32_t kJobretLinkLow = 0xA00, kJobretLinkHigh = 0x36FF;
constexpr uint32_t kJobentryLow = 0x3700, kJobentryHigh = 0x3FE7F;
constexpr uint32_t kPageShift = 12;
constexpr uint64_t kCoverageEvery = 200000, kPollEvery = 2000000;
constexpr int kBacktraceFrames = 24;
constexpr int kMissDumps = 2;
constexpr uint32_t kDspdescBytes = 96;

// Each kind of report has a counter of its own, so a frequent one cannot use up the turns of
// another.
std::atomic<int> g_cri_lines{0}, g_poltrace_lines{0}, g_jobres_lines{0}, g_jobret_lines{0},
    g_jobentry_lines{0}, g_jobend_lines{0}, g_micro_dbg{0}, g_miss_dumps{0};
// One bit for each 4 KB page: the 256 KB local store has 64 of them, which just fill the word.
std::atomic<uint64_t> g_coverage_pages{0}, g_coverage_hits{0};
std::atomic<uint64_t> g_poll_misses{0}, g_poll_run{0};
// Starts at a value outside the local store, so the first miss begins a run of 1.
std::atomic<uint32_t> g_poll_last{0xFFFFFFFF};
std::atomic<bool> g_dspdesc_done{false};
// Targets of runtime-loaded code already reported; a slot is claimed by compare-and-swap from 0
// (a target of 0 is never runtime-loaded code).
std::atomic<uint32_t> g_reported[SPU_MISS_REPORTED_MAX];

// Only presence counts, so a variable set to "0" is on as well.
bool env_on(const char* name) {
    return env_get(name) != nullptr;
}

// Rows of big-endian words or bytes of the local store.
void add_ls_bytes(std::string& s, const SpuContext* ctx, uint32_t at, uint32_t n) {
    char item[8];
    for (uint32_t i = 0; i < n; i++) {
        // The mask is applied to each byte's address, so a row that begins near the end of the
        // local store goes on at its start.
        std::snprintf(item, sizeof item, "%02X", ctx->ls[(at + i) & SPU_LS_MASK]);
        s += item;
    }
}
// Adds 32 bytes as eight words, with the newline in front so that rows can be appended to an open
// line.
void add_ls_rows(std::string& s, const SpuContext* ctx, uint32_t at) {
    char item[40];
    std::snprintf(item, sizeof item, "\n      LS[0x%05X]:", at & SPU_LS_MASK);
    s += item;
    for (uint32_t i = 0; i < 32; i += 4) {
        std::snprintf(item, sizeof item, " %08X", spu_ls_read32(ctx, at + i));
        s += item;
    }
}

void coverage(uint32_t pc) {
    // Read once, at the first call; a later change of the environment has no effect.
    static const bool on = env_on("SPU_IBCOV");
    if (!on) return;
    uint64_t hits = g_coverage_hits.fetch_add(1, std::memory_order_relaxed) + 1;
    // Target 0x15000 gives page 0x15 and so bit 21. The shift needs pc below 0x40000, which keeps
    // it at 63 or less.
    uint64_t bit = uint64_t{1} << (pc >> kPageShift);
    uint64_t pages = g_coverage_pages.fetch_or(bit, std::memory_order_relaxed);
    // fetch_or returns the mask from before this call, so of several threads that reach a new page
    // together just one sees its bit clear and prints. Known pages print only on every 200000th
    // hit.
    if ((pages & bit) && hits % kCoverageEvery != 0) return;
    // The fetched mask is the old one, so the new page has to be added before the list is printed.
    pages |= bit;
    std::string s = "[ibcov3] hits=" + std::to_string(hits);
    char item[32];
    std::snprintf(item, sizeof item, " tgt=0x%05X pages:", pc);
    s += item;
    for (uint32_t p = 0; p < 64; p++) {
        if (!(pages >> p & 1)) continue;
        std::snprintf(item, sizeof item, " 0x%X", p);
        s += item;
    }
    std::fprintf(stderr, "%s\n", s.c_str());
}

void poll_trace(uint32_t pc) {
    static const bool on = env_on("SPU_POLLTRACE");
    if (!on) return;
    uint64_t n = g_poll_misses.fetch_add(1, std::memory_order_relaxed) + 1;
    // Targets A, A, B give runs of 1, 2 and 1. The last target and the run are shared by all
    // contexts, so a miss elsewhere at another target starts the run again.
    uint64_t run = g_poll_last.exchange(pc, std::memory_order_relaxed) == pc
                       ? g_poll_run.fetch_add(1, std::memory_order_relaxed) + 1
                       : (g_poll_run.store(1, std::memory_order_relaxed), 1);
    if (n % kPollEvery == 0)
        std::fprintf(stderr, "[ibranch] %llu indirect branches; current target=0x%05X run=%llu\n",
                     static_cast<unsigned long long>(n), pc, static_cast<unsigned long long>(run));
}

void dspdesc_dump() {
    const char* v = env_get("SPU_DSPDESC");
    // The flag is exchanged only once the variable is known to be set, and it stays spent even if
    // the address is then refused.
    if (!v || g_dspdesc_done.exchange(true)) return;
    uint32_t ea = static_cast<uint32_t>(std::strtoul(v, nullptr, 16));
    // The sum is made in 64 bits: 0xFFFFFFF0 + 96 is 0x100000050 and is refused, where 32 bits
    // would wrap to 0x50 and pass.
    if (uint64_t{ea} + kDspdescBytes > vm_guest_top()) return;
    std::string s;
    char item[32];
    std::snprintf(item, sizeof item, "[dspdesc] RAM[0x%08X]:", ea);
    s = item;
    for (uint32_t i = 0; i < kDspdescBytes; i += 4) {
        std::snprintf(item, sizeof item, " %08X", vm_read32(ea + i));
        s += item;
    }
    std::fprintf(stderr, "%s\n", s.c_str());
}

// Either variable turns the dump on; when both are set, the miss has to pass both filters.
void miss_dump(SpuContext* ctx, uint32_t pc) {
    const char* img = env_get("SPU_MISS_DUMP_IMG");
    const char* pcmin = env_get("SPU_MISS_DUMP_PCMIN");
    if (!img && !pcmin) return;
    // An empty value matches every image.
    if (img && *img && std::atoi(img) != ctx->image_id) return;
    // Base 0 lets the variable be written as 0x4000 or as 16384.
    if (pcmin && pc < std::strtoul(pcmin, nullptr, 0)) return;
    // Taken after the filters, so misses they reject do not use up one of the two dumps.
    if (!report_turn(g_miss_dumps, kMissDumps)) return;
    std::fprintf(stderr, "[SPU] branch-to-0 lr=0x%05X r1=0x%05X\n", spu_lr(ctx),
                 ctx->gpr[1][0] & SPU_LS_MASK);
    void* frames[kBacktraceFrames];
    int n = host_backtrace(frames, kBacktraceFrames);
    std::string s = "[SPU] host bt RVAs:";
    char item[64];
    for (int i = 0; i < n; i++) {
        std::snprintf(item, sizeof item, " %llX", diag_program_rva(frames[i]));
        s += item;
    }
    std::fprintf(stderr, "%s\n", s.c_str());
    const char* path = env_get("WYLO_SPU_LSDUMP");
    if (!path || !*path) path = "recomp_spu_ls.bin";
    // Opening with "wb" replaces an earlier file at the same path, so the second dump leaves only
    // its own. When the file can't be opened, the register dump still follows.
    if (std::FILE* f = std::fopen(path, "wb")) {
        std::fwrite(ctx->ls, 1, SPU_LS_SIZE, f);
        std::fclose(f);
        std::fprintf(stderr, "[SPU] dumped 256KB LS -> %s\n", path);
    }
    s = "";
    std::snprintf(item, sizeof item, "[SPU] image_id=%d", ctx->image_id);
    s = item;
    s += "  GPR dump (r0..r127, hi64:lo64 of each quadword, preferred slot = _u32[0]):\n";
    for (int r = 0; r < SPU_GPR_COUNT; r++) {
        const SpuReg& g = ctx->gpr[r];
        std::snprintf(item, sizeof item, " r%-3d=%08X %08X %08X %08X", r, g[0], g[1], g[2], g[3]);
        s += item;
        // Ends the row after each odd register, which puts two on a line.
        if (r % 2 == 1) s += '\n';
    }
    std::fputs(s.c_str(), stderr);
    s = "";
    std::snprintf(item, sizeof item,
                  "[SPU] LS[0xBEC0].w0=0x%08X  LS[0x2d4e0:16]=", spu_ls_read32(ctx, 0xBEC0));
    s = item;
    for (uint32_t i = 0; i < 16; i += 4) {
        add_ls_bytes(s, ctx, 0x2D4E0 + i, 4);
        if (i < 12) s += ' ';
    }
    std::fprintf(stderr, "%s\n", s.c_str());
}

} // namespace

// Works on the context before the target is looked up, so code that the lookup finds already sees
// the forced taskset field.
void spu_miss_before_resolution(SpuContext* ctx, uint32_t pc) {
    // WYLO_NO_CRI_R4 wins when both variables are set.
    static const bool cri = env_on("WYLO_CRI_CHAIN") && !env_on("WYLO_NO_CRI_R4");
    if (ctx->image_id == kImageTaskChain && cri) {
        uint64_t ts = spurs_last_taskset();
        if (ts == 0) ts = kDefaultTaskset;
        // Stores the address as a big-endian doubleword: the default 0x0F000000 becomes 00 00 00
        // 00 0F 00 00 00, with its significant half at 0x27BC.
        for (int i = 0; i < 8; i++)
            ctx->ls[kTasksetWord + i] = static_cast<uint8_t>(ts >> (56 - 8 * i));
        if (pc == kPolicyEntry && report_turn(g_cri_lines, 4))
            std::fprintf(stderr,
                         "[cri-r4] policy entry pc=0xA00: forced ctxt->taskset LS[0x27B8]=0x0F000000\n");
    }
    if (ctx->image_id == kImageCoverage) coverage(pc);
    poll_trace(pc);
    static const bool poltrace = env_on("WYLO_POLTRACE");
    if (poltrace && pc == kPolicyEntry && report_turn(g_poltrace_lines, 8)) {
        uint32_t r80 = ctx->gpr[80][0];
        std::fprintf(stderr, "[POLTRACE] policy@0xA00 r3=%08X r4=%08X r80=%08X  LS[r80+0xC0]=%08X\n",
                     ctx->gpr[3][0], ctx->gpr[4][0], r80, spu_ls_read32(ctx, r80 + 0xC0));
    }
}

// Tries its rules in order and leaves *result alone when it returns false. The job-entry lines at
// the end only report and settle nothing.
bool spu_miss_image2(SpuContext* ctx, uint32_t pc, uint64_t* result) {
    if (ctx->image_id != kImagePolicy) return false;
    const uint32_t word = spu_ls_read32(ctx, pc);
    if (ctx->kernel_call_flag && pc >= kCodeLow && pc <= kJobresHigh) {
        // A non-zero word means there is code at the target, which is then looked up under the
        // kernel's image id. If that finds nothing, the miss falls through and the function
        // returns false.
        if (word != 0) {
            if (SpuLiftedFn f = spu_lookup(pc, kImageKernel)) {
                *result = f(ctx);
                return true;
            }
        } else {
            // Only the line is limited; a zero word settles the miss with 0 every time.
            if (report_turn(g_jobres_lines, 8)) {
                std::string s;
                char item[96];
                std::snprintf(item, sizeof item,
                              "[pm-jobres] pc=0x%05X LS[0x1330]=%08X LS[0x12E0]=%08X LS[0x14400]=", pc,
                              spu_ls_read32(ctx, 0x1330), spu_ls_read32(ctx, 0x12E0));
                s = item;
                add_ls_bytes(s, ctx, 0x14400, 4);
                s += " LS[0xDF0]=";
                add_ls_bytes(s, ctx, 0xDF0, 16);
                std::fprintf(stderr, "%s\n", s.c_str());
            }
            *result = 0;
            return true;
        }
    }
    const uint32_t link = spu_lr(ctx);
    // A branch to 0 counts as a job's return only if the link lies in 0xA00 to 0x36FF. A link of
    // 0xA10 is resumed; one of 0x3700 is not.
    if (ctx->kernel_call_flag && pc == 0 && link >= kJobretLinkLow && link <= kJobretLinkHigh) {
        if (report_turn(g_jobret_lines, 8))
            std::fprintf(stderr,
                         "[wws-jobret] staged job returned to kernel (LS 0); resuming PM at link 0x%05X\n",
                         link);
        // spu_indirect_branch is given only the context, so the address to resume at must be in
        // ctx->pc before the call.
        ctx->pc = link;
        *result = spu_indirect_branch(ctx);
        return true;
    }
    // 0x290 and 0x808 are left out, so branches to them take none of the twelve turns. Targets
    // 0x100 and 0x3700 are reported, 0xA00 is not. report_turn stands last so that only matching
    // targets count.
    if (((pc >= kJobentryLow && pc <= kJobentryHigh) ||
         (pc < kPolicyEntry && pc != kSelect && pc != kExit)) &&
        report_turn(g_jobentry_lines, 12)) {
        std::string s;
        char item[64];
        std::snprintf(item, sizeof item, "[wws-jobentry] pc=0x%05X lr=0x%05X code=", pc, link);
        s = item;
        add_ls_bytes(s, ctx, pc, 16);
        s += "\n[wws-jobentry]   LS[0x14400]=";
        add_ls_bytes(s, ctx, 0x14400, 8);
        s += " LS[0x1320]=";
        add_ls_bytes(s, ctx, 0x1320, 16);
        s += " LS[0x1440]=";
        add_ls_bytes(s, ctx, 0x1440, 8);
        std::fprintf(stderr, "%s\n", s.c_str());
    }
    return false;
}

// Walks the slots until it finds the target, and returns, or claims a free one, and prints. Once
// all slots hold other targets, a new one goes through the loop without a report.
void spu_miss_report_runtime_code(SpuContext* ctx, uint32_t pc, bool interpreting) {
    for (std::atomic<uint32_t>& slot : g_reported) {
        uint32_t seen = slot.load(std::memory_order_acquire);
        if (seen == pc) return;
        if (seen != 0) continue;
        // A failed exchange puts the winner's target in `seen`. If another thread claimed the slot
        // for this same pc, that thread prints the block; otherwise the search goes on with the
        // next slot.
        if (!slot.compare_exchange_strong(seen, pc, std::memory_order_acq_rel)) {
            if (seen == pc) return;
            continue;
        }
        std::string s;
        char item[160];
        std::snprintf(
            item, sizeof item,
            "[spu] img=%d branched into unlifted LS 0x%05X (lr=0x%05X) -- %s\n      last dispatched PCs "
            "(oldest first):",
            ctx->image_id, pc, spu_lr(ctx), interpreting ? "interpreting it" : "ending the job");
        s = item;
        uint32_t n = ctx->pc_history_count < 8 ? ctx->pc_history_count : 8;
        // The history is a ring of eight indexed by the running count. With a count of 10, i goes
        // from 2 to 9 and reads slots 2 to 7, then 0 and 1; with a count of 3 it reads slots 0 to
        // 2.
        for (uint32_t i = ctx->pc_history_count - n; i != ctx->pc_history_count; i++) {
            std::snprintf(item, sizeof item, " 0x%05X", ctx->pc_history[i & 7]);
            s += item;
        }
        // Shows the words at the target and at the link, so both the unknown code and the place it
        // would return to can be read.
        add_ls_rows(s, ctx, pc);
        add_ls_rows(s, ctx, spu_lr(ctx));
        std::fprintf(stderr, "%s\n", s.c_str());
        return;
    }
}

void spu_miss_job_end_lines(const SpuContext* ctx) {
    if (!report_turn(g_jobend_lines, 8)) return;
    const SpuReg* g = ctx->gpr;
    std::fprintf(stderr, "[spurs-job] img=%d returned to the job manager (branch to LS 0) -- job complete\n",
                 ctx->image_id);
    std::fprintf(stderr, "[spurs-job]   r0=%08X %08X %08X %08X  r1=%08X %08X %08X %08X\n", g[0][0], g[0][1],
                 g[0][2], g[0][3], g[1][0], g[1][1], g[1][2], g[1][3]);
    // r1 is printed whole and again masked to a local store address, which is the form to compare
    // with the other addresses.
    std::fprintf(stderr, "[spurs-job]   r2=%08X %08X %08X %08X  r3=%08X %08X %08X %08X  sp(r1)=%05X\n",
                 g[2][0], g[2][1], g[2][2], g[2][3], g[3][0], g[3][1], g[3][2], g[3][3],
                 g[1][0] & SPU_LS_MASK);
}

// Calls dspdesc_dump and miss_dump without a test, because each checks its own variables and
// limit.
void spu_miss_unresolved_diagnostics(SpuContext* ctx, uint32_t pc) {
    spu_ls_watch_dump("branch-to-0");
    dspdesc_dump();
    miss_dump(ctx, pc);
}

void spu_miss_micro_dbg(const SpuContext* ctx, uint32_t pc) {
    // The variable is both switch and limit: 5 allows five lines, and unset gives 0, which turns
    // them off.
    static const int limit = env_int("SPU_MICRO_DBG", 0);
    if (limit <= 0 || pc < kCodeLow || pc > kMicroHigh || !report_turn(g_micro_dbg, limit)) return;
    std::string s;
    char item[96];
    std::snprintf(item, sizeof item, "[micro-dbg] img=%d pc=0x%05X lr=0x%05X slots", ctx->image_id, pc,
                  spu_lr(ctx));
    s = item;
    for (const SpuCodeSpan& span : ctx->code_spans) {
        std::snprintf(item, sizeof item, " {%d 0x%05X+0x%X}", span.span_image_id, span.ls_base, span.size);
        s += item;
    }
    // A null pointer here means that no translated function exists for pc under that image id.
    std::snprintf(item, sizeof item, " ovl=%d lookup10=%p lookup11=%p\n", ctx->override_image_id,
                  reinterpret_cast<void*>(spu_lookup(pc, 10)), reinterpret_cast<void*>(spu_lookup(pc, 11)));
    s += item;
    std::fputs(s.c_str(), stderr);
}
