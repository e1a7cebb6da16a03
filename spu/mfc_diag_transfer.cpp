// The diagnostic rows of single transfers, list elements and the GET post-processing.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "spu/mfc.h"
#include "spu/mfc_diag.h"
#include "spu/mfc_diag_config.h"
#include "src/core/memory/vm.h"

namespace {

// Three kinds of limit share this list. Most cap a process-wide counter through mfc_diag_first.
// kImgDmaPairs, kRegionsMax, kGetRangeMax and kDumpOvlMax cap the keys kept in a Seen. kPutFirst
// and kMfcTraceFirst are compared with a running sequence number, the latter counted per thread.
constexpr int kRejectedMax = 8, kSkippedMax = 32, kSkipDumpMax = 3, kDmachkMax = 12, kNullMax = 20, kDmaWatchMax = 64,
              kImgDmaMax = 20000, kImgDmaPairs = 1024, kDmaRangeMax = 64, kRegionsMax = 48, kPutFirst = 8,
              kStackEaMax = 60, kWyloFirst = 300, kOvlLoadMax = 40, kOvlSmallMax = 12, kStackCheckMax = 40,
              kSmcMax = 32, kPutRangeMax = 24, kPoisonMax = 12, kGetRangeMax = 512, kDumpOvlMax = 256,
              kMfcTraceFirst = 192, kRingPutMax = 48, kSyncPutMax = 64;
constexpr int32_t kTransferImageCriPolicy = MFC_DIAG_IMAGE_BIG_GET, kImageOvl = 6;
// Guest addresses below this count as null-like: img_dma prints no source bytes for them, and
// mfc_diag_null_get may zero the GET instead of copying.
constexpr uint32_t kLowGuest = 0x10000;

// Shared by all SPU threads. The call that advances a counter comes last in its row's condition,
// after the filters, so transfers that do not match use up none of the allowance. Keep that order
// when adding a row.
std::atomic<int> g_rejected{0}, g_skipped{0}, g_skip_dumps{0}, g_dmachk{0}, g_null{0}, g_dma_watch{0}, g_img_dma{0},
    g_dma_range{0}, g_stackea{0}, g_stackea_payload{0}, g_wylo{0}, g_ovl_load{0}, g_ovl_desc{0}, g_ovl_null{0},
    g_stack_check{0}, g_smc{0}, g_put_range{0}, g_poison{0}, g_ring_put{0}, g_sync_put{0};

// Distinct-key memories of the "first from each" rows; a small lock, taken only while a row is on.
struct Seen {
    // Guards `keys`, as several SPU threads may offer keys at once.
    std::mutex lock;
    std::vector<uint64_t> keys;
    // True the first time `key` is offered, while fewer than `max` keys are kept.
    bool first(uint64_t key, size_t max) {
        std::lock_guard<std::mutex> hold(lock);
        // A full table answers false for new keys too, so its row falls silent instead of growing
        // the vector. A duplicate takes no slot. The search is linear, which the small limits keep
        // affordable.
        if (keys.size() >= max || std::find(keys.begin(), keys.end(), key) != keys.end()) return false;
        keys.push_back(key);
        return true;
    }
};
// Each table has its own key form: LS address and EA for the pairs, EA >> 16 for the two region
// tables, a packed EA, size and LS offset for g_get_range_keys, and the plain EA for the last two.
Seen g_img_dma_pairs, g_get_regions, g_put_regions, g_get_range_keys, g_dump_get, g_ovl_eas;

std::atomic<uint64_t> g_transfers[3];  // gets, puts, other
// PUT counts per megabyte of the 32-bit guest space, indexed by ea >> 20: a PUT to 0x40003000
// lands in slot 0x400.
std::atomic<uint64_t> g_put_mb[4096];
std::atomic<uint64_t> g_puts{0};
std::atomic<int> g_first_put{0};

// Bytes moved in the dma_range window since `since`; the lock keeps the sums and the start time
// consistent. The first period starts at program initialisation, not at the first matching
// transfer.
struct RangeRate {
    std::mutex lock;
    uint64_t put_bytes = 0, get_bytes = 0;
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
} g_rate;

// Trace state is per thread, so no lock is needed and one SPU's null GET is compared with the node
// that the same thread fetched last.
thread_local uint64_t t_mfc_trace_n = 0;
thread_local int t_null_dumped = 0;
thread_local uint32_t t_last_node_ea = 0;
// A copy of guest memory taken when the node GET was issued, so later guest writes do not alter
// what the null-GET dump shows.
thread_local uint8_t t_last_node[336];
thread_local bool t_have_node = false;
// SPU_DUMP_OVL: the body (named by its first address) that a thread's next GET may continue.
thread_local bool t_ovl_open = false;
// Stays fixed while a body is being continued, so all its pieces go to one file.
thread_local uint32_t t_ovl_first_ea = 0;
thread_local uint32_t t_ovl_next_ea = 0, t_ovl_next_ls = 0;

// Any opcode that is not a GET is labelled PUT.
const char* dir_of(uint32_t opcode) { return mfc_is_get(opcode) ? "GET" : "PUT"; }
// The end is computed in 64 bits so a range touching the top of guest space does not wrap: ea
// 0xFFFFFFF0 with size 0x20 ends at 0x100000010 and still contains 0xFFFFFFFF. An empty range
// contains nothing.
bool contains(uint32_t ea, uint32_t size, uint32_t a) { return a >= ea && uint64_t{a} < uint64_t{ea} + size; }

// Counts nonzero bytes at every seventh offset; a 128-byte transfer gives 19 samples. Seven shares
// no factor with 4, 8 or 16, so the samples visit all byte positions of a word or quadword. A
// result of 0 also stands for memory that cannot be read.
uint32_t nonzero_sample(uint32_t ea, uint32_t size) {
    uint32_t n = 0, span = std::min<uint32_t>(size, MFC_MAX_TRANSFER);
    if (!mfc_diag_guest_readable(ea, span)) return 0;
    for (uint32_t i = 0; i < span; i += 7) n += vm_base[ea + i] != 0;
    return n;
}

void img_dma(const MfcDiagConfig& c, const SpuContext* ctx, uint32_t lsa, uint32_t ea, uint32_t size, uint32_t opcode) {
    bool get = mfc_is_get(opcode);
    if (c.img_dma_code) {
        // Code mode narrows the row to GETs of at least 128 bytes that start in LS 0x4000 to
        // 0x2FFFF.
        if (!get || size < 128 || lsa < 0x4000 || lsa > 0x2FFFF) return;
        if (c.img_dma_heap && ea < 0x1000000) return;
        // Asked after the filters so that uninteresting transfers do not fill the table. A
        // repeated load of the same source to the same place prints once.
        if (!g_img_dma_pairs.first(uint64_t{lsa} << 32 | ea, kImgDmaPairs)) return;
    }
    if (!mfc_diag_first(g_img_dma, kImgDmaMax)) return;
    std::fprintf(stderr, "[img-dma] pc=0x%05X cmd=0x%X lsa=0x%05X ea=0x%08X size=%u", mfc_diag_pc(ctx), opcode, lsa, ea,
                 size);
    // A 128-byte transfer is shown whole, others up to 16 bytes: 256 shows 16, 8 shows 8.
    uint32_t shown = size == 128 ? 128 : std::min<uint32_t>(size, 16);
    // The bytes come from guest memory because this row runs before the copy, when the local store
    // still holds its old contents.
    if (get && ea >= kLowGuest && mfc_diag_guest_readable(ea, shown)) {
        std::fprintf(stderr, " src=");
        for (uint32_t i = 0; i < shown; i++) std::fprintf(stderr, "%02X", vm_base[ea + i]);
    }
    std::fputc('\n', stderr);
}

void dma_range(const MfcDiagConfig& c, const SpuContext* ctx, uint32_t lsa, uint32_t ea, uint32_t size, uint32_t opcode) {
    if (!c.dma_range.overlaps(ea, size)) return;
    if (mfc_diag_first(g_dma_range, kDmaRangeMax))
        std::fprintf(stderr, "[dma-range] pc=0x%05X cmd=0x%X lsa=0x%05X ea=0x%08X size=%u\n", mfc_diag_pc(ctx), opcode,
                     lsa, ea, size);
    // The totals are kept after the row limit is spent, so rates go on being reported. A transfer
    // that only partly overlaps the range counts with its full size.
    std::lock_guard<std::mutex> hold(g_rate.lock);
    // The high digit of the opcode gives the direction: 0x20 >> 4 is 2, a PUT, and 0x40 >> 4 is 4,
    // a GET.
    if ((opcode >> 4) == 2) g_rate.put_bytes += size;
    if ((opcode >> 4) == 4) g_rate.get_bytes += size;
    auto now = std::chrono::steady_clock::now();
    double secs = std::chrono::duration<double>(now - g_rate.since).count();
    // Time is checked only when a matching transfer arrives, so a period may last longer than five
    // seconds. Dividing by the real elapsed time keeps the rate right: 1,000,000 bytes over 8
    // seconds print as 125000 B/s.
    if (secs < 5) return;
    std::fprintf(stderr, "[dma-range] %.0f B/s put, %.0f B/s get\n", g_rate.put_bytes / secs, g_rate.get_bytes / secs);
    g_rate.put_bytes = g_rate.get_bytes = 0;
    g_rate.since = now;
}

void puthist(const SpuContext* ctx, uint32_t lsa, uint32_t ea, uint32_t size, uint32_t opcode) {
    bool get = mfc_is_get(opcode), put = mfc_is_put(opcode);
    g_transfers[get ? 0 : put ? 1 : 2].fetch_add(1);
    uint64_t total = g_transfers[0].load() + g_transfers[1].load() + g_transfers[2].load();
    if (total % 5000 == 0)
        std::fprintf(stderr, "[dma] gets=%llu puts=%llu other=%llu%c",
                     static_cast<unsigned long long>(g_transfers[0].load()),
                     static_cast<unsigned long long>(g_transfers[1].load()),
                     static_cast<unsigned long long>(g_transfers[2].load()), '\n');
    // Everything below concerns PUTs; the other directions only feed the totals.
    if (!put) return;
    g_put_mb[ea >> 20].fetch_add(1);
    uint64_t n = g_puts.fetch_add(1) + 1;
    // The counter is spent by the first PUT whatever its address, so the local store is dumped
    // only if that very first PUT goes to address 0.
    if (mfc_diag_first(g_first_put, 1) && ea == 0) {
        FILE* f = std::fopen("spu_ls_nullput.bin", "wb");
        bool ok = f && std::fwrite(ctx->ls, 1, SPU_LS_SIZE, f) == SPU_LS_SIZE;
        // Buffered data may fail to reach the disk until the close, so success needs a clean
        // fclose as well as a full write.
        if (f) ok = std::fclose(f) == 0 && ok;
        if (ok) std::fprintf(stderr, "[put] wrote spu_ls_nullput.bin (pc=0x%05X)%c", mfc_diag_pc(ctx), '\n');
    }
    if (g_put_regions.first(ea >> 16, kRegionsMax)) {
        // The transfer has not been validated yet, so the address is masked and the span cut at
        // the end of the local store to keep the sampling inside ctx->ls.
        uint32_t nz = 0, span = std::min<uint32_t>(size, SPU_LS_SIZE - (lsa & SPU_LS_MASK));
        for (uint32_t i = 0; i < span; i += 7) nz += ctx->ls[(lsa & SPU_LS_MASK) + i] != 0;
        std::fprintf(stderr, "[putea] spu=0x%X 0x%08X size=%u srcNonZero=%u%c", ctx->spu_id, ea, size, nz, '\n');
    }
    if (n <= kPutFirst)
        std::fprintf(stderr, "[put#%llu] img=%d pc=0x%05X ea=0x%08X lsa=0x%05X size=%u cmd=0x%X%c",
                     static_cast<unsigned long long>(n), ctx->image_id, mfc_diag_pc(ctx), ea, lsa, size, opcode, '\n');
    if (n % 200) return;
    std::fprintf(stderr, "[puthist] after %llu puts:%c", static_cast<unsigned long long>(n), '\n');
    for (uint32_t mb = 0; mb < 4096; mb++)
        if (uint64_t p = g_put_mb[mb].load())
            std::fprintf(stderr, "   ea 0x%03X00000..  %llu puts%c", mb, static_cast<unsigned long long>(p), '\n');
}

void mfc_trace(const MfcDiagConfig& c, const SpuContext* ctx, uint32_t lsa, uint32_t ea, uint32_t size, uint32_t opcode) {
    uint64_t n = ++t_mfc_trace_n;
    // Level 2 and up prints a thread's first 192 transfers; any level prints each 65536th as a
    // sign of life.
    if ((c.mfc_trace >= 2 && n <= kMfcTraceFirst) || n % 65536 == 0)
        std::fprintf(stderr, "[mfc-trace] img=%d pc=0x%05X cmd=0x%X lsa=0x%05X ea=0x%08X size=%u (#%llu this thread)\n",
                     ctx->image_id, mfc_diag_pc(ctx), opcode, lsa, ea, size, static_cast<unsigned long long>(n));
    constexpr uint32_t kNodeLs = 0x25200, kNodeSize = 336, kNullDump = 320;
    // Remembers the latest GET of exactly 336 bytes into LS 0x25200. The readability test must
    // precede the memcpy, since the transfer's own range check has not run yet.
    if (mfc_is_get(opcode) && (lsa & SPU_LS_MASK) == kNodeLs && size == kNodeSize && mfc_diag_guest_readable(ea, size)) {
        std::memcpy(t_last_node, vm_base + ea, kNodeSize);
        t_last_node_ea = ea;
        t_have_node = true;
    }
    // The increment comes last, so it happens only for a GET that qualifies, and the dump appears
    // once per thread.
    if (mfc_is_get(opcode) && ea == 0 && size >= 160 && !t_null_dumped++) {
        std::fprintf(stderr,
                     "[mfc-null] img=%d pc=0x%05X first null-EA GET (lsa=0x%05X size=%u); last node GET ea=0x%08X -- "
                     "dumping staged node LS[0x25200] vs guest RAM copy\n",
                     ctx->image_id, mfc_diag_pc(ctx), lsa, size, t_last_node_ea);
        for (uint32_t off = 0; off < kNullDump; off += 16) {
            std::fprintf(stderr, "[mfc-null]  LS[0x25200+%03X]:", off);
            mfc_diag_quads(ctx->ls + kNodeLs + off, 16);
            std::fprintf(stderr, "  RAM[0x%08X+%03X]:", t_last_node_ea, off);
            // With no node remembered, the RAM column stays empty.
            if (t_have_node) mfc_diag_quads(t_last_node + off, 16);
            std::fputc('\n', stderr);
        }
    }
    // Two windows, tested by start address alone: 0x01000000 to 0x017FFFFF, and the 768 bytes from
    // 0x927D00 to 0x927FFF.
    bool ring = (ea >= 0x01000000 && ea <= 0x017FFFFF) || (ea >= 0x927D00 && ea < 0x927D00 + 768);
    if (mfc_is_put(opcode) && ring && mfc_diag_first(g_ring_put, kRingPutMax))
        std::fprintf(stderr, "[ring-PUT] img=%d pc=0x%05X ea=0x%08X size=%u lsa=0x%05X\n", ctx->image_id,
                     mfc_diag_pc(ctx), ea, size, lsa);
}

// Matches by prefix: 0xD0123456 passes on its top byte, 0x470A0010 on its top half.
bool stack_ea(uint32_t v) { return (v >> 24) == 0xD0 || (v >> 16) == 0x470A; }

void element(const MfcDiagConfig& c, const SpuContext* ctx, uint32_t opcode, uint32_t ls_off, uint32_t ea,
             uint32_t size) {
    const MfcDiagRange& r = mfc_is_get(opcode) ? c.get_ea : c.put_ea;
    // There is no row limit here; each overlapping element prints, together with the first 16
    // bytes at LS 0x4000.
    if (!r.overlaps(ea, size)) return;
    const uint8_t* job = ctx->ls + 0x4000;
    std::fprintf(stderr, "[mfc-list] %s-elem ea=0x%08x size=0x%x lsa=0x%05x job@4000: %08x %08x %08x %08x\n",
                 mfc_is_get(opcode) ? "GETL" : "PUTL", ea, size, ls_off, mfc_diag_be32(job), mfc_diag_be32(job + 4),
                 mfc_diag_be32(job + 8), mfc_diag_be32(job + 12));
}

} // namespace

// transfer() calls this before its own checks, so `size` may be zero or too large and `lsa` may
// exceed the local store. A row that reads memory here must mask, clamp or test readability
// itself.
void mfc_diag_transfer(SpuContext* ctx, uint32_t lsa, uint32_t ea, uint32_t size, uint32_t opcode) {
    const MfcDiagConfig& c = mfc_diag_config();
    if (!c.any_transfer) return;
    // Reported only in lax mode, because otherwise transfer() rejects such commands and logs them.
    // Size 40 is bad as 40 % 16 is 8; lsa 0x4010 with an EA ending in 8 is bad as their low four
    // bits differ.
    if (c.lax && c.dmachk && (size > MFC_MAX_TRANSFER || (size >= 16 && size % 16) || ((lsa ^ ea) & 0xF)) &&
        mfc_diag_first(g_dmachk, kDmachkMax))
        std::fprintf(stderr, "[dmachk] BAD pc=0x%05X cmd=0x%X lsa=0x%05X ea=0x%08X size=%u%c", mfc_diag_pc(ctx), opcode,
                     lsa, ea, size, '\n');
    if (c.dma_watch_set && contains(ea, size, c.dma_watch) && mfc_diag_first(g_dma_watch, kDmaWatchMax))
        std::fprintf(stderr, "[dma-watch] pc=0x%05X cmd=0x%X lsa=0x%05X ea=0x%08X size=%u covers 0x%08X\n",
                     mfc_diag_pc(ctx), opcode, lsa, ea, size, c.dma_watch);
    if (c.img_dma_set && ctx->image_id == c.img_dma) img_dma(c, ctx, lsa, ea, size, opcode);
    if (c.dma_range.set) dma_range(c, ctx, lsa, ea, size, opcode);
    if (c.gethist && mfc_is_get(opcode) && g_get_regions.first(ea >> 16, kRegionsMax))
        std::fprintf(stderr, "[getea] spu=0x%X 0x%08X size=%u srcNonZero=%u%c", ctx->spu_id, ea, size,
                     nonzero_sample(ea, size), '\n');
    if (c.puthist) puthist(ctx, lsa, ea, size, opcode);
    if (c.mfc_trace_set) mfc_trace(c, ctx, lsa, ea, size, opcode);
    if (c.stackea && stack_ea(ea) && mfc_diag_first(g_stackea, kStackEaMax))
        std::fprintf(stderr, "[stackea] %s ea=0x%08X lsa=0x%05X size=%u img=%d pc=0x%05X ls_word0=0x%08X\n",
                     dir_of(opcode), ea, lsa, size, ctx->image_id, mfc_diag_pc(ctx),
                     spu_ls_read32(ctx, lsa & SPU_LS_MASK));
    // The image test comes first, so the chosen image prints without limit and uses none of the
    // 300 rows that the other images share.
    if (c.wylo_dma_img_set && (ctx->image_id == c.wylo_dma_img || mfc_diag_first(g_wylo, kWyloFirst)))
        std::fprintf(stderr, "[dmatrace] %s lsa=0x%05X ea=0x%08X size=%u img=%d pc=0x%05X\n", dir_of(opcode), lsa, ea,
                     size, ctx->image_id, mfc_diag_pc(ctx));
}

// When true, transfer() skips its malformed check and its early return for empty commands; a zero
// size then yields -1 instead of 0.
bool mfc_diag_lax() { return mfc_diag_config().lax; }

// Consults no setting, so the first few rejections are reported in any run. The caller drops the
// transfer and returns 0.
void mfc_diag_rejected(const SpuContext* ctx, uint32_t opcode, uint32_t lsa, uint32_t ea, uint32_t size) {
    if (mfc_diag_first(g_rejected, kRejectedMax))
        std::fprintf(stderr, "[mfc] REJECTED malformed transfer: img=%d pc=0x%05X cmd=0x%X lsa=0x%05X ea=0x%08X size=%u\n",
                     ctx->image_id, mfc_diag_pc(ctx), opcode, lsa, ea, size);
}

void mfc_diag_skipped(const SpuContext* ctx, uint32_t opcode, uint32_t ls_off, uint32_t ea, uint32_t size) {
    if (!mfc_diag_first(g_skipped, kSkippedMax)) return;
    // `size` must not be zero here, or the remainder would divide by it; transfer() returns
    // earlier for empty commands. A 4-byte transfer to an address ending in 6 is flagged, since 6
    // % 4 is 2.
    bool misaligned = size < 9 && ea % size != 0;
    std::fprintf(stderr,
                 "[spu-dma] SKIP %s img=%d pc=0x%05X lsa=0x%05X ea=0x%08X size=%u%s (EA not committed -- bad/garbage DMA "
                 "target)\n",
                 (opcode & MFC_GET_BIT) ? "GET" : "PUT", ctx->image_id, mfc_diag_pc(ctx), ls_off, ea, size,
                 misaligned ? " MISALIGNED" : "");
    if (!mfc_diag_config().skip_dump || !mfc_diag_first(g_skip_dumps, kSkipDumpMax)) return;
    // Moves a start near the end of the local store back, so a full line can be read without
    // passing the end.
    uint32_t at = std::min(ls_off, SPU_LS_SIZE - MFC_LINE);
    std::fprintf(stderr, "  LS[0x%05X] ascii: ", at);
    for (uint32_t i = 0; i < MFC_LINE; i++) {
        uint8_t ch = ctx->ls[at + i];
        std::fputc(ch >= 0x20 && ch <= 0x7E ? ch : '.', stderr);
    }
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// Unlike the reporting rows, this one changes what the SPU program sees. True tells transfer() to
// return at once, with no copy or post-processing. The zeroing applies to each such GET; only the
// message is limited.
bool mfc_diag_null_get(const SpuContext* ctx, uint8_t* dst, uint32_t ea, uint32_t size) {
    if (ea >= kLowGuest || !mfc_diag_config().null_dma) return false;
    std::memset(dst, 0, size);
    if (mfc_diag_first(g_null, kNullMax))
        std::fprintf(stderr, "[nulldma] img%u GET ea=0x%08X size=%u -> ZEROED (skipped)\n",
                     static_cast<unsigned>(ctx->image_id), ea, size);
    return true;
}

void mfc_diag_get_done(SpuContext* ctx, uint32_t ls_off, uint32_t ea, uint32_t size, uint32_t opcode) {
    // Read by a task thread's retries.
    if (ctx->image_id == kTransferImageCriPolicy && size > 256)
        std::atomic_ref<uint32_t>(spu_img22_big_get_seen).store(1, std::memory_order_release);
    // The flag above is stored before this test, so it does not depend on any GET row being
    // enabled.
    const MfcDiagConfig& c = mfc_diag_config();
    if (!c.any_get) return;
    const uint8_t* data = ctx->ls + ls_off;
    mfc_diag_img22_data(ctx, ls_off, uint64_t{ctx->mfc_eah} << 32 | ea, size);
    if (c.stackea)
        for (uint32_t i = 0; i + 4 <= size; i += 4) {
            // Words are read big-endian, in guest order, and a tail shorter than four bytes is
            // ignored. The prefixes are narrower than stack_ea's: 0xD00C1230 matches here,
            // 0xD0123456 does not.
            uint32_t v = mfc_diag_be32(data + i);
            if (((v >> 16) == 0x470A || (v >> 16) == 0xD00C) && mfc_diag_first(g_stackea_payload, kStackEaMax))
                std::fprintf(stderr, "[stackea] GET-payload has EA 0x%08X at LS 0x%05X (from ea=0x%08X size=%u img=%d)\n",
                             v, ls_off + i, ea, size, ctx->image_id);
        }
    if (c.dump_get_set && ea == c.dump_get && g_dump_get.first(ea, 1)) {
        std::fprintf(stderr, "[get-dump] img%d GET 0x%08X size=%u pc=0x%05X\n", ctx->image_id, ea, size, mfc_diag_pc(ctx));
        for (uint32_t off = 0; off < std::min<uint32_t>(size, 128); off += 16) {
            std::fprintf(stderr, "  +0x%03X:", off);
            mfc_diag_bytes(data + off, std::min<uint32_t>(16, size - off));
            std::fputc('\n', stderr);
        }
    }
    if (c.ovl_diag) {
        // The printed plugin address lies 256 bytes below the source: ea 0x00900100 shows as
        // 0x00900000.
        if (ctx->image_id == kImageOvl && size >= 257 && ls_off >= 0x20000 && ls_off < 0x3A000 && ea >= 0x800000 &&
            mfc_diag_first(g_ovl_load, kOvlLoadMax))
            std::fprintf(stderr, "[ovl-load] plugin~0x%08X -> LS 0x%05X size=%u pc=0x%05X%c", ea - 256, ls_off, size,
                         mfc_diag_pc(ctx), '\n');
        if (size == 32 && (ea >> 12) == 0x94F && mfc_diag_first(g_ovl_desc, kOvlSmallMax)) {
            std::fprintf(stderr, "[ovl-desc] ea=0x%08X:", ea);
            mfc_diag_bytes(data, 32);
            std::fputc('\n', stderr);
        }
        if (size >= 257 && ea < 0x1000 && mfc_diag_first(g_ovl_null, kOvlSmallMax))
            std::fprintf(stderr, "[ovl-NULL] GET lsa=0x%05X ea=0x%08X size=%u pc=0x%05X img=%d%c", ls_off, ea, size,
                         mfc_diag_pc(ctx), ctx->image_id, '\n');
    }
    // Register 1 is the SPU stack pointer and the stack grows down, so memory from sp upward is in
    // use. Zero is taken as no stack yet. A GET to 0x3E000 of 0x1000 bytes with sp 0x3E800 ends at
    // 0x3F000 and is reported; so is one into a buffer within a live frame.
    uint32_t sp = ctx->gpr[1][0] & SPU_LS_MASK;
    if (c.stack_check && sp != 0 && ls_off + size > sp && mfc_diag_first(g_stack_check, kStackCheckMax))
        std::fprintf(stderr,
                     "[dma-stack] GET over the stack: cmd=0x%02X lsa=0x%05X size=0x%X ea=0x%08X sp=0x%05X pc=0x%05X img=%d "
                     "ovl=%d task=%d\n",
                     opcode, ls_off, size, ea, sp, mfc_diag_pc(ctx), ctx->image_id, ctx->override_image_id,
                     ctx->job_image_id);
    // Both ranges are half-open, so a GET that ends exactly at smc_lo does not count.
    if (c.smc_set && ctx->image_id == c.smc_image && ls_off < c.smc_hi && ls_off + size > c.smc_lo &&
        mfc_diag_first(g_smc, kSmcMax))
        std::fprintf(stderr, "[spu-SMC] img=%d DMA-GET into CODE @0x%05X size=%u ea=0x%08X pc=0x%05X\n", ctx->image_id,
                     ls_off, size, ea, mfc_diag_pc(ctx));
    // Read after the copy: if this GET wrote LS 0x4000, the rows show the new words.
    const uint8_t* job = ctx->ls + 0x4000;
    if (c.get_has_set)
        for (uint32_t i = 0; i + 4 <= size; i += 4)
            if (mfc_diag_be32(data + i) == c.get_has) {
                std::fprintf(stderr, "[mfc] GETHAS ea=0x%08x size=0x%x off=0x%x lsa=0x%05x job@4000: %08x %08x\n", ea,
                             size, i, ls_off, mfc_diag_be32(job), mfc_diag_be32(job + 4));
                // One row per GET, giving the offset of the first match.
                break;
            }
    if (c.get_ea.overlaps(ea, size))
        std::fprintf(stderr, "[mfc] GETEA ea=0x%08x size=0x%x lsa=0x%05x job@4000: %08x %08x %08x %08x\n", ea, size,
                     ls_off, mfc_diag_be32(job), mfc_diag_be32(job + 4), mfc_diag_be32(job + 8),
                     mfc_diag_be32(job + 12));
}

void mfc_diag_put_done(SpuContext* ctx, uint32_t ls_off, uint32_t ea, uint32_t size, uint32_t opcode) {
    const MfcDiagConfig& c = mfc_diag_config();
    if (!c.any_put) return;
    // The bytes shown come from the local store, the source of the PUT, not from guest memory,
    // which others may have changed since.
    const uint8_t* data = ctx->ls + ls_off;
    if (c.put_range.overlaps(ea, size) && mfc_diag_first(g_put_range, kPutRangeMax)) {
        // Zero-filled, so a PUT shorter than eight bytes prints 00 for the rest.
        uint8_t d[8] = {};
        std::memcpy(d, data, std::min<uint32_t>(size, 8));
        std::fprintf(stderr,
                     "[put-range] img=%d pc=0x%05X ea=0x%08X lsa=0x%05X size=%u cmd=0x%X data=%02X%02X%02X%02X "
                     "%02X%02X%02X%02X\n",
                     ctx->image_id, mfc_diag_pc(ctx), ea, ls_off, size, opcode, d[0], d[1], d[2], d[3], d[4], d[5], d[6],
                     d[7]);
    }
    if (c.poison) {
        // Either reason is enough for a row, and both flags are printed to tell them apart. The
        // region is 0x40003000 up to but not including 0x40005000.
        bool region = ea < 0x40005000 && uint64_t{ea} + size > 0x40003000, poison = false;
        for (uint32_t i = 0; i + 4 <= size && !poison; i += 4) poison = mfc_diag_be32(data + i) == 0xC708C708;
        if ((region || poison) && mfc_diag_first(g_poison, kPoisonMax))
            std::fprintf(stderr, "[POISON-DMA] img%u PUT ea=0x%08X size=0x%X lsa=0x%X hitregion=%d haspoison=%d\n",
                         static_cast<unsigned>(ctx->image_id), ea, size, ls_off, region, poison);
    }
    // Covers PUTs that start 64 to 191 bytes past atom_ea.
    if (c.atom_ea_set && ea >= c.atom_ea + 64 && ea < c.atom_ea + 192 && mfc_diag_first(g_sync_put, kSyncPutMax)) {
        std::fprintf(stderr, "[sync-PUT] spuNum=%u pc=0x%05X ea=0x%08X (sync+0x%X) row={", ctx->spu_id & 7,
                     mfc_diag_pc(ctx), ea, ea - c.atom_ea);
        // Prints eight big-endian halfwords; bytes 01 02 give 258. Those beyond the transfer print
        // as 0, so a 4-byte PUT fills only the first two.
        for (uint32_t i = 0; i < 8; i++)
            std::fprintf(stderr, i ? " %u" : "%u", 2 * i + 1 < size ? unsigned(data[2 * i] << 8 | data[2 * i + 1]) : 0u);
        std::fprintf(stderr, "}\n");
    }
}

void mfc_diag_list_element(const SpuContext* ctx, uint32_t opcode, uint32_t ls_off, uint32_t ea, uint32_t size) {
    const MfcDiagConfig& c = mfc_diag_config();
    if (c.get_ea.set || c.put_ea.set) element(c, ctx, opcode, ls_off, ea, size);
}

void mfc_diag_get_post(const SpuContext* ctx, uint32_t ea, uint32_t ls_off, uint32_t size) {
    const MfcDiagConfig& c = mfc_diag_config();
    // Only the start address has to lie in the range. The key's low half packs 14 bits of size
    // above an 18-bit LS offset: size 0x80 at LS 0x3000 gives 0x02003000. An offset wider than 18
    // bits would run into the size.
    if (c.get_range.set && ea >= c.get_range.lo && ea < c.get_range.hi &&
        g_get_range_keys.first(uint64_t{ea} << 32 | (size & 0x3FFF) << 18 | ls_off, kGetRangeMax))
        std::fprintf(stderr, "[spu-get] img=%d pc=0x%05X ea=0x%08X -> LS 0x%05X size=0x%X\n", ctx->image_id,
                     mfc_diag_pc(ctx), ea, ls_off, size);
    if (!c.dump_ovl_set) return;
    // A piece continues the body only if it adjoins the last one in both spaces: after 0x4000
    // bytes from 0x00900000 to LS 0x20000, the next must go from 0x00904000 to 0x24000.
    bool continues = t_ovl_open && ea == t_ovl_next_ea && ls_off == t_ovl_next_ls;
    if (!continues) {
        // An unrelated GET leaves here without closing the open body, so the next piece can still
        // follow it. The address is marked as seen before the file is opened, so a body whose
        // write fails is not tried again from its start.
        if (size < 256 || ls_off != c.dump_ovl_ls || !g_ovl_eas.first(ea, kDumpOvlMax)) return;
        t_ovl_first_ea = ea;
    }
    char name[32];
    std::snprintf(name, sizeof name, "/ovl_%08X.bin", t_ovl_first_ea);
    const std::string file = c.dump_ovl_dir + name;
    // A new body replaces a file left by an earlier run; later pieces append.
    FILE* f = std::fopen(file.c_str(), continues ? "ab" : "wb");
    bool ok = f && std::fwrite(ctx->ls + ls_off, 1, size, f) == size;
    if (f) ok = std::fclose(f) == 0 && ok;
    // After a failure the body is closed, so later pieces are not appended behind a gap.
    t_ovl_open = ok;
    if (!ok) {
        std::fprintf(stderr, "[spu-ovl-dump] cannot write %s\n", file.c_str());
        return;
    }
    std::fprintf(stderr, "[spu-ovl-dump] img=%d body ea=0x%08X size=%u -> %s\n", ctx->image_id, ea, size,
                 file.c_str());
    t_ovl_next_ea = ea + size;
    t_ovl_next_ls = ls_off + size;
}
