#pragma once
// The SPU's memory flow controller: commands issued through the command channel run to the end
// on the SPU's own thread, so a tag group is complete again when the write returns unless a DMA
// list parked on a stall-and-notify element.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "host/vm.h"
#include "spu/context.h"

constexpr int MFC_ENGINE_POOL_SIZE = 128;
constexpr uint32_t MFC_QUEUE_DEPTH = 16;
constexpr uint32_t MFC_MAX_TRANSFER = 0x4000;
constexpr uint32_t MFC_LOW_GUARD = 0x10000; // PUTs below this guest address are refused
constexpr uint32_t MFC_LINE = 128;
constexpr uint32_t MFC_LIST_MAX_ELEMENTS = 2048; // a list of at most 16 KB

// Command opcodes; the decode tests bits, these name the values the runtime compares with.
enum MfcOpcode : uint32_t {
    MFC_PUT = 0x20,
    MFC_PUTL = 0x24,
    MFC_GET = 0x40,
    MFC_GETL = 0x44,
    MFC_SNDSIG = 0xA0,
    MFC_PUTLLUC = 0xB0,
    MFC_PUTLLC = 0xB4,
    MFC_PUTQLLUC = 0xB8,
    MFC_BARRIER = 0xC0,
    MFC_EIEIO = 0xC8,
    MFC_SYNC = 0xCC,
    MFC_GETLLAR = 0xD0,
};
constexpr uint32_t MFC_LIST_BIT = 0x04;
constexpr uint32_t MFC_GET_BIT = 0x40;
constexpr uint32_t MFC_PUT_BIT = 0x20;
// Atomic status values of the lock-line commands.
constexpr uint32_t MFC_ATOMIC_PUTLLC_OK = 0, MFC_ATOMIC_FAILED = 1, MFC_ATOMIC_PUTLLUC_OK = 2,
                   MFC_ATOMIC_GETLLAR = 4;

inline bool mfc_is_put(uint32_t opcode) {
    return (opcode & 0x60) == MFC_PUT_BIT;
}
// Opcodes with both direction bits (cache management) move nothing.
inline bool mfc_is_get(uint32_t opcode) {
    return (opcode & 0x60) == MFC_GET_BIT;
}
inline bool mfc_is_lockline(uint32_t opcode) {
    return opcode == MFC_PUTLLUC || opcode == MFC_PUTLLC || opcode == MFC_PUTQLLUC || opcode == MFC_GETLLAR;
}

struct MfcEngine {
    uint32_t queued;    // stays 0: commands complete before the write returns
    uint32_t completed; // bit t: tag group t has nothing outstanding
};

struct MfcEngineSlot {
    std::atomic<SpuContext*> owner; // null: free
    MfcEngine engine;
};
extern MfcEngineSlot mfc_engine_pool[MFC_ENGINE_POOL_SIZE];
// Every MFC channel access claims, so the slot last found for contexts of one hash is tried
// first; a stale or overwritten hint only costs the scan. Contexts lie at least their own size
// apart, so the address bits above 4 KB tell neighbours apart.
constexpr int MFC_ENGINE_HINTS = 64;
extern std::atomic<uint8_t> mfc_engine_hints[MFC_ENGINE_HINTS];
inline size_t mfc_engine_hint_of(const SpuContext* ctx) {
    return (reinterpret_cast<uintptr_t>(ctx) >> 12) % MFC_ENGINE_HINTS;
}
MfcEngine* mfc_engine_claim_slow(SpuContext* ctx);

inline MfcEngineSlot& mfc_engine_hinted(const SpuContext* ctx) {
    return mfc_engine_pool[mfc_engine_hints[mfc_engine_hint_of(ctx)].load(std::memory_order_relaxed)];
}
// The engine of `ctx`, claimed from the pool on first use; past the pool, one shared engine.
inline MfcEngine* mfc_engine_claim(SpuContext* ctx) {
    MfcEngineSlot& s = mfc_engine_hinted(ctx);
    if (s.owner.load(std::memory_order_acquire) == ctx) return &s.engine;
    return mfc_engine_claim_slow(ctx);
}
// The claim of an access that needs no engine afterwards (the slow path is then a tail call).
inline void mfc_engine_touch(SpuContext* ctx) {
    if (mfc_engine_hinted(ctx).owner.load(std::memory_order_acquire) != ctx) mfc_engine_claim_slow(ctx);
}
// An ending context gives its engine back (null: nothing).
void mfc_engine_release(SpuContext* ctx);
// Performs one command other than the lock-line ones with the context's current parameters.
void mfc_command_issue(MfcEngine* engine, SpuContext* ctx, uint32_t opcode);
// One transfer: 0 when done, refused or nothing to do; -1 when dropped (out of bounds, guest
// memory not usable). Only the low word of `ea` addresses guest memory.
int mfc_dma_transfer(SpuContext* ctx, uint32_t lsa, uint64_t ea, uint32_t size, uint32_t opcode);
// Runs list elements from `list_lsa` until one stalls (0), all ran (0) or one was dropped (-1).
// More than MFC_LIST_MAX_ELEMENTS is refused (0, nothing moved); a stop request ends it (-1).
int mfc_list_run(SpuContext* ctx, uint32_t list_lsa, uint32_t count, uint32_t dest_lsa, uint64_t eah,
                 uint32_t opcode, uint32_t tag);
// The SPU acknowledged a stall on `tag`: the parked list goes on.
void mfc_stall_ack(MfcEngine* engine, SpuContext* ctx, uint32_t tag);
// tag_status := completed tags of the tag mask.
void mfc_tag_update(MfcEngine* engine, SpuContext* ctx);
// Copies so that each byte is written once and the middle arrives as whole aligned 8-byte words.
void mfc_copy_words(void* dst, const void* src, uint32_t count);
// GETs copy guest memory that guest code may be storing to meanwhile, as the hardware does.
void mfc_copy_from_guest(void* dst, const void* src, uint32_t count);
// Compares guest bytes that guest code may be storing to meanwhile.
bool mfc_guest_equal(const void* guest, const void* bytes, uint32_t count);

// One bit per 64 KB granule of guest space seen committed and open, gathered under the host
// protect epoch in mfc_granules_epoch: a later protect makes every bit stale at once.
constexpr uint32_t MFC_GRANULE_SHIFT = 16;
constexpr uint32_t MFC_GRANULE_BYTES = (uint64_t{1} << 32 >> MFC_GRANULE_SHIFT) / 8;
extern std::atomic<uint8_t> mfc_committed_granules[MFC_GRANULE_BYTES];
extern std::atomic<uint32_t> mfc_granules_epoch;
bool mfc_granule_ready_slow(uint32_t ea);

// Whether the bit of the granule holding `ea` stands under the host's current protect `epoch`.
inline bool mfc_granule_cached(uint32_t ea, uint32_t epoch) {
    uint32_t g = ea >> MFC_GRANULE_SHIFT;
    // The epoch first: its store follows the clearing of older bits.
    return mfc_granules_epoch.load(std::memory_order_acquire) == epoch &&
           (mfc_committed_granules[g >> 3].load(std::memory_order_acquire) & (1u << (g & 7)));
}
// True when the 64 KB granule holding `ea` is committed and open for a copy, committing it when
// the host needs that; remembered until the next protect, so that later tests are the epoch and
// one bit. Guest memory must be set up.
inline bool mfc_granule_ready(uint32_t ea) {
    return mfc_granule_cached(ea, host_vm_protect_epoch.load(std::memory_order_acquire)) ||
           mfc_granule_ready_slow(ea);
}
// Both granules of a transfer of `size` (1 to 16 KB, inside guest space) at `ea`.
inline bool mfc_range_ready(uint32_t ea, uint32_t size) {
    uint32_t last = ea + size - 1;
    return mfc_granule_ready(ea) && ((last ^ ea) >> MFC_GRANULE_SHIFT == 0 || mfc_granule_ready(last));
}

// The quadword at (ls_addr & 0x3FFF0) as register words, and its store.
SpuReg spu_ls_load_quad(SpuContext* ctx, uint32_t ls_addr);
void spu_ls_store_quad(SpuContext* ctx, uint32_t ls_addr, SpuReg value);

// Called with the guest range of every performed PUT; null until cellGcmInit installs its hook.
extern void (*mfc_put_notify_hook)(uint32_t ea, uint32_t size);

// The lock-line commands GETLLAR, PUTLLC, PUTLLUC and PUTQLLUC with the context's MFC_LSA and
// MFC_EAL; the outcome is in atomic_status.
void mfc_lockline_command(SpuContext* ctx, uint32_t opcode);
// Logs a store over the guarded word (SPU_LOCKGUARD) that is not a ticket-lock step.
void mfc_lockline_guard(const SpuContext* ctx, uint32_t ea, const uint8_t* bytes, uint32_t size,
                        const char* what);
// Called with the line after each lock-line store, outside the lock; null until installed.
extern std::atomic<void (*)(uint32_t line)> spu_lockline_store_hook;
