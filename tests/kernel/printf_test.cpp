/*
 * Checks the guest printf family, which formats text held in guest memory with arguments from
 * registers, the caller's stack or a guest va_list. One table of formats and expected texts runs
 * through each of these sources, so they have to agree. Single cases then cover bounded buffers, a
 * null format, %n and the top of the guest space. The rest covers the four SPU printf hooks,
 * output to standard error and registration by NID. The print buffer is filled with 0x55 before
 * use, so a missing terminator or a write too far is visible.
 */
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/calls/guest_fixture.h"
#include "libs/sys_printf.h"
#include "src/core/hle/hle_registry.h"

namespace {

constexpr uint32_t kFormat = 0x00400000;
constexpr uint32_t kText = 0x00401000;
constexpr uint32_t kPrintBuffer = 0x00402000;
constexpr uint32_t kVaList = 0x00403000;
constexpr uint32_t kWord = 0x00404000;
constexpr uint32_t kBufferSize = 0x800;
constexpr uint32_t kHookCode = 0x00F10000;
constexpr uint32_t kHookOpd = 0x10230000;
// The first address past the guest space, not the last one inside it.
constexpr uint64_t kTop = VM_GUEST_SPACE;

void put_text(uint32_t at, const std::string& s) { std::memcpy(vm_base + at, s.c_str(), s.size() + 1); }
std::string guest_string(uint32_t at) {
    return reinterpret_cast<const char*>(vm_base + at);
}

// Places the arguments in slots first, first + 1, ...: registers r3 + k, then the caller's stack.
void put_slots(PpuContext* c, uint32_t first, const std::vector<uint64_t>& args) {
    for (uint32_t i = 0; i < args.size(); i++) {
        uint32_t k = first + i;
        // Slots 0 to 7 are r3 to r10. Slot 8 lies at r1 + 48 + 64 = r1 + 112 and slot 9 at r1 +
        // 120, so numbering simply continues from the registers onto the stack.
        if (k < 8) c->gpr[3 + k] = args[i];
        else vm_write64(static_cast<uint32_t>(c->gpr[1]) + 48 + 8 * k, args[i]);
    }
}

void put_va_list(const std::vector<uint64_t>& args) {
    for (uint32_t i = 0; i < args.size(); i++) vm_write64(kVaList + 8 * i, args[i]);
}

// Arguments are whole 64-bit slots, so a case can put junk in the upper half and show which
// conversions ignore it.
struct Case {
    std::string format;
    std::vector<uint64_t> args;
    std::string expected;
};
// GoogleTest finds this through the type of its argument, so it must stay in the same namespace as
// Case. It makes a failure show the format rather than raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.format << '"'; }

// The most text one conversion may produce, all blanks. "%600d" of 1 expects exactly this: the
// digit belongs in column 600, which lies beyond the cut.
const std::string kPad600 = std::string(GUEST_FORMAT_CONVERSION_MAX, ' ');
const std::string kLongFlags = std::string(70, '-');

// Some rules the rows fix: %d, %ld and %lx read the low 32 bits and only ll reads 64, so
// 0xFFFFFFFF is -1 or 4294967295. An h does not narrow, so %hu of 0x1FFFF gives 131071. A negative
// width from * aligns left, and a negative precision counts as absent. An unknown conversion such
// as %f prints its letter and takes no argument, which leaves the 5 for the %d after it.
const Case kCases[] = {
    {"%d %ld %lld", {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}, "-1 -1 4294967295"},
    {"%x|%llx|%lx", {0x100000002, 0x100000002, 0x100000002}, "2|100000002|2"},
    {"%lli|%u|%llu", {0xFFFFFFFFFFFFFFFE, 0xFFFFFFFE, 0xFFFFFFFFFFFFFFFE}, "-2|4294967294|18446744073709551614"},
    {"%5.2s|", {kText}, "   ab|"},
    {"%-5s|%s", {kText, 0}, "abc  |(null)"},
    {"%*d|", {static_cast<uint32_t>(-4), 7}, "7   |"},
    {"%.*d|%.*d", {static_cast<uint32_t>(-1), 42, 3, 7}, "42|007"},
    {"%p %p", {0x10000, 0xABCD00000000}, "0x10000 0x0"},
    {"%f %d", {5}, "f 5"},
    {"%c%c", {0x141, 0x42}, "AB"},
    {"%hhu %hu", {0x100000005, 0x1FFFF}, "5 131071"},
    {"%05o|%#X|%+i|% d", {8, 255, 3, 4}, "00010|0XFF|+3| 4"},
    {"100%% %zu%d", {7}, "100% zu7"},
    {"end%", {}, "end"},
    {"%d%d%d%d%d%d%d%d%d", {1, 2, 3, 4, 5, 6, 7, 8, 9}, "123456789"},
    {"%600d", {1}, kPad600},
    {"[%600s]", {kText}, "[" + kPad600 + "]"},
    // A flag run past the directive's room: the rest is dropped, each argument fetched once.
    {"%" + kLongFlags + "d|%d", {5, 6}, "5|6"},
    {"%" + kLongFlags + "*d|%d", {3, 9, 4}, "9|4"},
    {"%" + kLongFlags + "5.*d|%d", {2, 9, 4}, "9|4"},
    // Guest-sized fields show what the cut shows, without the host padding gigabytes.
    {"%*d|%d", {0x7FFFFFFF, 7, 8}, kPad600 + "|8"},
    {"%-*d|", {0x80000001, 7}, "7" + kPad600.substr(1) + "|"},
    {"%-999999999d|", {7}, "7" + kPad600.substr(1) + "|"},
    {"%.*d|", {0x7FFFFFFF, 7}, std::string(GUEST_FORMAT_CONVERSION_MAX, '0') + "|"},
};

class GuestPrintf : public testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        ctx = test_guest_context();
        put_text(kText, "abc");
        put_text(kFormat, GetParam().format);
        std::memset(vm_base + kPrintBuffer, 0x55, kBufferSize);
    }
    PpuContext ctx;
};

TEST_P(GuestPrintf, RegistersAndStackFromEachFirstSlot) {
    const Case& c = GetParam();
    ctx.gpr[3] = kPrintBuffer;
    ctx.gpr[4] = kFormat;
    // Buffer and format take slots 0 and 1, so arguments start at slot 2. The row with nine
    // numbers then has six in registers and three on the stack.
    put_slots(&ctx, 2, c.args);
    _sys_sprintf(&ctx);
    EXPECT_EQ(guest_string(kPrintBuffer), c.expected);
    EXPECT_EQ(ctx.gpr[3], c.expected.size());

    // A fresh context drops the first layout. Starting at slot 1, the same nine numbers split into
    // seven in registers and two on the stack, so the crossing falls on a different argument.
    ctx = test_guest_context();
    ctx.gpr[3] = kFormat;
    put_slots(&ctx, 1, c.args);
    // The second field is the first slot to read and the third a guest va_list address; with 0
    // there, the reader takes registers and stack.
    GuestVaReader from_r4{&ctx, 1, 0};
    EXPECT_EQ(guest_format(kFormat, &from_r4), c.expected);
}

TEST_P(GuestPrintf, GuestVaList) {
    const Case& c = GetParam();
    put_va_list(c.args);
    ctx.gpr[3] = kPrintBuffer;
    // Larger than any expected text in the table, so the bound never cuts here; cutting has its
    // own test below.
    ctx.gpr[4] = kBufferSize;
    ctx.gpr[5] = kFormat;
    ctx.gpr[6] = kVaList;
    _sys_vsnprintf(&ctx);
    EXPECT_EQ(guest_string(kPrintBuffer), c.expected);
    EXPECT_EQ(ctx.gpr[3], c.expected.size());
}

INSTANTIATE_TEST_SUITE_P(Conversions, GuestPrintf, testing::ValuesIn(kCases));

class GuestPrintfCall : public testing::Test {
  protected:
    void SetUp() override {
        ctx = test_guest_context();
        std::memset(vm_base + kPrintBuffer, 0x55, kBufferSize);
    }
    PpuContext ctx;
};

TEST_F(GuestPrintfCall, StackSlotsEightAndNineAtR1Plus112And120) {
    put_text(kFormat, "%d %d %d %d %d %d %d %d %d");
    for (int k = 1; k < 8; k++) ctx.gpr[3 + k] = k;
    // The upper half is all ones and must be ignored by %d, which reads 8 from the low half.
    vm_write64(TEST_STACK_POINTER + 112, 0xFFFFFFFF00000008);
    vm_write64(TEST_STACK_POINTER + 120, 9);
    GuestVaReader reader{&ctx, 1, 0};
    EXPECT_EQ(guest_format(kFormat, &reader), "1 2 3 4 5 6 7 8 9");
}

TEST_F(GuestPrintfCall, BoundedFormsCutAndReturnTheFullLength) {
    put_text(kFormat, "0123456789");
    struct Bound {
        uint32_t size;
        std::string stored;  // up to the first byte left alone
    };
    // Size 4 keeps three digits and the terminator, 0 stores nothing, 11 just fits, and 10 loses
    // the last digit. Lengths are given explicitly because the strings contain their terminator.
    for (const Bound& b : {Bound{4, std::string("012\0", 4)}, Bound{0, ""}, Bound{11, std::string("0123456789\0", 11)},
                           Bound{10, std::string("012345678\0", 10)}}) {
        std::memset(vm_base + kPrintBuffer, 0x55, kBufferSize);
        ctx.gpr[3] = kPrintBuffer;
        ctx.gpr[4] = 0x100000000ull | b.size;  // only the low 32 bits count
        ctx.gpr[5] = kFormat;
        _sys_snprintf(&ctx);
        EXPECT_EQ(ctx.gpr[3], 10u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(vm_base + kPrintBuffer), b.stored.size()),
                  b.stored);
        // The byte right after the stored part must be untouched, and for size 0 that is the first
        // byte of the buffer.
        EXPECT_EQ(vm_base[kPrintBuffer + b.stored.size()], 0x55) << b.size;
    }
}

TEST_F(GuestPrintfCall, NullFormatIsEmpty) {
    ctx.gpr[3] = kPrintBuffer;
    ctx.gpr[4] = 0;
    _sys_sprintf(&ctx);
    EXPECT_EQ(ctx.gpr[3], 0u);
    EXPECT_EQ(vm_base[kPrintBuffer], 0);
    EXPECT_EQ(vm_base[kPrintBuffer + 1], 0x55);
    ctx.gpr[3] = 0;
    _sys_printf(&ctx);
    EXPECT_EQ(ctx.gpr[3], 0u);
}

TEST_F(GuestPrintfCall, PercentNStoresTheLengthSoFarBigEndian) {
    put_text(kFormat, "ab%ncd%n");
    vm_write32(kWord, 0xDEADBEEF);
    // The second %n gets address 0: it still takes its argument but stores nothing, and formatting
    // goes on.
    put_va_list({kWord, 0});
    ctx.gpr[3] = kFormat;
    ctx.gpr[4] = kVaList;
    GuestVaReader reader{&ctx, 0, kVaList};
    EXPECT_EQ(guest_format(kFormat, &reader), "abcd");
    EXPECT_EQ(vm_read32(kWord), 2u);
    // The count of 2 is in the last byte of the word, as big-endian order requires.
    EXPECT_EQ(vm_base[kWord + 3], 2);
}

// Texts, formats and buffers at the top of the guest space stop there; the bytes past it are
// never read or written.
TEST_F(GuestPrintfCall, NothingPassesTheTopOfTheGuestSpace) {
    // A reader that crossed the top would bring back a Q, and a writer that crossed it would
    // overwrite one.
    std::memset(vm_base + kTop, 'Q', 16);
    std::memcpy(vm_base + kTop - 3, "xyz", 3);
    put_text(kFormat, "<%s>");
    GuestVaReader reader{&ctx, 0, 0};
    ctx.gpr[3] = static_cast<uint32_t>(kTop - 3);
    EXPECT_EQ(guest_format(kFormat, &reader), "<xyz>");

    reader = {&ctx, 0, 0};
    // The format itself ends at the top without a terminator; the boundary ends it after "yz".
    EXPECT_EQ(guest_format(static_cast<uint32_t>(kTop - 2), &reader), "yz");

    put_text(kFormat, "abcd");
    ctx.gpr[3] = static_cast<uint32_t>(kTop - 2);
    ctx.gpr[4] = kFormat;
    _sys_sprintf(&ctx);
    EXPECT_EQ(ctx.gpr[3], 4u);
    // Only two of the four characters fit, and no terminator is written because it would fall past
    // the top. The returned length is still 4.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(vm_base + kTop - 2), 3), "abQ");
}

// The hook is a plain function without captures, so it leaves what it saw in globals for the test
// to read.
PpuContext g_hook_seen;
uint32_t g_hook_calls;
void hook(PpuContext* c) {
    g_hook_seen = *c;
    g_hook_calls++;
    // Sets bits above the low 32 so the test can tell that the wrapper cuts the hook's result to
    // 32 bits.
    c->gpr[3] = 0x1234500000000ull | (c->gpr[3] + 1);
}

using Handler = void (*)(PpuContext*);
const Handler kHooks[] = {_sys_spu_printf_attach_group, _sys_spu_printf_detach_group,
                          _sys_spu_printf_attach_thread, _sys_spu_printf_detach_thread};

TEST_F(GuestPrintfCall, SpuHooksCallTheirOwnFunctionOnlyWhileSet) {
    test_game_library();
    ppu_function_insert(kHookCode, hook);
    test_write_opd(kHookOpd, kHookCode, 0x10008000);
    for (uint32_t which = 0; which < 4; which++) {
        // Puts the hook in one of r3 to r6 and 0 in the others. The register order matches kHooks,
        // so each pass sets exactly one hook and clears the one set before.
        for (int i = 0; i < 4; i++) ctx.gpr[3 + i] = i == static_cast<int>(which) ? kHookOpd : 0;
        _sys_spu_printf_initialize(&ctx);
        EXPECT_EQ(ctx.gpr[3], 0u);
        for (uint32_t h = 0; h < 4; h++) {
            g_hook_calls = 0;
            // The upper half is ones on purpose: the hook must see only 0x10 + h, and its answer
            // comes back as 0x11 + h.
            ctx.gpr[3] = 0xFFFFFFFF00000010ull + h;
            kHooks[h](&ctx);
            if (h == which) {
                EXPECT_EQ(g_hook_calls, 1u);
                EXPECT_EQ(g_hook_seen.gpr[3], 0x10u + h);
                EXPECT_EQ(ctx.gpr[3], 0x11u + h);
            } else {
                EXPECT_EQ(g_hook_calls, 0u);
                EXPECT_EQ(ctx.gpr[3], SPU_PRINTF_NO_HOOK);
            }
        }
    }
    _sys_spu_printf_finalize(&ctx);
    EXPECT_EQ(ctx.gpr[3], 0u);
    // The last pass left the fourth hook set, so NO_HOOK from that one shows that finalize cleared
    // it.
    for (Handler h : kHooks) {
        ctx.gpr[3] = 1;
        h(&ctx);
        EXPECT_EQ(ctx.gpr[3], SPU_PRINTF_NO_HOOK);
    }
}

} // namespace

namespace {

TEST_F(GuestPrintfCall, PrintfWritesTheTextUnchangedToStandardError) {
    put_text(kFormat, "%d %ld %lld");
    ctx.gpr[3] = kFormat;
    ctx.gpr[4] = ctx.gpr[5] = ctx.gpr[6] = 0xFFFFFFFF;
    testing::internal::CaptureStderr();
    _sys_printf(&ctx);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "-1 -1 4294967295");
    // The length without a terminator: 2 + 1 + 2 + 1 + 10 = 16.
    EXPECT_EQ(ctx.gpr[3], 16u);
}

TEST(GuestPrintfRegistry, TheTwelveAreContextHandlersByNid) {
    const std::pair<uint32_t, void (*)(PpuContext*)> expected[] = {
        {NID_SYS_PRINTF, _sys_printf},
        {NID_SYS_VPRINTF, _sys_vprintf},
        {NID_SYS_SPRINTF, _sys_sprintf},
        {NID_SYS_VSPRINTF, _sys_vsprintf},
        {NID_SYS_SNPRINTF, _sys_snprintf},
        {NID_SYS_VSNPRINTF, _sys_vsnprintf},
        {NID_SYS_SPU_PRINTF_INITIALIZE, _sys_spu_printf_initialize},
        {NID_SYS_SPU_PRINTF_FINALIZE, _sys_spu_printf_finalize},
        {NID_SYS_SPU_PRINTF_ATTACH_GROUP, _sys_spu_printf_attach_group},
        {NID_SYS_SPU_PRINTF_DETACH_GROUP, _sys_spu_printf_detach_group},
        {NID_SYS_SPU_PRINTF_ATTACH_THREAD, _sys_spu_printf_attach_thread},
        {NID_SYS_SPU_PRINTF_DETACH_THREAD, _sys_spu_printf_detach_thread},
    };
    sys_printf_register();
    // Compares handler addresses, so two entries swapped under each other's NID would fail even
    // though both are registered.
    for (const auto& [nid, handler] : expected) {
        const HleCtxEntry* e = hle_lookup_ctx(nid);
        ASSERT_NE(e, nullptr) << std::hex << nid;
        EXPECT_EQ(e->handler, handler) << e->name;
    }
}

} // namespace
