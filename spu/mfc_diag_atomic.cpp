// The diagnostic rows of the lock-line commands.
#include <atomic>
#include <cstdio>

#include "spu/coherency.h"
#include "spu/mfc.h"
#include "spu/mfc_diag.h"
#include "spu/mfc_diag_config.h"
#include "src/core/memory/vm.h"

namespace {

// Used with two remainders: the poll and failure rows print on exact multiples, while the PUTLLC
// success row prints on remainder 1, so its first success shows at once.
constexpr uint64_t kPollEvery = 2000000, kPutllcOkEvery = 100000, kPutllcFailEvery = 500000;
constexpr int kCriAtomMax = 24, kTsetMax = 24, kSyncMax = 64, kSyncOkMax = 96, kLlarFirst = 8, kLlarEvery = 256,
              kLlarLsas = 8;
constexpr unsigned long kLlarReportEvery = 4096;
constexpr int32_t kAtomicImageCriPolicy = 22;
// The window is 0x0F000000 up to but excluding 0x0F001900, so with 128-byte lines the last one
// that matches is 0x0F001880.
constexpr uint32_t kTaskset = 0x0F000000, kTasksetBytes = 6400;

// These counters are shared by all SPU contexts, so the row limits and totals are for the whole
// process, not per SPU.
std::atomic<uint64_t> g_atomic_ops{0};
std::atomic<int> g_atomtrace{0}, g_cri_atom{0}, g_tset{0}, g_atom_ea{0}, g_sync{0}, g_sync_ok{0};
std::atomic<uint64_t> g_putllc_ok{0}, g_putllc_fail{0};
// Indexed by outcome - 1: no reservation, other line, line changed.
std::atomic<uint64_t> g_fail_cause[3];
// Tallies GETLLARs on the watched line by local store destination. `used` is a claim counter and
// can pass kLlarLsas, so readers clamp it before indexing.
struct LlarWatch {
    std::atomic<unsigned long> total;
    std::atomic<uint32_t> lsa[kLlarLsas];
    std::atomic<unsigned long> count[kLlarLsas];
    std::atomic<int> used;
} g_llar;

const char* name_of(uint32_t opcode) {
    switch (opcode) {
    case MFC_GETLLAR: return "GETLLAR";
    case MFC_PUTLLC: return "PUTLLC";
    case MFC_PUTLLUC: return "PUTLLUC";
    default: return "PUTQLLUC";
    }
}

// Dumps twelve words, offsets 0x00 to 0x2C, with a bar before every fourth. It reads guest memory
// directly, so the caller must have checked that the line is readable.
void cri_atom(uint32_t line) {
    std::fprintf(stderr, "[cri-atom] GETLLAR ea=0x%08X line[0..0x30]: ", line);
    for (int w = 0; w < 12; w++)
        std::fprintf(stderr, "%s%08X", w == 0 ? "" : w % 4 == 0 ? " | " : " ", mfc_diag_be32(vm_base + line + 4 * w));
    std::fputc('\n', stderr);
}

// Prints from the start of the taskset, whichever of its lines the command touched. It runs before
// the command, so a PUT row shows the old contents.
void tset(uint32_t opcode) {
    const uint8_t* t = vm_base + kTaskset;
    const char* what = opcode == MFC_GETLLAR ? "GET" : opcode == MFC_PUTLLC || opcode == MFC_PUTLLUC ? "PUT" : "?";
    std::fprintf(stderr, "[tset] %s run=%08X rdy=%08X pnd=%08X ena=%08X sig=%08X wait=%08X", what, mfc_diag_be32(t),
                 mfc_diag_be32(t + 0x10), mfc_diag_be32(t + 0x20), mfc_diag_be32(t + 0x30), mfc_diag_be32(t + 0x40),
                 mfc_diag_be32(t + 0x50));
    std::fprintf(stderr, " | wid=%08X last=%02X\n", mfc_diag_be32(t + 0x60), t[0x64]);
}

void atom_ea(const MfcDiagConfig& c, const SpuContext* ctx, uint32_t opcode, uint32_t line, uint32_t ls_off) {
    // A maximum of 0 means no limit and leaves the counter untouched. With a maximum of 3,
    // fetch_add yields 0, 1 and 2 for the rows that print, and 3 stops the next.
    if (line == c.atom_ea && (c.atom_ea_max == 0 || g_atom_ea.fetch_add(1) < c.atom_ea_max)) {
        uint32_t shown = c.atom_full >= 2 ? 128 : c.atom_full == 1 ? 64 : 8;
        std::fprintf(stderr, "[atom-ea] cmd=0x%X img=%d pc=0x%05X lr=0x%05X ea=0x%08X", opcode, ctx->image_id,
                     mfc_diag_pc(ctx), spu_lr(ctx), line);
        std::fprintf(stderr, " RAM=");
        mfc_diag_quads(vm_base + line, shown);
        // Only PUTLLC adds the local store bytes, which lets the pending data be compared with
        // what memory holds before the command.
        if (opcode == MFC_PUTLLC) {
            std::fprintf(stderr, " STORE=");
            mfc_diag_quads(ctx->ls + ls_off, shown);
        }
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }
    // Covers the following line as well and has its own limit, so these rows do not depend on
    // atom_ea_max. The address test comes first so that other lines never reach the counter.
    if ((line == c.atom_ea || line == c.atom_ea + MFC_LINE) && mfc_diag_first(g_sync, kSyncMax))
        std::fprintf(stderr, "[sync-atomic] %s img=%d pc=0x%05X ea=0x%08X\n", name_of(opcode), ctx->image_id,
                     mfc_diag_pc(ctx), line);
}

} // namespace

void mfc_diag_atomic(const SpuContext* ctx, uint32_t opcode, uint32_t line, uint32_t ls_off) {
    const MfcDiagConfig& c = mfc_diag_config();
    if (!c.any_atomic) return;
    // Each caller gets a distinct number from fetch_add, so one thread alone prints at a given
    // multiple. The total is loaded again for the row and may already be higher.
    if (c.polltrace && (g_atomic_ops.fetch_add(1) + 1) % kPollEvery == 0)
        std::fprintf(stderr, "[atomcnt] %llu atomic ops; last cmd=0x%X ea=0x%08X\n",
                     static_cast<unsigned long long>(g_atomic_ops.load()), opcode, line);
    // Guards the dumps that dereference the line itself; the plain [atom] row needs no such check.
    bool readable = mfc_diag_guest_readable(line, MFC_LINE);
    if (c.atomtrace_set) {
        if (mfc_diag_first(g_atomtrace, static_cast<int>(c.atomtrace)))
            std::fprintf(stderr, "[atom] cmd=0x%02X ea=0x%08X (img=%d)\n", opcode, line, ctx->image_id);
        if (opcode == MFC_GETLLAR && ctx->image_id == kAtomicImageCriPolicy && readable && mfc_diag_first(g_cri_atom, kCriAtomMax))
            cri_atom(line);
        // The dump starts at kTaskset rather than at `line`, so that address gets its own check.
        // The 0x80 bytes cover the furthest read, at 0x64.
        if (c.cri_chain && line >= kTaskset && line < kTaskset + kTasksetBytes &&
            mfc_diag_guest_readable(kTaskset, 0x80) && mfc_diag_first(g_tset, kTsetMax))
            tset(opcode);
    }
    if (c.atom_ea_set && readable) atom_ea(c, ctx, opcode, line, ls_off);
}

// Runs once the line has landed, so local store can be compared with guest memory. Only an exact
// match with the watched line counts.
void mfc_diag_getllar_done(const SpuContext* ctx, uint32_t line, uint32_t ls_off) {
    const MfcDiagConfig& c = mfc_diag_config();
    if (!c.llarwatch_set || line != c.llarwatch) return;
    int slot = -1, used = std::min(g_llar.used.load(), kLlarLsas);
    for (int i = 0; i < used && slot < 0; i++)
        if (g_llar.lsa[i].load() == ls_off) slot = i;
    if (slot < 0 && used < kLlarLsas) {
        // Threads can pass the test above together, so the claimed index is checked again: with
        // `used` at 7, two claims give 7 and 8, and 8 is dropped.
        slot = g_llar.used.fetch_add(1);
        if (slot < kLlarLsas) g_llar.lsa[slot].store(ls_off);
    }
    // A destination that found no slot counts in `total` alone, so the reported per-address counts
    // can add up to less than n.
    if (slot >= 0 && slot < kLlarLsas) g_llar.count[slot].fetch_add(1);
    unsigned long n = g_llar.total.fetch_add(1) + 1;
    if (n % kLlarReportEvery == 0) {
        std::fprintf(stderr, "[llar-lsa] %lu GETLLARs on 0x%08X;", n, line);
        for (int i = 0; i < std::min(g_llar.used.load(), kLlarLsas); i++)
            std::fprintf(stderr, " lsa=0x%05X x%lu", g_llar.lsa[i].load(), g_llar.count[i].load());
        std::fputc('\n', stderr);
    }
    // Lets through calls 1 to 8, then 256, 512 and so on; call 9 returns here.
    if (n > kLlarFirst && n % kLlarEvery) return;
    std::fprintf(stderr,
                 "[llar] n=%lu spu%u pc=0x%05X lsa=0x%05X ea=0x%08X mem=0x%08X landed=0x%08X mirror[0x10800]=0x%08X "
                 "r90=0x%08X\n",
                 n, ctx->spu_id & 7, mfc_diag_pc(ctx), ls_off, line, mfc_diag_be32(vm_base + line),
                 spu_ls_read32(ctx, ls_off), spu_ls_read32(ctx, 0x10800), ctx->gpr[90][0]);
}

void mfc_diag_putllc(const SpuContext* ctx, uint32_t line, uint32_t ls_off, MfcPutllcOutcome outcome) {
    const MfcDiagConfig& c = mfc_diag_config();
    // This row has no limit: each PUTLLC on the watched line prints its result, even after
    // atom_ea_max has silenced the earlier dump.
    if (c.atom_ea_set && line == c.atom_ea)
        std::fprintf(stderr, "[atom-ea] PUTLLC %s lr=0x%05X ea=0x%08X\n", outcome == MFC_PUTLLC_STORED ? "OK" : "FAIL",
                     spu_lr(ctx), line);
    if (c.atom_ea_set && outcome == MFC_PUTLLC_STORED && (line == c.atom_ea || line == c.atom_ea + MFC_LINE) &&
        mfc_diag_first(g_sync_ok, kSyncOkMax)) {
        std::fprintf(stderr, "[sync-atomic] PUTLLC-OK spuNum=%u ea=+0x%X lanes@row3={", ctx->spu_id & 7, line - c.atom_ea);
        // Offset 48 is the fourth 16-byte row of the stored line. Seven big-endian halfwords are
        // printed, so bytes 01 02 show as 258, and the last two bytes of the row are left out.
        const uint8_t* row = ctx->ls + ls_off + 48;
        for (int i = 0; i < 7; i++) std::fprintf(stderr, i ? " %u" : "%u", unsigned(row[2 * i] << 8 | row[2 * i + 1]));
        std::fprintf(stderr, "}\n");
    }
    if (!c.putllc_why) return;
    if (outcome == MFC_PUTLLC_STORED) {
        uint64_t n = g_putllc_ok.fetch_add(1, std::memory_order_relaxed) + 1;
        // Prints success 1, 100001, 200001 and so on.
        if (n % kPutllcOkEvery != 1) return;
        std::fprintf(stderr, "[putllc-ok] %llu: img=%d ctx=%p ea=0x%08X line=", static_cast<unsigned long long>(n),
                     ctx->image_id, static_cast<const void*>(ctx), line);
        for (int w = 0; w < 8; w++) std::fprintf(stderr, w ? " %08X" : "%08X", spu_ls_read32(ctx, ls_off + 4 * w));
        std::fputc('\n', stderr);
        return;
    }
    // Depends on MFC_PUTLLC_STORED being 0 and having returned above, which leaves 1 to 3 for
    // slots 0 to 2. A new outcome needs a larger array and another field in the row below.
    g_fail_cause[outcome - 1].fetch_add(1, std::memory_order_relaxed);
    uint64_t n = g_putllc_fail.fetch_add(1, std::memory_order_relaxed) + 1;
    // The first row comes at failure 500000. Causes are running totals, and other threads may
    // raise them between the count and the print, so their sum can exceed n.
    if (n % kPutllcFailEvery != 0) return;
    std::fprintf(stderr,
                 "[putllc-why] %llu fails: no-reservation=%llu ea-mismatch=%llu line-changed=%llu (last ea=0x%08X img=%d "
                 "resv_ea=0x%08X getllar=%llu)\n",
                 static_cast<unsigned long long>(n), static_cast<unsigned long long>(g_fail_cause[0].load()),
                 static_cast<unsigned long long>(g_fail_cause[1].load()),
                 static_cast<unsigned long long>(g_fail_cause[2].load()), line, ctx->image_id, ctx->resv_line,
                 static_cast<unsigned long long>(ctx->getllar_count));
}
