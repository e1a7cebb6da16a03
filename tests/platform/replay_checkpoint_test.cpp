#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "hook_test_support.h"
#include "src/core/loader/elf_loader.h"
#include "src/core/memory/vm.h"
#include "src/platform/guest_diag.h"
#include "src/platform/replay_checkpoint.h"
#include "src/platform/replay_command.h"
#include "src/platform/replay_controls.h"
#include "test_support.h"

namespace {

constexpr uint64_t kTextBase = 0x10000, kTextEnd = 0x80000;
constexpr uint32_t kStackTop = 0x0FF00000;
constexpr uint64_t kTls = 0x10F08000;

// Recording fakes: each part holds its name; a load records what it saw and may refuse.
struct Fakes {
    std::vector<std::string> seen;
    std::string refuse;
    std::vector<uint8_t> cursor_now{'n', 'o', 'w'};
};
Fakes g_fakes;

bool save_as(const char* name, std::vector<uint8_t>* out) {
    out->assign(name, name + std::strlen(name));
    return g_fakes.refuse != std::string("save ") + name;
}
bool load_as(const char* name, const uint8_t* b, size_t n, bool apply) {
    std::string got(reinterpret_cast<const char*>(b), n);
    g_fakes.seen.push_back(std::string(apply ? "apply " : "check ") + name + "=" + got);
    return g_fakes.refuse != name;
}

void use_fakes() {
    replay_checkpoint_parts = {
        [](std::vector<uint8_t>* o) { return save_as("capsule", o); },
        [](const std::vector<uint8_t>* c) { return load_as("capsule", c->data(), c->size(), true); },
        [](std::vector<uint8_t>* o) { return save_as("driver", o); },
        [](const uint8_t* b, size_t n, bool a) { return load_as("driver", b, n, a); },
        [](std::vector<uint8_t>* o) { return save_as("rng", o); },
        [](const uint8_t* b, size_t n, bool a) { return load_as("rng", b, n, a); },
        [](std::vector<uint8_t>* o) {
            *o = g_fakes.cursor_now;
            return true;
        },
        [](const uint8_t* b, size_t n) { return load_as("cursor", b, n, true); },
    };
}

class Checkpoint : public testing::Test {
  protected:
    PpuContext ctx;
    PpuElfInfo saved_elf;
    void SetUp() override {
        ctx = test_guest_context(HOOK_MAIN_TID);
        ctx.gpr[1] = kStackTop - 0x200;
        ctx.gpr[13] = kTls;
        saved_elf = ppu_elf;
        ppu_elf.loaded_count = 1;
        ppu_elf.loaded[0] = {kTextBase, kTextEnd};
        ctx.cia = kTextBase + 0x100;
        ctx.lr = kTextBase + 0x200;
        ctx.reservation = PPU_NO_RESERVATION;
        replay_checkpoint_set_stack_top(kStackTop);
        g_fakes = Fakes{};
        use_fakes();
        hook_fbc.frame = 1234;
        hook_fbc.loading = 0;
        hook_match.result = HookPendingResult{};
    }
    void TearDown() override {
        ppu_elf = saved_elf;
        replay_checkpoint_parts_default();
        replay_checkpoint_reset();
        replay_checkpoint_set_stack_top(0);
        hook_fbc.frame = 0;
        hook_test_reset_unit();
    }
    std::vector<uint8_t> blob() {
        std::vector<uint8_t> b;
        EXPECT_TRUE(replay_checkpoint_capture(&ctx, &b));
        return b;
    }
    std::string restoring(const std::vector<uint8_t>& b, bool* ok, uint32_t start = 0) {
        return capturing([&] { *ok = replay_checkpoint_restore(&ctx, b, start); });
    }
};

TEST_F(Checkpoint, RoundTrip) {
    hook_match.result.pending = true;
    hook_match.result.end_frame = 77;
    hook_match.result.hash = 0x1122334455667788ull;
    std::vector<uint8_t> b = blob();
    ASSERT_EQ(b.size(), RCP_FIXED + 4 * 4 + std::strlen("capsule") + std::strlen("driver") +
                            3); // no cursor outside playback
    EXPECT_EQ(std::memcmp(b.data(), "QRV2", 4), 0);
    // The pending result's spare bytes are zero.
    for (size_t i = 143426; i <= 143431; i++)
        EXPECT_EQ(b[i], 0) << i;
    for (size_t i = 143441; i <= 143447; i++)
        EXPECT_EQ(b[i], 0) << i;
    hook_fbc.frame = 9;
    hook_match.result = HookPendingResult{};
    ctx.gpr[5] = 0xBAD;
    ctx.game_area[0] = 0xA5; // the game library's own: kept
    bool ok = false;
    std::string log = restoring(b, &ok);
    EXPECT_TRUE(ok) << log;
    EXPECT_EQ(ctx.game_area[0], 0xA5);
    EXPECT_NE(log.find("replay: restored boundary 1234 (match 0)"), std::string::npos) << log;
    EXPECT_EQ(hook_fbc.frame, 1234u);
    EXPECT_NE(ctx.gpr[5], 0xBADu);
    EXPECT_TRUE(hook_match.result.pending);
    EXPECT_EQ(hook_match.result.hash, 0x1122334455667788ull);
    const std::vector<std::string> want = {"check driver=driver",   "check rng=rng",       "apply cursor=",
                                           "apply capsule=capsule", "apply driver=driver", "apply rng=rng"};
    EXPECT_EQ(g_fakes.seen, want);
}

TEST_F(Checkpoint, EveryRejection) {
    const std::vector<uint8_t> good = blob();
    auto with = [&](size_t at, uint8_t v) {
        std::vector<uint8_t> b = good;
        b[at] = v;
        return b;
    };
    std::vector<uint8_t> longer = good;
    longer.push_back(0);
    std::vector<uint8_t> other_stack = good, other_tls = good;
    uint64_t far = kStackTop + 0x10;
    std::memcpy(other_stack.data() + RCP_OFF_CONTEXT + 8, &far, 8);
    uint64_t tls = kTls + 0x100;
    std::memcpy(other_tls.data() + RCP_OFF_CONTEXT + 13 * 8, &tls, 8);
    // A context word or a ring tag set in a copy of the good blob.
    auto with64 = [&](size_t at, uint64_t v) {
        std::vector<uint8_t> b = good;
        std::memcpy(b.data() + at, &v, 8);
        return b;
    };
    auto with_tag = [&](size_t ring, uint32_t slot, uint32_t tag) {
        std::vector<uint8_t> b = good;
        std::memcpy(b.data() + ring + slot * 4, &tag, 4);
        return b;
    };
    const size_t cia = RCP_OFF_CONTEXT + offsetof(PpuContext, cia),
                 lr = RCP_OFF_CONTEXT + offsetof(PpuContext, lr);
    const size_t toc = RCP_OFF_CONTEXT + 2 * 8,
                 reservation = RCP_OFF_CONTEXT + offsetof(PpuContext, reservation);
    const struct {
        std::vector<uint8_t> blob;
        std::string refuse, line;
    } cases[] = {
        {std::vector<uint8_t>(good.begin(), good.begin() + RCP_MIN - 1), "", "malformed hook state"},
        {with(0, 'X'), "", "malformed hook state"},
        {with(4, 2), "", "malformed hook state"},
        {with(RCP_OFF_LOADING, 1), "", "malformed hook state"},
        {longer, "", "malformed hook state"},
        {with(RCP_FIXED, 0xFF), "", "malformed hook state"},
        {other_stack, "", "malformed hook state"},
        {other_tls, "", "malformed hook state"},
        {with64(cia, kTextEnd), "", "malformed hook state"},
        {with64(cia, kTextBase + VM_GUEST_SPACE), "", "malformed hook state"},
        {with64(lr, 0), "", "malformed hook state"},
        {with64(toc, VM_GUEST_SPACE - 4), "", "malformed hook state"},
        {with64(reservation, VM_GUEST_SPACE - 64), "", "malformed hook state"},
        {with_tag(RCP_OFF_START_RING, 5, 7), "", "malformed hook state"},             // frame 6 in slot 5
        {with_tag(RCP_OFF_HEALTH_RING, 5, 4096 * 2 + 6), "", "malformed hook state"}, // after frame 1234
        {good, "driver", "driver state rejected"},
        {good, "rng", "RNG state rejected"},
        {good, "cursor", "replay cursor rejected"},
        {good, "capsule", "guest state rejected"},
    };
    for (const auto& c : cases) {
        g_fakes.seen.clear();
        g_fakes.refuse = c.refuse;
        hook_fbc.frame = 5;
        bool ok = true;
        std::string log = restoring(c.blob, &ok);
        EXPECT_FALSE(ok) << c.line;
        EXPECT_NE(log.find("replay checkpoint: " + c.line), std::string::npos) << log;
        EXPECT_EQ(hook_fbc.frame, 5u) << c.line;
    }
    // The guest state's refusal puts the cursor that was live back.
    EXPECT_EQ(g_fakes.seen.back(), "apply cursor=now");
}

TEST_F(Checkpoint, FourEmptyPartsPassTheLengthChecksOnly) {
    const std::vector<uint8_t> good = blob();
    std::vector<uint8_t> empty(good.begin(), good.begin() + RCP_FIXED);
    empty.resize(RCP_FIXED + 16, 0);
    ASSERT_EQ(empty.size(), 144576u);
    ReplayCheckpointView view{};
    EXPECT_TRUE(replay_checkpoint_parse(empty.data(), empty.size(), ctx, &view));
    for (uint32_t n : view.size)
        EXPECT_EQ(n, 0u);
    // The parts' owners refuse what is empty: the driver's first.
    g_fakes.refuse = "driver";
    bool ok = true;
    EXPECT_NE(restoring(empty, &ok).find("replay checkpoint: driver state rejected"), std::string::npos);
    EXPECT_FALSE(ok);
    std::vector<uint8_t> short_by_one(empty.begin(), empty.begin() + 144563);
    EXPECT_FALSE(replay_checkpoint_parse(short_by_one.data(), short_by_one.size(), ctx, &view));
}

TEST_F(Checkpoint, ACapturedWhileLoadingIsRefused) {
    hook_fbc.loading = 1;
    std::vector<uint8_t> b = blob();
    hook_fbc.loading = 0;
    bool ok = true;
    EXPECT_NE(restoring(b, &ok).find("malformed hook state"), std::string::npos);
    EXPECT_FALSE(ok);
}

TEST_F(Checkpoint, CacheKeepsEightInOrder) {
    HookCheckpointCache cache;
    cache.capacity = HOOK_CHECKPOINT_CAPACITY;
    for (uint32_t f : {900u, 300u, 600u, 1200u, 1500u, 1800u, 2100u, 2400u})
        replay_checkpoint_cache_put(&cache, f, {1});
    replay_checkpoint_cache_put(&cache, 600, {2});
    ASSERT_EQ(cache.entries.size(), 8u);
    EXPECT_EQ(cache.entries[1].bytes, std::vector<uint8_t>{2});
    replay_checkpoint_cache_put(&cache, 2700, {3});
    ASSERT_EQ(cache.entries.size(), 8u);
    EXPECT_EQ(cache.entries.front().frame, 600u);
    EXPECT_EQ(cache.entries.back().frame, 2700u);
}

TEST_F(Checkpoint, SeekAndInflate) {
    std::vector<uint8_t> b = blob(), entry;
    ASSERT_TRUE(replay_checkpoint_pack(b, &entry));
    EXPECT_LT(entry.size(), b.size());
    std::vector<uint8_t> back;
    ASSERT_TRUE(replay_checkpoint_unpack(entry, &back));
    EXPECT_EQ(back, b);
    replay_checkpoint_cache.capacity = HOOK_CHECKPOINT_CAPACITY;
    replay_checkpoint_cache_put(&replay_checkpoint_cache, 1234, entry);
    bool ok = true;
    std::string log = capturing([&] { ok = replay_checkpoint_seek(&ctx, 0, true); });
    EXPECT_FALSE(ok);
    EXPECT_NE(log.find("replay checkpoint: no cached boundary at or before 0"), std::string::npos) << log;
    log = capturing([&] { ok = replay_checkpoint_seek(&ctx, 1234, true); });
    EXPECT_FALSE(ok);
    log = capturing([&] { ok = replay_checkpoint_seek(&ctx, 1300, true); });
    EXPECT_TRUE(ok) << log;
    // A stored size that the stream does not give.
    std::vector<uint8_t> bad = entry;
    uint32_t raw = static_cast<uint32_t>(b.size() + 1);
    std::memcpy(bad.data(), &raw, 4);
    log = capturing([&] { ok = replay_checkpoint_unpack(bad, &back); });
    EXPECT_FALSE(ok);
    EXPECT_NE(log.find("replay checkpoint: inflate rejected (" + std::to_string(entry.size() - 4) +
                       " bytes -> " + std::to_string(raw) + ")"),
              std::string::npos)
        << log;
    raw = RCP_RAW_MAX + 1;
    std::memcpy(bad.data(), &raw, 4);
    EXPECT_FALSE(replay_checkpoint_unpack(bad, &back));
}

class Status : public testing::Test {
  protected:
    void SetUp() override {
        hook_replay_command_reset();
        replay_controls_reset();
    }
    void TearDown() override {
        hook_replay_command_reset();
        replay_controls_reset();
    }
};

TEST_F(Status, Json) {
    ReplayStatusFacts f{120, 10, 900, true, {5, 40, 400, 950}};
    EXPECT_EQ(replay_status_json(f),
              "{\"frame\":120,\"start\":10,\"end\":900,\"paused\":false,\"speed\":1.00,\"control\":0,"
              "\"verified\":true,\"seeking\":false,\"seekable\":true,\"rounds\":[40,400],\"error\":\"\","
              "\"unverified_from\":null}");
    replay_cmd.state.paused = 1;
    replay_cmd.state.speed = 0.25;
    replay_cmd.state.control = 2;
    replay_cmd.state.verified = 0;
    replay_cmd.state.unverified_from = 77;
    replay_cmd.seek_goal = 300;
    replay_cmd.last_error = REPLAY_ERROR_NO_CHECKPOINT;
    f.rounds.clear();
    f.seekable = false;
    EXPECT_EQ(
        replay_status_json(f),
        "{\"frame\":120,\"start\":10,\"end\":900,\"paused\":true,\"speed\":0.25,\"control\":2,"
        "\"verified\":false,\"seeking\":true,\"seekable\":false,\"rounds\":[],\"error\":\"no checkpoint "
        "for this frame\",\"unverified_from\":77}");
}

TEST_F(Status, FastFramesFollowTheGoalOrTheSpeed) {
    const struct {
        double speed;
        uint32_t goal, frame;
        bool fast;
    } cases[] = {
        {1.0, REPLAY_NO_GOAL, 7, false},
        {2.0, REPLAY_NO_GOAL, 7, true},
        {2.0, REPLAY_NO_GOAL, 8, false},
        {4.0, REPLAY_NO_GOAL, 9, true},
        {4.0, REPLAY_NO_GOAL, 12, false},
        {0.25, REPLAY_NO_GOAL, 9, false},
        {1.0, 100, 98, true},
        {1.0, 100, 99, false},
        {0.5, 100, 50, true},
    };
    for (const auto& c : cases) {
        replay_cmd.state.speed = c.speed;
        replay_cmd.seek_goal = c.goal;
        hook_fbc.frame = c.frame;
        EXPECT_EQ(replay_fast_frame(), c.fast) << c.speed << " " << c.goal << " " << c.frame;
    }
    hook_fbc.frame = 0;
}

TEST_F(Status, AtMostEvery100Ms) {
    EXPECT_TRUE(replay_status_due(1000, false));
    EXPECT_FALSE(replay_status_due(1050, false));
    EXPECT_TRUE(replay_status_due(1060, true));
    EXPECT_FALSE(replay_status_due(1159, false));
    EXPECT_TRUE(replay_status_due(1160, false));
}

} // namespace
