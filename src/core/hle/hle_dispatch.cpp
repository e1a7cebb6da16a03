#include "src/core/hle/hle_dispatch.h"

#include <cstdio>

#include "src/core/calls/indirect_call.h"
#include "src/core/calls/ppu_context.h"
#include "src/core/diag/milestone.h"
#include "src/core/hle/hle_call_diag.h"
#include "src/core/hle/hle_prx.h"
#include "src/core/hle/hle_registry.h"
#include "src/core/hle/hle_table.h"
#include "src/core/kernel_slots.h"
#include "src/core/memory/vm.h"
#include "src/core/memory/vm_coherent_store.h"
#include "src/core/pending.h"
#include "src/core/process/env.h"
#include "src/core/process/fpenv.h"
#include "src/core/rsx_slots.h"
#include "src/core/sched/sched.h"

std::atomic<const char*> hle_current_call[HLE_CURRENT_CALL_THREADS];

namespace {

constexpr int64_t kSlowCallTicks = 201;
constexpr uint16_t kTraceSlowHleStart = 26, kTraceSlowHleEnd = 27;

void set_current_call(uint64_t tid, const char* name) {
    if (static_cast<uint32_t>(tid) < HLE_CURRENT_CALL_THREADS)
        hle_current_call[static_cast<uint32_t>(tid)].store(name, std::memory_order_relaxed);
}

// The closing steps: they run however the call is left, unwinding included, so the caller's TOC,
// the slow-call record and the watchdog's view stay consistent.
struct HleCallFrame {
    PpuContext* ctx;
    uint32_t nid;
    uint64_t r1, r2, tid;
    int64_t t0;

    [[gnu::always_inline]] ~HleCallFrame() {
        if (t0) {
            int64_t t1 = sched_qpc_now();
            if (t1 - t0 >= kSlowCallTicks) {
                sched_trace_at(kTraceSlowHleStart, nid, static_cast<uint16_t>(tid),
                               static_cast<uint64_t>(t0));
                sched_trace_at(kTraceSlowHleEnd, nid, static_cast<uint16_t>(tid), static_cast<uint64_t>(t1));
            }
        }
        ctx->gpr[2] = r2;
        vm_write_inline<uint64_t>(static_cast<uint32_t>(r1 + 40), r2);
        set_current_call(tid, nullptr);
        ppu_fpenv_boundary("hle call");
    }
};

[[gnu::always_inline]] inline void enter_named(ThreadRuntimeState& ts, uint64_t tid, const char* name) {
    if (milestone_on()) diag_milestonef("hle:%s", name);
    ts.last_hle_name = name;
    set_current_call(tid, name);
}

// A started module exports the function: its guest code runs instead.
void call_export(PpuContext* ctx, uint32_t nid, uint32_t opd) {
    ctx->gpr[2] = vm_read32(opd + 4);
    ctx->ctr = vm_read32(opd);
    ps3_indirect_call(ctx);
    diag_milestonef("prx:0x%08X", nid);
}

void call_context_handler(PpuContext* ctx, ThreadRuntimeState& ts, const HleCtxEntry* e) {
    enter_named(ts, ctx->tid, e->name);
    e->handler(ctx);
}

void call_register_handler(PpuContext* ctx, ThreadRuntimeState& ts, const HleEntry* e) {
    enter_named(ts, ctx->tid, e->name);
    hle_diag_register_call(ctx, e->nid, e->name);
    const uint64_t* r = ctx->gpr;
    uint64_t result = e->handler(r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10]);
    ctx->gpr[3] = result;
    hle_diag_register_result(e->nid, e->name, result);
}

// The export registry, then the context registry, then the register registry, as of the current
// epoch; taken once per NID and epoch on each thread. A copy: a nested call may refill the entry.
HleResolvedNid resolve(ThreadRuntimeState& ts, uint32_t nid) {
    uint32_t epoch = hle_resolution_epoch.load(std::memory_order_acquire);
    HleResolvedNid& r = ts.resolved_nids[(nid * 0x9E3779B1u) >> (32 - THREAD_NID_CACHE_BITS)];
    if (__builtin_expect(r.nid == nid && r.epoch == epoch, 1)) return r;
    r = {nid, epoch, lv2_prx_export_lookup(nid), nullptr, nullptr};
    if (r.export_opd) return r;
    r.ctx_entry = hle_lookup_ctx(nid);
    if (r.ctx_entry) return r;
    const HleEntry* e = hle_lookup(nid);
    if (e && e->handler) r.entry = e;
    return r;
}

} // namespace

void ps3_hle_call(uint32_t nid, PpuContext* ctx) {
    const HleDiagSettings& diag = hle_diag_settings();
    if (__builtin_expect(diag.per_call, 0) && diag.bt_every) hle_diag_periodic_dump(ctx, nid);
    uint64_t tid = ctx->tid;
    int64_t t0 = tid < 256 && sched_trace_on.load(std::memory_order_relaxed) ? sched_qpc_now() : 0;
    HleCallFrame frame{ctx, nid, ctx->gpr[1], ctx->gpr[2], tid, t0};

    core_gcm_pump_handlers();
    if (nid == NID_SYS_PRX_GET_MODULE_ID_BY_NAME && env_get("WYLO_TUNERFIX")) return hle_diag_tuner_fix(ctx);
    kernel_slots.note_host_caller(ctx, reinterpret_cast<uint64_t>(__builtin_return_address(0)));
    ThreadRuntimeState& ts = thread_state();
    ts.last_hle_nid = nid;
    ts.last_hle_name = "(unimplemented)";
    if (__builtin_expect(diag.entry_lines, 0) || nid == NID_SYS_PROCESS_EXIT) hle_diag_entry(ctx, nid);
    if (!diag.no_spill) vm_write_inline<uint64_t>(static_cast<uint32_t>(frame.r1 + 40), frame.r2);

    HleResolvedNid found = resolve(ts, nid);
    if (found.export_opd) return call_export(ctx, nid, found.export_opd);
    if (found.ctx_entry) return call_context_handler(ctx, ts, found.ctx_entry);
    if (found.entry) return call_register_handler(ctx, ts, found.entry);
    ctx->gpr[3] = hle_diag_unresolved(ctx, nid);
}

void ppu_hle_init_from(void (*register_all)()) {
    register_all();
    if (hle_registered_count() != 0) return;
    std::fputs("\n"
               "[ps3] WARNING: no HLE handlers are registered.\n"
               "  ppu_hle_register_all() is the weak do-nothing stub, so every firmware\n"
               "  import will return 0 and the first indirect call through one lands on\n"
               "  the import stub's own instruction word (a bare address like 0x39800000\n"
               "  is `li r12,0`, not a function).\n"
               "  Generate the table and add it to the build:\n"
               "      python tools/gen_hle_nids --all --out src/gen/ppu_hle_nids\n"
               "  See docs/GETTING_STARTED.md.\n"
               "\n",
               stderr);
    std::fflush(stderr);
}

void ppu_hle_init() {
    ppu_hle_init_from(ppu_hle_register_all);
}
