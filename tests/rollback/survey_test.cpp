/*
 * Checks the page survey at three levels: the summary over a ready table of counts, the count of
 * dirty pages in guest memory, and the call made once per frame. Tables of counts are indexed by
 * guest page, that is address >> 12. Each case feeds in known counts or writes and then looks for
 * exact pieces of text, in captured stderr for the summaries and in the log that log() returns for
 * the run, megabyte, frame and park lines.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "rollback/survey.h"
#include "rollback_test_support.h"
#include "src/platform/rb_log.h"

namespace {

using RbSurveyLog = RbLogCase;

TEST_F(RbSurveyLog, HotAndWarmOverThreeFrames) {
    std::vector<uint16_t> counts(RB_SURVEY_PAGES, 0);
    counts[0x10000] = 3; // hot, a run of two with the next
    counts[0x10001] = 2;
    counts[0x10003] = 1; // warm: (3 + 9) / 10 = 1
    counts[0x40100] = 2; // hot, a run of its own in another megabyte
    testing::internal::CaptureStderr();
    // Hot means dirty in at least half the frames: 3 of 3 and 2 of 3 pass, 1 of 3 does not. The
    // run at page 0x10000 averages (3 + 2) / (2 * 3) = 83%, the lone page 2 / 3 = 67%. Megabytes
    // are address >> 20, so page 0x40100 is listed as 401.
    rb_survey_summary("FRAME", counts, 3);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[rb] FRAME over 3 frames: 4 pages touched at all, 3 pages dirty in >= half the "
                       "frames (12 KB), 2 hot "
                       "runs"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[rb] FRAME: 1 warm pages (dirty in 10%..50% of frames)"), std::string::npos) << err;
    std::string text = log();
    EXPECT_NE(text.find("FRAME-RUN 10000000 +002000 pages 2 avg 83%\n"), std::string::npos) << text;
    EXPECT_NE(text.find("FRAME-RUN 40100000 +001000 pages 1 avg 67%\n"), std::string::npos) << text;
    EXPECT_NE(text.find("FRAME-MB 100 401\n"), std::string::npos) << text;
    EXPECT_EQ(counts[0x10000], 0); // cleared
}

TEST_F(RbSurveyLog, CountsSaturateAndTheWatchResets) {
    RbSurvey s;
    s.memory = rb_test_memory(HOST_WATCH_AUTO);
    s.memory[0x30000000] = 1; // committed, so the region list holds them
    s.memory[0xD0001000] = 1;
    rb_survey_regions(s);
    std::vector<uint16_t> counts(RB_SURVEY_PAGES, 0);
    rb_survey_count(s, counts, nullptr);
    // One below the ceiling: the first round reaches it and the next two must leave it there.
    counts[0x30000] = RB_SURVEY_SATURATED - 1;
    for (int i = 0; i < 3; i++) {
        s.memory[0x30000000] = uint8_t(i);
        s.memory[0xD0001000] = uint8_t(i);
        uint32_t classes[RB_SURVEY_CLASSES] = {};
        // Lower bounds, since pages other than the two written here may be dirty as well.
        EXPECT_GE(rb_survey_count(s, counts, classes), 2u);
        EXPECT_GE(classes[2], 1u);
        EXPECT_GE(classes[3], 1u);
    }
    EXPECT_EQ(counts[0x30000], RB_SURVEY_SATURATED);
}

// With parks off no PARK line or summary is written; the frame lines count the pages.
TEST_F(RbSurveyLog, FramesWithoutParks) {
    RbSurvey s;
    s.memory = rb_test_memory(HOST_WATCH_AUTO);
    s.settings = {0, 0, 2};
    PpuContext ctx{};
    ctx.tid = 1;
    testing::internal::CaptureStderr();
    // Frame 0 is the start, so four frames are counted; a summary every 2 frames gives the two
    // expected below.
    for (uint32_t f = 0; f <= 4; f++) {
        s.memory[0x30002000] = uint8_t(f);
        rb_survey_frame_at(s, &ctx, f, 1.5, 2.5);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("frame boundary on main thread (ctx tid 1, r1=0x00000000): "), std::string::npos)
        << err;
    EXPECT_NE(err.find("committed total "), std::string::npos);
    EXPECT_EQ(count(err, "FRAME over 2 frames"), 2u) << err;
    EXPECT_EQ(count(err, "PARK over"), 0u);
    std::string text = log();
    EXPECT_EQ(count(text, "PARK "), 0u) << text;
    EXPECT_NE(text.find("F 1 t "), std::string::npos);
    EXPECT_NE(text.find(" uc 1.50 fl 2.50 dirty "), std::string::npos) << text;
    EXPECT_EQ(count(text, "F 0 "), 0u); // the first call only starts the survey
}

TEST_F(RbSurveyLog, ParksAndTimingOnlyLines) {
    RbSurvey parked;
    parked.memory = rb_test_memory(HOST_WATCH_AUTO);
    // With a park every 2 frames, frames 2 and 4 each get one line.
    parked.settings = {2, 0, 0};
    for (uint32_t f = 0; f <= 4; f++)
        rb_survey_frame_at(parked, nullptr, f, 0, 0);
    std::string text = log();
    EXPECT_EQ(count(text, "PARK 2 ms 0 dirty "), 1u) << text;
    EXPECT_EQ(count(text, "PARK 4 ms 0 dirty "), 1u) << text;

    // Guest memory without write watch: at most three failure lines, then timing only.
    uint8_t* plain = host_vm_reserve(VM_RESERVATION_SIZE, HOST_WATCH_NONE);
    ASSERT_NE(plain, nullptr);
    plain[0x30000000] = 1;
    RbSurvey s;
    s.memory = plain;
    s.settings = {0, 0, 0};
    testing::internal::CaptureStderr();
    for (uint32_t f = 0; f <= 5; f++)
        rb_survey_frame_at(s, nullptr, f, 0, 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(err, "GetWriteWatch failed at 0x"), 1u) << err;
    EXPECT_TRUE(s.watch_failed);
    text = log();
    EXPECT_NE(text.find("F 5 t "), std::string::npos);
    // The parked survey wrote dirty counts to the same log, so the search starts at the frame 5
    // line, which that survey, ending at frame 4, cannot have written.
    size_t at = text.rfind("F 5 t ");
    EXPECT_EQ(text.find("dirty", at), std::string::npos) << text.substr(at);
    host_vm_release(plain);
}

} // namespace
