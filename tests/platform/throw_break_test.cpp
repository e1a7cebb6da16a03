#include "src/platform/throw_break.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hook_test_support.h"
#include "src/core/memory/hle_store.h"
#include "src/core/memory/vm.h"
#include "test_support.h"

namespace {

constexpr uint32_t kMove = 0x10300000, kList = 0x10301000;
constexpr uint32_t kA = throw_break_us::FIGHTER_A, kB = throw_break_us::FIGHTER_B;

struct Entry {
    uint16_t kind, start, end;
};

// Zeroes the whole table first, so no entry of an earlier, longer list survives behind a shorter
// one. Entries must number at most THROW_BREAK_ENTRIES.
void put_list(uint32_t at, const std::vector<Entry>& entries) {
    std::memset(vm_base + at, 0, THROW_BREAK_ENTRIES * THROW_BREAK_ENTRY_BYTES);
    for (size_t i = 0; i < entries.size(); i++) {
        uint32_t e = at + static_cast<uint32_t>(i) * THROW_BREAK_ENTRY_BYTES;
        hle_store_be16(e, entries[i].kind);
        hle_store_be16(e + 0x10, entries[i].start);
        hle_store_be16(e + 0x12, entries[i].end);
    }
}

uint16_t end_of(uint32_t list, uint32_t i) {
    const uint8_t* p = vm_base + list + i * THROW_BREAK_ENTRY_BYTES + 0x12;
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Copies the full table, so comparing two copies catches a change to any byte and not just to the
// end fields.
std::vector<uint8_t> list_bytes() {
    return {vm_base + kList, vm_base + kList + THROW_BREAK_ENTRIES * THROW_BREAK_ENTRY_BYTES};
}

std::vector<uint16_t> g_seen_ends;
int g_calls = 0;
// Samples entry 0 in the middle of the call: with the fixture's list and delay it reads 5 + 10 =
// 15 when widened and 5 when passed through.
void evaluator(PpuContext*) {
    g_calls++;
    g_seen_ends.push_back(end_of(kList, 0));
}
// Records before it throws, so the test can tell that the list was already widened when the
// exception left.
void throwing_evaluator(PpuContext*) {
    g_seen_ends.push_back(end_of(kList, 0));
    throw std::runtime_error("guest fault");
}
// The counter lets just the first call recurse, which stops the nesting at two levels.
void nesting_evaluator(PpuContext* ctx) {
    g_seen_ends.push_back(end_of(kList, 0));
    if (g_calls++ == 0) throw_break_evaluate(ctx, nesting_evaluator);
}

class ThrowBreak : public testing::Test {
  public:
    PpuContext ctx{};

  protected:
    void SetUp() override {
        test_guest_memory();
        game_throw_break_init();
        throw_break_assume_installed(true, evaluator);
        game_throw_break_set(true, 10);
        g_seen_ends.clear();
        g_calls = 0;
        std::memset(vm_base + kA, 0, 0x200);
        std::memset(vm_base + kB, 0, 0x200);
        // Widening needs the top bit of this byte and a positive signed halfword at the same
        // offset in the other fighter.
        vm_base[kA + 0x148] = 0x80;
        hle_store_be16(kB + 0x148, 1);
        // The list in gpr[3] counts as the fighter's own only if this chain, fighter to move
        // record to list, leads to the same address.
        hle_store_be32(kA + 0xC4, kMove);
        hle_store_be32(kMove + 0x14, kList);
        put_list(kList, {{0, 2, 5}, {0, 1, 0x7FFF}, {0x8000, 0, 0}});
        ctx.gpr[3] = kList;
        ctx.gpr[4] = 7;
        ctx.gpr[5] = kA;
        ctx.gpr[6] = kB;
    }
    void TearDown() override { game_throw_break_set(false, 0); }
};

// Widens a list in place, checks the ends, then restores from the recorded widening and expects
// the original ends again.
TEST_F(ThrowBreak, WideningCases) {
    struct Case {
        const char* label;
        std::vector<Entry> list;
        int32_t delay;
        std::vector<uint16_t> ends; // after widening, entries 0..
    };
    // Ends saturate: 0x7FF0 + 30 would be 0x800E, which has the top bit set, so it stops at
    // 0x7FFF. A list with 0x8100 before its end marker, or with no marker at all, is left
    // untouched.
    const Case cases[] = {
        {"plain", {{0, 2, 5}, {0, 0, 9}, {0x8000, 0, 0}}, 10, {15, 19}},
        {"0x7FFF not recorded, 0x7FF0 capped",
         {{0, 0, 0x7FFF}, {0, 0, 0x7FF0}, {0x8000, 0, 0}},
         30,
         {0x7FFF, 0x7FFF}},
        {"delay 45 is 30", {{0, 0, 1}, {0x8000, 0, 0}}, 45, {31}},
        {"delay -2 is 0", {{0, 0, 1}, {0x8000, 0, 0}}, -2, {1}},
        {"start above end, top bit set",
         {{0, 6, 5}, {0, 0, 0x8001}, {0, 0, 3}, {0x8000, 0, 0}},
         2,
         {5, 0x8001, 5}},
        {"other kinds skipped", {{0x0102, 0, 3}, {0, 0, 3}, {0x8000, 0, 0}}, 1, {3, 4}},
        {"0x8100 before the end", {{0, 0, 3}, {0x8100, 0, 0}, {0x8000, 0, 0}}, 5, {3}},
        {"no end marker", std::vector<Entry>(THROW_BREAK_ENTRIES, Entry{0, 0, 3}), 5, {3, 3}},
    };
    for (const Case& c : cases) {
        put_list(kList, c.list);
        ThrowBreakWidening w;
        throw_break_widen(vm_base, kList, c.delay, &w);
        for (size_t i = 0; i < c.ends.size(); i++)
            EXPECT_EQ(end_of(kList, static_cast<uint32_t>(i)), c.ends[i]) << c.label << " entry " << i;
        throw_break_restore(w);
        for (size_t i = 0; i < c.list.size() && i < 4; i++)
            EXPECT_EQ(end_of(kList, static_cast<uint32_t>(i)), c.list[i].end) << c.label << " restored " << i;
    }
}

TEST_F(ThrowBreak, EvaluationWidensOnlyTheFightersOwnList) {
    auto before = list_bytes();
    throw_break_evaluate(&ctx, evaluator);
    EXPECT_EQ(g_seen_ends, std::vector<uint16_t>{15});
    EXPECT_EQ(list_bytes(), before);
    struct Case {
        const char* label;
        std::function<void(ThrowBreak*)> change;
    };
    // Each change breaks one condition of the fixture. The evaluator must still run exactly once,
    // and see the unwidened 5.
    const Case passes[] = {
        {"delay 0", [](ThrowBreak*) { game_throw_break_set(false, 0); }},
        {"a fighter against itself", [](ThrowBreak* t) { t->ctx.gpr[6] = kA; }},
        {"the other's word not above 0", [](ThrowBreak*) { hle_store_be16(kB + 0x148, 0x8000); }},
        {"top bit clear", [](ThrowBreak*) { vm_base[kA + 0x148] = 0x7F; }},
        {"not the current list", [](ThrowBreak*) { hle_store_be32(kMove + 0x14, kList + 24); }},
        {"move record out of range", [](ThrowBreak*) { hle_store_be32(kA + 0xC4, 0x7FFFFFF0); }},
        {"list out of range", [](ThrowBreak* t) { t->ctx.gpr[3] = 0x7FFFF404; }},
    };
    for (const Case& c : passes) {
        // Undoes the previous case's change and empties the recorded ends, so the cases don't
        // build on one another.
        SetUp();
        c.change(this);
        throw_break_evaluate(&ctx, evaluator);
        EXPECT_EQ(g_seen_ends, std::vector<uint16_t>{5}) << c.label;
        EXPECT_EQ(g_calls, 1) << c.label;
    }
}

TEST_F(ThrowBreak, AThrowingEvaluatorLeavesTheListAsItWas) {
    auto before = list_bytes();
    EXPECT_THROW(throw_break_evaluate(&ctx, throwing_evaluator), std::runtime_error);
    EXPECT_EQ(list_bytes(), before);
    throw_break_evaluate(&ctx, evaluator);
    // The second 15 rules out two outcomes: 5, if the evaluation still counted as running, and 25,
    // if the first widening had stayed in the list.
    EXPECT_EQ(g_seen_ends, (std::vector<uint16_t>{15, 15})) << "the flag was cleared";
}

TEST_F(ThrowBreak, ANestedEvaluationPassesThrough) {
    auto before = list_bytes();
    throw_break_evaluate(&ctx, nesting_evaluator);
    EXPECT_EQ(g_seen_ends, (std::vector<uint16_t>{15, 15})) << "widened once";
    EXPECT_EQ(list_bytes(), before);
}

TEST_F(ThrowBreak, SwitchedOnWithoutTheDetourIsFatal) {
    throw_break_assume_installed(false, nullptr);
    game_throw_break_set(false, 0); // off is always allowed
    EXPECT_DEATH(game_throw_break_set(true, 0), "FATAL: online throw-break evaluator could not be installed");
    // The death happens in a child process, so this one runs on and gets its installed state back
    // here.
    throw_break_assume_installed(true, evaluator);
}

TEST_F(ThrowBreak, LogStopsAt4096LinesPerProcess) {
    // The death test's child runs this case again: the name must be the same in both processes.
    auto log = std::filesystem::temp_directory_path() / "qv_throw_break_log_test.log";
    std::filesystem::remove(log);
    std::vector<Entry> many(THROW_BREAK_ENTRIES - 1, Entry{0, 0, 3});
    many.push_back({0x8000, 0, 0});
    // The child has its own line count and environment. Its 40 evaluations must widen more than
    // THROW_BREAK_LOG_LINES entries in total, or the cap would not be reached.
    EXPECT_EXIT(
        {
            TestEnvScope env({{"QV_THROW_BREAK_LOG", log.string().c_str()}});
            put_list(kList, many);
            for (int i = 0; i < 40; i++)
                throw_break_evaluate(&ctx, evaluator);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
    std::ifstream in(log);
    std::string line, first;
    int lines = 0;
    while (std::getline(in, line))
        if (lines++ == 0) first = line;
    EXPECT_EQ(lines, static_cast<int>(THROW_BREAK_LOG_LINES));
    char want[128];
    // The first line describes entry 0: its end field lies 0x12 into the list, and 3 + 10 gives
    // 13.
    std::snprintf(want, sizeof want, "age=7 fighter=%08X list=%08X end_addr=%08X end=3->13 delay=10", kA,
                  kList, kList + 0x12);
    EXPECT_EQ(first, want);
    in.close();
    std::filesystem::remove(log);
}

} // namespace
