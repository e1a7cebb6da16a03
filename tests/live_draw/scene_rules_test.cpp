// The draws the scene switches leave out: draws into noted shadow maps with shadows off, see-through
// effects with effects off, glow composites with stage blur off; the shadow-map notes, the sampled
// surface a texture reads, the blur-target flag, the filter notes and the world-ready check.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "live_draw/callbacks.h"
#include "live_draw/context.h"
#include "live_draw/draw_targets.h"
#include "live_draw/draw_translate.h"
#include "live_draw/scene_rules.h"
#include "live_draw/surfaces.h"
#include "rsx/method_state.h"
#include "texture_units.h"

namespace {

// The size the Scene constructor gives the display; the rules measure a target against it to tell
// full-screen from small.
constexpr uint32_t kGuestW = 1280, kGuestH = 720;
// Offsets that differ from each other, so a surface matches a note, a display buffer or a unit
// only where a test gives both the same one.
constexpr uint32_t kZeta = 0x200000, kColor = 0x100000, kShadowColor = 0x300000;
constexpr uint32_t kFormatA8R8G8B8 = 0x85;
// Large enough that kFrame - 121, the oldest note used below, stays above zero in unsigned
// arithmetic.
constexpr uint32_t kFrame = 500;

// Never dereferenced: the rules only ask whether a surface has a resource.
GpuTexture* const kTexture = reinterpret_cast<GpuTexture*>(uintptr_t{16});

// One context, register state and rule record for each case, so that notes, counters and the
// print-once state never carry over from one case to the next. The three switches start on; a test
// turns off only the one it is about.
struct Scene {
    std::unique_ptr<LiveDrawContext> c = std::make_unique<LiveDrawContext>();
    std::unique_ptr<RsxRegisterState> s = std::make_unique<RsxRegisterState>();
    LdSceneRules r{};
    Scene() {
        c->guest_w = kGuestW, c->guest_h = kGuestH;
        c->stage_blur = c->shadows = c->effects = true;
    }
    // Registers are written through the method dispatcher, so the rules read state decoded from
    // methods and not fields filled in by hand.
    void set(uint32_t method, uint32_t value) { rsx_dispatch_method(s.get(), method, value); }
    // The size goes in the high half of each register and the low half, the origin, stays 0: a
    // width of 512 is written as 0x02000000.
    void clip(uint32_t w, uint32_t h) {
        set(RSX_SURFACE_CLIP_H, w << 16);
        set(RSX_SURFACE_CLIP_V, h << 16);
    }
    // Fills only the words the rules need. The format word comes to 0x8521, bit 31 of the word at
    // 0xC enables the unit, and the last word holds width above height: 640 x 360 is 0x02800168.
    // Calling it again for the same unit replaces what was there, which the glow cases use to
    // disable or move a texture.
    void unit(uint32_t u, uint32_t offset, uint32_t w, uint32_t h, bool enabled = true) {
        uint32_t base = kTextureOffset + kUnitStride * u;
        set(base, offset);
        set(base + 4, kFormatA8R8G8B8 << 8 | 2u << 4 | 1);
        set(base + 0xC, enabled ? 0x80000000u : 0);
        set(base + 0x18, w << 16 | h);
    }
    // Appends a surface and returns its index, which stays good because nothing here removes one.
    // Clearing the slot first leaves blur_target at 0 until a test sets it. The location is taken
    // from unit 0 at the time of the call, even when the test set up another unit, so a test that
    // programs unit 0 has to do so before adding surfaces.
    int32_t surface(uint32_t offset, uint32_t w, uint32_t h, uint32_t serial = 1, float scale = 1) {
        RsxTextureInfo t = rsx_state_texture(s.get(), 0); // the texture unit's location
        LiveSurface& v = c->surfaces[c->surface_count];
        v = {};
        v.offset = offset, v.in_main = t.in_main, v.width = w, v.height = h, v.texture = kTexture;
        v.serial = serial, v.scale = scale;
        return static_cast<int32_t>(c->surface_count++);
    }
    RsxTextureInfo texture(uint32_t u) { return rsx_state_texture(s.get(), u); }
};

// The third row meets every condition for a skip, and the rows expected to be drawn each break one
// of them. Being smaller than the display in one direction is enough (512 x 720). The age limit is
// inclusive: a note from frame 380 still counts at frame 500, one from 379 does not.
TEST(LdSceneRules, DrawsIntoANotedShadowMap) {
    struct Case {
        const char* name;
        bool shadows;
        bool noted;
        uint32_t noted_frame, zeta, clip_w, clip_h, depth_mask;
        bool skipped;
    } cases[] = {
        {"shadows on", true, true, kFrame, kZeta, 512, 512, 1, false},
        {"nothing noted", false, false, kFrame, kZeta, 512, 512, 1, false},
        {"small draw writing depth", false, true, kFrame, kZeta, 512, 512, 1, true},
        {"full-screen draw", false, true, kFrame, kZeta, kGuestW, kGuestH, 1, false},
        {"only narrower than the display", false, true, kFrame, kZeta, 512, kGuestH, 1, true},
        {"no depth writes", false, true, kFrame, kZeta, 512, 512, 0, false},
        {"noted 120 frames ago", false, true, kFrame - 120, kZeta, 512, 512, 1, true},
        {"noted 121 frames ago", false, true, kFrame - 121, kZeta, 512, 512, 1, false},
        {"another depth buffer", false, true, kFrame, kZeta + 0x10000, 512, 512, 1, false},
    };
    for (const Case& k : cases) {
        Scene sc;
        sc.c->shadows = k.shadows;
        sc.set(RSX_SURFACE_ZETA, k.zeta);
        sc.clip(k.clip_w, k.clip_h);
        sc.set(RSX_DEPTH_MASK, k.depth_mask);
        // The note takes its location from the decoded depth surface and always holds kZeta, so in
        // the last case only the offset differs, 0x210000 in the register against 0x200000 in the
        // note.
        RsxSurfaceInfo si = rsx_state_surface(sc.s.get());
        if (k.noted) sc.r.notes[sc.r.note_count++] = {si.zeta_in_main, kZeta, k.noted_frame};
        EXPECT_EQ(ld_skip_shadow_draw(&sc.r, sc.c.get(), sc.s.get(), kFrame), k.skipped) << k.name;
        EXPECT_EQ(sc.r.shadow_skips, k.skipped ? 1u : 0u) << k.name;
    }
}

TEST(LdSceneRules, OnlyTheFirstShadowSkipPrints) {
    Scene sc;
    sc.c->shadows = false;
    sc.set(RSX_SURFACE_ZETA, kZeta);
    sc.clip(512, 512);
    sc.set(RSX_DEPTH_MASK, 1);
    sc.r.notes[sc.r.note_count++] = {rsx_state_surface(sc.s.get()).zeta_in_main, kZeta, kFrame};
    // The whole captured text is compared, so a second line from the call at frame 501 would fail
    // the test, as would a line naming that frame.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(ld_skip_shadow_draw(&sc.r, sc.c.get(), sc.s.get(), kFrame));
    EXPECT_TRUE(ld_skip_shadow_draw(&sc.r, sc.c.get(), sc.s.get(), kFrame + 1));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[shadows] off: draws into the shadow map are skipped (frame 500)\n");
}

// A texture noted again keeps its one entry and takes the newer frame. The table is then filled
// past its end, to show which entry gives way.
TEST(LdSceneRules, ShadowMapNotes) {
    Scene sc;
    sc.unit(0, 0x400000, 256, 256);
    testing::internal::CaptureStderr();
    ld_shadow_map_note(&sc.r, sc.texture(0), 10);
    ld_shadow_map_note(&sc.r, sc.texture(0), 20); // refreshed, not added
    std::string lines = testing::internal::GetCapturedStderr();
    // The line is matched in two pieces because the location printed between them is left
    // unchecked.
    EXPECT_NE(lines.find("[shadows] off: shadow map "), std::string::npos);
    EXPECT_NE(lines.find(":0x400000 (256x256) is not read, its draws are skipped\n"), std::string::npos);
    // An ASSERT, since the fill below counts on exactly one note being held already.
    ASSERT_EQ(sc.r.note_count, 1u);
    EXPECT_EQ(sc.r.notes[0].frame, 20u);
    testing::internal::CaptureStderr();
    // With one entry held, the first LD_SHADOW_NOTES - 1 textures fill the table and the last
    // finds it full. That one takes over the last slot, while slot 0 stays although its frame, 20,
    // is the oldest.
    for (uint32_t k = 1; k <= LD_SHADOW_NOTES; k++) {
        sc.unit(0, 0x400000 + k * 0x10000, 256, 256);
        ld_shadow_map_note(&sc.r, sc.texture(0), 30 + k);
    }
    // The text is dropped, but the capture still has to be ended: gtest allows only one capture of
    // stderr at a time.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(sc.r.note_count, LD_SHADOW_NOTES);
    EXPECT_EQ(sc.r.notes[0].offset, 0x400000u);
    EXPECT_EQ(sc.r.notes[LD_SHADOW_NOTES - 1].offset, 0x400000u + LD_SHADOW_NOTES * 0x10000); // the fourth replaced
}

// The first row meets every condition of an effect and each later row breaks one. The
// classification does not look at the switch; only the skip does, so every row is tried with
// effects on and then off.
TEST(LdSceneRules, SeeThroughEffects) {
    struct Case {
        const char* name;
        uint32_t blend, depth_mask, depth_test, clip_w, clip_h;
        bool display_buffer, effect;
    } cases[] = {
        {"blended, tested, not written, full size", 1, 0, 1, kGuestW, kGuestH, false, true},
        {"no blending", 0, 0, 1, kGuestW, kGuestH, false, false},
        {"writes depth", 1, 1, 1, kGuestW, kGuestH, false, false},
        {"no depth test", 1, 0, 0, kGuestW, kGuestH, false, false},
        {"smaller than the display", 1, 0, 1, 640, kGuestH, false, false},
        {"into a display buffer", 1, 0, 1, kGuestW, kGuestH, true, false},
    };
    for (const Case& k : cases) {
        Scene sc;
        sc.set(RSX_BLEND_ENABLE, k.blend);
        sc.set(RSX_DEPTH_MASK, k.depth_mask);
        sc.set(RSX_DEPTH_TEST_ENABLE, k.depth_test);
        sc.set(RSX_SURFACE_COLOR_A, kColor);
        sc.clip(k.clip_w, k.clip_h);
        RsxSurfaceInfo si = rsx_state_surface(sc.s.get());
        // Slot 3 rather than slot 0, so the check has to look beyond the first display buffer to
        // find the colour target.
        if (k.display_buffer) sc.c->display_buffers[3] = {si.color_in_main[0], kColor, 5120, kGuestW, kGuestH, 1, 0};
        EXPECT_EQ(ld_is_see_through_effect(sc.c.get(), sc.s.get()), k.effect) << k.name;
        EXPECT_FALSE(ld_skip_effect_draw(&sc.r, sc.c.get(), sc.s.get(), kFrame)) << k.name << ": effects on";
        sc.c->effects = false;
        testing::internal::CaptureStderr();
        EXPECT_EQ(ld_skip_effect_draw(&sc.r, sc.c.get(), sc.s.get(), kFrame), k.effect) << k.name;
        // Asked twice to show that every skip is counted but only the first prints. The call made
        // with effects on adds nothing, hence 2 and not 3 below.
        EXPECT_EQ(ld_skip_effect_draw(&sc.r, sc.c.get(), sc.s.get(), kFrame), k.effect) << k.name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  k.effect ? "[effects] off: see-through effects of the 3D scene are skipped (frame 500)\n" : "")
            << k.name;
        EXPECT_EQ(sc.r.effect_skips, k.effect ? 2u : 0u) << k.name;
    }
}

// The order of preference for a 640 x 360 texture: an exact size match wins even with the lowest
// serial (1 against 9), then the highest serial among surfaces at the same offset. The last
// argument is the index of the surface being drawn into, which is passed over; -1 passes over
// none.
TEST(LdSceneRules, TheSurfaceATextureReads) {
    Scene sc;
    sc.unit(0, 0x500000, 640, 360);
    EXPECT_EQ(ld_surface_find_sampled(sc.c.get(), sc.texture(0), -1), -1);
    int32_t older = sc.surface(0x500000, 1280, 720, 5);
    int32_t newer = sc.surface(0x500000, 320, 180, 9);
    // Has both the right size and the highest serial, 20, so only its offset keeps it from being
    // chosen.
    sc.surface(0x600000, 640, 360, 20); // elsewhere
    EXPECT_EQ(ld_surface_find_sampled(sc.c.get(), sc.texture(0), -1), newer) << "the newest written";
    int32_t sized = sc.surface(0x500000, 640, 360, 1);
    EXPECT_EQ(ld_surface_find_sampled(sc.c.get(), sc.texture(0), -1), sized) << "the texture's size first";
    EXPECT_EQ(ld_surface_find_sampled(sc.c.get(), sc.texture(0), sized), newer) << "never the target";
    // With the sized surface excluded and this one without a resource, the choice falls to the one
    // with serial 5.
    sc.c->surfaces[newer].texture = nullptr;
    EXPECT_EQ(ld_surface_find_sampled(sc.c.get(), sc.texture(0), sized), older) << "only surfaces with a resource";
}

// A glow composite: blended, into a full-size target, sampling a surface drawn small while filtering.
struct Glow {
    Scene sc;
    // Indices into the context's surfaces, kept so that a case can alter either one after
    // construction.
    int32_t target, glow;
    explicit Glow(bool blur) {
        sc.c->stage_blur = blur;
        sc.set(RSX_BLEND_ENABLE, 1);
        sc.unit(2, 0x700000, 320, 180);
        target = sc.surface(kColor, kGuestW, kGuestH);
        glow = sc.surface(0x700000, 320, 180);
        // Set by hand here; ld_note_blur_target, which keeps this flag, has its own test below.
        sc.c->surfaces[glow].blur_target = 1;
    }
    // The mask has one bit for each unit the program samples, so the default, 4, is unit 2, the
    // one set up above. 0x1234 is the pipeline key that the printed line shows in 16 digits.
    bool skip(uint32_t sampled = 1u << 2) {
        return ld_skip_glow_draw(&sc.r, sc.c.get(), sc.s.get(), target, sampled, 0x1234);
    }
};

TEST(LdSceneRules, GlowComposites) {
    {
        Glow g(true);
        EXPECT_FALSE(g.skip()) << "stage blur on: always drawn";
    }
    {
        Glow g(false);
        testing::internal::CaptureStderr();
        EXPECT_TRUE(g.skip());
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[stage-blur] off: glow composite pso 0000000000001234 (0x700000 320x180 onto 0x100000) not drawn\n");
        EXPECT_EQ(g.sc.r.glow_skips, 1u);
    }
    // Each change spoils one condition of a composite that would otherwise be skipped, as the
    // block above shows.
    struct Case {
        const char* name;
        void (*change)(Glow& g);
    } cases[] = {
        {"not blended", [](Glow& g) { g.sc.set(RSX_BLEND_ENABLE, 0); }},
        {"into a small target", [](Glow& g) { g.sc.c->surfaces[g.target].width = 640; }},
        {"no surface drawn small while filtering", [](Glow& g) { g.sc.c->surfaces[g.glow].blur_target = 0; }},
        {"the unit disabled", [](Glow& g) { g.sc.unit(2, 0x700000, 320, 180, false); }},
        {"the unit reads something else", [](Glow& g) { g.sc.unit(2, 0x780000, 320, 180); }},
    };
    for (const Case& k : cases) {
        Glow g(false);
        k.change(g);
        EXPECT_FALSE(g.skip()) << k.name;
    }
    // The glow surface is still bound to unit 2, but the mask names only unit 3, so the binding
    // must not count.
    Glow g(false);
    EXPECT_FALSE(g.skip(1u << 3)) << "a unit the program does not sample";
}

TEST(LdSceneRules, OnlyTheFirstFourGlowSkipsPrint) {
    Glow g(false);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 6; i++)
        EXPECT_TRUE(g.skip());
    std::string lines = testing::internal::GetCapturedStderr();
    size_t n = 0;
    // Counts the lines by searching again from one character past each match.
    for (size_t at = lines.find("[stage-blur] off: glow"); at != std::string::npos;
         at = lines.find("[stage-blur] off: glow", at + 1))
        n++;
    EXPECT_EQ(n, LD_GLOW_SKIP_LINES);
    // The limit is on printing alone: all six skips are counted.
    EXPECT_EQ(g.sc.r.glow_skips, 6u);
}

TEST(LdSceneRules, TheBlurTargetFlag) {
    struct Case {
        const char* name;
        uint32_t w, h;
        bool filter_read, flagged;
    } cases[] = {
        {"filter read into a small target", 320, 180, true, true},
        {"filter read into a lower target", kGuestW, 360, true, true},
        {"filter read at full size", kGuestW, kGuestH, true, false},
        {"no filter read", 320, 180, false, false},
    };
    for (const Case& k : cases) {
        Scene sc;
        int32_t t = sc.surface(kShadowColor, k.w, k.h);
        // The flag starts set, so the rows expecting none show that it is cleared and not merely
        // left alone.
        sc.c->surfaces[t].blur_target = 1;
        ld_note_blur_target(sc.c.get(), t, k.filter_read);
        EXPECT_EQ(sc.c->surfaces[t].blur_target != 0, k.flagged) << k.name;
        // The context holds just this one surface, so the answer for any surface must equal its
        // flag.
        EXPECT_EQ(ld_any_blur_target(sc.c.get()), k.flagged) << k.name;
    }
}

// The return value says whether a filter read was found, and stays true on repeats; the line is
// printed once for a pipeline key. The first row has a scale of 2 as well, which shows that the
// switch being off decides the text before the scale does.
TEST(LdSceneRules, FilterReadsAndTheirNotes) {
    struct Case {
        const char* name;
        bool blur;
        float scale;
        const char* text;
    } cases[] = {
        {"stage blur off", false, 2, "one tap (stage blur off)"},
        {"scaled", true, 2, "scaled target (no view)"},
        {"native", true, 1, "as is"},
    };
    for (const Case& k : cases) {
        Scene sc;
        sc.c->stage_blur = k.blur;
        sc.unit(1, 0x700000, 320, 180);
        int32_t target = sc.surface(kShadowColor, 320, 180);
        sc.surface(0x700000, 320, 180, 1, k.scale);
        uint32_t srv[LD_UNITS] = {};
        testing::internal::CaptureStderr();
        // Unit 0 was never set up, so this must find nothing and also print nothing, as the text
        // compared below holds only the line for unit 1.
        EXPECT_FALSE(ld_filter_reads(&sc.r, sc.c.get(), sc.s.get(), target, 1u << 0, 0xAB, srv))
            << "unit 0 reads nothing";
        EXPECT_TRUE(ld_filter_reads(&sc.r, sc.c.get(), sc.s.get(), target, 1u << 1, 0xAB, srv)) << k.name;
        EXPECT_TRUE(ld_filter_reads(&sc.r, sc.c.get(), sc.s.get(), target, 1u << 1, 0xAB, srv)) << k.name;
        std::string want = std::string("[stage-blur] filter pso 00000000000000ab: unit 1 reads 0x700000 320x180 (x") +
                           (k.scale > 1 ? "2" : "1") + ") into 0x300000 320x180: " + k.text + "\n";
        EXPECT_EQ(testing::internal::GetCapturedStderr(), want) << "noted once";
    }
    Scene sc;
    sc.unit(1, 0x700000, 320, 180);
    int32_t target = sc.surface(kShadowColor, 320, 180);
    sc.surface(0x700000, 320, 180);
    uint32_t srv[LD_UNITS] = {};
    testing::internal::CaptureStderr();
    // Each key is new and so asks for a note of its own; the last four find the table full and
    // must leave the count at its limit.
    for (uint64_t key = 0; key < LD_FILTER_NOTES + 4; key++)
        ld_filter_reads(&sc.r, sc.c.get(), sc.s.get(), target, 1u << 1, key, srv);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(sc.r.filter_count, LD_FILTER_NOTES) << "a full table stops noting";
}

TEST(LdSceneRules, TheWorldReadyDraw) {
    struct Case {
        uint32_t primitive, count;
        bool candidate;
    } cases[] = {{6, 270, true}, {6, 269, false}, {5, 270, false}, {8, 270, false}};
    for (const Case& k : cases)
        EXPECT_EQ(ld_world_ready_candidate(k.primitive, k.count), k.candidate) << k.primitive << " " << k.count;
    LdSceneRules r{};
    // A wrong surface, then a fingerprint off by one: both have to match, and a near miss must
    // leave world_ready at 0.
    EXPECT_FALSE(ld_world_ready_note(&r, 0x1700000, LD_WORLD_READY_FINGERPRINT, 7));
    EXPECT_FALSE(ld_world_ready_note(&r, LD_WORLD_READY_SURFACE, LD_WORLD_READY_FINGERPRINT + 1, 7));
    EXPECT_EQ(r.world_ready.load(), 0u);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(ld_world_ready_note(&r, LD_WORLD_READY_SURFACE, LD_WORLD_READY_FINGERPRINT, 7));
    // The same draw a frame later returns false and prints nothing, so a caller acting on the
    // result does so once.
    EXPECT_FALSE(ld_world_ready_note(&r, LD_WORLD_READY_SURFACE, LD_WORLD_READY_FINGERPRINT, 8));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[a010-world-ready] frame=7 surface=0x1800000 pso=7d9f528329f20c52 vertices=270\n");
    EXPECT_EQ(r.world_ready.load(), 1u);
}

// A skipped draw is seen, neither executed nor dropped.
TEST(LdSceneRules, ASkippedDrawIsSeenOnly) {
    // This test goes through ld_translate_draw and the process-wide state, so whatever it changes
    // is saved here and put back at the end.
    auto saved_state = std::make_unique<RsxRegisterState>(ld_rsx_state);
    LdDrawLists saved_lists = ld_draw_lists;
    bool saved_effects = ld_ctx.effects;
    uint32_t saved_w = ld_ctx.guest_w, saved_h = ld_ctx.guest_h;
    ld_ctx.effects = false, ld_ctx.guest_w = kGuestW, ld_ctx.guest_h = kGuestH;
    // These five registers describe a see-through effect as in the table above: blended, depth
    // tested, not written, full size.
    rsx_dispatch_method(&ld_rsx_state, RSX_BLEND_ENABLE, 1);
    rsx_dispatch_method(&ld_rsx_state, RSX_DEPTH_TEST_ENABLE, 1);
    rsx_dispatch_method(&ld_rsx_state, RSX_DEPTH_MASK, 0);
    rsx_dispatch_method(&ld_rsx_state, RSX_SURFACE_CLIP_H, kGuestW << 16);
    rsx_dispatch_method(&ld_rsx_state, RSX_SURFACE_CLIP_V, kGuestH << 16);
    ld_draw_lists = {};
    // The draw list is made by hand, open and with one array entry, in place of feeding the begin
    // and draw methods.
    ld_draw_lists.open = true;
    ld_draw_lists.arrays_count = 1;
    // The counters belong to the whole process and may already be above zero, so only the
    // differences across the one draw are checked.
    LdTranslateCounters before = ld_translate_counters();
    uint64_t skips = ld_scene_rules.effect_skips;
    testing::internal::CaptureStderr();
    ld_translate_draw(&ld_ctx);
    // Not compared: the line appears for the first skip only, and an earlier test may have caused
    // that one on the shared rules.
    testing::internal::GetCapturedStderr();
    LdTranslateCounters after = ld_translate_counters();
    EXPECT_EQ(after.seen, before.seen + 1);
    EXPECT_EQ(ld_scene_rules.effect_skips, skips + 1);
    EXPECT_EQ(after.exec, before.exec);
    // Adding up the reasons for a drop lets one check cover them all.
    EXPECT_EQ(after.drop_fetch + after.drop_degen + after.drop_prim + after.drop_pso + after.drop_ring +
                  after.drop_surface + after.drop_tables,
              before.drop_fetch + before.drop_degen + before.drop_prim + before.drop_pso + before.drop_ring +
                  before.drop_surface + before.drop_tables);
    // Reached even when a check above fails, because EXPECT carries on; an ASSERT would return
    // early and leave the changed state to later tests.
    ld_ctx.effects = saved_effects, ld_ctx.guest_w = saved_w, ld_ctx.guest_h = saved_h;
    ld_draw_lists = saved_lists;
    ld_rsx_state = *saved_state;
}

} // namespace
