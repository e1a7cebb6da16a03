// The 18 pacing slots and the live-draw switches the command front asks about.
#include <thread>
#include <vector>

#include "display/live_draw_state.h"
#include "display/pacing_slots.h"
#include "src/kernel/lv2_time.h"
#include "test_support.h"

namespace {

TEST(PacingSlots, AddRaiseAndStamp) {
    // The slots are globals shared by the tests in this process, so the starting value is set
    // here: 0 + 5 - 2 leaves 3.
    pacing_slots[PACING_VBLANKS].store(0);
    pacing_slot_add(PACING_VBLANKS, 5);
    pacing_slot_add(PACING_VBLANKS, -2);
    EXPECT_EQ(pacing_slot_read(PACING_VBLANKS), 3);
    pacing_slots[PACING_TICK_LATENESS].store(10);
    EXPECT_EQ(pacing_slot_max(PACING_TICK_LATENESS, 4), 10);  // smaller: unchanged
    EXPECT_EQ(pacing_slot_read(PACING_TICK_LATENESS), 10);
    pacing_slot_max(PACING_TICK_LATENESS, 12);
    EXPECT_EQ(pacing_slot_read(PACING_TICK_LATENESS), 12);
    // Counter reads on both sides bracket the stamp. The bounds are inclusive because two reads in
    // a row may return the same tick.
    int64_t before = lv2_qpc_now();
    pacing_slot_stamp(PACING_FLIP_RESET);
    EXPECT_GE(pacing_slot_read(PACING_FLIP_RESET), before);
    EXPECT_LE(pacing_slot_read(PACING_FLIP_RESET), lv2_qpc_now());
}

TEST(PacingSlots, SlotsOutsideTheTableAreIgnored) {
    // A copy of the whole table, compared at the end, so a bad index that lands in a neighbouring
    // slot shows up.
    int64_t all[PACING_SLOT_COUNT];
    for (int i = 0; i < PACING_SLOT_COUNT; i++) all[i] = pacing_slots[i].load();
    testing::internal::CaptureStderr();
    // One below the first slot, one past the last, and one far outside.
    for (int32_t bad : {int32_t{-1}, int32_t{PACING_SLOT_COUNT}, int32_t{1 << 30}}) {
        pacing_slot_add(bad, 1);
        pacing_slot_max(bad, 1);
        pacing_slot_stamp(bad);
        pacing_slot_store(bad, 1);
        EXPECT_EQ(pacing_slot_read(bad), 0);
    }
    std::string err = testing::internal::GetCapturedStderr();
    for (int i = 0; i < PACING_SLOT_COUNT; i++) EXPECT_EQ(pacing_slots[i].load(), all[i]) << i;
    // Three bad indexes through five calls make 15 rejected accesses, yet at most 8 may be
    // reported.
    EXPECT_LE(count_lines_with(err, "[pacing] slot"), 8);
}

// Raises from many threads keep the largest value.
TEST(PacingSlots, RaiseUnderContentionKeepsTheLargest) {
    pacing_slots[PACING_TICKS_PER_PASS].store(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([t] {
            // v * 4 + t gives each thread its own values, so only thread 3 offers the largest,
            // 39999, in its last step. A raise that is not atomic could let a smaller value
            // overwrite it.
            for (int64_t v = 0; v < 10000; v++) pacing_slot_max(PACING_TICKS_PER_PASS, v * 4 + t);
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(pacing_slot_read(PACING_TICKS_PER_PASS), 9999 * 4 + 3);
}

struct LiveDrawCase {
    const char* value;  // null: unset
    int32_t enabled;
};

TEST(LiveDraw, AskedForUnlessUnsetOrZero) {
    const LiveDrawCase cases[] = {{nullptr, 0}, {"0", 0}, {"0x", 0}, {"1", 1}, {"", 1}, {"yes", 1}};
    for (const LiveDrawCase& c : cases) {
        // Each value needs its own process, since the first answer is kept and would decide the
        // later cases.
        RUN_ISOLATED(({{"RSX_LIVE_DRAW", c.value}}), [&] {
            ISO_CHECK(display_live_draw_enabled() == c.enabled);
            ISO_CHECK(display_live_draw_enabled() == c.enabled);  // cached
            return true;
        });
    }
}

TEST(LiveDraw, NotActiveUntilTheRendererComesUp) {
    EXPECT_EQ(display_live_draw_active.load(), 0);
    display_sync_render_thread();  // no render thread: returns at once
}

} // namespace
