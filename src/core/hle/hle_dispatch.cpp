#include "src/core/hle/hle_dispatch.h"

#include <cstdio>

#include "src/core/calls/call_watch.h"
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

HleCurrentCall hle_current_call[HLE_CURRENT_CALL_THREADS];

namespace {

constexpr int64_t kSlowCallTicks = 201;
constexpr uint16_t kTraceSlowHleStart = 26, kTraceSlowHleEnd = 27;
constexpr const char* kUnimplemented = "(unimplemented)";

// Guest thread ids are those of the kernel's 64 slots: nearly every call has an entry.
inline void set_current_call(uint64_t tid, const char* name) {
    if (__builtin_expect(static_cast<uint32_t>(tid) < HLE_CURRENT_CALL_THREADS, 1))
        hle_current_call[static_cast<uint32_t>(tid)].store(name, std::memory_order_relaxed);
}

// A guest thread past the table shows its call in a word of its own that nobody reads: the plain
// path stores without a test.
thread_local std::atomic<const char*> t_unshown_call;
inline std::atomic<const char*>* shown_call_of(uint64_t tid) {
    auto t = static_cast<uint32_t>(tid);
    return __builtin_expect(t < HLE_CURRENT_CALL_THREADS, 1) ? &hle_current_call[t] : &t_unshown_call;
}

inline uint32_t toc_slot_of(uint64_t r1) {
    return static_cast<uint32_t>(r1 + 40);
}

// The closing steps: they run however the call is left, unwinding included, so the caller's TOC,
// the slow-call record and the watchdog's view stay consistent.
struct HleCallFrame {
    PpuContext* ctx;
    uint32_t nid;
    uint64_t r1, r2, tid;
    int64_t t0;

    ~HleCallFrame() {
        if (t0) {
            int64_t t1 = sched_qpc_now();
            if (t1 - t0 >= kSlowCallTicks) {
                sched_trace_at(kTraceSlowHleStart, nid, static_cast<uint16_t>(tid),
                               static_cast<uint64_t>(t0));
                sched_trace_at(kTraceSlowHleEnd, nid, static_cast<uint16_t>(tid), static_cast<uint64_t>(t1));
            }
        }
        ctx->gpr[2] = r2;
        vm_write_inline<uint64_t>(toc_slot_of(r1), r2);
        set_current_call(tid, nullptr);
        ppu_fpenv_boundary("hle call");
    }
};

// The same closing steps on the plain path, where no slow-call record is taken: only what they
// need is kept across the handler. A call left normally closes in line; the destructor closes one
// left by unwinding.
struct PlainCallFrame {
    PpuContext* ctx;
    uint64_t r2;
    uint32_t toc_slot;
    std::atomic<const char*>* shown; // where the watchdog sees the call
    bool open = true;

    [[gnu::always_inline]] void close() {
        ctx->gpr[2] = r2;
        vm_write_inline<uint64_t>(toc_slot, r2);
        shown->store(nullptr, std::memory_order_relaxed);
        ppu_fpenv_boundary("hle call");
        open = false;
    }
    ~PlainCallFrame() {
        if (open) close();
    }
};

void enter_named(ThreadRuntimeState& ts, uint64_t tid, const char* name) {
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

void call_context_handler(PpuContext* ctx, ThreadRuntimeState& ts, const HleResolvedNid& r) {
    enter_named(ts, ctx->tid, r.name);
    r.handler.context(ctx);
}

void call_register_handler(PpuContext* ctx, ThreadRuntimeState& ts, const HleResolvedNid& r) {
    enter_named(ts, ctx->tid, r.name);
    hle_diag_register_call(ctx, r.nid, r.name);
    const uint64_t* g = ctx->gpr;
    uint64_t result = r.handler.registers(g[3], g[4], g[5], g[6], g[7], g[8], g[9], g[10]);
    ctx->gpr[3] = result;
    hle_diag_register_result(r.nid, r.name, result);
}

// NIDs whose calls have lines of their own (the exit chain, the module-name shortcut, the flip and
// tile trace): never on the plain path.
bool named_by_a_diagnostic(uint32_t nid) {
    return nid == NID_SYS_PROCESS_EXIT || nid == NID_SYS_PRX_GET_MODULE_ID_BY_NAME ||
           nid == NID_CELL_GCM_SET_FLIP || nid == NID_CELL_GCM_SET_TILE;
}

inline HleResolvedNid& cache_entry(ThreadRuntimeState& ts, uint32_t nid) {
    return ts.resolved_nids[(nid * 0x9E3779B1u) >> (32 - THREAD_NID_CACHE_BITS)];
}

// The export registry, then the context registry, then the register registry, as of the current
// epoch; taken once per NID and epoch on each thread. A copy: a nested call may refill the entry.
HleResolvedNid resolve(ThreadRuntimeState& ts, uint32_t nid) {
    uint32_t epoch = call_watch_hle_epoch();
    HleResolvedNid& r = cache_entry(ts, nid);
    if (r.nid == nid && (r.epoch & CALL_WATCH_EPOCH_BITS) == epoch) return r;
    r = {nid, epoch, lv2_prx_export_lookup(nid), HLE_RESOLVED_EXPORT, kUnimplemented,
         {}};
    if (r.export_opd) return r;
    if (const HleCtxEntry* c = hle_lookup_ctx(nid)) {
        r.kind = HLE_RESOLVED_CONTEXT;
        r.name = c->name;
        r.handler.context = c->handler;
    } else if (const HleEntry* e = hle_lookup(nid); e && e->handler) {
        r.kind = HLE_RESOLVED_REGISTER;
        r.name = e->name;
        r.handler.registers = e->handler;
    } else {
        r.kind = HLE_RESOLVED_NONE;
    }
    if (r.kind != HLE_RESOLVED_NONE && !named_by_a_diagnostic(nid)) r.epoch = epoch | CALL_WATCH_PLAIN_KEY;
    return r;
}

// Every step, with every diagnostic that is on: the path of calls that are not plain.
[[gnu::noinline]] void hle_call_watched(uint32_t nid, PpuContext* ctx, uint64_t host_pc) {
    const HleDiagSettings& diag = hle_diag_settings();
    call_watch_set(CALL_WATCH_HLE_UNREAD, false); // read now: later calls may take the plain path
    if (__builtin_expect(diag.per_call, 0) && diag.bt_every) hle_diag_periodic_dump(ctx, nid);
    uint64_t tid = ctx->tid;
    int64_t t0 = tid < 256 && sched_trace_on.load(std::memory_order_relaxed) ? sched_qpc_now() : 0;
    HleCallFrame frame{ctx, nid, ctx->gpr[1], ctx->gpr[2], tid, t0};

    // Taken down before the pump reads its words; raised again while something still waits (an
    // acquire not met yet, the pump held by another thread).
    call_watch_take(CALL_WATCH_PUMP);
    core_gcm_pump_handlers();
    if (core_gcm_pump_pending()) call_watch_raise(CALL_WATCH_PUMP);
    if (nid == NID_SYS_PRX_GET_MODULE_ID_BY_NAME && env_get("WYLO_TUNERFIX")) return hle_diag_tuner_fix(ctx);
    ThreadRuntimeState& ts = thread_state();
    core_note_caller(ts, ctx, host_pc);
    ts.last_hle_nid = nid;
    ts.last_hle_name = kUnimplemented;
    if (__builtin_expect(diag.entry_lines, 0) || nid == NID_SYS_PROCESS_EXIT) hle_diag_entry(ctx, nid);
    if (!diag.no_spill) vm_write_inline<uint64_t>(toc_slot_of(frame.r1), frame.r2);

    HleResolvedNid found = resolve(ts, nid);
    switch (found.kind) {
    case HLE_RESOLVED_EXPORT:
        return call_export(ctx, nid, found.export_opd);
    case HLE_RESOLVED_CONTEXT:
        return call_context_handler(ctx, ts, found);
    case HLE_RESOLVED_REGISTER:
        return call_register_handler(ctx, ts, found);
    case HLE_RESOLVED_NONE:
        break;
    }
    ctx->gpr[3] = hle_diag_unresolved(ctx, nid);
}

} // namespace

// The plain path: no diagnostic watches the call, no game handler may be pending and this thread
// already knows the NID as a handler that no diagnostic names. It is the watched path's steps
// less the ones that would do nothing.
QVRA_HOT_ENTRY void ps3_hle_call(uint32_t nid, PpuContext* ctx) {
    auto host_pc = reinterpret_cast<uint64_t>(__builtin_return_address(0));
    // The thread's record and the NID's entry are formed once and kept in registers.
    ThreadRuntimeState* state = &thread_state();
    asm("" : "+r"(state));
    ThreadRuntimeState& ts = *state;
    const HleResolvedNid* r = &cache_entry(ts, nid);
    // One compare for the causes, the epoch and the entry's mark: a set cause matches no entry.
    if (__builtin_expect(r->nid != nid || r->epoch != call_watch_hle_key(), 0))
        return hle_call_watched(nid, ctx, host_pc);

    // Nothing before the handler can refill the entry; a nested call in the handler may.
    asm("" : "+r"(r));
    core_note_caller(ts, ctx, host_pc);
    ts.last_hle_nid = nid;
    ts.last_hle_name = r->name;
    PlainCallFrame frame{ctx, ctx->gpr[2], toc_slot_of(ctx->gpr[1]), shown_call_of(ctx->tid)};
    frame.shown->store(r->name, std::memory_order_relaxed);
    vm_write_inline<uint64_t>(frame.toc_slot, frame.r2);
    // The libraries register context handlers nearly throughout: theirs is the straight path.
    if (__builtin_expect(r->kind == HLE_RESOLVED_CONTEXT, 1)) {
        r->handler.context(ctx);
    } else {
        HleHandler handler = r->handler.registers;
        const uint64_t* g = ctx->gpr;
        ctx->gpr[3] = handler(g[3], g[4], g[5], g[6], g[7], g[8], g[9], g[10]);
    }
    frame.close();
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
