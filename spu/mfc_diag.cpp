#include "spu/mfc_diag.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "spu/coherency.h"
#include "spu/mfc.h"
#include "src/core/memory/vm.h"
#include "src/core/process/env.h"

uint32_t spu_img22_big_get_seen = 0;
uint32_t spu_diag_taskset_ea() { return 0; }

namespace {

// A first-N limit over the whole run: true for the first `max` calls.
bool first(std::atomic<int>& count, int max) { return count.fetch_add(1, std::memory_order_relaxed) < max; }

uint32_t pc_of(const SpuContext* ctx) { return ctx->pc & SPU_LS_MASK; }

// A number that the environment gives, in any C base; `fallback` when unset.
template <const char* Name, long Fallback> long env_number() {
    const char* v = env_get(Name);
    return v && *v ? std::strtol(v, nullptr, 0) : Fallback;
}
template <const char* Name> uint32_t env_hex() {
    const char* v = env_get(Name);
    return v && *v ? static_cast<uint32_t>(std::strtoul(v, nullptr, 16)) : 0;
}

constexpr char kRepeatLimit[] = "SPU_DMA_REPEAT_LIMIT";
constexpr char kAtomEa[] = "SPU_ATOM_EA";

EnvSwitch g_lax{"SPU_DMA_LAX", ENV_SET};
EnvSwitch g_dmachk{"SPU_DMACHK", ENV_SET};
EnvSwitch g_null_dma{"ZNB_SKIP_NULL_DMA", ENV_SET};
EnvSwitch g_skip_dump{"SPU_DMA_SKIP_DUMP", ENV_SET};
EnvSwitch g_tagprobe{"SPU_TAGPROBE", ENV_SET};
EnvSwitch g_putllc_why{"SPU_PUTLLC_WHY", ENV_SET};
EnvSwitch g_atom_ea_set{"SPU_ATOM_EA", ENV_SET_NONEMPTY};

std::atomic<int> g_pm_trace{0}, g_list_issue{0}, g_list_stall{0}, g_resume{0}, g_resume_elems{0}, g_unparked{0};
std::atomic<int> g_rejected{0}, g_skipped{0}, g_skip_dumps{0}, g_dmachk_n{0}, g_null_n{0}, g_tagprobe_n{0};
constexpr int kPmTraceMax = 96, kListIssueMax = 32, kStallMax = 16, kResumeMax = 16, kUnparkedMax = 8;
constexpr int kRejectedMax = 8, kSkippedMax = 32, kSkipDumpMax = 3, kDmachkMax = 12, kNullMax = 20, kTagprobeMax = 40;

thread_local uint32_t t_repeat_ea = 0, t_repeat_lsa = 0, t_repeat_count = 0;

std::atomic<uint64_t> g_putllc_ok{0}, g_putllc_fail{0};
std::atomic<uint64_t> g_fail_cause[3];
constexpr uint64_t kPutllcOkEvery = 100000, kPutllcFailEvery = 500000;

void print_bytes(const uint8_t* p, uint32_t n) {
    for (uint32_t i = 0; i + 4 <= n; i += 4) std::fprintf(stderr, " %02X%02X%02X%02X", p[i], p[i + 1], p[i + 2], p[i + 3]);
}

} // namespace

void mfc_diag_command(SpuContext* ctx, uint32_t opcode) {
    if (ctx->kernel_call_flag) {
        int n = g_pm_trace.fetch_add(1, std::memory_order_relaxed);
        if (n < kPmTraceMax)
            std::fprintf(stderr, "[spurs-pm] DMA cmd=0x%02X lsa=0x%05X ea=0x%09llX size=0x%X tag=%u\n", opcode,
                         ctx->mfc_lsa, static_cast<unsigned long long>(uint64_t{ctx->mfc_eah} << 32 | ctx->mfc_eal),
                         ctx->mfc_size, ctx->mfc_tag_id);
        else if (n == kPmTraceMax)
            std::fprintf(stderr, "[spurs-pm] DMA trace suppressed from here\n");
    }
    long limit = env_cached<long, env_number<kRepeatLimit, 0>>();
    if (limit <= 0) return;
    if (ctx->mfc_eal != t_repeat_ea || ctx->mfc_lsa != t_repeat_lsa) {
        t_repeat_ea = ctx->mfc_eal;
        t_repeat_lsa = ctx->mfc_lsa;
        t_repeat_count = 0;
        return;
    }
    if (++t_repeat_count < static_cast<unsigned long>(limit)) return;
    t_repeat_count = 0;
    std::fprintf(stderr, "[spu-dma] img=%d pc=0x%05X: %u identical transfers to ea=0x%08X -- halting the SPU (SPU_DMA_REPEAT_LIMIT)\n",
                 ctx->image_id, pc_of(ctx), static_cast<unsigned>(limit), ctx->mfc_eal);
    spu_halt(ctx);
}

void mfc_diag_list_issue(const SpuContext* ctx, uint32_t opcode, uint32_t dest_lsa, uint32_t list_lsa,
                         uint32_t list_size, uint32_t tag) {
    if (first(g_list_issue, kListIssueMax))
        std::fprintf(stderr, "[mfc-list] ISSUE img=%d cmd=0x%02X dest_lsa=0x%05X list\n0x%05X size=0x%X (%u elems) tag=%u\n",
                     ctx->image_id, opcode, dest_lsa, list_lsa, list_size, list_size / 8, tag);
}

void mfc_diag_list_stall(const SpuContext* ctx, uint32_t tag, uint32_t elem_lsa, uint32_t left, uint32_t dest_lsa) {
    if (!first(g_list_stall, kStallMax)) return;
    const uint8_t* j = ctx->ls + 0x12A0;
    std::fprintf(stderr,
                 "[mfc-list] STALL img=%d tag=%u elem@0x%05X left=%u dest=0x%05X (SN raised, parked mask=0x%X) "
                 "loadJobState@12A0=%02X%02X%02X%02X %02X%02X%02X%02X\n",
                 ctx->image_id, tag, elem_lsa, left, dest_lsa, ctx->list_parked_mask, j[0], j[1], j[2], j[3], j[4], j[5],
                 j[6], j[7]);
}

void mfc_diag_list_resume(const SpuContext* ctx, uint32_t tag) {
    uint32_t at = ctx->list_elem_lsa[tag];
    if (first(g_resume, kResumeMax))
        std::fprintf(stderr, "[mfc-list] RESUME img=%d tag=%u elem@0x%05X left=%u\n", ctx->image_id, tag, at,
                     ctx->list_left[tag]);
    if (!first(g_resume_elems, kResumeMax)) return;
    std::fprintf(stderr, "[mfc-list] RESUME-ELEMS dest=0x%05X elems\n0x%05X:", ctx->list_dest_lsa[tag], at);
    uint32_t n = at + 16 <= SPU_LS_SIZE ? 16 : SPU_LS_SIZE - at;
    print_bytes(ctx->ls + at, n);
    std::fputc('\n', stderr);
}

void mfc_diag_stall_ack_unparked(const SpuContext* ctx, uint32_t tag) {
    if (first(g_unparked, kUnparkedMax))
        std::fprintf(stderr, "[mfc-list] StallAck tag=%u but no parked list (parked mask=0x%X)\n", tag,
                     ctx->list_parked_mask);
}

void mfc_diag_tag_update(const SpuContext* ctx, uint32_t update, uint32_t completed) {
    if (!g_tagprobe.on() || ctx->image_id != 2 || !first(g_tagprobe_n, kTagprobeMax)) return;
    std::fprintf(stderr, "[tagprobe] img=%d upd=%u mask=0x%X completed=0x%X -> RdTagStat=0x%X%s\n", ctx->image_id,
                 update, ctx->tag_mask, completed, ctx->tag_status,
                 ctx->tag_status == ctx->tag_mask ? "  (== mask: PROMOTE)" : "  (!= mask: idle)");
}

void mfc_diag_transfer(SpuContext* ctx, uint32_t lsa, uint32_t ea, uint32_t size, uint32_t opcode) {
    if (g_lax.on() && g_dmachk.on() &&
        (size > MFC_MAX_TRANSFER || (size >= 16 && size % 16) || ((lsa ^ ea) & 0xF)) && first(g_dmachk_n, kDmachkMax))
        std::fprintf(stderr, "[dmachk] BAD pc=0x%05X cmd=0x%X lsa=0x%05X ea=0x%08X size=%u%c", pc_of(ctx), opcode, lsa,
                     ea, size, '\n');
}

bool mfc_diag_lax() { return g_lax.on(); }

void mfc_diag_rejected(const SpuContext* ctx, uint32_t opcode, uint32_t lsa, uint32_t ea, uint32_t size) {
    if (first(g_rejected, kRejectedMax))
        std::fprintf(stderr, "[mfc] REJECTED malformed transfer: img=%d pc=0x%05X cmd=0x%X lsa=0x%05X ea=0x%08X size=%u\n",
                     ctx->image_id, pc_of(ctx), opcode, lsa, ea, size);
}

void mfc_diag_skipped(const SpuContext* ctx, uint32_t opcode, uint32_t ls_off, uint32_t ea, uint32_t size) {
    if (!first(g_skipped, kSkippedMax)) return;
    bool misaligned = size < 9 && ea % size != 0;
    std::fprintf(stderr, "[spu-dma] SKIP %s img=%d pc=0x%05X lsa=0x%05X ea=0x%08X size=%u%s (EA not committed -- bad/garbage DMA target)\n",
                 (opcode & MFC_GET_BIT) ? "GET" : "PUT", ctx->image_id, pc_of(ctx), ls_off, ea, size,
                 misaligned ? " MISALIGNED" : "");
    if (!g_skip_dump.on() || !first(g_skip_dumps, kSkipDumpMax)) return;
    uint32_t at = ls_off & ~(MFC_LINE - 1);
    std::fprintf(stderr, "  LS[0x%05X] ascii: ", at);
    for (uint32_t i = 0; i < MFC_LINE; i++) {
        uint8_t c = ctx->ls[at + i];
        std::fputc(c >= 0x20 && c <= 0x7E ? c : '.', stderr);
    }
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

bool mfc_diag_null_get(const SpuContext* ctx, uint8_t* dst, uint32_t ea, uint32_t size) {
    if (ea >= MFC_LOW_GUARD || !g_null_dma.on()) return false;
    std::memset(dst, 0, size);
    if (first(g_null_n, kNullMax))
        std::fprintf(stderr, "[nulldma] img%u GET ea=0x%08X size=%u -> ZEROED (skipped)\n",
                     static_cast<unsigned>(ctx->image_id), ea, size);
    return true;
}

void mfc_diag_get_done(SpuContext* ctx, uint32_t, uint32_t, uint32_t size, uint32_t) {
    if (ctx->image_id == 22 && size > 256) spu_img22_big_get_seen = 1;
}

void mfc_diag_put_done(SpuContext*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void mfc_diag_list_element(const SpuContext*, uint32_t, uint32_t, uint32_t, uint32_t) {}

void mfc_diag_atomic(const SpuContext*, uint32_t, uint32_t) {
    uint32_t watched = env_cached<uint32_t, env_hex<kAtomEa>>();
    if (g_atom_ea_set.on()) spu_atom_ea_watch.store(watched & ~(MFC_LINE - 1), std::memory_order_relaxed);
}

void mfc_diag_getllar_done(const SpuContext*, uint32_t, uint32_t) {}

void mfc_diag_putllc(const SpuContext* ctx, uint32_t line, uint32_t ls_off, MfcPutllcOutcome outcome) {
    if (!g_putllc_why.on()) return;
    if (outcome == MFC_PUTLLC_STORED) {
        uint64_t n = g_putllc_ok.fetch_add(1, std::memory_order_relaxed) + 1;
        if (n % kPutllcOkEvery != 1) return;
        std::fprintf(stderr, "[putllc-ok] %llu: img=%d ctx=%p ea=0x%08X line=", static_cast<unsigned long long>(n),
                     ctx->image_id, static_cast<const void*>(ctx), line);
        for (int w = 0; w < 8; w++) std::fprintf(stderr, w ? " %08X" : "%08X", spu_ls_read32(ctx, ls_off + 4 * w));
        std::fputc('\n', stderr);
        return;
    }
    g_fail_cause[outcome - 1].fetch_add(1, std::memory_order_relaxed);
    uint64_t n = g_putllc_fail.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n % kPutllcFailEvery != 0) return;
    std::fprintf(stderr, "[putllc-why] %llu fails: no-reservation=%llu ea-mismatch=%llu line-changed=%llu (last ea=0x%08X img=%d resv_ea=0x%08X getllar=%llu)\n",
                 static_cast<unsigned long long>(n), static_cast<unsigned long long>(g_fail_cause[0].load()),
                 static_cast<unsigned long long>(g_fail_cause[1].load()),
                 static_cast<unsigned long long>(g_fail_cause[2].load()), line, ctx->image_id, ctx->resv_line,
                 static_cast<unsigned long long>(ctx->getllar_count));
}

void mfc_diag_get_post(const SpuContext*, uint32_t, uint32_t, uint32_t) {}
