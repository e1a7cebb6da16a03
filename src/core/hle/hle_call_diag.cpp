/*
 * Prints diagnostics of library calls to standard error and supplies the guest's result in two
 * special cases. Reading the settings fills the trace budget and tells the call watch whether
 * calls must leave the dispatcher's plain path. The watched path then runs the periodic dump and
 * the entry lines before the lookup, the register functions around a register handler, and the
 * unresolved report when the lookup finds nothing. Guest threads share the atomic counters that
 * limit the output.
 */
#include "src/core/hle/hle_call_diag.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "host/process.h"
#include "src/core/calls/call_watch.h"
#include "src/core/calls/ppu_context.h"
#include "src/core/diag/diag_dumps.h"
#include "src/core/diag/milestone.h"
#include "src/core/memory/vm.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"

namespace {

constexpr int kTunerFixReports = 3, kArgsReports = 6, kFlipTraces = 8, kPtrReports = 40;
constexpr int kUnresolvedReports = 40, kSaveDataDumps = 3;
constexpr uint32_t NID_SAVEDATA_DUMPED = 0x27CB8BC2;
// Consulted only after the lookup has failed, so a handler registered for one of these still runs.
constexpr uint32_t kNetOfflineNids[] = {0x9638F766, 0x9FB6228E, 0x05893E7C,
                                        0x139A9E9B, 0x52AAC4FA, 0x522180BC};

// Trace lines left to print: set when the settings are read, counted down in hle_diag_entry.
std::atomic<long> g_trace_budget{0};
// Indexed by tid & 7, so threads 1 and 9 share a count.
std::atomic<uint32_t> g_bt_calls[8];
std::atomic<int> g_tuner_fix{0}, g_args{0}, g_flip_traces{0}, g_ptr_reports{0}, g_unresolved{0},
    g_savedata{0};

uint32_t lo32(uint64_t v) {
    return static_cast<uint32_t>(v);
}

// An unset variable and text that starts with no number both give 0, which the callers take as
// off.
unsigned long env_number(const char* name, int base) {
    const char* v = env_get(name);
    return v ? std::strtoul(v, nullptr, base) : 0;
}

} // namespace

HleDiagSettings hle_diag_settings_read() {
    g_trace_budget.store(static_cast<long>(env_number("PS3_HLE_TRACE", 10)));
    // The values are positional and must keep the order of the struct's fields; the last two are
    // placeholders, computed below.
    HleDiagSettings s{static_cast<uint32_t>(env_number("HLE_BT_EVERY", 10)),
                      static_cast<uint32_t>(env_number("PS3_HLE_ARGS", 16)),
                      env_get("DRIM_NOSPILL") != nullptr,
                      env_get("PS3_HLE_PTRCHECK") != nullptr,
                      env_get("WYLO_NETOFFLINE") != nullptr,
                      false,
                      false};
    s.entry_lines = g_trace_budget.load() > 0 || s.args_nid != 0;
    s.per_call = s.entry_lines || s.bt_every != 0;
    // net_offline needs no watch: the dispatcher never marks an unresolved NID for the plain path,
    // so such calls reach hle_diag_unresolved anyway.
    call_watch_set(CALL_WATCH_HLE, s.per_call || s.no_spill || s.ptr_check);
    return s;
}

namespace {

// Guest words on the stack that look like return addresses into the game's code.
bool code_pointer(uint32_t w) {
    // Accepts 0x10000 to 0x8FFFFF except one word, and 0x30000000 to 0x300FFFFF: 0x30012345
    // shifted right by 20 is 0x300.
    return (w >= 0x10000 && w <= 0x8FFFFF && w != 0x008969A8) || (w >> 20) == 0x300;
}

void exit_chain(const PpuContext* ctx) {
    uint32_t code = lo32(ctx->gpr[3]), sp = lo32(ctx->gpr[1]);
    // An exit with code 0 stays silent unless PS3_EXIT_CHAIN is set.
    if (code == 0 && !env_get("PS3_EXIT_CHAIN")) return;
    std::fprintf(stderr, "[exit-chain] code=0x%X lr=0x%08X sp=0x%08X\n", code, lo32(ctx->lr), sp);
    char line[64 * 9 + 64];
    int len = std::snprintf(line, sizeof line, "[exit-chain] codeptrs:");
    // Scans at most 0x3000 bytes up from the stack pointer, ending at 0x0FF00000. The sum is
    // 64-bit so that a high sp cannot wrap; from sp 0x0FEFE000 only 0x2000 bytes are read.
    uint64_t limit = sp + uint64_t{0x3000} < 0x0FF00000 ? sp + uint64_t{0x3000} : 0x0FF00000;
    uint32_t last = 0;
    int printed = 0;
    for (uint64_t a = sp; a < limit && printed < 60; a += 4) {
        uint32_t w = vm_read32(static_cast<uint32_t>(a));
        // Compares with the last printed word, so A A B A prints as A B A.
        if (!code_pointer(w) || (printed > 0 && w == last)) continue;
        len += std::snprintf(line + len, sizeof line - len, " %08X", w);
        last = w;
        printed++;
    }
    std::fprintf(stderr, "%s\n", line);
    void* frames[40];
    int n = host_backtrace(frames, 40);
    len = std::snprintf(line, sizeof line, "[exit-chain] HOST-bt rva:");
    for (int i = 0; i < n; i++)
        len += std::snprintf(
            line + len, sizeof line - len, " %llX",
            static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(frames[i]) - host_program_base()));
    std::fprintf(stderr, "%s\n", line);
}

// The first word of an OPD is the code address; a null OPD gives 0 without a guest read.
uint32_t code_of_opd(uint64_t opd) {
    return lo32(opd) ? vm_read32(lo32(opd)) : 0;
}

void savedata_dump(const PpuContext* ctx, uint32_t nid) {
    const uint64_t* r = ctx->gpr;
    std::fprintf(
        stderr,
        "[SAVEDATA] nid=0x%08X r3=0x%08X r4=0x%08X r5=0x%08X r6=0x%08X r7(statCb OPD)=0x%08X->code=func_%08X "
        "r8(fileCb OPD)=0x%08X->code=func_%08X r9=0x%08X r10=0x%08X\n",
        nid, lo32(r[3]), lo32(r[4]), lo32(r[5]), lo32(r[6]), lo32(r[7]), code_of_opd(r[7]), lo32(r[8]),
        code_of_opd(r[8]), lo32(r[9]), lo32(r[10]));
    uint32_t dir = lo32(r[4]);
    // r4 is followed only when it falls in this range; otherwise the register line is all that is
    // printed.
    if (dir < 0x10001 || dir > 0x0FFFFFFF) return;
    char name[32];
    int i = 0;
    // Stops at the terminator or after 31 characters, so i is at most 31 and the closing zero
    // fits.
    for (; i < 31; i++)
        if (!(name[i] = static_cast<char>(vm_read8(dir + i)))) break;
    name[i] = 0;
    std::fprintf(stderr, "[SAVEDATA]   r4 dirName='%s'\n", name);
}

} // namespace

// Needs bt_every to be non-zero, as it is the divisor below; the dispatcher tests it before
// calling.
void hle_diag_periodic_dump(PpuContext* ctx, uint32_t nid) {
    uint32_t every = hle_diag_settings().bt_every;
    std::atomic<uint32_t>& counter = g_bt_calls[ctx->tid & 7];
    uint32_t c = counter.load(std::memory_order_relaxed);
    counter.store(c + 1, std::memory_order_relaxed);
    // The count before this call decides: with 100, calls 0, 100 and 200 are dumped, so a slot's
    // first call is too.
    if (c % every) return;
    char label[64];
    std::snprintf(label, sizeof label, "hle#%u tid=%llu nid=0x%08X", c,
                  static_cast<unsigned long long>(ctx->tid), nid);
    diag_guest_stack_dump(ctx, label);
    diag_bctrl_ring_dump(lo32(ctx->tid), label);
}

void hle_diag_entry(PpuContext* ctx, uint32_t nid) {
    const uint64_t* r = ctx->gpr;
    // The plain load spares later calls the atomic subtraction once the budget is spent. The old
    // value from fetch_sub settles races: with one line left, only one of two threads prints.
    if (g_trace_budget.load(std::memory_order_relaxed) > 0 && g_trace_budget.fetch_sub(1) > 0)
        std::fprintf(stderr, "[HLETRACE] nid=0x%08X r3=0x%08X r4=0x%08X r5=0x%08X lr=0x%08X\n", nid,
                     lo32(r[3]), lo32(r[4]), lo32(r[5]), lo32(ctx->lr));
    uint32_t args_nid = hle_diag_settings().args_nid;
    // The turn is taken last, so calls of other NIDs do not use up the cap.
    if (args_nid && args_nid == nid && report_turn(g_args, kArgsReports))
        std::fprintf(
            stderr,
            "[hle-args] nid=0x%08X r3=0x%08X r4=0x%08X r5=0x%08X r6=0x%08X r7=0x%08X r8=0x%08X r9=0x%08X "
            "r10=0x%08X lr=0x%08X\n",
            nid, lo32(r[3]), lo32(r[4]), lo32(r[5]), lo32(r[6]), lo32(r[7]), lo32(r[8]), lo32(r[9]),
            lo32(r[10]), lo32(ctx->lr));
    if (nid == NID_SYS_PROCESS_EXIT) exit_chain(ctx);
}

void hle_diag_tuner_fix(PpuContext* ctx) {
    // The error code is sign-extended, so r3 becomes 0xFFFFFFFF8001112E. It is set on every call;
    // only the line is capped.
    ctx->gpr[3] = static_cast<uint64_t>(int64_t{static_cast<int32_t>(0x8001112E)});
    if (report_turn(g_tuner_fix, kTunerFixReports))
        std::fprintf(stderr, "[TUNERFIX] sysPrxForUser 0xE0998DBF -> 0x8001112E (profiler not loaded)\n");
}

void hle_diag_register_call(const PpuContext* ctx, uint32_t nid, const char* name) {
    if (nid != NID_CELL_GCM_SET_FLIP && nid != NID_CELL_GCM_SET_TILE) return;
    // Flip and tile calls draw on the same cap of 8.
    if (!report_turn(g_flip_traces, kFlipTraces)) return;
    const uint64_t* r = ctx->gpr;
    std::fprintf(stderr, "[hle-trace] %s lr=0x%08X cia=0x%08X r3..r8=%08X %08X %08X %08X %08X %08X\n", name,
                 lo32(ctx->lr), lo32(ctx->cia), lo32(r[3]), lo32(r[4]), lo32(r[5]), lo32(r[6]), lo32(r[7]),
                 lo32(r[8]));
}

void hle_diag_register_result(uint32_t nid, const char* name, uint64_t result) {
    if (!hle_diag_settings().ptr_check) return;
    uint32_t v = lo32(result), high = v >> 16;
    // Values below 0x10000000 and error codes starting 0x8001 or 0x8002 pass; 0x8001112E is an
    // error code, 0x30000000 is reported.
    if (v < 0x10000000 || high == 0x8001 || high == 0x8002) return;
    if (report_turn(g_ptr_reports, kPtrReports))
        std::fprintf(stderr, "[PTRLEAK] NID 0x%08X %s returned 0x%08X (out-of-guest-RAM host ptr?)\n", nid,
                     name ? name : "?", v);
}

uint64_t hle_diag_unresolved(const PpuContext* ctx, uint32_t nid) {
    diag_milestonef("hle:unresolved:0x%08X", nid);
    if (report_turn(g_unresolved, kUnresolvedReports))
        std::fprintf(stderr, "[hle] unresolved NID 0x%08X\n", nid);
    // The dump has a cap of its own and does not alter the answer, which is chosen below.
    if (nid == NID_SAVEDATA_DUMPED && report_turn(g_savedata, kSaveDataDumps)) savedata_dump(ctx, nid);
    if (hle_diag_settings().net_offline)
        for (uint32_t offline : kNetOfflineNids)
            if (nid == offline) return 0x80010002;
    return 0;
}
