#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <new>
#include <utility>

#include "host/thread.h"
#include "spu/interp/decode_cache.h"
#include "spu/interp/execute.h"
#include "spu/interp/interp_thread.h"
#include "spu/registry.h"
#include "src/core/process/report_cap.h"

thread_local SpuInterpThread t_spu_interp;

namespace {

constexpr uint32_t kDecodeEntries = SPU_LS_SIZE / 4;
constexpr uint32_t kBitE = 0x10, kBitD = 0x20; // of the RB field of the indirect branches
constexpr int kIretMismatchLines = 8;

// The thread's cache, in a holder that the thread's end frees (a thread_local with a destructor
// would run it on freed storage on Windows).
struct DecodeHolder {
    SpuDecodeEntry* entries;
};
thread_local DecodeHolder* t_decode = nullptr;
thread_local bool t_decode_failed = false;
std::atomic<uint32_t> g_decode_caches{0};
std::atomic<uint32_t> g_freed_at_exit{0};

// Caches of ended threads, kept for the next ones: the SPURS kernel's SPU threads end whenever
// their instance runs out of work and start again with the next frame's, and a fresh 2 MB cache each
// time costs the faults of its pages and, once freed, a flush on every processor. An entry holds the
// word it was decoded from, so one filled by another thread's program is refilled where it differs.
constexpr uint32_t kPooledCaches = 8;
std::mutex g_pool_lock;
SpuDecodeEntry* g_pool[kPooledCaches];
uint32_t g_pooled = 0;

SpuDecodeEntry* take_pooled() {
    std::lock_guard<std::mutex> hold(g_pool_lock);
    return g_pooled ? g_pool[--g_pooled] : nullptr;
}

void release(DecodeHolder* h) {
    if (!h->entries) return;
    {
        std::lock_guard<std::mutex> hold(g_pool_lock);
        if (g_pooled < kPooledCaches) {
            g_pool[g_pooled++] = h->entries;
        } else {
            delete[] h->entries;
        }
    }
    h->entries = nullptr;
    g_decode_caches.fetch_sub(1);
}
void release_at_exit(void* h) {
    if (static_cast<DecodeHolder*>(h)->entries) g_freed_at_exit.fetch_add(1);
    release(static_cast<DecodeHolder*>(h));
    delete static_cast<DecodeHolder*>(h);
}
DecodeHolder* holder() {
    if (t_decode) return t_decode;
    auto* h = new (std::nothrow) DecodeHolder{nullptr};
    if (h && !host_thread_at_exit(release_at_exit, h)) {
        delete h;
        h = nullptr;
    }
    return t_decode = h;
}
std::atomic<int> g_iret_mismatch{0};

// A word that decodes to no instruction halts the context where it stands.
uint32_t run_undecodable(SpuContext* ctx, SpuDecodeEntry* e, uint32_t pc) {
    spu_interp_diag_undecodable(ctx, e->insn.kind, e->word);
    ctx->pc = pc;
    ctx->status = SPU_STATUS_HALTED;
    return SPU_INTERP_LEFT;
}

template <uint32_t Kind> uint32_t run_kind(SpuContext* ctx, SpuDecodeEntry* e, uint32_t pc) {
    uint32_t next = pc;
    return spu_interp_execute(ctx, &e->insn, Kind, pc, &next) ? SPU_INTERP_LEFT : next;
}

template <size_t... K> constexpr auto handler_table(std::index_sequence<K...>) {
    return std::array<SpuInterpHandler, sizeof...(K)>{
        (K == SPU_INSN_NONE ? run_undecodable : run_kind<K>)...};
}
constexpr std::array<SpuInterpHandler, SPU_INSN_KIND_COUNT> kHandlers =
    handler_table(std::make_index_sequence<SPU_INSN_KIND_COUNT>());

// The handler of an entry not filled yet.
uint32_t run_unfilled(SpuContext* ctx, SpuDecodeEntry* e, uint32_t pc) {
    spu_interp_fill(e, spu_interp_fetch(ctx, pc), pc);
    return e->handler(ctx, e, pc);
}

} // namespace

void spu_interp_fill(SpuDecodeEntry* e, uint32_t w, uint32_t pc) {
    spu_interp_decode(w, pc, &e->insn);
    e->word = w;
    e->handler = e->insn.kind < SPU_INSN_KIND_COUNT ? kHandlers[e->insn.kind] : run_undecodable;
}

SpuDecodeEntry* spu_interp_decode_cache() {
    if (t_decode && t_decode->entries) return t_decode->entries;
    if (t_decode_failed) return nullptr;
    DecodeHolder* h = holder();
    if (!h) {
        t_decode_failed = true;
        return nullptr;
    }
    SpuDecodeEntry* e = take_pooled();
    if (!e) {
        e = new (std::nothrow) SpuDecodeEntry[kDecodeEntries]();
        t_decode_failed = !e;
        if (!e) return nullptr;
        for (uint32_t i = 0; i < kDecodeEntries; i++)
            e[i].handler = run_unfilled;
    }
    h->entries = e;
    g_decode_caches.fetch_add(1);
    return e;
}

void spu_interp_release_thread() {
    if (t_decode) release(t_decode);
    t_decode_failed = false;
}

uint32_t spu_interp_decode_caches() {
    return g_decode_caches.load();
}

uint32_t spu_interp_decode_caches_freed_at_exit() {
    return g_freed_at_exit.load();
}

void spu_interp_interrupt_bits(SpuContext* ctx, uint32_t rb_field) {
    if (rb_field & kBitE)
        ctx->irq_enable = 1;
    else if (rb_field & kBitD)
        ctx->irq_enable = 0;
}

int spu_interp_call(SpuContext* ctx, uint32_t pc, uint32_t target, uint32_t next) {
    if (next != 0 && ctx->image_id >= 0 && spu_resolve_lifted(ctx, target)) {
        spu_interp_xfer_log(ctx, "call", pc, target);
        int32_t image = ctx->image_id;
        ctx->pc = target;
        ctx->host_depth++;
        spu_indirect_branch(ctx);
        spu_drain_call(ctx, next);
        ctx->host_depth--;
        spu_img_restore(ctx, image);
        if (ctx->status & (SPU_STATUS_STOPPED | SPU_STATUS_HALTED)) return 1;
        ctx->pc &= kSpuWordMask;
        return 0;
    }
    ctx->pc = target;
    return 0;
}

int spu_interp_halt(SpuContext* ctx, uint32_t pc) {
    spu_calltrace_dump(pc);
    ctx->pc = pc;
    ctx->stop_code = SPU_STOP_HALT;
    ctx->status = SPU_STATUS_HALTED;
    return 1;
}

int spu_interp_stop(SpuContext* ctx, uint32_t code, uint32_t next) {
    ctx->pc = next;
    ctx->stop_code = code;
    ctx->status = SPU_STATUS_STOPPED;
    return 1;
}

uint32_t spu_interp_iret(SpuContext* ctx, uint32_t rb_field) {
    spu_interp_interrupt_bits(ctx, rb_field);
    uint32_t to = ctx->srr0 & kSpuWordMask;
    if (ctx->irq_saved) {
        if (to == (ctx->irq_resume_pc & SPU_LS_MASK)) {
            std::memcpy(static_cast<void*>(ctx->gpr), ctx->irq_gpr_snapshot, sizeof ctx->gpr);
            ctx->irq_saved = 0;
        } else if (report_turn(g_iret_mismatch, kIretMismatchLines)) {
            std::fprintf(
                stderr,
                "[t0001-irq] INTERP IRET to %05X but save resume=%05X -- mismatch, snapshot stays armed\n",
                to, ctx->irq_resume_pc & SPU_LS_MASK);
        }
    }
    return to;
}

int spu_interp(SpuContext* ctx) {
    const uint32_t pc = ctx->pc & kSpuWordMask;
    return spu_interp_step(ctx, spu_interp_decode_cache(), pc, spu_interp_fetch(ctx, pc)) == SPU_INTERP_LEFT;
}
