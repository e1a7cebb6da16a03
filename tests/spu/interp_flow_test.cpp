// The interpreter's decoder, control flow, local-store access and run loop: assembled programs
// against what the instruction set and the run loop's rules say they do.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "spu/interp/insn.h"
#include "spu/interp/interp.h"
#include "spu/lv2_hooks.h"
#include "spu/mfc.h"
#include "src/core/memory/vm.h"
#include "spu/word_fifo.h"
#include "spu_test_support.h"
#include "src/kernel/lv2_event_queue.h"
#include "title/image/spu_asm.h"

namespace {

using title::SpuAssembler;
using title::spu_asm_ri;
using title::spu_asm_rr;

// Each test builds SPU words with the assembler, writes them into a fresh context's local store,
// then executes them either one step at a time through spu_interp or as a whole run through
// spu_interp_enter or spu_interp_run. Results are read back from the context: registers, pc,
// status, stop code, channel queues and local store bytes. A run that stops or halts yields a stop
// code, while one that hands back with the status still running yields an address, so the run
// tests check both. Image ids decide whether registered host functions take part, and tests that
// change global state put it back.
constexpr int32_t kNoImage = -1;
// Separate ids keep the registrations apart: the address 0x180 is translated only under the rejoin
// image, and 0x3000 and 0x3100 only under the call image.
constexpr int32_t kCallImage = 240, kRejoinImage = 241;

// Words written out by hand from the instruction set's encoding rules, apart from any table.
TEST(SpuInterpDecode, AssemblerMatchesWordsWrittenOut) {
    // The fields can be followed by hand in the second case: 0x18000000 is the opcode of a, rb 5
    // at bit 14 adds 0x14000, ra 4 at bit 7 adds 0x200 and rt 3 sits in the low bits, which gives
    // 0x18014203.
    struct {
        uint32_t got, want;
    } cases[] = {
        {spu_asm_ri("stop", 0, 0, 0x123), 0x00000123},
        {spu_asm_rr("a", 3, 4, 5), 0x18014203},
        {spu_asm_rr("nop", 0, 0, 0), 0x40200000},
        {spu_asm_rr("lnop", 0, 0, 0), 0x00200000},
        {spu_asm_ri("il", 2, 0, -1), 0x40FFFF82},
        {spu_asm_ri("ila", 5, 0, 0x3FFFF), 0x43FFFF85},
        {spu_asm_ri("ai", 1, 1, -16), 0x1CFC0081},
        {spu_asm_ri("cflts", 2, 3, 173), 0x762B4182},
        {spu_asm_ri("shli", 2, 3, 4), 0x0F610182},
        {title::spu_asm_rrr("selb", 1, 2, 3, 4), 0x8020C104},
        {spu_asm_ri("br", 0, 0, 0) >> 23, 0x064},
        {spu_asm_ri("bra", 0, 0, 0) >> 23, 0x060},
        {spu_asm_ri("nosuch", 0, 0, 0), title::SPU_ASM_UNKNOWN},
    };
    for (auto& c : cases) EXPECT_EQ(c.got, c.want) << std::hex << c.want;
    // The widest stop code fills the low 14 bits and must not spill into the opcode bits, which
    // stay 0 for stop.
    EXPECT_EQ(spu_asm_ri("stop", 0, 0, 0x3FFF) >> 21, 0u);
}

// The word of kind `k` with all fields 0, assembled by its mnemonic.
uint32_t word_of(uint32_t k) {
    // The form found by the lookup picks the assembler call, because register forms with three and
    // four operands have their own encoders and the remaining forms go through the immediate one.
    title::SpuForm form;
    uint32_t op;
    EXPECT_TRUE(title::spu_asm_lookup(spu_insn_text(k), &form, &op)) << spu_insn_text(k);
    if (form == title::SPU_FORM_RR) return spu_asm_rr(spu_insn_text(k), 0, 0, 0);
    if (form == title::SPU_FORM_RRR) return title::spu_asm_rrr(spu_insn_text(k), 0, 0, 0, 0);
    return spu_asm_ri(spu_insn_text(k), 0, 0, 0);
}

// Round trip over the whole kind table: a kind's mnemonic is assembled, decoded again and compared
// by name. It starts at 1 because kind 0 is the undecodable word, which has no encoding to
// assemble. The last two checks pin the names given to kind 0 and to a value one past the table.
TEST(SpuInterpDecode, EveryMnemonicDecodes) {
    for (uint32_t k = 1; k < SPU_INSN_KIND_COUNT; k++) {
        SpuDecodedInsn d;
        spu_interp_decode(word_of(k), 0, &d);
        EXPECT_STREQ(spu_insn_text(d.kind), spu_insn_text(k));
    }
    EXPECT_STREQ(spu_insn_text(0), ".word");
    EXPECT_STREQ(spu_insn_text(SPU_INSN_KIND_COUNT), "?");
}

// The decoder resolves addresses while decoding, so pc is an input. A br of -1 word at pc 0 gives
// -4, which wraps to 0x3FFFC. An lqa of 7 words is 0x1C, cut down to the quadword at 0x10. An lqr
// of 4 words at 0x3FFF8 reaches 0x40008, which wraps to 8 and aligns to 0.
TEST(SpuInterpDecode, FieldsAndAddresses) {
    struct {
        const char* what;
        uint32_t word, pc;
        uint32_t kind, target;
        int32_t imm;
    } cases[] = {
        {"br back wraps below 0", spu_asm_ri("br", 0, 0, -1), 0, SPU_INSN_BR, 0x3FFFC, 0},
        {"brsl forward", spu_asm_ri("brsl", 0, 0, 4), 0x100, SPU_INSN_BRSL, 0x110, 0},
        {"bra absolute", spu_asm_ri("bra", 0, 0, 0x10), 0x100, SPU_INSN_BRA, 0x40, 0},
        {"lqa aligned", spu_asm_ri("lqa", 0, 0, 0x7), 0x100, SPU_INSN_LQA, 0x10, 0},
        {"lqr wraps", spu_asm_ri("lqr", 0, 0, 4), 0x3FFF8, SPU_INSN_LQR, 0x0, 0},
        {"lqd scales", spu_asm_ri("lqd", 0, 0, -2), 0, SPU_INSN_LQD, 0, -32},
        {"il sign-extends", spu_asm_ri("il", 0, 0, 0x8000), 0, SPU_INSN_IL, 0, -32768},
        {"ilhu keeps 16 bits", spu_asm_ri("ilhu", 0, 0, 0x8000), 0, SPU_INSN_ILHU, 0, 0x8000},
        {"cbd offset is unsigned", spu_asm_ri("cbd", 0, 0, 0x7F), 0, SPU_INSN_CBD, 0, 0x7F},
        {"shlqbyi count is signed", spu_asm_ri("shlqbyi", 0, 0, 0x7F), 0, SPU_INSN_SHLQBYI, 0, -1},
        {"stop code", spu_asm_ri("stop", 0, 0, 0x3FFF), 0, SPU_INSN_STOP, 0, 0x3FFF},
        {"all ones is fms", 0xFFFFFFFF, 0, SPU_INSN_FMS, 0, 0},
        {"opcode 0x004 is none", 0x00800000, 0, SPU_INSN_NONE, 0, 0},
        {"0x7FF00000 is heqi", 0x7FF00000, 0, SPU_INSN_HEQI, 0, -64},
    };
    // Each case checks both target and imm, so a kind that uses one of them must leave the other
    // 0. Even the all-ones fms word decodes with imm 0.
    for (auto& c : cases) {
        SpuDecodedInsn d;
        spu_interp_decode(c.word, c.pc, &d);
        EXPECT_EQ(d.kind, c.kind) << c.what;
        EXPECT_EQ(d.target, c.target) << c.what;
        EXPECT_EQ(d.imm, c.imm) << c.what;
    }
}

// A context without an image whose code starts at `origin`.
struct Program {
    TestSpu spu;
    // Copies the assembled words to consecutive 4-byte slots from origin. The origin has to match
    // the one given to the assembler, since absolute addresses such as the one from here() are
    // compared with the context's pc.
    explicit Program(const SpuAssembler& a, int32_t image = kNoImage, uint32_t origin = 0x100) : spu(image, origin) {
        std::vector<uint32_t> words = a.words();
        EXPECT_FALSE(words.empty());
        for (size_t i = 0; i < words.size(); i++) spu.put32(origin + 4 * static_cast<uint32_t>(i), words[i]);
    }
    // Lets tests write p->gpr or p->pc directly on the context, while p.spu stays available for
    // put32 and for the raw pointer.
    SpuContext* operator->() const { return spu.get(); }
};

// Ten passes add 3 each, so r4 ends at 30. The step count is the two il words, three instructions
// for each of ten passes, and the stop itself, 33 in all. After a stop the pc points past the stop
// word, which is where the assembler stands too.
TEST(SpuInterpFlow, LoopCountsDownAndStops) {
    SpuAssembler a(0x100);
    a.opi("il", 3, 0, 10);
    a.opi("il", 4, 0, 0);
    a.label("loop");
    a.opi("ai", 4, 4, 3);
    a.opi("ai", 3, 3, -1);
    a.branch(title::SPU_OP_BRNZ, 3, "loop");
    a.stop(0x123);
    Program p(a);
    EXPECT_EQ(spu_interp_enter(p.spu.get(), 0x100), 0x123u);
    EXPECT_EQ(p->status, uint32_t{SPU_STATUS_STOPPED});
    EXPECT_EQ(p->gpr[4][0], 30u);
    EXPECT_EQ(p->pc, a.here());
    EXPECT_EQ(spu_interp_last_steps(), 2u + 3 * 10 + 1);
}

// A channel written with a constant (ila r9 / wrch).
void set_channel(SpuAssembler* a, uint32_t channel, uint32_t value) {
    // Overwrites r9 on each use, so a program must not keep a value there. ila carries 18 bits
    // without sign, so values above 0x3FFFF have to be built another way, as the DMA test does for
    // its effective addresses.
    a->ila(9, value);
    a->wrch(channel, 9);
}

TEST(SpuInterpFlow, DmaWithATagWait) {
    test_guest_memory();
    constexpr uint32_t kEa = 0x10180000;
    for (uint32_t i = 0; i < 32; i++) vm_base[kEa + i] = static_cast<uint8_t>(0xA0 + i);
    SpuAssembler a(0x100);
    // GET 32 bytes to 0x2000 with tag 5, wait for the tag, double the first word, PUT it back.
    const uint32_t steps[][2] = {{MFC_LSA, 0x2000}, {MFC_EAH, 0}, {MFC_SIZE, 32}, {MFC_TAG_ID, 5}};
    // The transfer parameters go in before the command, because the write to MFC_CMD is what
    // starts the transfer with whatever they hold at that moment.
    for (auto& st : steps) set_channel(&a, st[0], st[1]);
    // kEa is wider than ila can load. Its low halfword is 0, so ilhu alone builds it, whereas the
    // later address 0x10180100 needs iohl for its low half.
    a.ilhu(10, kEa >> 16);
    a.wrch(MFC_EAL, 10);
    set_channel(&a, MFC_CMD, 0x40);
    set_channel(&a, MFC_WR_TAG_MASK, 1u << 5);
    set_channel(&a, MFC_WR_TAG_UPDATE, 2);
    // Reading the tag status makes the program wait for the GET, so the load that follows sees the
    // transferred bytes.
    a.rdch(11, MFC_RD_TAG_STAT);
    a.opi("ila", 12, 0, 0x2000);
    a.lqd(13, 0, 12);
    a.op("a", 13, 13, 13);
    // Stores the doubled quadword at 0x2010, over the second half of the fetched data, so the
    // first half at 0x2000 is still intact for the later check.
    a.stqd(13, 16, 12);
    // Only the local address, the low effective address and the size are written again for the
    // PUT. It relies on the high address and the tag number set up for the GET.
    set_channel(&a, MFC_LSA, 0x2010);
    a.ilhu(10, (kEa + 0x100) >> 16);
    a.opi("iohl", 10, 0, (kEa + 0x100) & 0xFFFF);
    a.wrch(MFC_EAL, 10);
    set_channel(&a, MFC_SIZE, 16);
    set_channel(&a, MFC_CMD, 0x20);
    a.rdch(11, MFC_RD_TAG_STAT);
    a.stop(0x9);
    Program p(a);
    EXPECT_EQ(spu_interp_enter(p.spu.get(), 0x100), 0x9u);
    EXPECT_EQ(p->gpr[11][0], 1u << 5);
    // The sixteenth byte fetched is 0xA0 + 15. It proves that a full quadword arrived in byte
    // order.
    EXPECT_EQ(p->ls[0x200F], 0xAF);
    EXPECT_EQ(vm_base[kEa + 0x100], 0x41);  // 0xA0A1A2A3 doubled
    EXPECT_EQ(vm_base[kEa + 0x103], 0x46);
    // Called while the context still exists, before p goes out of scope at the end of the test.
    mfc_engine_release(p.spu.get());
}

// A halt whose condition holds leaves the pc on the halting instruction and reports 0x1000. One
// whose condition fails falls through to the stop at 0x104, so the code is 0x55 and the pc 0x108.
// The same operands split the signed and unsigned forms: 0xFFFFFFFF is -1 for hgt and not above 0,
// but is the largest value for hlgt.
TEST(SpuInterpFlow, HaltsStopsAndStopd) {
    struct {
        const char* what;
        uint32_t word;
        uint32_t ra, rb;
        uint32_t code, status, pc;
    } cases[] = {
        {"heq holds", spu_asm_rr("heq", 0, 4, 5), 7, 7, 0x1000, SPU_STATUS_HALTED, 0x100},
        {"heqi holds", spu_asm_ri("heqi", 0, 4, -1), 0xFFFFFFFF, 0, 0x1000, SPU_STATUS_HALTED, 0x100},
        {"hgt signed", spu_asm_rr("hgt", 0, 4, 5), 0xFFFFFFFF, 0, 0x55, SPU_STATUS_STOPPED, 0x108},
        {"hlgt unsigned", spu_asm_rr("hlgt", 0, 4, 5), 0xFFFFFFFF, 0, 0x1000, SPU_STATUS_HALTED, 0x100},
        {"hgti", spu_asm_ri("hgti", 0, 4, -2), 0xFFFFFFFF, 0, 0x1000, SPU_STATUS_HALTED, 0x100},
        {"hlgti", spu_asm_ri("hlgti", 0, 4, -2), 0xFFFFFFFE, 0, 0x55, SPU_STATUS_STOPPED, 0x108},
        {"stop", spu_asm_ri("stop", 0, 0, 0x123), 0, 0, 0x123, SPU_STATUS_STOPPED, 0x104},
        {"stopd", spu_asm_rr("stopd", 0, 0, 0), 0, 0, 0x3FFF, SPU_STATUS_STOPPED, 0x104},
    };
    for (auto& c : cases) {
        TestSpu s(kNoImage, 0x100);
        s.put32(0x100, c.word);
        s.put32(0x104, spu_asm_ri("stop", 0, 0, 0x55));  // after a halt whose condition fails
        s.put32(0x108, 0);
        s->gpr[4][0] = c.ra;
        s->gpr[5][0] = c.rb;
        // A leftover code makes sure the result comes from the instruction under test, since each
        // case expects something other than 0x77.
        s->stop_code = 0x77;
        if (c.status == SPU_STATUS_STOPPED && c.code == 0x55) s.put32(0x104, spu_asm_ri("stop", 0, 0, 0x55));
        uint32_t got = spu_interp_enter(s.get(), 0x100);
        EXPECT_EQ(got, c.code) << c.what;
        EXPECT_EQ(s->status, c.status) << c.what;
        EXPECT_EQ(s->pc, c.code == 0x55 ? 0x108u : c.pc) << c.what;
    }
}

TEST(SpuInterpFlow, BranchesAndInterruptBits) {
    // These bits go in the rb field of the indirect branches: kE enables interrupts and kD
    // disables them when the branch is taken, and without either the enable flag stays as it was.
    constexpr uint32_t kE = 0x10, kD = 0x20;
    // Only the first word of a register decides a branch, and the halfword forms look at its low
    // 16 bits alone: 0xFFFF0000 counts as zero for bihz. Indirect targets drop their low two bits,
    // so 0x2003 becomes 0x2000. Relative offsets count words: 0x40 words from 0x100 is 0x200.
    struct {
        const char* what;
        uint32_t word;
        uint32_t rt, ra;
        uint32_t irq_before;
        uint32_t pc, irq_after;
    } cases[] = {
        {"bi", spu_asm_rr("bi", 0, 4, 0), 0, 0x2003, 0, 0x2000, 0},
        {"bi E", spu_asm_rr("bi", 0, 4, kE), 0, 0x2000, 0, 0x2000, 1},
        {"bi D", spu_asm_rr("bi", 0, 4, kD), 0, 0x2000, 1, 0x2000, 0},
        {"binz E leaves irq", spu_asm_rr("binz", 3, 4, kE), 1, 0x2000, 0, 0x2000, 0},
        {"biz taken", spu_asm_rr("biz", 3, 4, 0), 0, 0x2000, 0, 0x2000, 0},
        {"biz not taken", spu_asm_rr("biz", 3, 4, 0), 1, 0x2000, 0, 0x104, 0},
        {"bihz on the low halfword", spu_asm_rr("bihz", 3, 4, 0), 0xFFFF0000, 0x2000, 0, 0x2000, 0},
        {"bihnz", spu_asm_rr("bihnz", 3, 4, 0), 0xFFFF0000, 0x2000, 0, 0x104, 0},
        {"brz", spu_asm_ri("brz", 3, 0, 0x40), 0, 0, 0, 0x200, 0},
        {"brnz", spu_asm_ri("brnz", 3, 0, 0x40), 0, 0, 0, 0x104, 0},
        {"brhz", spu_asm_ri("brhz", 3, 0, 0x40), 0x10000, 0, 0, 0x200, 0},
        {"brhnz", spu_asm_ri("brhnz", 3, 0, 0x40), 0x10000, 0, 0, 0x104, 0},
        {"bra", spu_asm_ri("bra", 0, 0, 0x1000), 0, 0, 0, 0x4000, 0},
    };
    for (auto& c : cases) {
        TestSpu s(kNoImage, 0x100);
        s.put32(0x100, c.word);
        s->gpr[3][0] = c.rt;
        s->gpr[4][0] = c.ra;
        s->irq_enable = c.irq_before;
        // Exactly one step runs, so nothing has to be placed at the branch target.
        EXPECT_EQ(spu_interp(s.get()), 0) << c.what;
        EXPECT_EQ(s->pc, c.pc) << c.what;
        EXPECT_EQ(s->irq_enable, c.irq_after) << c.what;
    }
}

TEST(SpuInterpFlow, LinksAreZeroExtendedAndBislReadsItsTargetFirst) {
    TestSpu s(kNoImage, 0x100);
    // Link and target share r7 here. If the link were written first, the branch would go to 0x104
    // instead of 0x3000.
    s.put32(0x100, spu_asm_rr("bisl", 7, 7, 0));
    s->gpr[7] = SpuReg{0x3000, 9, 9, 9};
    EXPECT_EQ(spu_interp(s.get()), 0);
    EXPECT_EQ(s->pc, 0x3000u);
    EXPECT_EQ(s->gpr[7][0], 0x104u);
    EXPECT_EQ(s->gpr[7][1] | s->gpr[7][2] | s->gpr[7][3], 0u);

    s->pc = 0x3000;
    // Four words back from 0x3000 is 0x2FF0, and the link is the following word, 0x3004. r0 is
    // filled beforehand so that the clearing of its other words can be seen.
    s.put32(0x3000, spu_asm_ri("brsl", 0, 0, -4));
    s->gpr[0] = SpuReg{1, 2, 3, 4};
    EXPECT_EQ(spu_interp(s.get()), 0);
    EXPECT_EQ(s->pc, 0x2FF0u);
    EXPECT_TRUE((s->gpr[0][0] == 0x3004) & (s->gpr[0][1] == 0) & (s->gpr[0][3] == 0));
}

// Quadword accesses ignore the low four address bits and wrap at the end of the 256 KB store. The
// value stored from r3 must come back the same through lqd and lqx, and in local store its most
// significant byte comes first.
TEST(SpuInterpFlow, LoadsAndStoresKeepTheStoreBigEndianAndWrap) {
    TestSpu s(kNoImage, 0x100);
    s.put32(0x100, spu_asm_ri("stqd", 3, 4, 2));  // 0x3FFF8 + 32 wraps to 0x10
    s.put32(0x104, spu_asm_ri("lqd", 5, 4, 2));
    s.put32(0x108, spu_asm_rr("lqx", 6, 4, 7));
    s.put32(0x10C, spu_asm_ri("stqa", 3, 0, 0x1000 >> 2));
    s->gpr[3] = SpuReg{0x01020304, 0x05060708, 0x090A0B0C, 0x0D0E0F10};
    s->gpr[4][0] = 0x3FFF8;
    s->gpr[7][0] = 0x1F;  // 0x3FFF8 + 0x1F = 0x40017: line 0x10
    for (int i = 0; i < 4; i++) EXPECT_EQ(spu_interp(s.get()), 0);
    EXPECT_EQ(s->ls[0x10], 0x01);
    EXPECT_EQ(s->ls[0x1F], 0x10);
    EXPECT_EQ(s->ls[0x1000], 0x01);
    EXPECT_EQ(s->ls[0x1003], 0x04);
    for (int k = 0; k < 4; k++) {
        EXPECT_EQ(s->gpr[5][k], s->gpr[3][k]);
        EXPECT_EQ(s->gpr[6][k], s->gpr[3][k]);
    }
}

// Decoded instructions must not outlive the word they came from. Two contexts hold different words
// at the same address and each must run its own, then a word that has already run is replaced and
// the new one must take effect.
TEST(SpuInterpFlow, RewrittenWordsAndOtherContextsDecodeAgain) {
    TestSpu one(kNoImage, 0x200), two(kNoImage, 0x200);
    one.put32(0x200, spu_asm_ri("il", 3, 0, 1));
    two.put32(0x200, spu_asm_ri("il", 3, 0, 2));
    EXPECT_EQ(spu_interp(one.get()), 0);
    EXPECT_EQ(spu_interp(two.get()), 0);
    EXPECT_EQ(one->gpr[3][0], 1u);
    EXPECT_EQ(two->gpr[3][0], 2u);
    one.put32(0x200, spu_asm_ri("il", 3, 0, 3));
    one->pc = 0x200;
    EXPECT_EQ(spu_interp(one.get()), 0);
    EXPECT_EQ(one->gpr[3][0], 3u);
}

TEST(SpuInterpFlow, ChannelCountsAndStatusReadsClearTheOtherWords) {
    TestSpu s(kNoImage, 0x100);
    // For channel instructions the channel number sits in the ra field. The outbound mailbox has
    // room for one word, so its count is 1 before the write and 0 after it.
    s.put32(0x100, spu_asm_rr("rchcnt", 3, SPU_WR_OUT_MBOX, 0));
    s.put32(0x104, spu_asm_rr("wrch", 4, SPU_WR_OUT_MBOX, 0));
    s.put32(0x108, spu_asm_rr("rchcnt", 5, SPU_WR_OUT_MBOX, 0));
    s->gpr[3] = SpuReg{9, 9, 9, 9};
    s->gpr[4][0] = 0xABCD;
    for (int i = 0; i < 3; i++) EXPECT_EQ(spu_interp(s.get()), 0);
    EXPECT_EQ(s->gpr[3][0], 1u);
    EXPECT_EQ(s->gpr[3][1] | s->gpr[3][2] | s->gpr[3][3], 0u);
    EXPECT_EQ(s->gpr[5][0], 0u);
    EXPECT_EQ(spu_fifo_pop(&s->out_mbox), 0xABCDu);
}

// Stands in for a translated function. It returns the way translated code does, by putting the
// link from r0, masked to a word address inside local store, into pc and naming
// spu_indirect_branch as the next function.
uint64_t set_r3_and_return(SpuContext* c) {
    c->gpr[3][0] = 0x5EED;
    c->pc = c->gpr[0][0] & 0x3FFFC;
    c->next_fn = spu_indirect_branch;
    return 0;
}
// Halts, and hands back to its caller as translated code does after a halt outside the driver.
uint64_t stop_here(SpuContext* c) {
    // The pc still moves on to the link address, so the caller has to look at the status after the
    // call. Otherwise the stop 0x101 behind the call would run and replace the code 0x4444.
    c->status = SPU_STATUS_HALTED;
    c->stop_code = 0x4444;
    return set_r3_and_return(c);
}

TEST(SpuInterpFlow, CallsIntoTranslatedCodeAndRejoins) {
    test_register(kCallImage, 0x3000, set_r3_and_return);
    test_register(kCallImage, 0x3100, stop_here);
    test_register(kRejoinImage, 0x180, set_r3_and_return);

    // A call returns to the next instruction, which stops.
    SpuAssembler a(0x100);
    a.brasl(0, 0x3000);
    a.stop(0x101);
    Program call(a, kCallImage);
    EXPECT_EQ(spu_interp_enter(call.spu.get(), 0x100), 0x101u);
    EXPECT_EQ(call->gpr[3][0], 0x5EEDu);
    // The nesting level taken for the call must be given back, so depth is 0 again once the run
    // ends.
    EXPECT_EQ(call->host_depth, 0u);

    // A call that halts ends the run with the function's stop code.
    SpuAssembler h(0x100);
    h.brasl(0, 0x3100);
    h.stop(0x101);
    Program halts(h, kCallImage);
    EXPECT_EQ(spu_interp_enter(halts.spu.get(), 0x100), 0x4444u);
    EXPECT_EQ(halts->status, uint32_t{SPU_STATUS_HALTED});

    // The run hands back when it reaches a translated address, or the stop address.
    SpuAssembler r(0x100);
    r.ila(9, 0x180);
    r.bi(9);
    Program rejoin(r, kRejoinImage);
    // The branch lands on 0x180, where a translated function is registered, so the run returns
    // that address with the status still running and leaves the function to the caller.
    EXPECT_EQ(spu_interp_enter(rejoin.spu.get(), 0x100), 0x180u);
    EXPECT_EQ(rejoin->status, uint32_t{SPU_STATUS_RUNNING});
    // With 0x104 as the stop address only the ila at 0x100 runs, and the pc then equals the limit
    // before bi is reached.
    EXPECT_EQ(spu_interp_run(rejoin.spu.get(), 0x100, 0x104), 0x104u);
    EXPECT_EQ(spu_interp_last_steps(), 1u);
    // Entered at a translated address: back at once, after no step.
    EXPECT_EQ(spu_interp_enter(rejoin.spu.get(), 0x180), 0x180u);
    EXPECT_EQ(spu_interp_last_steps(), 0u);
    // Without an image nothing rejoins: the interpreter runs the word there.
    rejoin.spu.put32(0x180, spu_asm_ri("stop", 0, 0, 0x7));
    // Dropping the image id makes the registration at 0x180 invisible to this context, so the same
    // program now runs on into the stop word written there.
    rejoin->image_id = kNoImage;
    EXPECT_EQ(spu_interp_enter(rejoin.spu.get(), 0x100), 0x7u);
}

TEST(SpuInterpFlow, BrslAsTheLastWordInterpretsTheCall) {
    test_register(kCallImage, 0x3000, set_r3_and_return);
    TestSpu s(kCallImage, 0x3FFFC);
    // The word after 0x3FFFC would be 0x40000, which wraps to 0, hence a link of 0. The pc moves
    // to 0x3000 and r3 stays 0, which shows that the registered function was not called and the
    // target is left to be interpreted.
    s.put32(0x3FFFC, spu_asm_ri("brasl", 0, 0, 0x3000 >> 2));
    EXPECT_EQ(spu_interp(s.get()), 0);
    EXPECT_EQ(s->pc, 0x3000u);
    EXPECT_EQ(s->gpr[3][0], 0u);
    EXPECT_EQ(s->gpr[0][0], 0u);
}

// The program branches to itself forever, so only the request can end it. The run halts and clears
// the old stop code: both the return value and the field are 0, not 0x55.
TEST(SpuInterpFlow, StopRequestHaltsAtTheNextStep) {
    SpuAssembler a(0x100);
    a.label("spin");
    a.branch(title::SPU_OP_BR, 0, "spin");
    Program p(a);
    p->stop_request = 1;
    p->stop_code = 0x55;
    EXPECT_EQ(spu_interp_enter(p.spu.get(), 0x100), 0u);
    EXPECT_EQ(p->status, uint32_t{SPU_STATUS_HALTED});
    EXPECT_EQ(p->stop_code, 0u);
}

// A nonzero result means the hook has served the stop and the run goes on. For other codes it
// returns 0, so stop 0x201 ends the run.
uint64_t serve_0x200(SpuContext* c) { return c->stop_code == 0x200; }

TEST(SpuInterpFlow, StopHookServesAndReceiveCompletesInPlace) {
    // The hooks are global, so the previous set is put back at the end. The checks are EXPECTs,
    // which let the test go on to that line even after a failure.
    SpuLv2Hooks saved = spu_lv2_hooks;
    spu_lv2_hooks.stop = serve_0x200;
    SpuAssembler a(0x100);
    a.stop(0x200);  // served: the run goes on
    a.stop(0x110);  // the port send's event: completed here
    a.rdch(7, SPU_RD_IN_MBOX);
    a.stop(0x201);
    Program p(a);
    // The port send takes its word from the outbound mailbox, which has to be empty afterwards.
    spu_fifo_push(&p->out_mbox, 0x33);
    Lv2PortSendWords& ev = lv2_port_send_words();
    ev = {0xD1, 0xD2, 0xD3, 1};
    EXPECT_EQ(spu_interp_enter(p.spu.get(), 0x100), 0x201u);
    EXPECT_EQ(spu_fifo_count(&p->out_mbox), 0u);
    EXPECT_EQ(ev.in_port_send, 0);
    EXPECT_EQ(p->gpr[7][0], 0u);  // the success code comes first
    EXPECT_EQ(p->in_pending_count, 3);  // four words, one read
    // The read does not shift the queue: the three event words are still in slots 1 to 3, behind
    // the success code that went to r7.
    EXPECT_EQ(p->in_pending[1], 0xD1u);
    EXPECT_EQ(p->in_pending[3], 0xD3u);
    spu_lv2_hooks = saved;
}

// iret jumps to srr0 in both halves. When that equals the recorded resume address, the saved
// registers come back and the saved flag clears. When it differs, the flag stays set and a message
// names both addresses. The 0x10 in the rb field is the enable bit, so interrupts are on
// afterwards.
TEST(SpuInterpFlow, IretRestoresTheSnapshotOnlyAtItsResumeAddress) {
    TestSpu s(kNoImage, 0x100);
    s.put32(0x100, spu_asm_rr("iret", 0, 0, 0x10));
    s->srr0 = 0x2000;
    s->irq_saved = 1;
    s->irq_resume_pc = 0x2000;
    s->irq_gpr_snapshot[9][0] = 0x99;
    EXPECT_EQ(spu_interp(s.get()), 0);
    EXPECT_EQ(s->pc, 0x2000u);
    EXPECT_EQ(s->gpr[9][0], 0x99u);
    EXPECT_EQ(s->irq_saved, 0u);
    EXPECT_EQ(s->irq_enable, 1u);

    s->pc = 0x100;
    s->irq_saved = 1;
    s->irq_resume_pc = 0x3000;
    std::string log = stderr_of([&] { spu_interp(s.get()); });
    EXPECT_EQ(s->irq_saved, 1u);
    EXPECT_NE(log.find("INTERP IRET to 02000 but save resume=03000"), std::string::npos);
}

TEST(SpuInterpFlow, UndecodableWordHaltsWithOneDump) {
    std::filesystem::path dir = test_temp_dir("spu_interp_dump");
    std::filesystem::create_directories(dir);
    std::string dump = (dir / "ls.bin").string();
    RUN_ISOLATED(({{"WYLO_SPU_LSDUMP", dump.c_str()}}), [&] {
        TestSpu s(kNoImage, 0x100);
        s.put32(0x100, 0x00800000);
        // This code must survive: an undecodable word halts the run with the pc still on it, but
        // sets no stop code of its own.
        s->stop_code = 0x42;
        uint32_t code = 0;
        std::string log = stderr_of([&] { code = spu_interp_enter(s.get(), 0x100); });
        ISO_CHECK(code == 0x42);
        ISO_CHECK(s->status == SPU_STATUS_HALTED && s->pc == 0x100);
        ISO_CHECK(log.find("[spu_interp] unimplemented op '.word' (0x00800000) at LS 0x00100") != std::string::npos);
        ISO_CHECK(log.find("[SPU] dumped 256KB LS -> ") != std::string::npos);
        ISO_CHECK(log.find(" r127=") != std::string::npos);
        ISO_CHECK(std::filesystem::file_size(dump) == SPU_LS_SIZE);
        // The second run meets the same word and must log it again, but the local store dump is
        // written only the first time.
        std::string again = stderr_of([&] { spu_interp_enter(s.get(), 0x100); });
        ISO_CHECK(again.find("unimplemented op") != std::string::npos);
        ISO_CHECK(again.find("dumped") == std::string::npos);
        return true;
    });
    std::filesystem::remove_all(dir);
}

// A dump file that cannot be opened must not hide the rest of the diagnosis: the failure is logged
// with its path and the register dump still appears.
TEST(SpuInterpFlow, UnwritableDumpPathIsReported) {
    RUN_ISOLATED(({{"WYLO_SPU_LSDUMP", "/nonexistent-folder/x/ls.bin"}}), [&] {
        TestSpu s(kNoImage, 0x100);
        s.put32(0x100, 0x00800000);
        std::string log = stderr_of([&] { spu_interp_enter(s.get(), 0x100); });
        ISO_CHECK(log.find("[SPU] LS dump to /nonexistent-folder/x/ls.bin failed") != std::string::npos);
        ISO_CHECK(log.find("GPR dump") != std::string::npos);
        return true;
    });
}

} // namespace
