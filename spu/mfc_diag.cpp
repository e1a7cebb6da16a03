// The settings, the always-on command logs and the rows that the command issue reads.
#include "spu/mfc_diag.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "spu/coherency.h"
#include "spu/interp/interp_diag.h"
#include "spu/mfc.h"
#include "spu/mfc_diag_config.h"
#include "spu/spurs/taskset.h"
#include "src/core/memory/vm.h"
#include "src/core/process/env.h"

// Turns environment variables into settings and prints diagnostic rows about SPU DMA commands to
// stderr. read_config fills one settings record, sums it up in the any_ flags and publishes the
// result in mfc_diag_rows_on. mfc_diag_command passes a command's parameters to the helpers that
// are switched on; the entry points for a finished command, list progress and tag updates print
// rows of their own. Guest memory is read after mfc_diag_guest_readable has agreed. Counters and
// histograms are process-wide atomics, while the repeat memory is per host thread. Some helpers go
// beyond logging: cri_chain rewrites the context and repeat_limit can halt the SPU.
uint32_t spu_img22_big_get_seen = 0;
// Holds -1 until read_config has run, then 0 or 1, so a reader can tell "not yet known" from "no
// rows wanted".
std::atomic<int8_t> mfc_diag_rows_on{-1};
namespace {

// Presence alone counts: a variable set to an empty string or to 0 still switches its row on.
bool set(const char* name) { return env_get(name) != nullptr; }
// An unset or empty variable returns false and leaves *out untouched. Text without hexadecimal
// digits still returns true, with 0 stored, and a value wider than 32 bits keeps its low word.
bool hex(const char* name, uint32_t* out) {
    const char* v = env_get(name);
    if (!v || !*v) return false;
    *out = static_cast<uint32_t>(std::strtoul(v, nullptr, 16));
    return true;
}
// Base 0 lets the text choose its radix: 0x10 gives 16, 010 gives 8 and 10 gives 10. An empty
// value counts as unset and gives the fallback.
long number(const char* name, long fallback) {
    const char* v = env_get(name);
    return v && *v ? std::strtol(v, nullptr, 0) : fallback;
}
// "lo<sep>hi" in hexadecimal; any single separator character when `sep` is 0.
MfcDiagRange range(const char* name, char sep) {
    const char* v = env_get(name);
    if (!v || !*v) return {false, 0, 0};
    char* end;
    unsigned long lo = std::strtoul(v, &end, 16);
    // Refuses text without leading digits, text that ends after the first number, and a separator
    // other than the one asked for. With sep '-', "1000-2000" gives 0x1000 and 0x2000, while
    // "1000:2000" comes back as not set.
    if (end == v || !*end || (sep && *end != sep)) return {false, 0, 0};
    const char* rest = end + 1;
    unsigned long hi = std::strtoul(rest, &end, 16);
    // A separator with no number behind it makes the whole range unset. The order of the two
    // bounds is not checked, and text after the second number is ignored.
    if (end == rest) return {false, 0, 0};
    return {true, static_cast<uint32_t>(lo), static_cast<uint32_t>(hi)};
}

// Has effects besides its return value: it prints the SPU_DMATRACE notice, stores
// spu_atom_ea_watch and sets mfc_diag_rows_on. A new setting also has to join the matching any_
// flag below, or the code behind that flag's early return does not run for it.
MfcDiagConfig read_config() {
    MfcDiagConfig c{};
    c.cmdhist = set("SPU_CMDHIST");
    c.watchea_set = hex("SPU_WATCHEA", &c.watchea);
    c.watchlsa_set = hex("SPU_WATCHLSA", &c.watchlsa);
    c.rowcov_set = hex("SPU_ROWCOV", &c.rowcov);
    c.vrampc = set("SPU_VRAMPC");
    c.h2lsrc = set("SPU_H2LSRC");
    c.putea = set("SPU_PUTEA");
    c.puthist = set("SPU_PUTHIST");
    c.repeat_limit = number("SPU_DMA_REPEAT_LIMIT", 0);
    // An empty value leaves the trace off, unlike the settings read with set().
    if (const char* t = env_get("SPU_DMATRACE"); t && *t) {
        c.dmatrace = true;
        c.dmatrace_all_images = std::strcmp(t, "all") == 0 || std::strcmp(t, "ALL") == 0;
        // For "all" strtol finds no digits and yields 0; traced() tests dmatrace_all_images first,
        // so that 0 does not narrow the trace to image 0.
        c.dmatrace_image = static_cast<int32_t>(std::strtol(t, nullptr, 0));
        std::fprintf(stderr, "[DMA] SPU_DMATRACE armed for %s\n",
                     c.dmatrace_all_images ? "ALL images" : "one image id (a bare number is an IMAGE ID, not on/off)");
    }
    c.dmatrace_all = set("SPU_DMATRACE_ALL");
    c.dmatrace_raw = set("SPU_DMATRACE_RAW");
    c.ls_dump_list_set = hex("SPU_LS_DUMP_LIST", &c.ls_dump_list);
    const char* trace_n = env_get("SPU_TRACE_N");
    // Set and value are kept apart because 0 is a usable count: ls_dump arms the interpreter's
    // oracle whenever the variable exists, even when it is empty.
    c.trace_n_set = trace_n != nullptr;
    c.trace_n = trace_n ? static_cast<int32_t>(std::strtol(trace_n, nullptr, 0)) : 0;
    const char* file = env_get("SPU_LS_DUMP_FILE");
    c.ls_dump_file = file && *file ? file : "/tmp/ours_ls.bin";
    c.cmddump = set("SPU_CMDDUMP");
    c.tagprobe = set("SPU_TAGPROBE");
    c.cri_chain = set("WYLO_CRI_CHAIN");
    c.no_cri_r4 = set("WYLO_NO_CRI_R4");

    c.dma_watch_set = hex("SPU_DMA_WATCH", &c.dma_watch);
    c.img_dma_set = env_get("SPU_IMG_DMA") != nullptr;
    c.img_dma = static_cast<int32_t>(number("SPU_IMG_DMA", 0));
    c.img_dma_code = set("SPU_IMG_DMA_CODE");
    c.img_dma_heap = set("SPU_IMG_DMA_HEAP");
    c.dma_range = range("SPU_DMA_RANGE", '-');
    c.lax = set("SPU_DMA_LAX");
    c.dmachk = set("SPU_DMACHK");
    c.gethist = set("SPU_GETHIST");
    c.mfc_trace_set = set("SPU_MFC_TRACE");
    c.mfc_trace = number("SPU_MFC_TRACE", 1);
    // An explicit 0 becomes 1, so the stored value is never 0.
    if (c.mfc_trace == 0) c.mfc_trace = 1;
    c.skip_dump = set("SPU_DMA_SKIP_DUMP");
    c.stackea = set("SPU_STACKEA_WATCH");
    // Needs SPU_DMATRACE_ALL as well, so this has to stay after the line that reads dmatrace_all.
    c.wylo_dma_img_set = set("WYLO_DMA_IMG") && c.dmatrace_all;
    c.wylo_dma_img = static_cast<int32_t>(number("WYLO_DMA_IMG", 0));
    c.dump_get_set = hex("SPU_DUMP_GET", &c.dump_get);
    c.null_dma = set("ZNB_SKIP_NULL_DMA");
    c.ovl_diag = set("SPU_OVL_DIAG");
    c.stack_check = set("SPU_DMA_STACK_CHECK");
    c.smc_set = env_get("SPU_SMC_WATCH") != nullptr;
    c.smc_image = static_cast<int32_t>(number("SPU_SMC_WATCH", 0));
    c.smc_lo = static_cast<uint32_t>(number("SPU_SMC_LO", 0xA00));
    c.smc_hi = static_cast<uint32_t>(number("SPU_SMC_HI", 0x3700));
    c.get_has_set = hex("SPU_GET_HAS", &c.get_has);
    c.get_ea = range("SPU_GET_EA", 0);
    c.put_ea = range("SPU_PUT_EA", 0);
    c.put_range = range("SPU_PUT_RANGE", ',');
    c.poison = set("SPU_POISON_DMA");
    c.get_range = range("SPU_GET_RANGE", ':');

    if (const char* d = env_get("SPU_DUMP_OVL"); d && *d) {
        c.dump_ovl_set = true;
        c.dump_ovl_dir = d;
        // The first comma splits directory from local store address, so the directory itself
        // cannot contain one: "/tmp/o,0x3000" gives "/tmp/o" and 0x3000. The number is parsed
        // before resize cuts it off.
        size_t comma = c.dump_ovl_dir.find(',');
        if (comma != std::string::npos) {
            c.dump_ovl_ls = static_cast<uint32_t>(std::strtoul(c.dump_ovl_dir.c_str() + comma + 1, nullptr, 0));
            c.dump_ovl_dir.resize(comma);
        }
    }

    c.polltrace = set("SPU_POLLTRACE");
    c.atomtrace_set = set("SPU_ATOMTRACE");
    c.atomtrace = number("SPU_ATOMTRACE", 0);
    // Values below 2, including the plain "1" used as a switch, become 40; SPU_ATOMTRACE=100 stays
    // 100.
    if (c.atomtrace < 2) c.atomtrace = 40;
    c.atom_ea_set = hex("SPU_ATOM_EA", &c.atom_ea);
    // Rounds down to the 128-byte line, so an address inside the line selects it: 0x12C4 becomes
    // 0x1280. This has to come before the store to spu_atom_ea_watch, which publishes the rounded
    // address.
    c.atom_ea &= ~(MFC_LINE - 1);
    // The guest word stores take their slow path while the line is watched.
    if (c.atom_ea_set) spu_atom_ea_watch.store(c.atom_ea, std::memory_order_relaxed);
    c.atom_ea_max = number("SPU_ATOM_EA_MAX", 48);
    c.atom_full = number("SPU_ATOM_FULL", 0);
    c.putllc_why = set("SPU_PUTLLC_WHY");
    c.llarwatch_set = hex("SPU_LLARWATCH", &c.llarwatch);
    c.llarwatch &= ~(MFC_LINE - 1);
    // Not rounded to a line, unlike the two addresses above, because the guard watches one word.
    c.lockguard_set = hex("SPU_LOCKGUARD", &c.lockguard);

    // mfc_diag_command returns early when this is false, so a row called from there has to be
    // listed here.
    c.any_command = c.cmdhist || c.watchea_set || c.watchlsa_set || c.rowcov_set || c.vrampc || c.h2lsrc || c.putea ||
                    c.puthist || c.repeat_limit > 0 || c.dmatrace || c.dmatrace_raw || c.ls_dump_list_set || c.cri_chain;
    // puthist also appears in any_command, because its variable switches on rows on both paths.
    c.any_transfer = c.dma_watch_set || c.img_dma_set || c.dma_range.set || c.dmachk || c.gethist || c.puthist ||
                     c.mfc_trace_set || c.stackea || c.wylo_dma_img_set || c.get_ea.set || c.put_ea.set;
    c.any_get = c.dmatrace_all || c.stackea || c.dump_get_set || c.ovl_diag || c.stack_check || c.smc_set ||
                c.get_has_set || c.get_ea.set || c.get_range.set || c.dump_ovl_set;
    c.any_put = c.put_range.set || c.poison || c.atom_ea_set;
    c.any_atomic = c.polltrace || c.atomtrace_set || c.atom_ea_set || c.llarwatch_set;
    c.any_putllc = c.atom_ea_set || c.putllc_why;
    // any_atomic and any_putllc are left out, so SPU_POLLTRACE or SPU_PUTLLC_WHY alone does not
    // raise mfc_diag_rows_on. SPU_ATOM_EA does raise it, through any_put.
    bool rows = c.any_command || c.any_transfer || c.any_get || c.any_put || c.lax || c.null_dma ||
                c.get_range.set || c.dump_ovl_set || c.lockguard_set || c.tagprobe || c.cmddump;
    mfc_diag_rows_on.store(rows, std::memory_order_relaxed);
    return c;
}

// Row budgets shared by the whole process: rows printed for one SPU use up the allowance of the
// others.
std::atomic<int> g_pm_trace{0}, g_pm_atom_extra{0}, g_list_issue{0}, g_list_stall{0}, g_resume{0}, g_resume_elems{0},
    g_unparked{0}, g_tagprobe{0}, g_watchlsa{0}, g_wws{0}, g_cmddump{0}, g_cri_r4{0}, g_top_get{0}, g_dmatrace{0},
    g_img22_data{0}, g_ls_dumped{0};
std::atomic<unsigned long> g_watchea_n{0};
constexpr int kPmTraceMax = 96, kPmAtomExtra = 256, kListIssueMax = 32, kStallMax = 16, kResumeMax = 16,
              kUnparkedMax = 8, kTagprobeMax = 40, kWatchLsaFirst = 12, kWatchLsaEvery = 256, kWwsMax = 8,
              kCmdDumpMax = 6, kCriR4Max = 3, kDmaTraceMax = 160, kImg22DataMax = 6;
// Image ids the rows compare with ctx->image_id. kImageCriTask is also the id that cri_chain
// writes into a context, so both uses change together.
constexpr int32_t kImageWws = MFC_DIAG_IMAGE_BATCH, kImageCriPolicy = MFC_DIAG_IMAGE_BIG_GET,
                  kImageCriTask = 23, kImageBink = 3;
// Local store offsets: the first is where mfc_diag_command_done and cmddump expect the batch, the
// second is what mfc_diag_list_stall prints.
constexpr uint32_t kLsWwsBatch = 0xC00, kLsLoadJobState = 0x12A0;

// Per-thread repeat memory of SPU_DMA_REPEAT_LIMIT.
thread_local uint32_t t_repeat_ea = 0, t_repeat_lsa = 0, t_repeat_count = 0;

// Histograms: plain counters, a lost increment is accepted.
struct CmdHist {
    std::atomic<uint64_t> total;
    // Indexed by the low opcode byte and the low three bits of the image id, so ids that differ by
    // 8 share a column: 15 and 23 both count under 7.
    std::atomic<uint64_t> counts[256][8];
} g_cmdhist;
struct RowCov {
    std::atomic<unsigned long> puts;
    // One counter per 64-byte block of a 2048-byte row. The size has to stay kRow / kRowBlock,
    // because rowcov indexes it without a bounds check.
    std::atomic<unsigned long> blocks[32];
} g_rowcov;
struct VramPc {
    std::atomic<uint64_t> puts;
    std::atomic<uint64_t> zone_bytes[3];
    std::atomic<uint64_t> pc_puts[8], pc_bytes[8];
} g_vrampc;
struct PutHist {
    std::atomic<uint64_t> puts;
    std::atomic<uint64_t> ea_puts[8][16], ea_bytes[8][16], sizes[8][8];
} g_puthist;
// One budget per SPU number, so a busy SPU does not use up the rows of the others.
std::atomic<int> g_putea[8];
std::atomic<unsigned long> g_h2lsrc{0};
// In the two-element arrays index 1 is GET and index 0 is everything else, which the rows label
// PUT.
struct BinkStats {
    std::atomic<uint32_t> eas[8];
    std::atomic<int> ea_count;
    std::atomic<uint32_t> pcs[32];
    std::atomic<int> pc_count;
    std::atomic<int> ctl[2];
    std::atomic<uint64_t> n[2], bytes[2];
    std::atomic<uint32_t> max[2];
} g_bink;

void cmdhist(const SpuContext* ctx, uint32_t opcode) {
    g_cmdhist.counts[opcode & 0xFF][ctx->image_id & 7].fetch_add(1, std::memory_order_relaxed);
    // fetch_add hands each caller a different number, so one thread reaches a given multiple of
    // 300 and prints the table. Other threads go on counting meanwhile, so the entries need not
    // add up to n.
    uint64_t n = g_cmdhist.total.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n % 300) return;
    std::fprintf(stderr, "[cmdhist] %llu cmds%c", static_cast<unsigned long long>(n), '\n');
    for (int op = 0; op < 256; op++)
        for (int img = 0; img < 8; img++)
            if (uint64_t c = g_cmdhist.counts[op][img].load(std::memory_order_relaxed))
                std::fprintf(stderr, "   cmd=0x%02X img=%d  %llu%c", op, img, static_cast<unsigned long long>(c), '\n');
}

// Tests the command's own address and size. For a list command mfc_eal is the address of the list
// in the local store, so the guest addresses of its elements are not matched here.
void watch_ea(const SpuContext* ctx, uint32_t opcode, uint32_t watched) {
    uint32_t ea = ctx->mfc_eal, size = ctx->mfc_size;
    // The end is computed in 64 bits because a transfer may reach the top of guest space:
    // 0xFFFFFF80 plus 0x80 would wrap to 0 in 32 bits and hide the match. A size of 0 never
    // matches.
    if (watched < ea || uint64_t{watched} >= uint64_t{ea} + size) return;
    unsigned long n = g_watchea_n.fetch_add(1, std::memory_order_relaxed) + 1;
    // A word that cannot be read is printed as 0, which looks the same as a stored 0.
    uint32_t word = mfc_diag_guest_readable(watched, 4) ? mfc_diag_be32(vm_base + watched) : 0;
    std::fprintf(stderr, "[watchea] n=%lu spu%u cmd=0x%02X ea=0x%08X size=%u lsa=0x%05X pc=0x%05X -> [0x%08X]=0x%08X\n", n,
                 ctx->spu_id & 7, opcode, ea, size, ctx->mfc_lsa, mfc_diag_pc(ctx), watched, word);
}

void watch_lsa(const SpuContext* ctx, uint32_t opcode, uint32_t watched) {
    uint32_t lsa = ctx->mfc_lsa, size = ctx->mfc_size;
    if (watched < lsa || uint64_t{watched} >= uint64_t{lsa} + size) return;
    int n = g_watchlsa.fetch_add(1, std::memory_order_relaxed) + 1;
    // Prints matches 1 to 12 and then those whose number is a multiple of 256, so 13 to 255 are
    // counted silently.
    if (n > kWatchLsaFirst && n % kWatchLsaEvery) return;
    const uint8_t* ls = ctx->ls;
    uint32_t w = watched & SPU_LS_MASK;
    std::fprintf(stderr, "[watchlsa] n=%lu spu%u cmd=0x%02X ea=0x%08X lsa=0x%05X size=%u pc=0x%05X -> LS[0x%05X]=0x%02X%02X%02X%02X\n",
                 static_cast<unsigned long>(n), ctx->spu_id & 7, opcode, ctx->mfc_eal, lsa, size, mfc_diag_pc(ctx), w,
                 ls[w], ls[(w + 1) & SPU_LS_MASK], ls[(w + 2) & SPU_LS_MASK], ls[(w + 3) & SPU_LS_MASK]);
}

constexpr uint32_t kRow = 2048, kRowBlock = 64, kRowCovEvery = 4096;
void rowcov(const SpuContext* ctx, uint32_t row) {
    uint32_t ea = ctx->mfc_eal, size = ctx->mfc_size;
    if (!(ea < uint64_t{row} + kRow && uint64_t{ea} + size > row)) return;
    // Clips the PUT to the row, so the block index stays below 32 even when the transfer starts
    // before the row or ends after it.
    uint64_t lo = std::max<uint64_t>(ea, row), hi = std::min<uint64_t>(uint64_t{ea} + size, uint64_t{row} + kRow);
    // A partly covered block counts as a whole one. For row 0x1000, a PUT of 0x80 bytes at 0x1030
    // has hi = 0x10B0 and counts blocks 0, 1 and 2; block 3 starts at 0x10C0 and is left alone.
    for (uint64_t b = (lo - row) / kRowBlock; b * kRowBlock + row < hi; b++)
        g_rowcov.blocks[b].fetch_add(1, std::memory_order_relaxed);
    unsigned long n = g_rowcov.puts.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n % kRowCovEvery) return;
    std::fprintf(stderr, "[rowcov] %lu puts touching row 0x%08X; writes per 64B block:\n ", n, row);
    for (auto& b : g_rowcov.blocks) std::fprintf(stderr, " %lu", b.load(std::memory_order_relaxed));
    std::fprintf(stderr, "\n bytes:");
    bool readable = mfc_diag_guest_readable(row, kRow);
    // Shows the first two bytes of each block as a sample of what guest memory holds, or zeros
    // when the row cannot be read.
    for (uint32_t b = 0; b < kRow / kRowBlock; b++) {
        const uint8_t* p = readable ? vm_base + row + b * kRowBlock : nullptr;
        std::fprintf(stderr, " %02X%02X", p ? p[0] : 0, p ? p[1] : 0);
    }
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// The mask keeps the top 12 bits, so the match covers the 1 MB from 0x40600000 to 0x406FFFFF.
constexpr uint32_t kVram = 0x40600000, kVramMask = 0xFFF00000;
// Ascending start addresses in the SPU code, paired by index with kPcLabels. Each range ends where
// the next starts, and the last entry only closes the seventh range. The bounds in h2lsrc repeat
// the entries 848 and 1880.
const uint32_t kPcStarts[] = {392, 848, 1880, 2344, 4344, 20968, 34560, 84284};
const char* const kPcLabels[] = {"BlockClear", "Host2Local_Body", "Host2Local", "Local2Local", "main", "DrawRect",
                                 "DrawEdge", "other"};
void vrampc(const SpuContext* ctx) {
    uint32_t ea = ctx->mfc_eal, size = ctx->mfc_size, pc = mfc_diag_pc(ctx);
    if ((ea & kVramMask) != kVram) return;
    // Label 7, "other", stays for a pc below 392 or from 84284 up.
    int label = 7;
    for (int i = 0; i < 7; i++)
        if (pc >= kPcStarts[i] && pc < kPcStarts[i + 1]) label = i;
    g_vrampc.pc_puts[label].fetch_add(1, std::memory_order_relaxed);
    g_vrampc.pc_bytes[label].fetch_add(size, std::memory_order_relaxed);
    // The zone is the offset within a 2048-byte row, and the transfer's whole size goes to the
    // zone of its first byte. For 0x40600BC0 the offset is 0x3C0 = 960, which falls into the
    // second zone.
    uint32_t x = ea & 0x7FF;
    g_vrampc.zone_bytes[x < 960 ? 0 : x < 1920 ? 1 : 2].fetch_add(size, std::memory_order_relaxed);
    uint64_t n = g_vrampc.puts.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n % 20000) return;
    auto kb = [](std::atomic<uint64_t>& v) { return static_cast<unsigned long long>(v.load() / 1024); };
    std::fprintf(stderr, "[vramzone] buf0(0..959)=%lluKB buf1(960..1919)=%lluKB tex(1920+)=%lluKB\n",
                 kb(g_vrampc.zone_bytes[0]), kb(g_vrampc.zone_bytes[1]), kb(g_vrampc.zone_bytes[2]));
    std::fprintf(stderr, "[vrampc] %llu VRAM puts;", static_cast<unsigned long long>(n));
    for (int i = 0; i < 8; i++)
        std::fprintf(stderr, " %s=%llu(%lluKB)", kPcLabels[i],
                     static_cast<unsigned long long>(g_vrampc.pc_puts[i].load()), kb(g_vrampc.pc_bytes[i]));
    std::fputc('\n', stderr);
}

void h2lsrc(const SpuContext* ctx) {
    uint32_t ea = ctx->mfc_eal, size = ctx->mfc_size, pc = mfc_diag_pc(ctx);
    // The minimum of 16 bytes guarantees that the 12 bytes compared below belong to the transfer.
    if (size < 16 || (ea & kVramMask) != kVram || pc < 848 || pc > 1879) return;
    unsigned long n = g_h2lsrc.fetch_add(1, std::memory_order_relaxed) + 1;
    // Prints the first ten matches, then one in 200000.
    if (n > 10 && n % 200000) return;
    constexpr uint32_t kShown = 12;
    uint8_t ls[kShown], guest[kShown] = {};
    for (uint32_t i = 0; i < kShown; i++) ls[i] = ctx->ls[(ctx->mfc_lsa + i) & SPU_LS_MASK];
    // When the guest range cannot be read the array keeps its zeros, and the verdict at the end of
    // the row compares against those.
    if (mfc_diag_guest_readable(ea, kShown)) std::memcpy(guest, vm_base + ea, kShown);
    std::fprintf(stderr, "[h2lsrc] n=%lu pc=0x%05X ea=0x%08X size=%u LS=", n, pc, ea, size);
    for (uint8_t b : ls) std::fprintf(stderr, "%02X", b);
    std::fprintf(stderr, " VRAM=");
    for (uint8_t b : guest) std::fprintf(stderr, "%02X", b);
    std::fprintf(stderr, " %s\n", std::memcmp(ls, guest, kShown) == 0 ? "IDENTICAL" : "differ");
}

const uint32_t kSizeBounds[] = {17, 34, 68, 136, 272, 544, 1088};
void puthist(const SpuContext* ctx) {
    uint32_t spu = ctx->spu_id & 7, ea = ctx->mfc_eal, size = ctx->mfc_size;
    // The bucket is address bits 20 to 23, which makes 1 MB zones that repeat every 16 MB:
    // 0x40600000 and 0x41600000 both land in bucket 6.
    uint32_t bucket = (ea >> 20) & 15, cls = 7;
    for (uint32_t i = 0; i < 7; i++)
        if (size < kSizeBounds[i] && cls == 7) cls = i;
    g_puthist.ea_puts[spu][bucket].fetch_add(1, std::memory_order_relaxed);
    g_puthist.ea_bytes[spu][bucket].fetch_add(size, std::memory_order_relaxed);
    g_puthist.sizes[spu][cls].fetch_add(1, std::memory_order_relaxed);
    uint64_t n = g_puthist.puts.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n % 4096) return;
    std::fprintf(stderr, "[puthist] %llu puts\n", static_cast<unsigned long long>(n));
    for (uint32_t s = 0; s < 8; s++) {
        uint64_t any = 0;
        // Each counted PUT adds to one size class, so a zero sum means this SPU has issued none
        // and its lines can be skipped.
        for (auto& c : g_puthist.sizes[s]) any += c.load(std::memory_order_relaxed);
        if (!any) continue;
        for (uint32_t b = 0; b < 16; b++)
            if (uint64_t p = g_puthist.ea_puts[s][b].load())
                std::fprintf(stderr, "   spu%u ea~0x%X00000  %llu puts  %llu bytes\n", s, b,
                             static_cast<unsigned long long>(p),
                             static_cast<unsigned long long>(g_puthist.ea_bytes[s][b].load()));
        std::fprintf(stderr, "   spu%u sizes:", s);
        for (uint32_t c = 0; c < 8; c++)
            std::fprintf(stderr, " <=%u:%llu", 16u << c, static_cast<unsigned long long>(g_puthist.sizes[s][c].load()));
        std::fputc('\n', stderr);
    }
}

bool traced(const MfcDiagConfig& c, const SpuContext* ctx) {
    if (!c.dmatrace) return false;
    // These two images stay out of the trace unless SPU_DMATRACE_ALL is set too: SPU_DMATRACE=23
    // alone prints nothing for image 23. SPU_DMATRACE_ALL without SPU_DMATRACE does not start this
    // trace either.
    bool hidden = ctx->image_id == kImageCriPolicy || ctx->image_id == kImageCriTask;
    if (hidden && !c.dmatrace_all) return false;
    return c.dmatrace_all_images || ctx->image_id == c.dmatrace_image;
}

void print_ls_line(const SpuContext* ctx, uint32_t at) {
    std::fprintf(stderr, "   LS[0x%04X]: ", at);
    for (uint32_t i = 0; i < 16; i++) std::fprintf(stderr, "%02X ", ctx->ls[(at + i) & SPU_LS_MASK]);
    std::fputc('\n', stderr);
}

void dmatrace(const SpuContext* ctx, uint32_t opcode) {
    uint64_t ea = uint64_t{ctx->mfc_eah} << 32 | ctx->mfc_eal;
    uint32_t lsa = ctx->mfc_lsa & SPU_LS_MASK, size = ctx->mfc_size;
    if (mfc_diag_first(g_dmatrace, kDmaTraceMax)) {
        std::fprintf(stderr, "[DMA] img%d cmd=0x%02X lsa=0x%05X ea=0x%09llX size=0x%X tag=%u\n", ctx->image_id, opcode,
                     lsa, static_cast<unsigned long long>(ea), size, ctx->mfc_tag_id);
        // The bytes come from guest memory at the low address word, not from the local store, and
        // are shown for GETs of 1 to 64 bytes.
        if (mfc_is_get(opcode) && size >= 1 && size <= 64 && mfc_diag_guest_readable(ctx->mfc_eal, size)) {
            std::fprintf(stderr, "        got:");
            mfc_diag_bytes(vm_base + ctx->mfc_eal, size);
            std::fputc('\n', stderr);
        }
    }
    // The budget test stands last, so commands that fail the other conditions do not use it up.
    // The same order is kept in the conditions further down.
    if (ctx->image_id == kImageCriTask && lsa == 0x2780 && ctx->mfc_eah != 0 && mfc_diag_first(g_cri_r4, kCriR4Max)) {
        std::fprintf(stderr, "[cri-r4] BAD-DMA ea=0x%09llX; SpursTasksetContext LS[0x2700..0x27E0]:\n",
                     static_cast<unsigned long long>(ea));
        for (uint32_t at = 0x2700; at < 0x27E0; at += 16) print_ls_line(ctx, at);
    }
    if (mfc_is_get(opcode) && lsa == 0x3FFE0 && mfc_diag_first(g_top_get, kCriR4Max)) {
        std::fprintf(stderr, "[DMA] LS[0x1C0] (r17, packed instance) = ");
        mfc_diag_bytes(ctx->ls + 0x1C0, 16);
        std::fputc('\n', stderr);
        // The first word of the quadword at 0x1C0 is taken as a guest address, so the two reads
        // that follow are checked before they touch memory.
        uint32_t inst = mfc_diag_be32(ctx->ls + 0x1C0);
        for (uint32_t off : {0u, 16u}) {
            std::fprintf(stderr, "[DMA]   guest[inst+0x%05X = 0x%08X]: ", off, inst + off);
            if (mfc_diag_guest_readable(inst + off, 16)) mfc_diag_bytes(vm_base + inst + off, 16);
            std::fputc('\n', stderr);
        }
    }
}

void bink(const SpuContext* ctx, uint32_t opcode) {
    uint32_t ea = ctx->mfc_eal, size = ctx->mfc_size, pc = mfc_diag_pc(ctx);
    bool get = mfc_is_get(opcode);
    // Prints the first 64 bytes for up to eight distinct GET addresses whose top byte is 0x49.
    if (get && (ea >> 24) == 0x49) {
        bool seen = false;
        // The counter may run past 8 when threads append at the same time, so it is clamped here
        // and masked with 7 at the store. Two threads that see the same new address together can
        // both print it.
        int n = std::min(g_bink.ea_count.load(), 8);
        for (int i = 0; i < n; i++) seen = seen || g_bink.eas[i].load() == ea;
        if (!seen && n < 8) {
            g_bink.eas[g_bink.ea_count.fetch_add(1) & 7].store(ea);
            std::fprintf(stderr, "[bink-taskctx] GET ea=0x%08X size=0x%X:", ea, size);
            if (mfc_diag_guest_readable(ea, 64)) mfc_diag_bytes(vm_base + ea, 64);
            std::fputc('\n', stderr);
        }
    }
    bool new_pc = true;
    int pcs = std::min(g_bink.pc_count.load(), 32);
    for (int i = 0; i < pcs; i++) new_pc = new_pc && g_bink.pcs[i].load() != pc;
    if (new_pc && pcs < 32) {
        g_bink.pcs[g_bink.pc_count.fetch_add(1) & 31].store(pc);
        std::fprintf(stderr, "[bink-dmapc] NEW dma site pc=0x%05X %s ea=0x%08X size=0x%X\n", pc, get ? "GET" : "PUT", ea,
                     size);
    }
    int dir = get ? 1 : 0;
    // Matches the 256 bytes from 0x00927E00. Each direction has its own count and prints its first
    // 40 rows, then one in 400.
    if ((ea >> 8) == 0x927E) {
        int n = g_bink.ctl[dir].fetch_add(1) + 1;
        if (n <= 40 || n % 400 == 0) {
            std::fprintf(stderr, "[bink-ctl] #%d %s ea=0x%08X pc=0x%05X:", n, get ? "REQ(get)" : "RSP(put)", ea, pc);
            if (mfc_diag_guest_readable(ea, 16)) mfc_diag_quads(vm_base + ea, 16);
            std::fputc('\n', stderr);
        }
    }
    g_bink.n[dir].fetch_add(1);
    g_bink.bytes[dir].fetch_add(size);
    uint32_t m = g_bink.max[dir].load();
    // Raises the maximum without a lock. A failed exchange reloads m, so the loop ends once this
    // size is stored or another thread has stored one at least as large.
    while (size > m && !g_bink.max[dir].compare_exchange_weak(m, size)) {}
    // The two counts are read after this thread's own increment and not as one step, so with
    // several threads a summary may come twice or be missed at a multiple of 2000.
    if ((g_bink.n[0].load() + g_bink.n[1].load()) % 2000) return;
    std::fprintf(stderr, "[bink-dmahist] GET n=%llu bytes=%llu maxsz=0x%X PUT n=%llu bytes=%llu maxsz=0x%X\n",
                 static_cast<unsigned long long>(g_bink.n[1].load()), static_cast<unsigned long long>(g_bink.bytes[1].load()),
                 g_bink.max[1].load(), static_cast<unsigned long long>(g_bink.n[0].load()),
                 static_cast<unsigned long long>(g_bink.bytes[0].load()), g_bink.max[0].load());
}

void ls_dump(const MfcDiagConfig& c, const SpuContext* ctx, uint32_t opcode) {
    // In a list command mfc_eal is the list's local store address, which is what SPU_LS_DUMP_LIST
    // names. The budget of one is tested last, so the dump goes to the first match, and a failed
    // write is not tried again.
    if (!(opcode & MFC_LIST_BIT) || ctx->mfc_eal != c.ls_dump_list || !mfc_diag_first(g_ls_dumped, 1)) return;
    FILE* f = std::fopen(c.ls_dump_file.c_str(), "wb");
    // The file holds the local store followed by the register array exactly as it lies in host
    // memory, so a reader has to know the host's layout of gpr.
    bool ok = f && std::fwrite(ctx->ls, 1, SPU_LS_SIZE, f) == SPU_LS_SIZE &&
              std::fwrite(ctx->gpr, sizeof ctx->gpr, 1, f) == 1;
    // fclose may be where buffered data fails to reach the disk, so its result counts too. It
    // stands before the && so that the file is closed even after a failed write.
    if (f) ok = std::fclose(f) == 0 && ok;
    if (!ok) {
        std::fprintf(stderr, "[mfc-list] LS dump to %s failed\n", c.ls_dump_file.c_str());
        return;
    }
    std::fprintf(stderr, "[mfc-list] LS dumped (list 0x%05X cmd 0x%02X lsa 0x%08X)\n", ctx->mfc_eal, opcode, ctx->mfc_lsa);
    // Runs after a successful dump, so the trace starts from the state that was saved.
    if (c.trace_n_set) spu_interp_oracle_arm(ctx, c.trace_n);
}

void cri_chain(const MfcDiagConfig& c, SpuContext* ctx) {
    if (ctx->mfc_lsa != 0xA00 || ctx->mfc_eal != 0x30023680) return;
    // Changes the running context, not just the log: later code that looks at image_id,
    // mfc_diag_command_done included, sees 23 for this command.
    ctx->image_id = kImageCriTask;
    std::fprintf(stderr, "[cri-chain] taskset policy DMA'd to LS 0xA00 -> SPU image -> 23\n");
    if (!c.no_cri_r4) {
        uint32_t taskset = spurs_last_taskset();
        // Register 4 takes the address as a 64-bit value, with word 0 the high half and word 1 the
        // low half. Words 2 and 3 are left as they were.
        ctx->gpr[4][0] = 0;
        // The fixed address stands in when spurs_last_taskset returns 0, and the row then says
        // "synthetic".
        ctx->gpr[4][1] = taskset ? taskset : 0x0F000000;
        std::fprintf(stderr, "[cri-chain] injected r4 = taskset EA 0x%08X (%s)\n", ctx->gpr[4][1],
                     taskset ? "real" : "synthetic");
    }
    std::fflush(stderr);
}

// Counts successive commands on this host thread with the same guest and local address; size and
// opcode are not compared. The first command of a run only records the addresses, so with a limit
// of 3 the fourth one in a row halts the SPU.
void repeat_limit(SpuContext* ctx, long limit) {
    if (ctx->mfc_eal != t_repeat_ea || ctx->mfc_lsa != t_repeat_lsa) {
        t_repeat_ea = ctx->mfc_eal;
        t_repeat_lsa = ctx->mfc_lsa;
        t_repeat_count = 0;
        return;
    }
    if (++t_repeat_count < static_cast<unsigned long>(limit)) return;
    // Cleared before the halt, so if the thread issues the same transfer again, counting starts
    // over instead of halting at once.
    t_repeat_count = 0;
    std::fprintf(stderr,
                 "[spu-dma] img=%d pc=0x%05X: %u identical transfers to ea=0x%08X -- halting the SPU (SPU_DMA_REPEAT_LIMIT)\n",
                 ctx->image_id, mfc_diag_pc(ctx), static_cast<unsigned>(limit), ctx->mfc_eal);
    spu_halt(ctx);
}

const char* const kCmdNames[] = {"kNop",      "kReserveBufSet", "kUseBuffer", "kUnreserveBufSets",
                                 "kReqDepDec", "kRunJob",        "kEndCommand", "kInvalid"};
void cmddump(const SpuContext* ctx, uint64_t ea, uint32_t size) {
    std::fprintf(stderr, "[cmddump] list ea=0x%09llX size=0x%X:\n", static_cast<unsigned long long>(ea), size);
    // Walks 8-byte entries, ignores an incomplete tail and stops after 1024 bytes, so the reads
    // stay within local store 0xC00 to 0xFFF whatever the transfer size was.
    for (uint32_t off = 0; off + 8 <= size && off + 8 <= 1024; off += 8) {
        const uint8_t* e = ctx->ls + kLsWwsBatch + off;
        uint8_t kind = e[2];
        // Bits 1 to 3 of the third byte pick the name, and bits 5 and 4 are the two flags. A byte
        // of 0x2A gives (0x2A >> 1) & 7 = 5, kRunJob, with OUTSHARE. The fourth byte splits into
        // nibbles: 0x5C prints bufSet=5 buf=12.
        std::fprintf(stderr, "   +0x%03X f=%08X d=%08X  %-16s%s%s bufSet=%u buf=%u\n", off, mfc_diag_be32(e),
                     mfc_diag_be32(e + 4), kCmdNames[(kind >> 1) & 7], (kind & 0x20) ? " OUTSHARE" : "",
                     (kind & 0x10) ? " WRITEIFDISC" : "", e[3] >> 4, e[3] & 15);
    }
}

} // namespace

const MfcDiagConfig& mfc_diag_config() { return env_cached<MfcDiagConfig, read_config>(); }

// Gate for the reads of guest memory in the rows. It refuses a size of 0, a range past 4 GB and
// memory that is not set up, and may commit a granule as a side effect of mfc_granule_ready. Only
// the first and last granule are tested, which covers sizes up to 64 KB; a longer range could have
// an untested granule in between.
bool mfc_diag_guest_readable(uint32_t ea, uint32_t size) {
    return vm_base && size && uint64_t{ea} + size <= uint64_t{1} << 32 && mfc_granule_ready(ea) &&
           mfc_granule_ready(ea + size - 1);
}

void mfc_diag_bytes(const uint8_t* p, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) std::fprintf(stderr, " %02X", p[i]);
}

// Prints whole 4-byte words in memory order and drops a remainder: 10 bytes give two words.
void mfc_diag_quads(const uint8_t* p, uint32_t n) {
    for (uint32_t i = 0; i + 4 <= n; i += 4) std::fprintf(stderr, " %02X%02X%02X%02X", p[i], p[i + 1], p[i + 2], p[i + 3]);
}

// Builds the value from single bytes, so the address needs no alignment and the result does not
// depend on the host's byte order.
uint32_t mfc_diag_be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

void mfc_diag_command(SpuContext* ctx, uint32_t opcode) {
    const MfcDiagConfig& c = mfc_diag_config();
    // The two tests differ: opcode 0xA0 has 0xA0 & 0x60 = 0x20 and so passes mfc_is_put, but it
    // lies outside 0x20 to 0x2F. putea and puthist therefore leave it out, while rowcov, vrampc
    // and h2lsrc accept it.
    if (ctx->kernel_call_flag) {
        int n = g_pm_trace.fetch_add(1, std::memory_order_relaxed);
        // Once the 96 ordinary rows are spent, watching a line with SPU_ATOM_EA buys up to 256
        // more.
        bool extra = n >= kPmTraceMax && c.atom_ea_set && mfc_diag_first(g_pm_atom_extra, kPmAtomExtra);
        if (n < kPmTraceMax || extra)
            std::fprintf(stderr, "[spurs-pm] DMA cmd=0x%02X lsa=0x%05X ea=0x%09llX size=0x%X tag=%u\n", opcode,
                         ctx->mfc_lsa, static_cast<unsigned long long>(uint64_t{ctx->mfc_eah} << 32 | ctx->mfc_eal),
                         ctx->mfc_size, ctx->mfc_tag_id);
        // Only one command draws the number 96, so the notice appears once, even when extra rows
        // follow it.
        if (n == kPmTraceMax) std::fprintf(stderr, "[spurs-pm] DMA trace suppressed from here\n");
    }
    if (!c.any_command) return;
    bool put_class = mfc_is_put(opcode), put_range = opcode >= 0x20 && opcode <= 0x2F;
    if (c.cmdhist) cmdhist(ctx, opcode);
    if (c.watchea_set) watch_ea(ctx, opcode, c.watchea);
    if (c.watchlsa_set) watch_lsa(ctx, opcode, c.watchlsa);
    if (c.rowcov_set && put_class) rowcov(ctx, c.rowcov);
    if (c.vrampc && put_class) vrampc(ctx);
    if (c.h2lsrc && put_class) h2lsrc(ctx);
    if (c.putea && put_range && mfc_diag_first(g_putea[ctx->spu_id & 7], 6))
        std::fprintf(stderr, "[putea] spu%u cmd=0x%02X ea=0x%016llX size=%u lsa=0x%05X\n", ctx->spu_id & 7, opcode,
                     static_cast<unsigned long long>(uint64_t{ctx->mfc_eah} << 32 | ctx->mfc_eal), ctx->mfc_size,
                     ctx->mfc_lsa);
    if (c.puthist && put_range) puthist(ctx);
    if (traced(c, ctx)) dmatrace(ctx, opcode);
    if (c.dmatrace_raw && ctx->image_id == kImageBink) bink(ctx, opcode);
    if (c.ls_dump_list_set) ls_dump(c, ctx, opcode);
    // Comes after the rows that depend on image_id, because it may replace the id; dmatrace and
    // bink above still see the old one.
    if (c.cri_chain) cri_chain(c, ctx);
    if (c.repeat_limit > 0) repeat_limit(ctx, c.repeat_limit);
}

void mfc_diag_command_done(const SpuContext* ctx, uint32_t opcode, int result) {
    // Takes exactly opcode 0x40, so the other GET forms are passed over, and a result of 0,
    // because the rows below print the batch from the local store.
    if (opcode != MFC_GET || ctx->image_id != kImageWws || (ctx->mfc_lsa & SPU_LS_MASK) != kLsWwsBatch || result != 0)
        return;
    uint64_t ea = uint64_t{ctx->mfc_eah} << 32 | ctx->mfc_eal;
    uint32_t size = ctx->mfc_size;
    if (mfc_diag_first(g_wws, kWwsMax)) {
        std::fprintf(stderr, "[wws-batch] GET 0xC00 ea=0x%09llX size=0x%X:", static_cast<unsigned long long>(ea), size);
        mfc_diag_quads(ctx->ls + kLsWwsBatch, std::min<uint32_t>(size, 64));
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }
    if (mfc_diag_config().cmddump && mfc_diag_first(g_cmddump, kCmdDumpMax)) cmddump(ctx, ea, size);
}

void mfc_diag_list_issue(const SpuContext* ctx, uint32_t opcode, uint32_t dest_lsa, uint32_t list_lsa,
                         uint32_t list_size, uint32_t tag) {
    // Needs no setting: the first 32 lists are logged in any run. An element takes 8 bytes, so a
    // size of 0x20 is shown as 4 elements.
    if (mfc_diag_first(g_list_issue, kListIssueMax))
        std::fprintf(stderr, "[mfc-list] ISSUE img=%d cmd=0x%02X dest_lsa=0x%05X list\n0x%05X size=0x%X (%u elems) tag=%u\n",
                     ctx->image_id, opcode, dest_lsa, list_lsa, list_size, list_size / 8, tag);
}

void mfc_diag_list_stall(const SpuContext* ctx, uint32_t tag, uint32_t elem_lsa, uint32_t left, uint32_t dest_lsa) {
    if (!mfc_diag_first(g_list_stall, kStallMax)) return;
    // The eight bytes at 0x12A0 are printed for whichever image stalled, so the label fits only an
    // image that keeps that state there.
    const uint8_t* j = ctx->ls + kLsLoadJobState;
    std::fprintf(stderr,
                 "[mfc-list] STALL img=%d tag=%u elem@0x%05X left=%u dest=0x%05X (SN raised, parked mask=0x%X) "
                 "loadJobState@12A0=%02X%02X%02X%02X %02X%02X%02X%02X\n",
                 ctx->image_id, tag, elem_lsa, left, dest_lsa, ctx->list_parked_mask, j[0], j[1], j[2], j[3], j[4], j[5],
                 j[6], j[7]);
}

void mfc_diag_list_resume(const SpuContext* ctx, uint32_t tag) {
    // The tag indexes the per-tag arrays without a check, so the caller has to pass a valid one.
    // The element address is masked before it is used as an offset.
    uint32_t at = ctx->list_elem_lsa[tag] & SPU_LS_MASK;
    if (mfc_diag_first(g_resume, kResumeMax))
        std::fprintf(stderr, "[mfc-list] RESUME img=%d tag=%u elem@0x%05X left=%u\n", ctx->image_id, tag, at,
                     ctx->list_left[tag]);
    if (!mfc_diag_first(g_resume_elems, kResumeMax)) return;
    std::fprintf(stderr, "[mfc-list] RESUME-ELEMS dest=0x%05X elems\n0x%05X:", ctx->list_dest_lsa[tag], at);
    // Shows up to two 8-byte elements and stops at the end of the local store: with the element at
    // 0x3FFF8, 8 bytes are left and one is printed.
    mfc_diag_quads(ctx->ls + at, std::min<uint32_t>(16, SPU_LS_SIZE - at));
    std::fputc('\n', stderr);
}

void mfc_diag_stall_ack_unparked(const SpuContext* ctx, uint32_t tag) {
    if (mfc_diag_first(g_unparked, kUnparkedMax))
        std::fprintf(stderr, "[mfc-list] StallAck tag=%u but no parked list (parked mask=0x%X)\n", tag,
                     ctx->list_parked_mask);
}

void mfc_diag_tag_update(const SpuContext* ctx, uint32_t update, uint32_t completed) {
    // The setting and the image are tested before the budget, so updates from other images do not
    // use up the 40 rows.
    if (!mfc_diag_config().tagprobe || ctx->image_id != kImageWws || !mfc_diag_first(g_tagprobe, kTagprobeMax)) return;
    std::fprintf(stderr, "[tagprobe] img=%d upd=%u mask=0x%X completed=0x%X -> RdTagStat=0x%X%s\n", ctx->image_id,
                 update, ctx->tag_mask, completed, ctx->tag_status,
                 ctx->tag_status == ctx->tag_mask ? "  (== mask: PROMOTE)" : "  (!= mask: idle)");
}

// Prints up to 64 bytes of GETs no larger than 128. ls_off is not masked here, so the caller has
// to pass an offset whose printed bytes lie inside the local store.
void mfc_diag_img22_data(const SpuContext* ctx, uint32_t ls_off, uint64_t ea, uint32_t size) {
    if (!mfc_diag_config().dmatrace_all || ctx->image_id != kImageCriPolicy || size > 128 ||
        !mfc_diag_first(g_img22_data, kImg22DataMax))
        return;
    std::fprintf(stderr, "[DMA] GET data @LS0x%05X (from ea=0x%09llX):", ls_off, static_cast<unsigned long long>(ea));
    mfc_diag_bytes(ctx->ls + ls_off, std::min<uint32_t>(size, 64));
    std::fputc('\n', stderr);
}
