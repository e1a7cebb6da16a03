/*
 * Executes the lock-line commands GETLLAR, PUTLLC and PUTLLUC on one 128-byte line between guest
 * memory and the local store. GETLLAR copies the line in and keeps a second copy in the context as
 * its reservation; PUTLLC stores only while that reservation is valid, names the same line and
 * still equals memory. The copies to and from guest memory are made under the coherency lock, and
 * the result goes into atomic_status. After a store the hook is told the line, and an optional
 * guard reports suspicious changes to one watched word.
 */
#include <atomic>
#include <cstdio>
#include <cstring>

#include "spu/coherency.h"
#include "spu/lockstep.h"
#include "spu/mfc.h"
#include "spu/mfc_diag.h"
#include "spu/mfc_diag_config.h"
#include "src/core/memory/vm.h"

std::atomic<void (*)(uint32_t line)> spu_lockline_store_hook{nullptr};

namespace {

// Rounds an address down to its line: 0x12345 becomes 0x12300.
constexpr uint32_t kLineMask = ~(MFC_LINE - 1);
// The local-store side of a lock-line command is a whole 128-byte line of the store: the
// hardware ignores the low seven bits, and an unaligned side could reach past the store's end.
constexpr uint32_t kLsLineMask = SPU_LS_MASK & kLineMask;
constexpr int kUncommittedReportsMax = 16;
// The report's text says "x4M", so the two must change together.
constexpr uint32_t kSpinReport = 4000000;
constexpr int kGuardReportsMax = 32;

std::atomic<int> g_uncommitted_reports{0};
std::atomic<int> g_guard_reports{0};

// The spin report's memory: the thread's last GETLLAR line and how often in a row.
thread_local uint32_t t_spin_line = 0;
thread_local uint32_t t_spin_count = 0;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// True when a 16-bit counter stayed or went up by one. The cast makes 0xFFFF to 0 count as a step,
// since `before + 1` is computed as an int.
bool ticket_step(uint16_t before, uint16_t after) {
    return after == before || after == static_cast<uint16_t>(before + 1);
}

void spin_report(const SpuContext* ctx, uint32_t line, const uint8_t* bytes) {
    if (line != t_spin_line) {
        t_spin_line = line;
        t_spin_count = 0;
        return;
    }
    // Equality rather than >= keeps a long spin from printing on each further GETLLAR. Another
    // line restarts the count.
    if (++t_spin_count != kSpinReport) return;
    const uint8_t* b = bytes;
    std::fprintf(stderr,
                 "[spu-spin] img=%d pc=0x%05X lr=0x%05X GETLLAR ea=0x%08X x4M; line: %02X%02X%02X%02X %02X%02X%02X%02X "
                 "%02X%02X%02X%02X %02X%02X%02X%02X\n",
                 ctx->image_id, ctx->pc & SPU_LS_MASK, spu_lr(ctx), line, b[0], b[1], b[2], b[3], b[4], b[5], b[6],
                 b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

void getllar(SpuContext* ctx, uint32_t line, uint8_t* ls) {
    spu_lockstep_quantum(ctx);
    spu_coh_lock();
    spu_coh_spu_reserve(ctx, line);
    mfc_copy_from_guest(ls, vm_base + line, MFC_LINE);
    // Copied from the local store, not from guest memory again, so PUTLLC later compares against
    // exactly the bytes the SPU received.
    std::memcpy(ctx->resv_data, ls, MFC_LINE);
    ctx->resv_line = line;
    spu_shared(ctx->resv_valid).store(1, std::memory_order_relaxed);
    ctx->atomic_status = MFC_ATOMIC_GETLLAR;
    ctx->getllar_count++;
    spin_report(ctx, line, ls);
    spu_coh_unlock();
}

// Stores the line under the lock and breaks every reservation on it, the writer's included.
void store_line(const MfcDiagConfig& diag, SpuContext* ctx, uint32_t line, const uint8_t* ls, const char* what) {
    // The guard reads the old word from guest memory, so it has to run before the copy overwrites
    // it.
    if (diag.lockguard_set) mfc_lockline_guard(ctx, line, ls, MFC_LINE, what);
    mfc_copy_words(vm_base + line, ls, MFC_LINE);
    spu_shared(ctx->resv_valid).store(0, std::memory_order_relaxed);
    spu_coh_note_store_all(line);
}

// Called with the coherency lock held, so the line checked is the line store_line then replaces.
// The byte comparison catches a change that did not clear resv_valid.
MfcPutllcOutcome putllc_allowed(const SpuContext* ctx, uint32_t line) {
    if (!spu_shared(const_cast<uint32_t&>(ctx->resv_valid)).load(std::memory_order_relaxed))
        return MFC_PUTLLC_NO_RESERVATION;
    if (ctx->resv_line != line) return MFC_PUTLLC_OTHER_LINE;
    if (!mfc_guest_equal(vm_base + line, ctx->resv_data, MFC_LINE)) return MFC_PUTLLC_LINE_CHANGED;
    return MFC_PUTLLC_STORED;
}

} // namespace

void mfc_lockline_command(SpuContext* ctx, uint32_t opcode) {
    uint32_t line = ctx->mfc_eal & kLineMask;
    uint32_t ls_off = ctx->mfc_lsa & kLsLineMask;
    uint8_t* ls = ctx->ls + ls_off;
    const MfcDiagConfig& diag = mfc_diag_config();
    if (diag.any_atomic) mfc_diag_atomic(ctx, opcode, line, ls_off);
    // Refused stores also lose the reservation, so a retry needs a new GETLLAR. GETLLAR itself
    // passes on to the checks below.
    if (opcode != MFC_GETLLAR && line < MFC_LOW_GUARD) {
        // The null page is never a store target, for a lock-line store as for a DMA PUT.
        mfc_diag_rejected(ctx, opcode, ls_off, line, MFC_LINE);
        spu_shared(ctx->resv_valid).store(0, std::memory_order_relaxed);
        ctx->atomic_status = MFC_ATOMIC_FAILED;
        return;
    }
    if (!vm_base || !mfc_granule_ready(line)) {
        if (g_uncommitted_reports.fetch_add(1, std::memory_order_relaxed) < kUncommittedReportsMax)
            std::fprintf(stderr, "[spu-atomic] cmd=0x%X ea=0x%08X pc=0x%05X img=%d uncommitted -- skipped\n", opcode,
                         line, ctx->pc & SPU_LS_MASK, ctx->image_id);
        // The SPU gets a line of zeros but no valid reservation, so a PUTLLC that follows fails
        // rather than storing over memory that was never read.
        if (opcode == MFC_GETLLAR) {
            std::memset(ls, 0, MFC_LINE);
            ctx->resv_line = line;
            spu_shared(ctx->resv_valid).store(0, std::memory_order_relaxed);
            ctx->atomic_status = MFC_ATOMIC_GETLLAR;
        } else {
            ctx->atomic_status = MFC_ATOMIC_FAILED;
        }
        return;
    }
    if (opcode == MFC_GETLLAR) {
        getllar(ctx, line, ls);
        if (diag.llarwatch_set) mfc_diag_getllar_done(ctx, line, ls_off);
        return;
    }
    // Stays true for the unconditional store; only a PUTLLC can clear it.
    bool stored = true;
    spu_coh_lock();
    if (opcode == MFC_PUTLLC) {
        MfcPutllcOutcome outcome = putllc_allowed(ctx, line);
        stored = outcome == MFC_PUTLLC_STORED;
        if (stored) store_line(diag, ctx, line, ls, "PUTLLC");
        ctx->atomic_status = stored ? MFC_ATOMIC_PUTLLC_OK : MFC_ATOMIC_FAILED;
        // A PUTLLC uses up the reservation whether it stored or not: the SPU must issue GETLLAR
        // again before the next attempt.
        spu_shared(ctx->resv_valid).store(0, std::memory_order_relaxed);
        spu_coh_unlock();
        if (diag.any_putllc) mfc_diag_putllc(ctx, line, ls_off, outcome);
    } else {
        // Needs no reservation, and takes whatever opcode is neither GETLLAR nor PUTLLC.
        store_line(diag, ctx, line, ls, "PUTLLUC");
        ctx->atomic_status = MFC_ATOMIC_PUTLLUC_OK;
        spu_coh_unlock();
    }
    if (stored) {
        // Runs with the coherency lock released, so a slow hook does not hold up other lock-line
        // commands. The acquire load makes visible what the installer wrote before setting the
        // pointer.
        if (auto hook = spu_lockline_store_hook.load(std::memory_order_acquire)) hook(line);
    }
}

void mfc_lockline_guard(const SpuContext* ctx, uint32_t ea, const uint8_t* bytes, uint32_t size, const char* what) {
    const MfcDiagConfig& diag = mfc_diag_config();
    uint32_t guarded = diag.lockguard;
    if (!diag.lockguard_set || !vm_base) return;
    // The watched word must lie wholly inside the write: for 128 bytes at 0x1000, 0x107C qualifies
    // and 0x107E does not. The 64-bit sums do not wrap at the top of the address space.
    if (guarded < ea || uint64_t{guarded} + 4 > uint64_t{ea} + size) return;
    const uint8_t* old_word = vm_base + guarded;
    const uint8_t* new_word = bytes + (guarded - ea);
    uint16_t old_a = be16(old_word), old_b = be16(old_word + 2), new_a = be16(new_word), new_b = be16(new_word + 2);
    // The word is treated as two 16-bit ticket counters. 0005/0004 to 0005/0005 is silent, while
    // 0005/0004 to 0000/0000 is reported.
    if (ticket_step(old_a, new_a) && ticket_step(old_b, new_b)) return;
    // Counted only after the checks, so ordinary ticket steps do not use up the report limit.
    if (g_guard_reports.fetch_add(1, std::memory_order_relaxed) >= kGuardReportsMax) return;
    std::fprintf(stderr, "[lockguard] %s img=%d pc=0x%05X ea=0x%08X size=%u: %04X/%04X -> %04X/%04X\n", what,
                 ctx ? ctx->image_id : -1, ctx ? ctx->pc & SPU_LS_MASK : 0, ea, size, old_a, old_b, new_a, new_b);
}
