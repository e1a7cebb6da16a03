/*
 * Hands SPU contexts a DMA engine from a fixed pool and runs their commands on it. A command runs
 * inside mfc_command_issue itself: its tag bit leaves `completed` at the start and normally
 * returns before the call ends. A list can pause at an element that carries the stall bit; the
 * place to resume is then kept per tag in the context, and the tag stays open until mfc_stall_ack
 * has run the rest. mfc_tag_update shows the completed tags through the context's tag mask.
 */
#include "spu/mfc.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "spu/channels.h"
#include "spu/mfc_diag.h"
#include "src/core/process/env.h"

namespace {

constexpr uint32_t kAllTags = 0xFFFFFFFF;
constexpr uint32_t kTagMask = 31;
constexpr uint32_t kListElement = 8;

// Guards slot ownership and the overflow flag; the lock-free owner scan relies on acquire loads
// instead.
std::mutex g_pool_lock;
MfcEngine g_overflow;
bool g_overflow_handed_out = false;

long read_sn_defer() {
    const char* v = env_get("SPU_SN_DEFER");
    // Unset and non-numeric values both give 0, which leaves irq_defer alone when a list stalls.
    return v ? std::atol(v) : 0;
}

uint32_t tag_bit(uint32_t tag) {
    // The mask keeps the shift count below 32, where the shift is defined: tag 35 gives bit 3, or
    // 0x8.
    return 1u << (tag & kTagMask);
}

} // namespace

MfcEngineSlot mfc_engine_pool[MFC_ENGINE_POOL_SIZE];
std::atomic<uint8_t> mfc_engine_hints[MFC_ENGINE_HINTS];

MfcEngine* mfc_engine_claim_slow(SpuContext* ctx) {
    // Only the context's own thread claims for it: an owned slot is found without the lock.
    std::atomic<uint8_t>& hint = mfc_engine_hints[mfc_engine_hint_of(ctx)];
    MfcEngineSlot* pool = mfc_engine_pool;
    for (int i = 0; i < MFC_ENGINE_POOL_SIZE; i++) {
        if (pool[i].owner.load(std::memory_order_acquire) != ctx) continue;
        hint.store(static_cast<uint8_t>(i), std::memory_order_relaxed);
        return &pool[i].engine;
    }
    // This context owns no slot yet. Claims and releases both hold the lock, so two threads cannot
    // take the same free slot and relaxed loads are enough.
    std::lock_guard<std::mutex> lock(g_pool_lock);
    for (int i = 0; i < MFC_ENGINE_POOL_SIZE; i++) {
        MfcEngineSlot& s = pool[i];
        if (s.owner.load(std::memory_order_relaxed)) continue;
        // A new engine has nothing outstanding, so its tags start as completed. The reset must
        // precede the release store of the owner, which publishes the slot.
        s.engine = MfcEngine{0, kAllTags};
        s.owner.store(ctx, std::memory_order_release);
        hint.store(static_cast<uint8_t>(i), std::memory_order_relaxed);
        return &s.engine;
    }
    // The shared engine is reset and reported on its first hand-out only; a later reset would wipe
    // the tags of contexts already using it.
    if (!g_overflow_handed_out) {
        g_overflow_handed_out = true;
        g_overflow = MfcEngine{0, kAllTags};
        std::fprintf(stderr, "[SPU] more than %d contexts hold an MFC engine at once; the rest share one\n",
                     MFC_ENGINE_POOL_SIZE);
        std::fflush(stderr);
    }
    return &g_overflow;
}

// Frees the context's slot. The engine's contents stay until the next claim resets them, and the
// overflow engine has no owner to clear.
void mfc_engine_release(SpuContext* ctx) {
    if (!ctx) return;
    std::lock_guard<std::mutex> lock(g_pool_lock);
    for (MfcEngineSlot& s : mfc_engine_pool)
        if (s.owner.load(std::memory_order_relaxed) == ctx) s.owner.store(nullptr, std::memory_order_release);
}

void mfc_command_issue(MfcEngine* engine, SpuContext* ctx, uint32_t opcode) {
    uint32_t lsa = ctx->mfc_lsa, eah = ctx->mfc_eah, eal = ctx->mfc_eal, size = ctx->mfc_size;
    uint32_t tag = ctx->mfc_tag_id & kTagMask;
    if (mfc_diag_watching(ctx)) mfc_diag_command(ctx, opcode);
    engine->completed &= ~tag_bit(tag);
    // Barriers and syncs move no data here; they just complete their tag.
    if (opcode != MFC_BARRIER && opcode != MFC_EIEIO && opcode != MFC_SYNC) {
        if (opcode & MFC_LIST_BIT) {
            mfc_diag_list_issue(ctx, opcode, lsa & SPU_LS_MASK, eal, size, tag);
            // For a list command EAL is the list's address in the local store and the size is the
            // list's length in bytes: 24 means three elements. EAH supplies the upper half of each
            // element's guest address.
            mfc_list_run(ctx, eal, size / kListElement, lsa & SPU_LS_MASK, uint64_t{eah} << 32,
                         opcode & ~MFC_LIST_BIT, tag);
        } else {
            int result = mfc_dma_transfer(ctx, lsa, uint64_t{eah} << 32 | eal, size, opcode);
            if (mfc_diag_watching(ctx)) mfc_diag_command_done(ctx, opcode, result);
        }
    }
    // A list parked on this tag keeps it open; otherwise the tag completes whatever the transfer
    // returned.
    if (!(ctx->list_parked_mask & tag_bit(tag))) engine->completed |= tag_bit(tag);
}

// Returns 0 when the list ends, parks or is refused, and -1 when a stop request or a failed
// transfer cuts it short.
int mfc_list_run(SpuContext* ctx, uint32_t list_lsa, uint32_t count, uint32_t dest_lsa, uint64_t eah,
                 uint32_t opcode, uint32_t tag) {
    tag &= kTagMask;
    if (count > MFC_LIST_MAX_ELEMENTS) {
        // The list-size error: refused as a malformed transfer is, before any element runs.
        mfc_diag_rejected(ctx, opcode | MFC_LIST_BIT, dest_lsa, list_lsa, count * kListElement);
        return 0;
    }
    for (uint32_t i = 0; i < count; i++) {
        // A terminate or destroy waits for this SPU: it gives up the rest of the list.
        if (spu_shared(ctx->stop_request).load(std::memory_order_relaxed) != 0) return -1;
        // Elements are 8-byte aligned, as the hardware ignores the low bits: one never straddles
        // the end of the local store.
        uint32_t at = (list_lsa + i * kListElement) & (SPU_LS_MASK & ~(kListElement - 1));
        const uint8_t* e = ctx->ls + at;
        bool stall = e[0] & 0x80;
        // The size is a 15-bit big-endian field: bytes 0x40 0x00 give 0x4000. A zero size
        // transfers nothing, but its element can still stall.
        uint32_t size = (uint32_t{e[2]} << 8 | e[3]) & 0x7FFF;
        uint32_t eal = uint32_t{e[4]} << 24 | uint32_t{e[5]} << 16 | uint32_t{e[6]} << 8 | e[7];
        if (size != 0) {
            // The offset within a quadword comes from the guest address: destination 0x2000 with
            // an EAL ending in 8 gives 0x2008.
            uint32_t lsa = (dest_lsa & ~0xFu) | (eal & 0xF);
            mfc_diag_list_element(ctx, opcode, lsa & SPU_LS_MASK, eal, size);
            if (mfc_dma_transfer(ctx, lsa, eah + eal, size, opcode) != 0) return -1;
            // The next element starts on a quadword boundary: 20 bytes at 0x2000 move the
            // destination to 0x2020.
            dest_lsa = (dest_lsa & ~0xFu) + ((size + 15) & ~0xFu);
        }
        if (!stall) continue;
        // Everything mfc_stall_ack needs is stored before the event is raised and the context
        // woken. When the last element stalls, `left` is 0 and the acknowledge runs an empty list
        // that just completes the tag.
        uint32_t next = (at + kListElement) & SPU_LS_MASK;
        uint32_t left = count - i - 1;
        ctx->list_elem_lsa[tag] = next;
        ctx->list_left[tag] = left;
        ctx->list_dest_lsa[tag] = dest_lsa;
        ctx->list_eah[tag] = eah;
        ctx->list_cmd[tag] = opcode;
        ctx->list_parked_mask |= tag_bit(tag);
        ctx->list_stall_status |= tag_bit(tag);
        spu_shared(ctx->event_status).fetch_or(SPU_EVENT_LIST_STALL, std::memory_order_acq_rel);
        long defer = env_cached<long, read_sn_defer>();
        if (defer > 0) ctx->irq_defer = static_cast<uint32_t>(defer);
        spu_ctx_wake(ctx);
        mfc_diag_list_stall(ctx, tag, next, left, dest_lsa);
        return 0;
    }
    return 0;
}

void mfc_stall_ack(MfcEngine* engine, SpuContext* ctx, uint32_t tag) {
    tag &= kTagMask;
    if (!(ctx->list_parked_mask & tag_bit(tag))) {
        mfc_diag_stall_ack_unparked(ctx, tag);
        return;
    }
    // Unparked before the rest runs, because a later element may stall and park the tag again; the
    // test after the run depends on that.
    ctx->list_parked_mask &= ~tag_bit(tag);
    mfc_diag_list_resume(ctx, tag);
    mfc_list_run(ctx, ctx->list_elem_lsa[tag], ctx->list_left[tag], ctx->list_dest_lsa[tag],
                 ctx->list_eah[tag], ctx->list_cmd[tag], tag);
    if (!(ctx->list_parked_mask & tag_bit(tag))) engine->completed |= tag_bit(tag);
}

void mfc_tag_update(MfcEngine* engine, SpuContext* ctx) {
    ctx->tag_status = engine->completed & ctx->tag_mask;
}
