// The channel counters, each switch in a process of its own (switches are read once per process):
// the exact lines, printed on the N-th call and not before.
#include <string>
#include <utility>
#include <vector>

#include "spu/channel_diag.h"
#include "spu/channels.h"
#include "spu/word_fifo.h"
#include "spu_test_support.h"
#include "src/core/memory/vm.h"

namespace {

// Guest address for the reservation rows. They use separate 128-byte lines: +0x80 gets a written
// pattern, while +0x100 stays untouched and is expected to read as zeros.
constexpr uint32_t kChannelEa = 0x10700000;

// The words read are dropped, since the rows care about the number of calls. The loop runs on the
// calling thread, so the channel passed must be one whose read returns at once.
void reads(SpuContext* c, uint32_t ch, int n) {
    for (int i = 0; i < n; i++)
        spu_rdch(c, ch);
}
void writes(SpuContext* c, uint32_t ch, int n) {
    SpuReg v = {0x10, 0, 0, 0};
    for (int i = 0; i < n; i++)
        spu_wrch(c, ch, &v);
}
void counts(SpuContext* c, uint32_t ch, int n) {
    for (int i = 0; i < n; i++)
        spu_rchcnt(c, ch);
}

// Standard error of `body` with Windows' CR LF as LF; prints both when it is not `want`.
template <typename Body> bool prints_exactly(Body body, const std::string& want) {
    std::string got;
    // The capture ends before the comparison, so the mismatch report below reaches the real
    // standard error instead of `got`.
    for (char ch : stderr_of(body))
        if (ch != '\r') got += ch;
    if (got == want) return true;
    std::fprintf(stderr, "wanted:\n%s\ngot:\n%s\n", want.c_str(), got.c_str());
    return false;
}

// One case: the variables to set before the isolated process starts, and a body that returns true
// when it passes. `body` is a plain function pointer, so its lambda can capture nothing and has to
// build its own SPU contexts.
struct ChannelDiagRow {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    bool (*body)();
};

const std::vector<ChannelDiagRow>& channel_rows() {
    static const std::vector<ChannelDiagRow> r = {
        {"off: nothing is counted or printed",
         {},
         [] {
             TestSpu s;
             return prints_exactly(
                        [&] {
                            // 5000 calls would pass the default histogram interval of 2000 twice,
                            // so an empty capture shows that the counter is off and not merely
                            // short of its interval.
                            reads(s.get(), SPU_RD_MACH_STAT, 5000);
                            counts(s.get(), 29, 5000);
                        },
                        "") &&
                    !spu_channel_diag_switches().any;
         }},
        {"SPU_CHHIST=3: each kind on its third call, every used channel",
         {{"SPU_CHHIST", "3"}},
         [] {
             TestSpu s;
             bool quiet = prints_exactly(
                 [&] {
                     // Four calls in all, yet nothing is printed at an interval of 3: reads and
                     // writes are counted apart, and each kind stands at two.
                     reads(s.get(), SPU_RD_DEC, 2);
                     writes(s.get(), SPU_WR_DEC, 2);
                 },
                 "");
             return quiet && prints_exactly(
                                 [&] {
                                     // The third read is on another channel than the first two.
                                     // The interval runs over all reads together, and the printed
                                     // lines split them by channel: two on ch8, one on ch13.
                                     reads(s.get(), SPU_RD_MACH_STAT, 1);
                                     writes(s.get(), SPU_WR_DEC, 1);
                                     // Reports do not clear the counts. After three calls on 29
                                     // and three on 200 the second report says 6, while ch29 still
                                     // shows 3.
                                     counts(s.get(), 29, 3);
                                     counts(s.get(), 200, 3); // past the table: in the total only
                                 },
                                 "[chr] 3 reads:\n   rdch ch8   2\n   rdch ch13  1\n"
                                 "[chw] 3 writes:\n   wrch ch7   3\n"
                                 "[chc] 3 rchcnt:\n   rchcnt ch29  3\n"
                                 "[chc] 6 rchcnt:\n   rchcnt ch29  3\n");
         }},
        {"SPU_CHHIST=0 means every 2000th",
         {{"SPU_CHHIST", "0"}},
         [] {
             TestSpu s;
             // The count carries over from one capture to the next: 1999 silent reads here, then
             // the single read below completes 2000.
             return prints_exactly([&] { reads(s.get(), SPU_RD_MACH_STAT, 1999); }, "") &&
                    prints_exactly([&] { reads(s.get(), SPU_RD_MACH_STAT, 1); },
                                   "[chr] 2000 reads:\n   rdch ch13  2000\n");
         }},
        {"SPU_CHHIST not a number means every 2000th",
         {{"SPU_CHHIST", "often"}},
         [] { return spu_channel_diag_switches().chhist == SPU_CHHIST_DEFAULT; }},
        {"SPU_POLLTRACE: reads and counts by class, every 2,000,000",
         {{"SPU_POLLTRACE", "1"}},
         [] {
             TestSpu s;
             bool quiet = prints_exactly(
                 [&] {
                     reads(s.get(), SPU_RD_MACH_STAT, 1999998);
                     reads(s.get(), SPU_RD_DEC, 1);
                     counts(s.get(), 29, 1999999);
                     // Reads and counts each stand one short of 2,000,000. The three writes would
                     // push a shared counter over the limit, so the silence shows that writes are
                     // left out.
                     writes(s.get(), SPU_WR_DEC, 3);
                 },
                 "");
             return quiet && prints_exactly(
                                 [&] {
                                     // Channel 5 has no class of its own: it completes the
                                     // 2,000,000 reads and appears as other=1. The count call
                                     // below completes the other total separately.
                                     reads(s.get(), 5, 1);
                                     counts(s.get(), SPU_WR_OUT_INTR_MBOX, 1);
                                 },
                                 "[rdch] InMbox=0 Sig1=0 Sig2=0 Dec=1 EvStat=0 EvMask=0 TagStat=0 AtomStat=0 "
                                 "MachStat=1999998 "
                                 "other=1\n"
                                 "[pollcnt] InMbox=1999999 EvStat=0 Sig1=0 Sig2=0 TagStat=0 OutMbox=0 "
                                 "OutIntr=1 other=0 (ch last=30)\n");
         }},
        {"SPU_WHOPOLLS=4 with SPU_LSDUMP: the state of each SPU that polled",
         {{"SPU_WHOPOLLS", "4"}, {"SPU_LSDUMP", "100"}},
         [] {
             TestSpu a, b;
             a->spu_id = 1;
             a->pc = 0x1234;
             a->event_status = 0x402;
             a->event_mask = 0x2;
             // The three queues get different fill levels because the dump shows how many words
             // wait, not their values: sig[1 2] and inmbox=1.
             spu_fifo_push(&a->snr1, 1);
             spu_fifo_push(&a->snr2, 2);
             spu_fifo_push(&a->snr2, 3);
             spu_fifo_push(&a->in_mbox, 4);
             a->mfc_lsa = 0x3000;
             a->gpr[90][0] = 0xABCD;
             a->resv_valid = 1;
             a->resv_line = kChannelEa + 0x80;
             // The held copy in resv_data is not set to this pattern, so the comparison with guest
             // memory gives diff=1. The line[...] words come from guest memory.
             for (uint32_t k = 0; k < 8; k++)
                 vm_write32(kChannelEa + 0x80 + 4 * k, 0x11111111 * (k + 1));
             a.put32(0x100, 0xCAFEF00D);
             // The dump covers eight words from 0x100, so 0x11C is the last one shown.
             a.put32(0x11C, 0x0BADBEEF);
             b->spu_id = 10; // SPU index 2
             return prints_exactly(
                 [&] {
                     // The interval counts calls from both SPUs together, 2 + 1 + 1 = 4, while the
                     // per-channel tallies stay with the SPU that polled. They print in channel
                     // order, so ch3 comes before ch29.
                     counts(a.get(), 29, 2);
                     counts(a.get(), 3, 1);
                     counts(b.get(), 0, 1);
                 },
                 "[whopolls] 4 rchcnt calls\n"
                 "   spu1 pc=0x01234 ev[st=00000402 mask=00000002] sig[1 2] inmbox=1 resv[v=1 ea=0x10700080 "
                 "diff=1] "
                 "mfc_lsa=0x03000 r90=0x0000ABCD ls[0x00100: CAFEF00D 00000000 00000000 00000000 00000000 "
                 "00000000 00000000 "
                 "0BADBEEF] line[11111111 22222222 33333333 44444444 55555555 66666666 77777777 88888888] "
                 "ch3=1 ch29=2\n"
                 "   spu2 pc=0x00000 ev[st=00000000 mask=00000000] sig[0 0] inmbox=0 resv[v=0 ea=0x00000000 "
                 "diff=0] "
                 "mfc_lsa=0x00000 r90=0x00000000 ls[0x00100: 00000000 00000000 00000000 00000000 00000000 "
                 "00000000 "
                 "00000000 00000000] ch0=1\n");
         }},
        {"SPU_LSDUMP at the top of the store wraps to its start; a held line equal to its copy is no diff",
         {{"SPU_WHOPOLLS", "1"}, {"SPU_LSDUMP", "3FFF8"}},
         [] {
             TestSpu a;
             a.put32(0x3FFF8, 0x01020304);
             // Two words fit at 0x3FFF8 and 0x3FFFC before the store ends, so this word at address
             // 0 is the third in the dump.
             a.put32(0x0, 0x05060708);
             a->resv_valid = 1;
             a->resv_line = kChannelEa + 0x100;
             // With an interval of 1 the first call already prints. Channel 45 counts towards the
             // interval but gets no ch entry of its own.
             return prints_exactly(
                 [&] { counts(a.get(), 45, 1); },
                 "[whopolls] 1 rchcnt calls\n"
                 "   spu0 pc=0x00000 ev[st=00000000 mask=00000000] sig[0 0] inmbox=0 resv[v=1 "
                 "ea=0x10700100 diff=0] mfc_lsa=0x00000 r90=0x00000000 ls[0x3FFF8: 01020304 00000000 "
                 "05060708 00000000 00000000 00000000 00000000 00000000] line[00000000 00000000 00000000 "
                 "00000000 00000000 00000000 00000000 00000000]\n");
         }},
        {"SPU_WHOPOLLS below 1 means every 4,000,000; a malformed SPU_LSDUMP is refused",
         {{"SPU_WHOPOLLS", "-5"}, {"SPU_LSDUMP", "0x1z"}},
         [] {
             // The captured call has to be the first one in this process, because the refusal is
             // printed when the variables are read. The call below only fetches the stored result.
             std::string err = stderr_of([] { spu_channel_diag_switches(); });
             const SpuChannelDiagSwitches& sw = spu_channel_diag_switches();
             return sw.whopolls == SPU_WHOPOLLS_DEFAULT && !sw.lsdump_set &&
                    err.find("[whopolls] SPU_LSDUMP '0x1z' is not a hexadecimal address, ignored\n") !=
                        std::string::npos;
         }},
    };
    return r;
}

TEST(SpuChannelDiagnostics, EachSwitchPrintsItsLinesOnTheNthCall) {
    for (const ChannelDiagRow& row : channel_rows()) {
        SCOPED_TRACE(row.name);
        // Old values are copied into strings before anything is set, so restoring them does not
        // depend on pointers into an environment that has changed since.
        std::vector<std::pair<const char*, std::string>> saved;
        for (auto& kv : row.env) {
            const char* old = host_getenv(kv.first);
            saved.emplace_back(kv.first, old ? old : std::string(1, '\0'));
            host_setenv(kv.first, kv.second);
        }
        // The macro's own variable list is empty because the row's variables are already set in
        // this process, from which the isolated one takes them.
        RUN_ISOLATED(({}), row.body);
        for (auto& kv : saved)
            host_setenv(kv.first, kv.second[0] ? kv.second.c_str() : nullptr);
    }
}

} // namespace
