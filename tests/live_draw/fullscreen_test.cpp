// Exclusive fullscreen's state machine on a fake chain, and its absence on a back end without it.
#include "frame_helpers.h"

#include "live_draw/swap_chain.h"

namespace {

struct FakeChain {
    int drains = 0, sets = 0, queries = 0, windowed_again = 0;
    bool set_ok = true;
    int32_t system_state = 1; // what the chain reports while exclusive
};
FakeChain* g_fake = nullptr;

void fake_drain(void* c) {
    static_cast<FakeChain*>(c)->drains++;
}
bool fake_set(void* c, bool, uint32_t* code) {
    auto* f = static_cast<FakeChain*>(c);
    f->sets++;
    *code = f->set_ok ? 0 : 0x887A0001;
    return f->set_ok;
}
int32_t fake_query(void* c) {
    auto* f = static_cast<FakeChain*>(c);
    f->queries++;
    return f->system_state;
}
void fake_windowed() {
    g_fake->windowed_again++;
}
constexpr LdFullscreenOps kFakeOps = {fake_drain, fake_set, fake_query, fake_windowed};

TEST(LdFullscreen, RequestsThatChangeTheStateAreCarriedOut) {
    struct Case {
        const char* name;
        int32_t state, request;
        bool set_ok;
        int sets;
        int32_t after;
        bool forced;
    };
    for (const Case& k : {
             Case{"no request", 0, -1, true, 0, 0, false},
             Case{"the state it has: dropped", 0, 0, true, 0, 0, false},
             Case{"exclusive again: dropped", 1, 1, true, 0, 1, false},
             Case{"enter", 0, 1, true, 1, 1, true},
             Case{"leave", 1, 0, true, 1, 0, true},
             Case{"enter refused: windowed", 0, 1, false, 1, 0, false},
         }) {
        SCOPED_TRACE(k.name);
        FakeChain chain;
        chain.set_ok = k.set_ok;
        g_fake = &chain;
        LdFullscreen f{k.state, 0};
        EXPECT_EQ(ld_fullscreen_step(&f, k.request, kFakeOps, &chain), k.forced);
        EXPECT_EQ(chain.sets, k.sets);
        EXPECT_EQ(chain.drains, k.sets); // the GPU finishes before every change
        EXPECT_EQ(f.state, k.after);
    }
}

TEST(LdFullscreen, TheSystemEndingItIsNoticedWithin32Flips) {
    FakeChain chain;
    g_fake = &chain;
    LdFullscreen f{1, 0};
    for (uint32_t i = 1; i < LD_FULLSCREEN_CHECK_EVERY; i++)
        EXPECT_FALSE(ld_fullscreen_step(&f, -1, kFakeOps, &chain));
    EXPECT_EQ(chain.queries, 0);
    // Still exclusive at the 32nd: nothing changes.
    EXPECT_FALSE(ld_fullscreen_step(&f, -1, kFakeOps, &chain));
    EXPECT_EQ(chain.queries, 1);
    chain.system_state = 0; // Alt+Tab
    bool forced = false;
    for (uint32_t i = 0; i < LD_FULLSCREEN_CHECK_EVERY && !forced; i++)
        forced = ld_fullscreen_step(&f, -1, kFakeOps, &chain);
    EXPECT_TRUE(forced);
    EXPECT_EQ(f.state, 0);
    EXPECT_EQ(chain.windowed_again, 1);
    EXPECT_EQ(chain.sets, 0);
    // Windowed: no more queries.
    for (uint32_t i = 0; i < 2 * LD_FULLSCREEN_CHECK_EVERY; i++)
        ld_fullscreen_step(&f, -1, kFakeOps, &chain);
    EXPECT_EQ(chain.queries, 2);
}

// Off screen there is no exclusive mode to enter, on either back end: requests are refused and the
// start-up request is dropped without a change.
TEST(LdFullscreen, NoExclusiveModeOffScreen) {
    RUN_ISOLATED((with({{"PS3_FULLSCREEN", "exclusive"}})), [] {
        Picture back;
        ISO_CHECK(sky_frame(&back));
        ISO_CHECK(ld_ctx.exclusive);
        ISO_CHECK(ld_request_fullscreen(1) == 0);
        ISO_CHECK(ld_ctx.fullscreen.state == 0);
        return true;
    });
}

} // namespace
