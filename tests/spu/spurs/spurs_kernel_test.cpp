#include <gtest/gtest.h>

#include "host/process.h"
#include "spu/fingerprint.h"
#include "spu/spu_test_support.h"
#include "spurs_test_support.h"

using namespace spurs_test;

namespace {

constexpr uint32_t kResultLs = 0x3000;

// A policy module for the interpreter: polls through 0x290, puts the selection (r3) to the guest
// address in the low word of its data (r4 word 1), and returns through its link (0x808).
std::vector<uint8_t> interpreted_module() {
    title::SpuAssembler a(SPURS_PM_LS);
    a.opi("ori", 30, 0, 0);
    a.ila(9, SPURS_SELECT_WORKLOAD);
    a.op("bisl", 0, 9, 0);
    a.ila(20, kResultLs);
    a.stqd(3, 0, 20);
    a.opi("rotqbyi", 22, 4, 4);
    emit_put(a, 20, 22, 16);
    a.bi(30);
    return a.bytes();
}

uint32_t add_workload(const Instance& a, uint32_t pm, uint32_t size, uint32_t data) {
    static const uint8_t priorities[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    const uint32_t wid = a.scratch(0xF000), table = a.scratch(0xF010);
    std::memcpy(vm_base + table, priorities, 8);
    EXPECT_EQ(cellSpursAddWorkload(a.in, wid, pm, size, data, table, 1, 1), 0u);
    return be32(wid);
}

TEST(SpursKernel, InterpretedModuleSelectsAndExits) {
    Instance a;
    const uint32_t pm = a.scratch(0x1000), result = a.scratch(0x800);
    put_bytes_at(pm, interpreted_module());
    const uint32_t w = add_workload(a, pm, 0x100, result);
    put_be32(result + 4, 0xFFFFFFFF);
    ASSERT_EQ(cellSpursReadyCountStore(a.in, w, 1), 0u);
    ASSERT_SOON(be32(result + 4) == SPURS_POLL_READY);
    EXPECT_EQ(be32(result), w) << "the selected workload is the module's own";
    ASSERT_EQ(cellSpursReadyCountStore(a.in, w, 0), 0u);
}

TEST(SpursKernel, ModulesOfTheLargestSizeLoadAndOneByteMoreIsRefused) {
    {
        Instance a;
        const uint32_t pm = a.scratch(0x1000), result = a.scratch(0x800);
        std::memset(vm_base + pm, 0, SPURS_PM_SIZE_MAX);
        put_bytes_at(pm, interpreted_module());
        const uint32_t w = add_workload(a, pm, SPURS_PM_SIZE_MAX, result);
        put_be32(result + 4, 0xFFFFFFFF);
        ASSERT_EQ(cellSpursReadyCountStore(a.in, w, 1), 0u);
        ASSERT_SOON(be32(result + 4) == SPURS_POLL_READY);
        ASSERT_EQ(cellSpursReadyCountStore(a.in, w, 0), 0u);
    }
    struct Case {
        const char* what;
        uint32_t size;
        bool at_top;
    } const cases[] = {{"one byte more", SPURS_PM_SIZE_MAX + 1, false},
                       {"size 0", 0, false},
                       {"past the top of guest memory", 0x100, true}};
    for (const Case& c : cases) {
        Instance a;
        const uint32_t pm = c.at_top ? 0xFFFFFF80u : a.scratch(0x1000), result = a.scratch(0x800);
        if (!c.at_top) put_bytes_at(pm, interpreted_module());
        put_be32(result + 4, 0xFFFFFFFF);
        const uint32_t w = add_workload(a, pm, c.size, result);
        const uint32_t before = spurs_kernel_modules_refused();
        std::string err = stderr_of([&] {
            EXPECT_EQ(cellSpursReadyCountStore(a.in, w, 1), 0u);
            EXPECT_TRUE(test_wait_until([&] { return spurs_kernel_modules_refused() > before; })) << c.what;
            cellSpursReadyCountStore(a.in, w, 0);
        });
        EXPECT_EQ(be32(result + 4), 0xFFFFFFFFu) << c.what << ": the module never ran";
        EXPECT_NE(err.find("cannot be loaded"), std::string::npos) << c.what;
    }
}

// A module that stops with a code of its own ends its turn with a line, and the kernel selects it
// again as if it had returned; the line is not repeated at the selection rate.
TEST(SpursKernel, AModuleStoppingWithAnotherCodeEndsItsTurn) {
    constexpr uint32_t kOwnStop = 0x1234;
    constexpr uint32_t kTurns = 40; // well past the line's cap
    Instance a;
    const uint32_t pm = a.scratch(0x1000), result = a.scratch(0x800);
    title::SpuAssembler m(SPURS_PM_LS);
    m.stop(kOwnStop);
    put_bytes_at(pm, m.bytes());
    const uint32_t w = add_workload(a, pm, 0x100, result);
    const uint32_t before = spurs_kernel_unreturned_turns();
    std::string err = stderr_of([&] {
        EXPECT_EQ(cellSpursReadyCountStore(a.in, w, 1), 0u);
        EXPECT_TRUE(test_wait_until([&] { return spurs_kernel_unreturned_turns() >= before + kTurns; }));
        EXPECT_EQ(cellSpursReadyCountStore(a.in, w, 0), 0u);
    });
    EXPECT_NE(err.find("ended without exitToKernel: status 0x2 stop 0x1234 pc 0x00A04"), std::string::npos)
        << err;
    EXPECT_LT(count_lines_with(err, "ended without exitToKernel"), static_cast<int>(kTurns))
        << "one line per turn";
}

// A translated module: polls through 0x290 and checks the answer, takes its ready count back
// with a lock-line update, adds 1 to its turn word (its data) and leaves through 0x808.
std::atomic<uint32_t> g_bad_polls{0};
std::atomic<uint64_t> g_turn_thread{0}; // the host thread of the last turn
uint64_t lifted_module(SpuContext* c) {
    g_turn_thread = host_thread_id();
    const uint32_t in = spu_ls_read32(c, 0x1C4), wid = spu_ls_read32(c, 0x1DC), turn = c->gpr[4][1];
    spuop::call(c, SPURS_SELECT_WORKLOAD, SPURS_PM_LS + 0x10);
    if (c->gpr[3][0] != wid && c->gpr[3][0] != WID_NONE) g_bad_polls++;
    lockline_update(c, in + (wid & ~3u), [wid](uint32_t v) { return v & ~(0xFF000000u >> (8 * (wid & 3))); });
    lockline_update(c, turn, [](uint32_t v) { return v + 1; });
    c->pc = SPURS_EXIT_TO_KERNEL;
    c->next_fn = spu_indirect_branch;
    return 0;
}

std::vector<uint8_t> lifted_module_bytes() {
    std::vector<uint8_t> b(64);
    for (size_t i = 0; i < b.size(); i++)
        b[i] = static_cast<uint8_t>(0x5A ^ i);
    return b;
}

// A translated module, found by the fingerprint of its bytes.
void register_module(const std::vector<uint8_t>& b, SpuLiftedFn fn, int32_t image, const char* name) {
    spu_workload_register_img(spu_image_fingerprint(b.data(), b.size()), fn, image, name);
}

void register_lifted_module() {
    static bool done = (register_module(lifted_module_bytes(), lifted_module, 3901, "test module"), true);
    (void)done;
}

TEST(SpursKernel, LiftedModuleTakesTurnsAndReturnsToTheKernel) {
    register_lifted_module();
    Instance a(2);
    const uint32_t pm = a.scratch(0x1000), turn = a.scratch(0x800);
    put_bytes_at(pm, lifted_module_bytes());
    put_be32(turn, 0);
    const uint32_t w = add_workload(a, pm, 64, turn);
    g_bad_polls = 0;
    for (uint32_t n = 1; n <= 20; n++) {
        ASSERT_EQ(cellSpursReadyCountStore(a.in, w, 1), 0u);
        ASSERT_SOON(be32(turn) >= n);
        ASSERT_SOON(load8(a.in + READY_COUNT + w) == 0);
    }
    EXPECT_EQ(g_bad_polls.load(), 0u);
}

// Exit if no work: each round of work starts the SPU again, on the host thread its slot keeps
// parked between rounds rather than a new one.
TEST(SpursKernel, AnSpuStartedAgainRunsOnItsParkedHostThread) {
    register_lifted_module();
    Instance a(1, true);
    const uint32_t pm = a.scratch(0x1000), turn = a.scratch(0x800);
    put_bytes_at(pm, lifted_module_bytes());
    put_be32(turn, 0);
    const uint32_t w = add_workload(a, pm, 64, turn);
    uint64_t first = 0;
    for (uint32_t n = 1; n <= 3; n++) {
        ASSERT_EQ(cellSpursReadyCountStore(a.in, w, 1), 0u);
        ASSERT_EQ(cellSpursWakeUp(a.in), 0u);
        ASSERT_SOON(be32(turn) >= n);
        ASSERT_SOON(load8(a.in + SPU_ON) == 0) << "round " << n;
        if (n == 1) first = g_turn_thread.load();
        EXPECT_EQ(g_turn_thread.load(), first) << "round " << n;
    }
}

// The same turn, once the other SPU of the instance waits idle.
uint64_t lifted_module_after_idle(SpuContext* c) {
    const uint32_t in = spu_ls_read32(c, 0x1C4), own = 1u << spu_ls_read32(c, 0x1C8);
    while ((load8(in + IDLE_SPUS) & ~own) == 0)
        std::this_thread::yield();
    return lifted_module(c);
}

// The test module's bytes with byte i changed, another fingerprint, registered once with its own
// translation.
std::vector<uint8_t> lifted_module_variant(size_t i, SpuLiftedFn fn, int32_t image, const char* name) {
    static bool registered[2] = {};
    std::vector<uint8_t> b = lifted_module_bytes();
    b[i] ^= 0xFF;
    if (!registered[i]) register_module(b, fn, image, name);
    registered[i] = true;
    return b;
}

// Exit if no work with two SPUs: the one that went idle first waits for work, and leaves as soon as
// the other's leaving makes them all idle, not at the end of its wait.
TEST(SpursKernel, TheLastSpuToGoIdleTakesTheOthersAlong) {
    const std::vector<uint8_t> module =
        lifted_module_variant(0, lifted_module_after_idle, 3902, "test module after idle");
    Instance a(2, true);
    spurs_set_waits(TEST_LONG_WAIT_MS, 20, 1); // only a wake ends an idle SPU's wait
    const uint32_t pm = a.scratch(0x1000), turn = a.scratch(0x800);
    put_bytes_at(pm, module);
    put_be32(turn, 0);
    const uint32_t w = add_workload(a, pm, 64, turn);
    for (uint32_t n = 1; n <= 3; n++) {
        ASSERT_EQ(cellSpursReadyCountStore(a.in, w, 1), 0u);
        ASSERT_EQ(cellSpursWakeUp(a.in), 0u);
        ASSERT_SOON(be32(turn) >= n);
        ASSERT_SOON(load8(a.in + SPU_ON) == 0) << "round " << n;
        EXPECT_EQ(load8(a.in + IDLE_SPUS), 0u);
    }
}

// The same turn, noting whether the local store's last word and a register the kernel never sets
// came to it zeroed, then leaving both dirty.
constexpr uint32_t kDirtLs = SPU_LS_SIZE - 4;
std::atomic<uint32_t> g_dirty_turns{0}, g_clean_turns{0};
uint64_t lifted_module_dirtying(SpuContext* c) {
    (spu_ls_read32(c, kDirtLs) == 0 && c->gpr[90][0] == 0 ? g_clean_turns : g_dirty_turns)++;
    ls_store32(c->ls, kDirtLs, 0xD1D1D1D1u);
    c->gpr[90][0] = 0xD1D1D1D1u;
    return lifted_module(c);
}

// Exit if no work: each round of work starts the SPU from a zeroed context, whatever the round
// before left in it.
TEST(SpursKernel, EachRoundStartsFromAZeroedContext) {
    const std::vector<uint8_t> module =
        lifted_module_variant(1, lifted_module_dirtying, 3903, "test module dirtying");
    Instance a(2, true);
    const uint32_t pm = a.scratch(0x1000), turn = a.scratch(0x800);
    put_bytes_at(pm, module);
    put_be32(turn, 0);
    const uint32_t w = add_workload(a, pm, 64, turn);
    g_dirty_turns = g_clean_turns = 0;
    for (uint32_t n = 1; n <= 4; n++) {
        ASSERT_EQ(cellSpursReadyCountStore(a.in, w, 1), 0u);
        ASSERT_EQ(cellSpursWakeUp(a.in), 0u);
        ASSERT_SOON(be32(turn) >= n);
        ASSERT_SOON(load8(a.in + SPU_ON) == 0) << "round " << n;
    }
    EXPECT_EQ(g_dirty_turns.load(), 0u);
    EXPECT_GE(g_clean_turns.load(), 4u);
}

// Instances come and go under running modules: no thread is lost, no record is used after it is freed.
TEST(SpursKernel, ChurnOfInstancesUnderRunningModules) {
    register_lifted_module();
    for (int round = 0; round < 8; round++) {
        Instance a(2, round % 2 == 1);
        const uint32_t pm = a.scratch(0x1000), turn = a.scratch(0x800);
        put_bytes_at(pm, lifted_module_bytes());
        for (int again = 0; again < 3; again++) {
            put_be32(turn, 0);
            const uint32_t w = add_workload(a, pm, 64, turn);
            ASSERT_EQ(cellSpursReadyCountStore(a.in, w, 1), 0u);
            ASSERT_EQ(cellSpursWakeUp(a.in), 0u);
            ASSERT_SOON(be32(turn) >= 1);
            if (round % 2 == 1) {
                // Exit if no work: the SPUs end once idle, and a wake-up with work starts them again.
                ASSERT_SOON(load8(a.in + SPU_ON) == 0);
                ASSERT_EQ(cellSpursReadyCountStore(a.in, w, 1), 0u);
                ASSERT_EQ(cellSpursWakeUp(a.in), 0u);
                ASSERT_SOON(be32(turn) >= 2);
            }
            ASSERT_EQ(cellSpursReadyCountStore(a.in, w, 1), 0u);
            // Initialised again while a module may run.
            ASSERT_EQ(cellSpursInitialize(a.in, 2, 100, 1000, round % 2 == 1), 0u);
        }
    }
    ASSERT_SOON(spurs_kernel_threads_running() == 0);
}

} // namespace
