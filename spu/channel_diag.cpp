/*
 * Counts SPU channel accesses and prints the counts to stderr under three environment switches: a
 * histogram by channel, totals by channel class, and a picture of which SPU polls and in what
 * state. spu_channel_diag_read_switches turns the variables into settings, and
 * spu_channel_diag_note hands an access to the reports those settings turn on. The histogram and
 * class totals are relaxed atomics, while the polling table is guarded by one mutex. Counts are
 * never reset, so each report covers the run so far and appears when a total reaches a multiple of
 * its interval.
 */
#include "spu/channel_diag.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "spu/mfc.h"
#include "spu/word_fifo.h"
#include "src/core/memory/vm.h"

namespace {

// A count from the environment; unset, malformed or below 1 takes the default.
uint64_t count_of(const char* value, uint64_t fallback) {
    // Takes the leading number: "500x" gives 500, while "on" gives 0 and so the fallback. The
    // value must not be null, which the callers check first.
    long long n = std::strtoll(value, nullptr, 10);
    return n < 1 ? fallback : static_cast<uint64_t>(n);
}

using Counter = std::atomic<uint64_t>;

// The histograms: per kind of access, a total and a count per channel.
struct Histogram {
    Counter total{0};
    Counter by_channel[SPU_CHHIST_CHANNELS] = {};
};
Histogram g_hist[SPU_CH_ACCESSES];
// Both format tables are indexed by the access kind, so their order has to follow
// SpuChannelAccess. The final %c receives the newline.
constexpr const char* kHistHead[SPU_CH_ACCESSES] = {"[chr] %llu reads:%c", "[chw] %llu writes:%c",
                                                    "[chc] %llu rchcnt:%c"};
constexpr const char* kHistLine[SPU_CH_ACCESSES] = {"   rdch ch%-3d %llu%c", "   wrch ch%-3d %llu%c",
                                                    "   rchcnt ch%-3d %llu%c"};

void histogram(SpuChannelAccess access, uint32_t channel, uint64_t every) {
    Histogram& h = g_hist[access];
    // A channel beyond the table counts only in the total, so the printed lines may add up to less
    // than the head says.
    if (channel < SPU_CHHIST_CHANNELS) h.by_channel[channel].fetch_add(1, std::memory_order_relaxed);
    uint64_t n = h.total.fetch_add(1, std::memory_order_relaxed) + 1;
    // Each caller gets its own n from the fetch_add, so one thread prints for each multiple.
    // `every` must not be 0; the caller skips the histogram in that case.
    if (n % every != 0) return;
    std::fprintf(stderr, kHistHead[access], static_cast<unsigned long long>(n), '\n');
    for (uint32_t ch = 0; ch < SPU_CHHIST_CHANNELS; ch++)
        if (uint64_t c = h.by_channel[ch].load(std::memory_order_relaxed))
            std::fprintf(stderr, kHistLine[access], static_cast<int>(ch), static_cast<unsigned long long>(c),
                         '\n');
    std::fflush(stderr);
}

// The poll counters by channel class: reads, then counts.
enum ReadClass {
    RC_IN_MBOX,
    RC_SIG1,
    RC_SIG2,
    RC_DEC,
    RC_EV_STAT,
    RC_EV_MASK,
    RC_TAG_STAT,
    RC_ATOM_STAT,
    RC_MACH_STAT,
    RC_OTHER,
    RC_CLASSES
};
// The values index g_counts, as those of ReadClass index g_reads, so the CLASSES entry has to stay
// last to give the array size.
enum CountClass {
    CC_IN_MBOX,
    CC_EV_STAT,
    CC_SIG1,
    CC_SIG2,
    CC_TAG_STAT,
    CC_OUT_MBOX,
    CC_OUT_INTR,
    CC_OTHER,
    CC_CLASSES
};
Counter g_reads[RC_CLASSES];
Counter g_counts[CC_CLASSES];
Counter g_read_total{0}, g_count_total{0};

struct ClassOf {
    uint32_t channel;
    int cls;
};
constexpr ClassOf kReadClasses[] = {
    {SPU_RD_IN_MBOX, RC_IN_MBOX},   {SPU_RD_SIG_NOTIFY1, RC_SIG1},      {SPU_RD_SIG_NOTIFY2, RC_SIG2},
    {SPU_RD_DEC, RC_DEC},           {SPU_RD_EVENT_STAT, RC_EV_STAT},    {SPU_RD_EVENT_MASK, RC_EV_MASK},
    {MFC_RD_TAG_STAT, RC_TAG_STAT}, {MFC_RD_ATOMIC_STAT, RC_ATOM_STAT}, {SPU_RD_MACH_STAT, RC_MACH_STAT},
};
constexpr ClassOf kCountClasses[] = {
    {SPU_RD_IN_MBOX, CC_IN_MBOX},        {SPU_RD_EVENT_STAT, CC_EV_STAT}, {SPU_RD_SIG_NOTIFY1, CC_SIG1},
    {SPU_RD_SIG_NOTIFY2, CC_SIG2},       {MFC_RD_TAG_STAT, CC_TAG_STAT},  {SPU_WR_OUT_MBOX, CC_OUT_MBOX},
    {SPU_WR_OUT_INTR_MBOX, CC_OUT_INTR},
};
// The size comes from the table itself, so a new row needs no other change here. Channels without
// a row are counted under `other`.
template <size_t N> int class_of(const ClassOf (&table)[N], uint32_t ch, int other) {
    for (const ClassOf& c : table)
        if (c.channel == ch) return c.cls;
    return other;
}

// Counts one access of class `cls`; true on every SPU_POLLTRACE_EVERY-th of all classes.
bool tally(Counter* classes, Counter* total, int cls) {
    classes[cls].fetch_add(1, std::memory_order_relaxed);
    // The total runs over all classes, so the interval does not depend on how the accesses are
    // spread among them.
    return (total->fetch_add(1, std::memory_order_relaxed) + 1) % SPU_POLLTRACE_EVERY == 0;
}
unsigned long long load(const Counter& c) {
    return c.load(std::memory_order_relaxed);
}

void poll_read(uint32_t ch) {
    // The call does the counting, so it has to run even when nothing is printed.
    if (!tally(g_reads, &g_read_total, class_of(kReadClasses, ch, RC_OTHER))) return;
    std::fprintf(
        stderr,
        "[rdch] InMbox=%llu Sig1=%llu Sig2=%llu Dec=%llu EvStat=%llu EvMask=%llu TagStat=%llu AtomStat=%llu "
        "MachStat=%llu other=%llu\n",
        load(g_reads[RC_IN_MBOX]), load(g_reads[RC_SIG1]), load(g_reads[RC_SIG2]), load(g_reads[RC_DEC]),
        load(g_reads[RC_EV_STAT]), load(g_reads[RC_EV_MASK]), load(g_reads[RC_TAG_STAT]),
        load(g_reads[RC_ATOM_STAT]), load(g_reads[RC_MACH_STAT]), load(g_reads[RC_OTHER]));
    std::fflush(stderr);
}
void poll_count(uint32_t ch) {
    if (!tally(g_counts, &g_count_total, class_of(kCountClasses, ch, CC_OTHER))) return;
    std::fprintf(
        stderr,
        "[pollcnt] InMbox=%llu EvStat=%llu Sig1=%llu Sig2=%llu TagStat=%llu OutMbox=%llu OutIntr=%llu "
        "other=%llu (ch last=%u)\n",
        load(g_counts[CC_IN_MBOX]), load(g_counts[CC_EV_STAT]), load(g_counts[CC_SIG1]),
        load(g_counts[CC_SIG2]), load(g_counts[CC_TAG_STAT]), load(g_counts[CC_OUT_MBOX]),
        load(g_counts[CC_OUT_INTR]), load(g_counts[CC_OTHER]), ch);
    std::fflush(stderr);
}

// Who polls: per SPU index its rchcnt calls by channel and the state at its last one. Under one
// lock: the snapshot is many fields, and the switch is for finding a hang, not for speed.
struct PollSnapshot {
    // Overwritten at each rchcnt call, except for by_channel and calls, which add up.
    uint32_t pc, event_status, event_mask, sig1, sig2, in_mbox;
    int resv_valid;
    uint32_t resv_line;
    int resv_diff;
    uint32_t mfc_lsa, r90;
    // Filled only when SPU_LSDUMP gave an address; line_words is filled only while a reservation
    // is valid.
    uint32_t ls_words[8];
    uint32_t line_words[8];
    uint64_t by_channel[SPU_WHOPOLLS_CHANNELS];
    uint64_t calls;
};
std::mutex g_who_lock;
PollSnapshot g_who[SPU_WHOPOLLS_SPUS];
// A plain integer is enough, because it is touched only under g_who_lock.
uint64_t g_who_total = 0;

// The caller holds g_who_lock, since the entry is filled field by field.
void take_snapshot(SpuContext* ctx, PollSnapshot* s, const SpuChannelDiagSwitches& sw) {
    s->pc = ctx->pc & SPU_LS_MASK;
    s->event_status = spu_shared(ctx->event_status).load(std::memory_order_relaxed);
    s->event_mask = ctx->event_mask;
    s->sig1 = spu_fifo_count(&ctx->snr1);
    s->sig2 = spu_fifo_count(&ctx->snr2);
    // Words still waiting in in_pending_count are added to those already in the mailbox.
    s->in_mbox = spu_fifo_count(&ctx->in_mbox) + static_cast<uint32_t>(ctx->in_pending_count);
    s->resv_valid = static_cast<int>(spu_shared(ctx->resv_valid).load(std::memory_order_relaxed));
    s->resv_line = ctx->resv_line;
    s->mfc_lsa = ctx->mfc_lsa & SPU_LS_MASK;
    s->r90 = ctx->gpr[90][0];
    if (sw.lsdump_set)
        for (uint32_t k = 0; k < 8; k++)
            s->ls_words[k] = spu_ls_read32(ctx, sw.lsdump + 4 * k);
    // Cleared first, so a difference from an earlier call does not remain after the reservation is
    // gone.
    s->resv_diff = 0;
    if (s->resv_valid && vm_base) {
        // Rounds down to the start of the line: with the MFC's 128-byte lines, 0x10001234 becomes
        // 0x10001200.
        uint32_t line = s->resv_line & ~(MFC_LINE - 1);
        for (uint32_t k = 0; k < 8; k++)
            s->line_words[k] = vm_read32(line + 4 * k);
        // Compares the whole line with the data held for the reservation, while only its first 32
        // bytes are kept for printing. So diff=1 can appear although the printed words show no
        // change.
        s->resv_diff = !mfc_guest_equal(vm_base + line, ctx->resv_data, MFC_LINE);
    }
}

// `head`, eight words apart by spaces, and "]".
void append_words(std::string* out, const char* head, const uint32_t (&words)[8]) {
    char word[16];
    *out += head;
    for (uint32_t k = 0; k < 8; k++) {
        std::snprintf(word, sizeof word, "%s%08X", k ? " " : "", words[k]);
        *out += word;
    }
    *out += "]";
}

// Runs with g_who_lock held and builds the whole report in one string, which then goes out in a
// single write.
void print_who(const SpuChannelDiagSwitches& sw) {
    std::string out;
    char part[160];
    std::snprintf(part, sizeof part, "[whopolls] %llu rchcnt calls\n",
                  static_cast<unsigned long long>(g_who_total));
    out += part;
    for (uint32_t spu = 0; spu < SPU_WHOPOLLS_SPUS; spu++) {
        const PollSnapshot& s = g_who[spu];
        // An SPU that has made no rchcnt call has no snapshot to show.
        if (s.calls == 0) continue;
        std::snprintf(part, sizeof part, "   spu%u pc=0x%05X ev[st=%08X mask=%08X] sig[%u %u] inmbox=%u", spu,
                      s.pc, s.event_status, s.event_mask, s.sig1, s.sig2, s.in_mbox);
        out += part;
        std::snprintf(part, sizeof part, " resv[v=%d ea=0x%08X diff=%d] mfc_lsa=0x%05X r90=0x%08X",
                      s.resv_valid, s.resv_line, s.resv_diff, s.mfc_lsa, s.r90);
        out += part;
        if (sw.lsdump_set) {
            std::snprintf(part, sizeof part, " ls[0x%05X: ", sw.lsdump);
            append_words(&out, part, s.ls_words);
        }
        // Tests the same conditions as take_snapshot, so words left from an earlier reservation
        // are not printed as current.
        if (s.resv_valid && vm_base) append_words(&out, " line[", s.line_words);
        for (uint32_t ch = 0; ch < SPU_WHOPOLLS_CHANNELS; ch++)
            if (s.by_channel[ch]) {
                std::snprintf(part, sizeof part, " ch%u=%llu", ch,
                              static_cast<unsigned long long>(s.by_channel[ch]));
                out += part;
            }
        out += "\n";
    }
    std::fputs(out.c_str(), stderr);
    std::fflush(stderr);
}

void who_polls(SpuContext* ctx, uint32_t channel, const SpuChannelDiagSwitches& sw) {
    // Held through the printing as well, so the table cannot change halfway through a report;
    // other polling SPUs wait meanwhile.
    std::lock_guard<std::mutex> hold(g_who_lock);
    // The remainder keeps the index in range; contexts whose ids differ by a multiple of the table
    // size share an entry.
    PollSnapshot& s = g_who[ctx->spu_id % SPU_WHOPOLLS_SPUS];
    s.calls++;
    if (channel < SPU_WHOPOLLS_CHANNELS) s.by_channel[channel]++;
    take_snapshot(ctx, &s, sw);
    if (++g_who_total % sw.whopolls == 0) print_who(sw);
}

} // namespace

SpuChannelDiagSwitches spu_channel_diag_read_switches() {
    // Everything starts at zero, and a zero interval means off. count_of returns at least 1 if its
    // fallback does, so setting the variable turns the report on.
    SpuChannelDiagSwitches s{};
    if (const char* v = env_get("SPU_CHHIST")) s.chhist = count_of(v, SPU_CHHIST_DEFAULT);
    s.polltrace = env_get("SPU_POLLTRACE") != nullptr;
    if (const char* v = env_get("SPU_WHOPOLLS")) s.whopolls = count_of(v, SPU_WHOPOLLS_DEFAULT);
    if (const char* v = env_get("SPU_LSDUMP"); v && *v) {
        char* end = nullptr;
        unsigned long at = std::strtoul(v, &end, 16);
        // The whole text must be read: "2D4E0" and "0x2D4E0" pass, "2D4E0h" is refused with a
        // message.
        if (end && *end == '\0') {
            s.lsdump_set = true;
            // Wraps the address into the local store: 0x42D4E0 becomes 0x2D4E0.
            s.lsdump = static_cast<uint32_t>(at) & SPU_LS_MASK;
        } else {
            std::fprintf(stderr, "[whopolls] SPU_LSDUMP '%s' is not a hexadecimal address, ignored\n", v);
        }
    }
    // lsdump_set is not part of this, because it only adds words to the whopolls lines and prints
    // nothing alone.
    s.any = s.chhist != 0 || s.polltrace || s.whopolls != 0;
    return s;
}

// A write can reach only the histogram, a read also the class totals, and a channel count all
// three reports.
void spu_channel_diag_note(SpuContext* ctx, SpuChannelAccess access, uint32_t channel) {
    const SpuChannelDiagSwitches& sw = spu_channel_diag_switches();
    if (sw.chhist) histogram(access, channel, sw.chhist);
    if (sw.polltrace && access == SPU_CH_READ) poll_read(channel);
    if (sw.polltrace && access == SPU_CH_COUNT) poll_count(channel);
    if (sw.whopolls && access == SPU_CH_COUNT) who_polls(ctx, channel, sw);
}
