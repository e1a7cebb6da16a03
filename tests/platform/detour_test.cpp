/*
 * Tests detours: hook_detour overwrites the start of a function with a jump to a callback and
 * hands back a trampoline that still runs the replaced code. The fixture tests write machine code
 * into a CodeBuffer, list it in ppu_game through bind, attempt a detour, then check the patched
 * bytes, the stderr line or the effect of a call. body, callback and the tests share the call
 * counters and g_trampoline, which SetUp clears before a test runs. The decoder that measures
 * prologue instructions is also tested alone, and filling the pool runs isolated because it leaves
 * no room for other detours.
 */
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "detour_fixture.h"
#include "host/code.h"
#include "src/platform/detour.h"
#include "test_support.h"

namespace {

constexpr uint32_t kGuest = 0x00001000;
constexpr size_t kBufferBytes = 0x10000;
// Atomic because the threaded test increments these on one thread while another polls them.
std::atomic<int> g_body_calls{0}, g_callback_calls{0};
// callback calls this without a null check, so hook_detour has to fill it before the patched
// function can be entered.
PpuHostFunction g_trampoline = nullptr;

void body(PpuContext* ctx) {
    ctx->gpr[3] += 1;
    g_body_calls.fetch_add(1);
}
// Adds 100 to gpr[4], while body adds 1 to gpr[3], so one context shows how often both ran. It
// calls through g_trampoline because calling the patched function again would re-enter callback
// without end.
void callback(PpuContext* ctx) {
    ctx->gpr[4] += 100;
    g_callback_calls.fetch_add(1);
    g_trampoline(ctx);
}
void plain_callback(PpuContext*) {}

// A bound library whose functions the test places.
class Detour : public testing::Test {
  protected:
    PpuGameLibrary saved = ppu_game;
    std::vector<PpuLiftedFunction> rows;
    // ppu_game.table points into rows, so the binding lasts only as long as the fixture, and a
    // second bind replaces the first. The last step clears the remaining library fields before
    // setting the table.
    void bind(std::vector<std::pair<uint32_t, const uint8_t*>> functions) {
        rows.clear();
        for (auto& f : functions)
            rows.push_back(
                {f.first, 0, reinterpret_cast<PpuHostFunction>(const_cast<uint8_t*>(f.second)), 0});
        ppu_game = {};
        ppu_game.table = rows.data();
        ppu_game.count = rows.size();
    }
    void SetUp() override {
        g_body_calls = 0;
        g_callback_calls = 0;
        g_trampoline = nullptr;
    }
    // Puts the earlier library back before rows is destroyed; otherwise ppu_game would keep a
    // dangling table.
    void TearDown() override { ppu_game = saved; }
};

// Returns what hook_detour printed to stderr; its result goes through ok because the return value
// is taken by the text.
std::string detouring(uint32_t guest, bool* ok, PpuHostFunction* tramp = nullptr) {
    testing::internal::CaptureStderr();
    *ok = hook_detour(guest, plain_callback, tramp);
    return testing::internal::GetCapturedStderr();
}

// The jump is FF 25 with a 4-byte displacement, 6 bytes in all. The 8-byte target is read from
// directly behind it, where a displacement of 0 points.
uint64_t absolute_target(const uint8_t* jump) {
    uint64_t target;
    std::memcpy(&target, jump + 6, sizeof target);
    return target;
}

TEST(DetourPrologue, EveryFormAndRefusal) {
    struct Case {
        std::vector<uint8_t> bytes;
        size_t length; // 0: refused
    } const cases[] = {
        {{0x53}, 1},
        {{0x41, 0x57}, 2},
        {{0x40, 0x53}, 2},
        {{0xB8, 1, 2, 3, 4}, 5},
        {{0x41, 0xB8, 1, 2, 3, 4}, 6},
        {{0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7, 8}, 10},
        {{0x48, 0x83, 0xEC, 0x28}, 4},
        {{0x48, 0x81, 0xEC, 0, 1, 0, 0}, 7},
        {{0x48, 0x8B, 0xC4}, 3},
        {{0x8B, 0xC1}, 2},
        {{0x89, 0xC8}, 2},
        {{0x4C, 0x89, 0xFF}, 3},
        {{0xC5, 0xF8, 0x28, 0xC1}, 4},
        {{0xC5, 0xF8, 0x29, 0x74, 0x24, 0x20}, 6},
        {{0xC5, 0xF8, 0x11, 0xB4, 0x24, 0, 1, 0, 0}, 9},
        {{0xC5, 0xF8, 0x10, 0x44, 0x24, 0x08}, 6},
        // Refused: other REX or ModRM bytes with the stack subtracts, memory operands, other VEX forms,
        // a REX prefix before any other opcode.
        {{0x49, 0x83, 0xEC, 0x20}, 0},
        {{0x48, 0x83, 0xC4, 0x20}, 0},
        {{0x48, 0x81, 0xED, 0, 1, 0, 0}, 0},
        {{0x48, 0x89, 0x5C, 0x24, 0x08}, 0},
        {{0x8B, 0x04, 0x24}, 0},
        {{0xC5, 0xF8, 0x11, 0x06}, 0},
        {{0xC5, 0xF8, 0x29, 0x74, 0x25, 0x20}, 0},
        {{0xC5, 0xF8, 0x29, 0x75, 0x20}, 0},
        {{0xC5, 0xF8, 0x58, 0xC1}, 0},
        {{0x40, 0xC5, 0xF8, 0x28, 0xC1}, 0},
        {{0x48, 0xE8, 0, 0, 0, 0}, 0},
        {{0xE9, 0, 0, 0, 0}, 0},
        {{0xF3, 0x0F, 0x1E, 0xFA}, 0},
        {{0xC3}, 0},
    };
    for (const Case& c : cases) {
        // Padding to 16 bytes lets the decoder look ahead of a short form without leaving the
        // vector: 53 becomes 53 CC CC and so on, and still has to give length 1.
        std::vector<uint8_t> code(c.bytes);
        code.resize(16, kFill);
        EXPECT_EQ(hook_prologue_insn_length(code.data()), c.length) << testing::PrintToString(c.bytes);
    }
}

TEST_F(Detour, TheTrampolineHoldsThePrologueAndJumpsBack) {
    struct Case {
        std::vector<uint8_t> prologue;
        // Whole instructions are taken until the 5-byte jump is covered. 48 83 EC 28 has only 4
        // bytes, so the following 3-byte move is included and the length is 7; with a 10-byte move
        // behind it the length is 14.
        size_t length;
    } const cases[] = {
        {{0x53, 0x48, 0x83, 0xEC, 0x20}, 5},
        {{0x48, 0x83, 0xEC, 0x28, 0x48, 0x8B, 0xC4}, 7},
        {{0x40, 0x53, 0x48, 0x83, 0xEC, 0x20}, 6},
        {{0x48, 0x83, 0xEC, 0x28, 0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7, 8}, 14},
        {{0xC5, 0xF8, 0x29, 0x74, 0x24, 0x20}, 6},
    };
    CodeBuffer code;
    ASSERT_NE(code.bytes, nullptr);
    for (size_t i = 0; i < std::size(cases); i++) {
        uint8_t* fn = code.bytes + 64 * i;
        std::memcpy(fn, cases[i].prologue.data(), cases[i].prologue.size());
        // Copied before the patch, because bytes 5 to 7 are later compared with what stood there.
        const std::vector<uint8_t> before(fn, fn + HOOK_PATCH_BYTES);
        bind({{kGuest, fn}});
        PpuHostFunction tramp = nullptr;
        bool ok = false;
        EXPECT_EQ(detouring(kGuest, &ok, &tramp), "");
        ASSERT_TRUE(ok) << i;
        const uint8_t* t = reinterpret_cast<const uint8_t*>(tramp);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(t) % HOOK_POOL_ALIGN, 0u);
        EXPECT_EQ(std::memcmp(t, cases[i].prologue.data(), cases[i].length), 0) << i;
        EXPECT_EQ(t[cases[i].length], 0xFF);
        EXPECT_EQ(t[cases[i].length + 1], 0x25);
        // The way back leads to the first instruction not copied, not to fn + 5. In the 7-byte
        // case fn + 5 would land inside the move that occupies bytes 4 to 6.
        EXPECT_EQ(absolute_target(t + cases[i].length), reinterpret_cast<uint64_t>(fn + cases[i].length))
            << i;
        // The function's first 8 bytes: a relative jump to the stub, then its own bytes 5 to 7.
        EXPECT_EQ(fn[0], 0xE9);
        EXPECT_EQ(std::memcmp(fn + 5, before.data() + 5, 3), 0) << i;
        int32_t displacement;
        std::memcpy(&displacement, fn + 1, sizeof displacement);
        // A relative jump counts from its own end, hence the 5. The displacement is signed, so the
        // stub may lie below the function.
        const uint8_t* stub = fn + 5 + displacement;
        EXPECT_EQ(absolute_target(stub), reinterpret_cast<uint64_t>(&plain_callback));
    }
}

TEST_F(Detour, APrologueOutsideTheFormsIsRefusedAndLeftAlone) {
    CodeBuffer code;
    ASSERT_NE(code.bytes, nullptr);
    const uint8_t stored[] = {0x48, 0x89, 0x5C, 0x24, 0x08, 0x57};
    // The push is understood and the store after it is not, so the refusal names offset 1 rather
    // than 0.
    const uint8_t later[] = {0x53, 0x48, 0x89, 0x5C, 0x24, 0x08};
    std::memcpy(code.bytes, stored, sizeof stored);
    std::memcpy(code.bytes + 64, later, sizeof later);
    bind({{kGuest, code.bytes}, {kGuest + 4, code.bytes + 64}});
    // Compared again at the end: a refused detour must not use up pool space.
    size_t used = hook_trampoline_pool_used();
    bool ok = true;
    EXPECT_EQ(detouring(kGuest, &ok),
              "[rb] detour 00001000: prologue byte 48 89 5C at +0 not understood -- not installed\n");
    EXPECT_FALSE(ok);
    EXPECT_EQ(detouring(kGuest + 4, &ok),
              "[rb] detour 00001004: prologue byte 48 89 5C at +1 not understood -- not installed\n");
    EXPECT_FALSE(ok);
    EXPECT_EQ(std::memcmp(code.bytes, stored, sizeof stored), 0);
    EXPECT_EQ(hook_trampoline_pool_used(), used);
}

TEST_F(Detour, TheCallbackRunsAndReachesTheGameFunctionOnce) {
    CodeBuffer code;
    ASSERT_NE(code.bytes, nullptr);
    put_callable(code.bytes, body);
    bind({{kGuest, code.bytes}});
    auto fn = reinterpret_cast<PpuHostFunction>(code.bytes);
    PpuContext ctx{};
    // Called once unpatched, to show that the fixture itself works; gpr[3] therefore starts at 1
    // before the detour.
    fn(&ctx);
    EXPECT_EQ(ctx.gpr[3], 1u);
    ASSERT_TRUE(hook_detour(kGuest, callback, &g_trampoline));
    fn(&ctx);
    EXPECT_EQ(ctx.gpr[3], 2u);
    EXPECT_EQ(ctx.gpr[4], 100u);
    // A second detour finds the jump and is refused; the first stays.
    bool ok = true;
    std::string err = detouring(kGuest, &ok);
    EXPECT_FALSE(ok);
    // The bytes after E9 belong to a displacement that depends on where the stub lies, so only the
    // start and the end of the message are compared.
    EXPECT_EQ(err.rfind("[rb] detour 00001000: prologue byte E9 ", 0), 0u) << err;
    EXPECT_NE(err.find(" at +0 not understood -- not installed\n"), std::string::npos) << err;
    fn(&ctx);
    EXPECT_EQ(ctx.gpr[3], 3u);
    EXPECT_EQ(ctx.gpr[4], 200u);
    EXPECT_EQ(g_callback_calls.load(), 2);
}

TEST_F(Detour, AStartOffItsAlignmentIsPatchedInsideOneLineOnly) {
    CodeBuffer code;
    ASSERT_NE(code.bytes, nullptr);
    uint8_t* inside = code.bytes + 0x24; // not 8-aligned; its 8 bytes lie in one 64-byte line
    uint8_t* across = code.bytes + 0x7C; // its 8 bytes cross into the next line
    put_callable(inside, body);
    put_callable(across, body);
    bind({{kGuest, inside}, {kGuest + 4, across}});
    // Both functions hold the same prologue, so the position alone decides: 0x24 to 0x2B stays
    // below 0x40, while 0x7C to 0x83 crosses 0x80.
    ASSERT_TRUE(hook_detour(kGuest, callback, &g_trampoline));
    PpuContext ctx{};
    reinterpret_cast<PpuHostFunction>(inside)(&ctx);
    EXPECT_EQ(ctx.gpr[3], 1u);
    EXPECT_EQ(ctx.gpr[4], 100u);
    bool ok = true;
    EXPECT_EQ(detouring(kGuest + 4, &ok),
              "[rb] detour 00001004: its first 8 bytes cross a 64-byte line -- not installed\n");
    EXPECT_FALSE(ok);
    EXPECT_EQ(across[0], 0x53);
}

TEST_F(Detour, WithoutAFunctionThereIsNothingToDetour) {
    CodeBuffer code;
    ASSERT_NE(code.bytes, nullptr);
    put_callable(code.bytes, body);
    ppu_game = {};
    EXPECT_FALSE(hook_detours_ready());
    bool ok = true;
    EXPECT_EQ(detouring(kGuest, &ok), "[rb] detour 00001000: no lifted function\n");
    EXPECT_FALSE(ok);
    // A row with a null function makes the library ready but counts as no function, just like the
    // address kGuest + 4, which has no row.
    bind({{kGuest, code.bytes}, {kGuest + 8, nullptr}});
    EXPECT_TRUE(hook_detours_ready());
    EXPECT_EQ(detouring(kGuest + 4, &ok), "[rb] detour 00001004: no lifted function\n");
    EXPECT_EQ(detouring(kGuest + 8, &ok), "[rb] detour 00001008: no lifted function\n");
    EXPECT_FALSE(ok);
}

TEST_F(Detour, AFunctionIsPatchedWhileAnotherThreadRunsIt) {
    CodeBuffer code;
    ASSERT_NE(code.bytes, nullptr);
    put_callable(code.bytes, body);
    bind({{kGuest, code.bytes}});
    struct Caller {
        std::atomic<bool> stop{false};
        std::thread thread;
        // Stops and joins even when a failed ASSERT leaves the test early; destroying a joinable
        // std::thread would end the process. caller is declared after code, so the thread is gone
        // before the bytes are released.
        ~Caller() {
            stop = true;
            thread.join();
        }
    } caller;
    caller.thread = std::thread([&] {
        PpuContext ctx{};
        PpuHostFunction volatile fn = reinterpret_cast<PpuHostFunction>(code.bytes);
        while (!caller.stop.load())
            fn(&ctx);
    });
    // Waits until the thread is really inside its loop, so that the patch meets running code.
    ASSERT_SOON(g_body_calls.load() > 0);
    ASSERT_TRUE(hook_detour(kGuest, callback, &g_trampoline));
    ASSERT_SOON(g_callback_calls.load() > 0);
    // Every call after the patch went through the callback to the game's function.
    EXPECT_GE(g_body_calls.load(), g_callback_calls.load());
}

// In a fresh process: the pool holds 1,365 detours of 48 bytes.
TEST_F(Detour, ThePoolRefusesThe1366th) {
    // The threadsafe style starts the program anew for the child, so detours from earlier tests
    // take no part of its pool.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    RUN_ISOLATED_MATCHING({}, "\\[rb\\] detour 00004FFC: no memory near the code\n", [this] {
        constexpr uint32_t kCount = 1366, kSlot = 16;
        CodeBuffer code(kCount * kSlot);
        ISO_CHECK(code.bytes != nullptr);
        std::vector<std::pair<uint32_t, const uint8_t*>> functions;
        for (uint32_t i = 0; i < kCount; i++) {
            const uint8_t prologue[] = {0x53, 0x48, 0x83, 0xEC, 0x20, 0xC3};
            std::memcpy(code.bytes + kSlot * i, prologue, sizeof prologue);
            // Guest addresses are 0x0C apart: the last one is 0x1000 + 0x0C * 1365 = 0x4FFC, the
            // address in the expected message.
            functions.push_back({kGuest + 0x0C * i, code.bytes + kSlot * i});
        }
        bind(functions);
        for (uint32_t i = 0; i + 1 < kCount; i++)
            ISO_CHECK(hook_detour(kGuest + 0x0C * i, plain_callback, nullptr));
        // 1365 * 48 = 65,520 bytes are used; the 16 left over cannot hold another 48.
        ISO_CHECK(hook_trampoline_pool_used() == HOOK_POOL_BYTES - 16);
        ISO_CHECK(!hook_detour(kGuest + 0x0C * (kCount - 1), plain_callback, nullptr));
        return true;
    });
    GTEST_FLAG_SET(death_test_style, "fast");
}

} // namespace
