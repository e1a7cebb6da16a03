/*
 * Tests the rollback mode: how it is chosen from the environment, the scripted pads, and the hooks
 * that stand in for the game's pad, semaphore and flip calls. The hooks take their arguments from
 * gpr[3] on and most put the result back there. Several behave differently for the main thread,
 * and differently again while hook_rb_set_resim(1) marks a frame as re-simulated. The hook state
 * is global, so the fixture resets it before and after each test.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "hook_test_support.h"
#include "rollback/sound_resim.h"
#include "src/core/memory/hle_store.h"
#include "src/core/syscall/syscall_table.h"
#include "src/kernel/lv2_semaphore.h"
#include "src/platform/guest_diag.h"
#include "src/platform/hook_net.h"
#include "src/platform/qv_addr.h"
#include "src/platform/rb_mode.h"
#include "src/platform/rb_mode_state.h"
#include "src/platform/slot_hooks.h"
#include "test_support.h"

namespace {

// Stands in for the process environment. hook_rb_mode_choose takes the lookup as a function, so
// the cases need not change real variables.
std::map<std::string, std::string> g_env;
const char* fake_env(const char* name) {
    auto it = g_env.find(name);
    return it == g_env.end() ? nullptr : it->second.c_str();
}

TEST(RbModeChoice, Cases) {
    // QV_RB_MODE goes first: a name other than off or lockstep is taken as it is, even the unknown
    // "fast", and forces the watch. Lockstep rules out rollback even for a host, while a replay
    // gets "net" in spite of "off", in any letter case. An empty value counts as unset. For "net"
    // the watch is forced only by a replay command or by net_wanted.
    const struct {
        std::map<std::string, std::string> env;
        bool net_wanted;
        const char* name;
        bool force;
    } cases[] = {
        {{}, false, "", false},
        {{{"QV_RB_MODE", "measure"}}, false, "measure", true},
        {{{"QV_RB_MODE", "test"}}, false, "test", true},
        {{{"QV_RB_MODE", "off"}}, false, "", false},
        {{{"QV_RB_MODE", "lockstep"}, {"QV_NET_MODE", "host"}}, false, "", false},
        {{{"QV_RB_MODE", "off"}, {"QV_NET_MODE", "RePlay"}}, false, "net", false},
        {{{"QV_NET_MODE", "replay"}, {"QV_REPLAY_COMMAND", "c.txt"}}, false, "net", true},
        {{{"QV_NET_MODE", "host"}}, false, "net", false},
        {{{"QV_NET_MODE", "host"}}, true, "net", true},
        {{{"QV_CTL_DIR", "ctl"}}, false, "net", false},
        {{{"QV_RB_MODE", ""}, {"QV_CTL_DIR", "ctl"}}, false, "net", false},
        {{{"QV_RB_MODE", "fast"}}, false, "fast", true},
    };
    for (const auto& c : cases) {
        g_env = c.env;
        RbModeChoice got = hook_rb_mode_choose(fake_env, c.net_wanted);
        EXPECT_EQ(got.name, c.name) << testing::PrintToString(c.env);
        EXPECT_EQ(got.force_watch, c.force) << testing::PrintToString(c.env);
    }
    // The unknown name passes the choice above but has no number, so it ends up as no mode.
    EXPECT_EQ(hook_rb_mode_number("fast"), RB_MODE_NONE);
    EXPECT_EQ(hook_rb_mode_number("test"), RB_MODE_TEST);
}

TEST(RbModeChoice, TheStricterGateRefusesOtherBuilds) {
    std::string log =
        capturing([] { EXPECT_FALSE(hook_feature_gate_us_for(3, "EU", "rollback test/measure modes")); });
    EXPECT_FALSE(log.empty());
}

class RbMode : public testing::Test {
  protected:
    // Null until install_slots has run, which tells TearDown whether there is anything to put
    // back.
    Lv2SyscallHandler saved_wait = nullptr, saved_post = nullptr;
    void SetUp() override {
        test_guest_memory();
        hook_rb_reset();
        hook_rb_map_addresses();
        g_waits = g_posts = 0;
        g_delays.clear();
    }
    void TearDown() override {
        if (saved_wait) {
            lv2_syscall_table.entry[HOOK_SLOT_SEM_WAIT] = saved_wait;
            lv2_syscall_table.entry[HOOK_SLOT_SEM_POST] = saved_post;
        }
        game_poke32(hook_us::FRAME_SEM, 0);
        game_poke32(hook_us::KEYREAD_SEM, 0);
        hook_rb_set_delay_wait(nullptr);
        hook_rb_reset();
    }
    // Static because table entries and the delay callback are plain function pointers and cannot
    // carry the fixture object.
    static int g_waits, g_posts;
    static std::vector<int64_t> g_delays;
    static int64_t fake_wait(PpuContext*, Lv2SyscallTable*) { return ++g_waits, 0; }
    static int64_t fake_post(PpuContext*, Lv2SyscallTable*) { return ++g_posts, 0; }
    // The fakes go into the table before hook_rb_pad_init installs its hook, so the waits and
    // posts that the hook passes on end in the two counters. The syscall table is shared by the
    // whole process, hence the saved entries.
    void install_slots() {
        saved_wait = lv2_syscall_table.entry[HOOK_SLOT_SEM_WAIT];
        saved_post = lv2_syscall_table.entry[HOOK_SLOT_SEM_POST];
        lv2_syscall_table.entry[HOOK_SLOT_SEM_WAIT] = fake_wait;
        lv2_syscall_table.entry[HOOK_SLOT_SEM_POST] = fake_post;
        PpuContext ctx = test_guest_context();
        std::string log = capturing([&] { hook_rb_pad_init(&ctx); });
        EXPECT_NE(log.find("[rb] frame-boundary hook installed (sys_semaphore_wait)\n"), std::string::npos);
    }
};
int RbMode::g_waits = 0, RbMode::g_posts = 0;
std::vector<int64_t> RbMode::g_delays;

TEST_F(RbMode, InlineScriptAndBase) {
    // The leading @ marks the text itself as the script; without it the argument is a file path.
    // An item is start, length and buttons, the first two decimal and the buttons hexadecimal,
    // split by colons or blanks. The item after the stray x is not taken.
    std::vector<RbScriptPress> p = hook_rb_script_parse("@100:5:10,200 3 1 x 300:1:2");
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].start, 100u);
    EXPECT_EQ(p[0].length, 5u);
    EXPECT_EQ(p[0].buttons, 0x10);
    EXPECT_EQ(p[1].start, 200u);
    EXPECT_EQ(p[1].length, 3u);
    EXPECT_EQ(p[1].buttons, 0x01);
    hook_rb_set_script(0, p);
    hook_rb_set_script_base(50);
    NetInput in;
    // The base shifts the script: frame 150 is script frame 100, where the press of 5 frames
    // starts, and 155 is script frame 105, the first one after it. Frame 49 lies before the base
    // and pad 1 has no script, so both read as neutral.
    EXPECT_EQ(hook_rb_script_pad(&in, 0, 49)->buttons, 0);
    EXPECT_EQ(hook_rb_script_pad(&in, 0, 150)->buttons, 0x10);
    EXPECT_EQ(in.lx, NET_AXIS_NEUTRAL);
    EXPECT_EQ(hook_rb_script_pad(&in, 0, 155)->buttons, 0);
    EXPECT_EQ(hook_rb_script_pad(&in, 1, 150)->buttons, 0);
}

TEST_F(RbMode, ScriptFilesAreReadInWholeLines) {
    std::string path = testing::TempDir() + "rb_script.txt";
    // Binary mode writes the carriage return and line feed exactly as given on any host, so the
    // parser really meets both line endings.
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // A line longer than one read piece: its item must not be cut in two.
    std::fprintf(f, "%s1000:20:8\r\n7 2 4000\n", std::string(RB_SCRIPT_PIECE - 4, ' ').c_str());
    std::fclose(f);
    std::vector<RbScriptPress> p = hook_rb_script_parse(path.c_str());
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].start, 1000u);
    EXPECT_EQ(p[0].length, 20u);
    EXPECT_EQ(p[1].buttons, 0x4000);
    std::remove(path.c_str());
    std::string missing = testing::TempDir() + "no_such_script.txt";
    std::string log = capturing([&] { EXPECT_TRUE(hook_rb_script_parse(missing.c_str()).empty()); });
    EXPECT_NE(log.find("script " + missing + ": cannot open"), std::string::npos) << log;
    EXPECT_TRUE(hook_rb_script_parse("").empty());
}

TEST_F(RbMode, PadOverrides) {
    constexpr uint32_t kRecord = 0x10200000;
    hook_rb_set_script(0, hook_rb_script_items("0:10:0810"));
    PpuContext ctx = test_guest_context();
    // Without a record to fill, the call must return an error instead of writing to guest address
    // 0.
    ctx.gpr[3] = 0;
    ctx.gpr[4] = 0;
    hook_rb_pad_get_data(&ctx);
    EXPECT_EQ(static_cast<uint32_t>(ctx.gpr[3]), HOOK_PAD_NO_RECORD);
    // The length starts at 8 so that the 0 written for port 2 can be seen: a port beyond the two
    // pads succeeds but delivers no data.
    hle_store_be32(kRecord, 8);
    ctx.gpr[3] = 2;
    ctx.gpr[4] = kRecord;
    hook_rb_pad_get_data(&ctx);
    EXPECT_EQ(ctx.gpr[3], 0u);
    EXPECT_EQ(game_peek32(kRecord), 0u);
    ctx.gpr[3] = 0;
    ctx.gpr[4] = kRecord;
    hook_rb_pad_get_data(&ctx);
    // Length 8 marks new data. Buttons 0x0810 are split into bytes, the low 0x10 in digital 1 and
    // the high 0x08 in digital 2, and the sticks rest at 0x80.
    EXPECT_EQ(game_peek32(kRecord), 8u);
    EXPECT_EQ(game_peek32(kRecord + 4), 0x00000074u);
    EXPECT_EQ(game_peek32(kRecord + 8), 0x00100008u); // digital 1, digital 2
    EXPECT_EQ(game_peek32(kRecord + 12), 0x00800080u);
    // The refused call and the one for port 2 count as well.
    EXPECT_EQ(hook_rb_pad_calls(), 3u);
    constexpr uint32_t kInfo = 0x10210000;
    ctx.gpr[3] = kInfo;
    hook_rb_pad_get_info(&ctx);
    EXPECT_EQ(game_peek32(kInfo + 4), 2u);
    EXPECT_EQ(game_peek32(kInfo + 12), (uint32_t{RB_PAD_VENDOR} << 16) | RB_PAD_VENDOR);
    EXPECT_EQ(vm_base[kInfo + 520 + 2], 0);
}

TEST_F(RbMode, ReSimulatedFrameNeverBlocksAndDropsFramePosts) {
    constexpr uint32_t kFrameSem = 5, kKeySem = 6, kOtherSem = 9;
    game_poke32(hook_us::FRAME_SEM, kFrameSem);
    game_poke32(hook_us::KEYREAD_SEM, kKeySem);
    install_slots();
    int hooks = 0;
    // The hook is a plain function pointer, so its lambda cannot capture; the static pointer leads
    // it to the local counter.
    static int* s_hooks;
    s_hooks = &hooks;
    hook_rb_set_frame_hook([](PpuContext*) { ++*s_hooks; });
    PpuContext main = test_guest_context(HOOK_MAIN_TID), worker = test_guest_context(4);
    auto wait = [](PpuContext* c, uint32_t id) {
        c->gpr[3] = id;
        return hook_rb_sem_wait(c, &lv2_syscall_table);
    };
    auto post = [](PpuContext* c, uint32_t id) {
        c->gpr[3] = id;
        return hook_rb_sem_post(c, &lv2_syscall_table);
    };
    EXPECT_EQ(wait(&main, kFrameSem), 0);
    EXPECT_EQ(g_waits, 1);
    EXPECT_EQ(hooks, 1);
    hook_rb_set_resim(1);
    // The main thread's wait on the frame semaphore marks the end of a frame. In a re-simulated
    // frame the hook still runs and the frame still counts, but the real wait is skipped because
    // it could block.
    EXPECT_EQ(wait(&main, kFrameSem), 0);
    EXPECT_EQ(g_waits, 1); // no real wait
    EXPECT_EQ(hooks, 2);
    EXPECT_EQ(hook_rb_frames_seen(), 2u);
    // The skipped wait took nothing from the semaphore, so a post let through here would leave one
    // count too many and a later real wait would return at once. Other semaphores and other
    // threads' waits are passed on as usual.
    post(&worker, kFrameSem);
    EXPECT_EQ(g_posts, 0);
    post(&worker, kOtherSem);
    EXPECT_EQ(g_posts, 1);
    wait(&worker, kKeySem);
    EXPECT_EQ(g_waits, 2);
    hook_rb_set_resim(0);
    post(&worker, kFrameSem);
    EXPECT_EQ(g_posts, 2);
}

TEST_F(RbMode, GcmOverridesInAReSimulatedFrame) {
    PpuContext main = test_guest_context(HOOK_MAIN_TID);
    hook_rb_set_resim(1);
    main.gpr[3] = 0;
    // Buffer 99 shows which path was taken: 0 comes back while re-simulating, and an error once
    // the call reaches the real function below. The 7 put into gpr[3] shows that the other two
    // hooks really write their result.
    main.gpr[4] = 99; // no such buffer: a real flip would refuse it
    hook_rb_gcm_set_flip(&main);
    EXPECT_EQ(main.gpr[3], 0u);
    main.gpr[3] = 7;
    hook_rb_gcm_flip_status(&main);
    EXPECT_EQ(main.gpr[3], 0u);
    main.gpr[3] = 7;
    hook_rb_gcm_reset_flip(&main);
    EXPECT_EQ(main.gpr[3], 0u);
    hook_rb_set_resim(0);
    main.gpr[3] = 0;
    main.gpr[4] = 99;
    hook_rb_gcm_set_flip(&main);
    EXPECT_NE(main.gpr[3], 0u);
}

TEST_F(RbMode, FlipDelayIsTakenOnce) {
    hook_rb_set_delay_wait([](int64_t us) { g_delays.push_back(us); });
    PpuContext main = test_guest_context(HOOK_MAIN_TID), worker = test_guest_context(3);
    hook_rb_set_flip_delay(2.5);
    // A call from another thread neither waits nor uses up the delay. The main thread's first call
    // takes it, 2.5 ms as 2500 microseconds, and the second finds nothing left.
    hook_rb_gcm_wait_flip(&worker);
    EXPECT_TRUE(g_delays.empty());
    hook_rb_gcm_wait_flip(&main);
    hook_rb_gcm_wait_flip(&main);
    ASSERT_EQ(g_delays.size(), 1u);
    EXPECT_EQ(g_delays[0], 2500);
}

// Parked is asleep in the wait with nothing to take: a thread that entered its wait while a post was
// still counted wakes and ticks (taking the frame lock), and a restore then would rewind the lock
// under it.
TEST_F(RbMode, KeyreadParkedOnlyInTestModeOnceArmedAndAsleep) {
    constexpr uint32_t kKeySem = 6;
    // Semaphore ids start at 1 and the table at 0, hence the subtraction.
    Lv2Semaphore& sem = lv2_semaphore_table[kKeySem - 1];
    sem.active = 1;
    sem.value = 1;
    sem.waiters = 1;
    EXPECT_FALSE(hook_rb_keyread_parked()); // no mode
    rb_state.mode = RB_MODE_TEST;
    EXPECT_FALSE(hook_rb_keyread_parked()); // no key-read semaphore yet
    game_poke32(hook_us::KEYREAD_SEM, kKeySem);
    EXPECT_FALSE(hook_rb_keyread_parked()); // arms the gate
    // Arming alone is not enough; the gate still needs the parked flag, the thread inside its wait
    // and a semaphore value of 0. The steps below add these one at a time, then take away the wait
    // and the test mode again.
    EXPECT_FALSE(hook_rb_keyread_parked());
    rb_state.parked = 1;
    rb_state.keyread_in_wait = 1;
    EXPECT_FALSE(hook_rb_keyread_parked()); // a post is still counted: the wait returns at once
    sem.value = 0;
    EXPECT_TRUE(hook_rb_keyread_parked());
    rb_state.keyread_in_wait = 0;
    EXPECT_FALSE(hook_rb_keyread_parked()); // out of its wait
    rb_state.keyread_in_wait = 1;
    rb_state.mode = RB_MODE_MEASURE;
    EXPECT_FALSE(hook_rb_keyread_parked());
    rb_state.keyread_in_wait = 0;
    // TearDown does not touch the semaphore table, so the entry is put back here.
    sem.waiters = 0;
    sem.active = 0;
}

// Only the skip mode holds the game's sound update off; the others let it run.
TEST_F(RbMode, SoundHold) {
    constexpr uint32_t kEnable = 0x10220000;
    // rb_sound() is not reset by the fixture, so the mode is saved here and restored at the end.
    const int32_t mode = rb_sound().mode;
    rb_sound().mode = RB_SOUND_SKIP;
    game_poke32(RB_SOUND_POINTER_US, 0);
    hook_sound_enable_hold(true); // pointer not set yet: nothing
    // The enable word is reached through a pointer in guest memory, and nothing may be written
    // while that pointer is 0.
    game_poke32(RB_SOUND_POINTER_US, kEnable);
    game_poke32(kEnable, 3);
    EXPECT_EQ(hook_sound_enable_addr(), kEnable);
    hook_sound_enable_hold(true);
    EXPECT_EQ(game_peek32(kEnable), 0u);
    // A second hold must not save the 0 written by the first as the game's value, or the release
    // below would bring back 0 instead of 3.
    hook_sound_enable_hold(true);
    EXPECT_EQ(game_peek32(kEnable), 0u);
    hook_sound_enable_hold(false);
    EXPECT_EQ(game_peek32(kEnable), 3u);
    rb_sound().mode = RB_SOUND_RESIM;
    hook_sound_enable_hold(true);
    EXPECT_EQ(game_peek32(kEnable), 3u) << "resim: the update runs";
    // Releasing after a hold that did nothing; the pointer is cleared only afterwards, as the
    // release may need it.
    hook_sound_enable_hold(false);
    game_poke32(RB_SOUND_POINTER_US, 0);
    rb_sound().mode = mode;
}

} // namespace
