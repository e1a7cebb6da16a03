/*
 * Tests what becomes of sound calls when frames are run again, and how the sound hooks choose
 * their mode and go in. SoundResimCase puts counting fakes behind the play, tick and command
 * entries; their answers differ from call to call or from 0, so a replayed or skipped call can be
 * told from one that ran. A test opens a frame with rb_sound_frame, live or re-simulated, and the
 * calls that follow belong to that frame until the next one is opened. The settings and SoundInit
 * tests then cover the environment variables and the detours over a fake library, down to the
 * exact messages.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "fake_library.h"
#include "rollback/sound_heap.h"
#include "rollback/sound_resim.h"
#include "src/platform/guest_diag.h"
#include "test_support.h"

namespace {

constexpr uint32_t kOutWord = 0x00210000, kOtherOut = 0x00210010;
constexpr uint64_t kHandleBase = 0x500, kCommandResult = 0x100;
// Indexes into rb_sound_command_entry, so they must follow the order of that table.
constexpr uint32_t kStopGroup = 0, kStopHandle = 1, kStatus = 2, kStreamEvent2 = 3;
int g_plays = 0, g_ticks = 0, g_commands = 0;

// The first start answers 0x500 and writes 0xA00 to its out word, the next 0x501 and 0xA02.
// Doubling keeps the out value apart from the handle, and an out address of 0 is not written.
void game_play(PpuContext* ctx) {
    uint64_t handle = kHandleBase + g_plays++;
    if (ctx->gpr[8]) game_poke32(static_cast<uint32_t>(ctx->gpr[8]), static_cast<uint32_t>(handle * 2));
    ctx->gpr[3] = handle;
}
void game_tick(PpuContext* ctx) {
    ++g_ticks;
    ctx->gpr[3] = 1;
}
// The answers count up from 0x100, so none is the 0 that a suppressed stop gives.
void game_command(PpuContext* ctx) {
    ctx->gpr[3] = kCommandResult + g_commands++;
}

// The fields stand in the order of the guest arguments, gpr[3] to gpr[8].
struct Start {
    int32_t group, id, channel;
    uint32_t flags = 0;
    uint64_t position = 0;
    uint32_t out = 0;
};

class SoundResimCase : public testing::Test {
  protected:
    void SetUp() override {
        test_guest_memory();
        SoundResim& s = rb_sound();
        saved_mode = s.mode;
        s.mode = RB_SOUND_RESIM;
        s.no_voice = false;
        s.game_play = game_play;
        s.game_tick = game_tick;
        // Saved in table order, because TearDown puts the functions back by index.
        for (SoundCommand& c : rb_sound_commands)
            saved_games.push_back(std::exchange(c.game, game_command));
        rb_sound_reset();
        // Passing true clears the counters left by earlier tests; counter() passes false, so a
        // test can read several in turn.
        uint32_t drop[RB_SND_COUNTERS];
        rb_sound_take_stats(drop, true);
        g_plays = g_ticks = g_commands = 0;
    }
    void TearDown() override {
        SoundResim& s = rb_sound();
        // Only the trace test opens a log; its last file is closed here.
        if (s.log) std::fclose(s.log);
        s.log = nullptr;
        s.mode = saved_mode;
        for (uint32_t i = 0; i < RB_SOUND_COMMAND_COUNT; ++i)
            rb_sound_commands[i].game = saved_games[i];
        rb_sound_reset();
    }
    uint64_t play(const Start& p, uint64_t tid = HOOK_MAIN_TID) {
        PpuContext ctx = test_guest_context(tid);
        // The cast from a signed field extends the sign, so channel -1 fills the 64-bit register
        // with ones.
        ctx.gpr[3] = static_cast<uint64_t>(p.group);
        ctx.gpr[4] = static_cast<uint64_t>(p.id);
        ctx.gpr[5] = static_cast<uint64_t>(p.channel);
        ctx.gpr[6] = p.flags;
        ctx.gpr[7] = p.position;
        ctx.gpr[8] = p.out;
        rb_sound_play(&ctx);
        return ctx.gpr[3];
    }
    uint64_t command(uint32_t index, uint64_t first, uint64_t second = 0) {
        PpuContext ctx = test_guest_context();
        ctx.gpr[3] = first;
        ctx.gpr[4] = second;
        rb_sound_command_entry[index](&ctx);
        return ctx.gpr[3];
    }
    uint64_t tick() {
        PpuContext ctx = test_guest_context();
        rb_sound_tick(&ctx);
        return ctx.gpr[3];
    }
    uint32_t counter(SoundCounter c) {
        uint32_t all[RB_SND_COUNTERS];
        rb_sound_take_stats(all, false);
        return all[c];
    }
    // Live frames first..last.
    void live(uint32_t first, uint32_t last) {
        // Each call opens one frame, so the last frame is the one that the following calls are
        // recorded in.
        for (uint32_t f = first; f <= last; ++f)
            rb_sound_frame(f, false);
    }
    std::string read_trace() {
        SoundResim& s = rb_sound();
        std::fflush(s.log);
        std::rewind(s.log);
        std::string text;
        char buf[512];
        while (std::fgets(buf, sizeof buf, s.log))
            text += buf;
        return text;
    }
    int32_t saved_mode = RB_SOUND_RESIM;
    std::vector<PpuHostFunction> saved_games;
};

// The start is recorded in live frame 10 and asked for again in re-simulated frame 11, so the
// match has to reach across one frame. Id and position differ as well: 9 for 7 and 5 for 1.
TEST_F(SoundResimCase, ARepeatedStartKeepsTheFirstRunsSoundEvenOneFrameLater) {
    live(8, 10);
    uint64_t first = play({3, 7, 2, 0x10, 1, kOutWord});
    live(11, 12);
    rb_sound_frame(10, true);
    rb_sound_frame(11, true);
    // Clearing the word shows that the kept start writes it again, as game_play does not run a
    // second time.
    game_poke32(kOutWord, 0);
    EXPECT_EQ(play({3, 9, 2, 0x10, 5, kOutWord}), first) << "channel 2: the id does not matter";
    EXPECT_EQ(game_peek32(kOutWord), static_cast<uint32_t>(first * 2)) << "the first run's out value";
    EXPECT_EQ(g_plays, 1);
    EXPECT_EQ(counter(RB_SND_KEPT), 1u);
    EXPECT_EQ(counter(RB_SND_KEPT_OTHER_FRAME), 1u);
    EXPECT_EQ(counter(RB_SND_STARTED_LIVE), 1u);
}

TEST_F(SoundResimCase, WhatMustMatchForAStartToBeKept) {
    struct Case {
        const char* name;
        Start again;
        bool kept;
    };
    const Start first{4, 11, -1, 0x3, 1, kOutWord};
    // With a negative channel the id counts as well as the group and flags. Of the position only
    // zero against nonzero matters: 1 and 2 match, 0 does not. The out address is not compared.
    const Case cases[] = {
        {"the same", {4, 11, -1, 0x3, 1, kOutWord}, true},
        {"negative channel, another id", {4, 12, -1, 0x3, 1, kOutWord}, false},
        {"another group", {5, 11, -1, 0x3, 1, kOutWord}, false},
        {"other flags", {4, 11, -1, 0x7, 1, kOutWord}, false},
        {"no position", {4, 11, -1, 0x3, 0, kOutWord}, false},
        {"another out word: kept, the word left alone", {4, 11, -1, 0x3, 2, kOtherOut}, true},
    };
    for (const Case& c : cases) {
        // The reset drops the previous row's record, which could match otherwise. With g_plays
        // back at 0, the first start answers 0x500 and a second real one 0x501.
        rb_sound_reset();
        g_plays = 0;
        live(20, 20);
        uint64_t handle = play(first);
        live(21, 21);
        rb_sound_frame(20, true);
        // A marker that must survive in each row: a kept start does not write to a word other than
        // the one its first run used.
        game_poke32(kOtherOut, 0xAAAA);
        uint64_t again = play(c.again);
        EXPECT_EQ(again == handle, c.kept) << c.name;
        EXPECT_EQ(g_plays, c.kept ? 1 : 2) << c.name;
        EXPECT_EQ(game_peek32(kOtherOut), 0xAAAAu) << c.name;
    }
}

// The live frames record a stop (0x100) and a status query (0x101) in frame 30 and an event
// (0x102) in frame 31. Re-simulated calls that match must give these answers again without
// reaching game_command.
TEST_F(SoundResimCase, StopsAndStatusQueriesInReSimulatedFrames) {
    live(30, 30);
    uint64_t stop = command(kStopHandle, 0x77);
    uint64_t status = command(kStatus, 0x77);
    live(31, 31);
    uint64_t event = command(kStreamEvent2, 1, 2);
    rb_sound_frame(30, true);
    int before = g_commands;
    EXPECT_EQ(command(kStopHandle, 0x77), stop) << "a repeated stop answers the first result";
    // The argument is the same 0x77 as the recorded stop, so the command itself must be part of
    // the match.
    EXPECT_EQ(command(kStopGroup, 0x77), 0u) << "a stop only the re-simulation gives does nothing";
    EXPECT_EQ(command(kStatus, 0x77), status) << "the same frame's status answer";
    EXPECT_EQ(command(kStreamEvent2, 1, 2), event) << "an event of the next frame's first run";
    EXPECT_EQ(g_commands, before);
    // Only the second argument differs from the recorded event, and that is enough to make it new.
    command(kStreamEvent2, 1, 3);
    EXPECT_EQ(g_commands, before + 1) << "a new event runs";
    rb_sound_frame(31, true);
    // Status answers are replayed for the same frame only: the recorded query belongs to frame 30,
    // so in frame 31 the game is asked again.
    command(kStatus, 0x77);
    EXPECT_EQ(g_commands, before + 2) << "a status query of another frame runs live";
    EXPECT_EQ(counter(RB_SND_STOPS_SKIPPED), 1u);
    EXPECT_EQ(counter(RB_SND_STOPS_NOT_APPLIED), 1u);
    EXPECT_EQ(counter(RB_SND_STATUS_REPLAYED), 1u);
    EXPECT_EQ(counter(RB_SND_EVENTS_SKIPPED), 1u);
    EXPECT_EQ(counter(RB_SND_NEW_EVENTS), 1u);
}

// The start of frame 12 is not repeated when frames 10 to 14 run again. It is counted when live
// frame 15 ends the pass, not before, and stays at one count although two later passes cover frame
// 12 too.
TEST_F(SoundResimCase, AnUnrepeatedFirstRunStartIsPlayedOnOnce) {
    live(10, 12);
    play({1, 1, 0});
    live(13, 14);
    for (uint32_t f = 10; f <= 14; ++f)
        rb_sound_frame(f, true);
    EXPECT_EQ(counter(RB_SND_PLAYED_ON), 0u);
    rb_sound_frame(15, false);
    EXPECT_EQ(counter(RB_SND_PLAYED_ON), 1u);
    for (uint32_t f = 11; f <= 15; ++f)
        rb_sound_frame(f, true);
    // Going from 15 back to 12 with no live frame between begins another pass, which is what the
    // back-to-back counter records.
    rb_sound_frame(12, true); // back to back
    rb_sound_frame(16, false);
    EXPECT_EQ(counter(RB_SND_PLAYED_ON), 1u) << "not again at a later pass";
    EXPECT_EQ(counter(RB_SND_BACK_TO_BACK), 1u);
}

TEST_F(SoundResimCase, TheTickRunsInLiveFramesOnly) {
    live(5, 5);
    EXPECT_EQ(tick(), 1u);
    live(6, 6);
    rb_sound_frame(5, true);
    // The skipped tick answers 0 where the fake would have answered 1.
    EXPECT_EQ(tick(), 0u);
    // Thread 2 is not the main thread, so its tick runs even while a frame is being re-simulated.
    PpuContext other = test_guest_context(2);
    rb_sound_tick(&other);
    EXPECT_EQ(g_ticks, 2) << "another thread's tick runs";
    EXPECT_EQ(counter(RB_SND_TICKS_SKIPPED), 1u);
}

TEST_F(SoundResimCase, AfterAResetNothingMatches) {
    live(40, 40);
    play({2, 2, 2});
    command(kStopHandle, 9);
    live(41, 41);
    rb_sound_reset();
    // The same frame numbers go live again without any sound call, so a match in frame 40 could
    // only come from a record that outlived the reset. The start therefore runs anew, and the
    // stop, now unknown, answers 0.
    live(40, 41);
    rb_sound_frame(40, true);
    play({2, 2, 2});
    EXPECT_EQ(command(kStopHandle, 9), 0u);
    EXPECT_EQ(g_plays, 2);
}

TEST_F(SoundResimCase, OtherThreadsAndFullSlotsAreNotRecorded) {
    live(50, 50);
    // Ids and channels differ, so each start needs a slot of its own and the last two find none.
    // They still play and count as started live.
    for (uint32_t i = 0; i < RB_SOUND_STARTS + 2; ++i)
        play({1, static_cast<int32_t>(i), static_cast<int32_t>(i)});
    // Another thread's start plays, but it takes no slot and does not raise the live count.
    play({9, 9, 9}, 2);
    EXPECT_EQ(counter(RB_SND_RING_FULL), 2u);
    EXPECT_EQ(counter(RB_SND_STARTED_LIVE), RB_SOUND_STARTS + 2);
    live(51, 51);
    rb_sound_frame(50, true);
    play({9, 9, 9});
    // Id 25 must lie past the recorded slots, or this start would be kept and the total be one
    // less.
    play({1, 25, 25});
    // Two starts beyond the slots, one from thread 2 and two in the re-simulated frame make the 5.
    EXPECT_EQ(g_plays, static_cast<int>(RB_SOUND_STARTS) + 5);
}

TEST_F(SoundResimCase, TheVoiceStartsAreLeftOutWhenAsked) {
    rb_sound().no_voice = true;
    live(60, 60);
    // Left out are group 5 on channel 1 and group 6 on channel 2, both answering 0. Group 5 on
    // channel 2 still plays, so the group alone does not decide.
    EXPECT_EQ(play({5, 0, 1}), 0u);
    EXPECT_EQ(play({6, 0, 2}), 0u);
    play({5, 0, 2});
    EXPECT_EQ(g_plays, 1);
}

// In both modes the calls of re-simulated frame 70 reach the game again: three starts in all, two
// stops and two ticks. The repeats are only traced.
TEST_F(SoundResimCase, ModesSkipAndRawTraceButNeverSkipACall) {
    for (int32_t mode : {RB_SOUND_SKIP, RB_SOUND_RAW}) {
        SoundResim& s = rb_sound();
        s.mode = mode;
        // Closes the first mode's file before the second mode gets a new one.
        if (s.log) std::fclose(s.log);
        s.log = test_tmpfile();
        ASSERT_NE(s.log, nullptr);
        rb_sound_reset();
        g_plays = g_commands = g_ticks = 0;
        live(70, 70);
        play({1, 1, 1});
        play({1, 2, 2});
        command(kStopHandle, 1);
        tick();
        live(71, 71);
        rb_sound_frame(70, true);
        play({1, 1, 1});
        command(kStopHandle, 1);
        tick();
        // A live frame ends the re-simulated pass before the trace is read.
        rb_sound_frame(72, false);
        EXPECT_EQ(g_plays, 3);
        EXPECT_EQ(g_commands, 2);
        EXPECT_EQ(g_ticks, 2);
        std::string t = read_trace();
        EXPECT_EQ(t.find("G 70 grp=1 id=1 ch=1 f=0 pos=0 out=0 -> 0 late=0\n"), 0u) << t;
        EXPECT_NE(t.find("N 70 grp=1 id=1 ch=1 f=0 pos=0 out=0 -> 0 late=2\n"), std::string::npos) << t;
        EXPECT_NE(t.find("U 70 1\n"), std::string::npos) << t;
        EXPECT_EQ(count_lines_with(t, "O 70 "), 2) << t;
        // These letters must not begin a line. The first line has no newline before it, but the
        // check above already fixes it as a G line.
        for (const char* never : {"\nD ", "\nR ", "\nS ", "\ng ", "\nn "})
            EXPECT_EQ(t.find(never), std::string::npos) << never << t;
    }
}

TEST(SoundResimSettings, TheModeComesFromTheFirstSettingThatGivesOne) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> env;
        int32_t mode;
    };
    // QV_RB_SOUND is decisive where it is set. A "0" in either older setting gives raw; a "1"
    // gives no mode, so the next setting is looked at and resim remains if none decides.
    const Case cases[] = {
        {{}, RB_SOUND_RESIM},
        {{{"QV_RB_SOUND", "skip"}}, RB_SOUND_SKIP},
        {{{"QV_RB_SOUND", "raw"}}, RB_SOUND_RAW},
        {{{"QV_RB_SOUND", "resim"}, {"QV_RB_SKIPSOUND", "0"}}, RB_SOUND_RESIM},
        {{{"QV_RB_SKIPSOUND", "0"}}, RB_SOUND_RAW},
        {{{"QV_RB_SKIPSOUND", "1"}, {"QV_RB_NET_SKIPSOUND", "0"}}, RB_SOUND_RAW},
        {{{"QV_RB_NET_SKIPSOUND", "1"}}, RB_SOUND_RESIM},
    };
    // The rows list only what they set, so a value inherited from the caller's environment would
    // change their result.
    for (const char* name : {"QV_RB_SOUND", "QV_RB_SKIPSOUND", "QV_RB_NET_SKIPSOUND"})
        ASSERT_EQ(host_getenv(name), nullptr) << name;
    for (const Case& c : cases) {
        TestEnvScope env(c.env);
        EXPECT_EQ(rb_sound_mode_from_env(), c.mode);
    }
}

} // namespace

namespace {

void plain_sound_body(PpuContext* ctx) {
    ctx->gpr[3] = 0;
}

// Lists the guest functions the fake library offers: play, tick, the heap's malloc and free, and
// the commands. An address in missing is taken out, which makes its detour fail with the "no
// lifted function" line.
std::vector<uint32_t> sound_functions_without(const std::vector<uint32_t>& missing) {
    std::vector<uint32_t> guests = {RB_SOUND_PLAY_US, RB_SOUND_TICK_US, RB_SNDHEAP_MALLOC_US,
                                    RB_SNDHEAP_FREE_US};
    for (const SoundCommand& c : rb_sound_commands)
        guests.push_back(c.us);
    std::erase_if(guests,
                  [&](uint32_t g) { return std::find(missing.begin(), missing.end(), g) != missing.end(); });
    return guests;
}

constexpr const char* kHeapOn = "[rb] sound heap: the sound library's blocks come from guest 0x7F000000 (8 "
                                "MB, outside the rollback state)\n";
constexpr const char* kResimLine =
    "[rb] sound in re-simulated frames: resim (update runs, starts deduplicated, "
    "library tick once per displayed frame)\n";
constexpr const char* kSkipLine = "[rb] sound in re-simulated frames: skip (sound update off)\n";

// One start-up: the environment, the functions withheld, and then the stderr lines in order with
// the mode and heap state that must result.
struct SoundInitCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    std::vector<uint32_t> missing;
    std::vector<const char*> lines;
    int32_t mode;
    bool heap_enabled;
};
constexpr const char* kFallbackLine = "[rb] sound: the play/tick detours could not be installed -- falling "
                                      "back to skipping the sound update in "
                                      "re-simulated frames\n";
// Losing play or the status command turns the mode to skip, while the heap still goes in. The bank
// event at 0x3270E0 costs only its detour line. Losing free or malloc turns the heap off and
// leaves the mode at resim, so the two halves fail independently.
const SoundInitCase kSoundInitCases[] = {
    {"all in place", {}, {}, {kHeapOn, kResimLine}, RB_SOUND_RESIM, true},
    {"no play",
     {},
     {RB_SOUND_PLAY_US},
     {"[rb] detour 000AC594: no lifted function\n", kFallbackLine, kHeapOn, kSkipLine},
     RB_SOUND_SKIP,
     true},
    {"no status command",
     {},
     {0x326C34},
     {"[rb] detour 00326C34: no lifted function\n", kFallbackLine, kHeapOn, kSkipLine},
     RB_SOUND_SKIP,
     true},
    {"no bank event, tolerated",
     {},
     {0x3270E0},
     {"[rb] detour 003270E0: no lifted function\n", kHeapOn, kResimLine},
     RB_SOUND_RESIM,
     true},
    {"raw",
     {{"QV_RB_SOUND", "raw"}},
     {},
     {kHeapOn, "[rb] sound in re-simulated frames: raw (everything runs again)\n"},
     RB_SOUND_RAW,
     true},
    {"heap off",
     {{"QV_RB_SNDHEAP", "0"}},
     {},
     {"[rb] sound heap: off (QV_RB_SNDHEAP=0) -- the sound library allocates from the C library heap\n",
      kResimLine},
     RB_SOUND_RESIM,
     false},
    {"no free",
     {},
     {RB_SNDHEAP_FREE_US},
     {"[rb] detour 003AAA40: no lifted function\n", "[rb] sound heap: free 0x3AAA40 not detourable -- off\n",
      kResimLine},
     RB_SOUND_RESIM,
     false},
    {"no malloc",
     {},
     {RB_SNDHEAP_MALLOC_US},
     {"[rb] detour 003AB2C8: no lifted function\n",
      "[rb] sound heap: malloc 0x3AB2C8 not detourable -- only frees are routed\n", kResimLine},
     RB_SOUND_RESIM,
     false},
};

class SoundInit : public testing::TestWithParam<int> {};

// The detours go in once the library is bound, as far as they can; what could not is said.
TEST_P(SoundInit, InstallsWhatItCanAndSaysSo) {
    const SoundInitCase& c = kSoundInitCases[GetParam()];
    // The hooks and init_done are process state, so each row needs a process of its own.
    RUN_ISOLATED((c.env), [&] {
        testing::internal::CaptureStderr();
        // Called before any library is bound, this may only print the notice. init_done has to
        // stay false, or the second call would not install the hooks.
        rb_sound_init();
        ISO_CHECK(testing::internal::GetCapturedStderr() ==
                  "[rb] sound: lifted code not loaded yet -- the sound hooks go in when the rollback loop "
                  "starts\n");
        ISO_CHECK(!rb_sound().init_done);
        // The library stays in scope past the second rb_sound_init, which looks up its functions.
        FakeLibrary lib(sound_functions_without(c.missing), plain_sound_body);
        ISO_CHECK(lib.code.bytes != nullptr);
        rb_sound_commands_static_init();
        testing::internal::CaptureStderr();
        rb_sound_init();
        std::string err = testing::internal::GetCapturedStderr();
        std::string expected;
        for (const char* line : c.lines)
            expected += line;
        // The whole text is compared, so an extra, missing or reordered line fails the test.
        ISO_CHECK(err == expected);
        ISO_CHECK(rb_sound_mode() == c.mode);
        ISO_CHECK(rb_sound_heap().enabled == c.heap_enabled);
        return true;
    });
}
// Range leaves out its end, so the indexes run from 0 to 7 and a new table row is picked up by
// itself.
INSTANTIATE_TEST_SUITE_P(Cases, SoundInit, testing::Range(0, static_cast<int>(std::size(kSoundInitCases))));

} // namespace
