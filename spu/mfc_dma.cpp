#include "spu/mfc.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "host/copy.h"
#include "host/vm.h"
#include "spu/code_spans.h"
#include "spu/coherency.h"
#include "spu/job_output.h"
#include "spu/ls_watch.h"
#include "spu/mfc_diag.h"
#include "src/core/memory/vm.h"

void (*mfc_put_notify_hook)(uint32_t ea, uint32_t size) = nullptr;

namespace {

constexpr uint64_t kGuestSpace = uint64_t{1} << 32;
constexpr uint32_t kDmaLineMask = ~(MFC_LINE - 1);
constexpr uint32_t kWideCopy = 512; // below this the host's wide copy costs more than it saves

bool malformed(uint32_t lsa, uint32_t ea, uint32_t size, uint32_t opcode) {
    return size > MFC_MAX_TRANSFER || (size >= 16 && size % 16 != 0) || ((lsa ^ ea) & 0xF) != 0 ||
           (mfc_is_put(opcode) && ea < MFC_LOW_GUARD);
}

// The host-store contract for a copy into guest memory: the coherency lock is held across the
// copy when a target line was already reserved, otherwise taken per line reserved meanwhile.
void put_coherent(SpuContext* ctx, uint32_t ea, const uint8_t* src, uint32_t size) {
    uint32_t first = ea & kDmaLineMask, last = (ea + size - 1) & kDmaLineMask;
    if (spu_coh_range_reserved(first, last)) {
        spu_coh_lock();
        mfc_copy_words(vm_base + ea, src, size);
        for (uint32_t l = first;; l += MFC_LINE) {
            if (spu_coh_line_reserved(l)) spu_coh_spu_note_store(l, ctx);
            if (l == last) break;
        }
        spu_coh_unlock();
        return;
    }
    mfc_copy_words(vm_base + ea, src, size);
    if (!spu_coh_range_reserved(first, last)) return;
    for (uint32_t l = first;; l += MFC_LINE) {
        if (spu_coh_line_reserved(l)) {
            spu_coh_lock();
            spu_coh_spu_note_store(l, ctx);
            spu_coh_unlock();
        }
        if (l == last) break;
    }
}

// A GET wrote [off, off + size) of the store: every watched line in it is recorded (ring mode),
// with the line's first word as the value.
void watch_dma_lines(SpuContext* ctx, uint32_t off, uint32_t size) {
    for (uint32_t line = off & ~0xFu; line < off + size; line += 16) {
        uint32_t at = line & (SPU_LS_MASK & ~0xFu);
        spu_ls_watch_dma(ctx, at, spu_ls_read32(ctx, at), ctx->ls + at);
    }
}

} // namespace

std::atomic<uint8_t> mfc_committed_granules[MFC_GRANULE_BYTES];
std::atomic<uint32_t> mfc_granules_epoch{0};

namespace {

std::mutex g_granules_lock;

} // namespace

bool mfc_granule_ready_slow(uint32_t ea) {
    uint32_t g = ea >> MFC_GRANULE_SHIFT;
    uint32_t epoch = host_vm_protect_epoch.load();
    if (!host_vm_granule_open(vm_base + (uint64_t{g} << MFC_GRANULE_SHIFT))) return false;
    std::lock_guard<std::mutex> hold(g_granules_lock);
    // A protect begun since the test: the answer stands for this transfer but is not remembered.
    if (host_vm_protect_epoch.load() != epoch) return true;
    if (mfc_granules_epoch.load(std::memory_order_relaxed) != epoch) {
        for (std::atomic<uint8_t>& bits : mfc_committed_granules)
            bits.store(0, std::memory_order_relaxed);
        mfc_granules_epoch.store(epoch, std::memory_order_release);
    }
    mfc_committed_granules[g >> 3].fetch_or(static_cast<uint8_t>(1u << (g & 7)), std::memory_order_release);
    return true;
}

// Guest readers of a word that a PUT writes see it whole: every aligned 8-byte word of the
// destination is written by one store, 8 or 16 bytes wide, and no byte twice.
void mfc_copy_words(void* dst, const void* src, uint32_t count) {
    using Word = uint64_t;
    using Pair = uint64_t __attribute__((vector_size(16)));
    auto* d = static_cast<uint8_t*>(dst);
    auto* s = static_cast<const uint8_t*>(src);
    while (count && (reinterpret_cast<uintptr_t>(d) & 7)) {
        *d++ = *s++;
        count--;
    }
    auto word = [&] {
        Word w;
        std::memcpy(&w, s, 8);
        *reinterpret_cast<Word*>(d) = w;
        d += 8, s += 8, count -= 8;
    };
    if (count >= 8 && (reinterpret_cast<uintptr_t>(d) & 8)) word();
    uint32_t blocks = count & ~15u;
    if (blocks >= kWideCopy) {
        host_copy_aligned_blocks(d, s, blocks);
        d += blocks, s += blocks, count -= blocks;
    }
    for (; count >= 16; count -= 16, d += 16, s += 16) {
        Pair p;
        std::memcpy(&p, s, 16);
        *reinterpret_cast<Pair*>(d) = p;
    }
    while (count >= 8)
        word();
    while (count--)
        *d++ = *s++;
}

void mfc_copy_from_guest(void* dst, const void* src, uint32_t count) {
    if (count == MFC_LINE) {
        std::memcpy(dst, src, MFC_LINE); // a lock-line read: a fixed size the compiler copies inline
        return;
    }
    std::memcpy(dst, src, count);
}

bool mfc_guest_equal(const void* guest, const void* bytes, uint32_t count) {
    // A lock-line comparison is too short for the library call to pay.
    if (count != MFC_LINE) return std::memcmp(guest, bytes, count) == 0;
    auto* a = static_cast<const uint8_t*>(guest);
    auto* b = static_cast<const uint8_t*>(bytes);
    uint64_t diff = 0;
    for (uint32_t i = 0; i < MFC_LINE; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        diff |= x ^ y;
    }
    return diff == 0;
}

namespace {

// One transfer. The watched form adds the diagnostic rows; while mfc_diag_watching is false they
// are all silent, so the plain form leaves them out and otherwise takes the same steps.
template <bool Watched>
int transfer(SpuContext* ctx, uint32_t lsa, uint32_t ea, uint32_t size, uint32_t opcode) {
    if (mfc_is_put(opcode) && spu_job_pages_recording()) spu_job_pages_mark(ea, size);
    bool lax = false;
    if constexpr (Watched) {
        mfc_diag_transfer(ctx, lsa, ea, size, opcode);
        lax = mfc_diag_lax();
    }
    if (!lax) {
        if (size == 0) return 0;
        if (malformed(lsa, ea, size, opcode)) {
            mfc_diag_rejected(ctx, opcode, lsa, ea, size);
            return 0;
        }
    }
    if (size == 0 || size > MFC_MAX_TRANSFER) return -1;
    uint32_t off = lsa & SPU_LS_MASK;
    if (off + size > SPU_LS_SIZE) return -1;
    if (uint64_t{ea} + size > kGuestSpace || !vm_base || !mfc_range_ready(ea, size)) {
        mfc_diag_skipped(ctx, opcode, off, ea, size);
        return -1;
    }
    uint8_t* ls = ctx->ls + off;
    if (mfc_is_get(opcode)) {
        if (Watched && mfc_diag_null_get(ctx, ls, ea, size)) return 0;
        mfc_copy_from_guest(ls, vm_base + ea, size);
        // Its own rows are the watched form's; otherwise it has work only with a span or region.
        if (Watched || __builtin_expect(spu_get_postprocess_needed(ctx), 0))
            spu_get_postprocess(ctx, ea, ls, size);
        if (__builtin_expect(g_spu_ls_dbg && g_spu_ls_watch_n > 0, 0)) watch_dma_lines(ctx, off, size);
        if (Watched) mfc_diag_get_done(ctx, off, ea, size, opcode);
        return 0;
    }
    if (!mfc_is_put(opcode)) return 0;
    if (Watched) mfc_lockline_guard(ctx, ea, ls, size, "PUT");
    put_coherent(ctx, ea, ls, size);
    if (spu_job_hash_on()) spu_job_hash_put(ea, ls, size);
    if (mfc_put_notify_hook) mfc_put_notify_hook(ea, size);
    if (Watched) mfc_diag_put_done(ctx, off, ea, size, opcode);
    return 0;
}

[[gnu::noinline]] int transfer_watched(SpuContext* ctx, uint32_t lsa, uint32_t ea, uint32_t size,
                                       uint32_t opcode) {
    return transfer<true>(ctx, lsa, ea, size, opcode);
}

} // namespace

int mfc_dma_transfer(SpuContext* ctx, uint32_t lsa, uint64_t ea64, uint32_t size, uint32_t opcode) {
    uint32_t ea = static_cast<uint32_t>(ea64);
    if (__builtin_expect(mfc_diag_watching(ctx), 0)) return transfer_watched(ctx, lsa, ea, size, opcode);
    return transfer<false>(ctx, lsa, ea, size, opcode);
}

SpuReg spu_ls_load_quad(SpuContext* ctx, uint32_t ls_addr) {
    uint32_t at = ls_addr & (SPU_LS_MASK & ~0xFu);
    if (g_spu_ls_dbg) spu_ls_debug_load(ctx, ls_addr, SPU_LS_RUNTIME);
    SpuReg r;
    for (int k = 0; k < 4; k++)
        r[k] = spu_ls_read32(ctx, at + 4 * k);
    return r;
}

void spu_ls_store_quad(SpuContext* ctx, uint32_t ls_addr, SpuReg value) {
    uint32_t at = ls_addr & (SPU_LS_MASK & ~0xFu);
    if (g_spu_ls_dbg) spu_ls_debug_before_store(ctx, at, value[0]);
    for (int k = 0; k < 4; k++)
        for (int b = 0; b < 4; b++)
            ctx->ls[at + 4 * k + b] = static_cast<uint8_t>(value[k] >> (24 - 8 * b));
    if (g_spu_ls_dbg) spu_ls_debug_after_store(ctx, at, SPU_LS_RUNTIME);
}
