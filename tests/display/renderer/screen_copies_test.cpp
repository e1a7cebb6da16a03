// Screen copies sampled in the frame replay: the mid-frame copy after sub-viewport drawing and the
// captures of sub-viewports, drawn by translated programs.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "bmp_read.h"
#include "gpu_readback.h"
#include "texture_fixture.h"

namespace {

constexpr uint32_t kColourFp = kFp + 0x100;
constexpr uint32_t kScreenTexture = 0x100000; // IO offset of a screen-sized texture (empty)
constexpr uint32_t kSmallTexture = 0x90000;   // IO offset of a sub-viewport-sized texture

void colour_program(RsxMethodState* s) {
    FpOp mov = fp_op(FP_MOV, 0, {fin(1)});
    mov.mask = "xyzw";
    std::vector<uint8_t> fp = fp_assemble({mov});
    std::memcpy(io_bytes(kColourFp), fp.data(), fp.size());
    s->shader_program = kColourFp | kMainLocation;
}

void viewport(RsxMethodState* s, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    s->viewport_x = x, s->viewport_y = y, s->viewport_width = w, s->viewport_height = h;
}

void target(RsxMethodState* s, uint32_t offset, uint32_t w, uint32_t h) {
    s->color_offset[0] = offset, s->clip_width = w, s->clip_height = h;
}

// One frame's draws, in order, each recorded from vertex 4k on.
struct Draw {
    enum Kind { SUB, FULL_REGION, FULL_CORNER, FULL_OFFSCREEN, SAMPLE_SCREEN, SAMPLE_SMALL } kind;
    float r, g, b; // SUB, FULL_REGION: the colour
};

// SUB fills the viewport (0, 0)-(320, 180) with its colour, FULL_REGION the same pixels from a
// full-width viewport; FULL_CORNER draws a full-width
// viewport's small quad at the top right; FULL_OFFSCREEN the same into a 1280 x 720 off-screen
// target; SAMPLE_* draw a textured quad into the viewport (640, 360)-(1280, 720) sampling a
// screen-sized or a 320 x 180 texture over empty guest bytes.
void record(RsxMethodState* s, const std::vector<Draw>& draws) {
    const float sky[4] = {0x28 / 255.0f, 0x40 / 255.0f, 0x60 / 255.0f, 1};
    d3d12_backend_clear(sky);
    uint32_t first = 0;
    for (const Draw& d : draws) {
        target(s, TEST_DISPLAY, 1280, 720);
        switch (d.kind) {
        case Draw::SUB:
            colour_program(s);
            viewport(s, 0, 0, 320, 180);
            quad(first, -1, -1, 1, 1, d.r, d.g, d.b);
            break;
        case Draw::FULL_REGION:
            colour_program(s);
            viewport(s, 0, 0, 1280, 720);
            quad(first, -1, 0.5f, -0.5f, 1, d.r, d.g, d.b);
            break;
        case Draw::FULL_OFFSCREEN:
            target(s, kOffscreen, 1280, 720);
            [[fallthrough]];
        case Draw::FULL_CORNER:
            colour_program(s);
            viewport(s, 0, 0, 1280, 720);
            quad(first, 0.9f, 0.9f, 1, 1, 1, 1, 1);
            break;
        case Draw::SAMPLE_SCREEN:
        case Draw::SAMPLE_SMALL:
            s->shader_program = kFp | kMainLocation;
            viewport(s, 640, 360, 640, 360);
            if (d.kind == Draw::SAMPLE_SCREEN)
                bind_tex(0, kScreenTexture, kArgb8 | kLinear, 1280, 720);
            else
                bind_tex(0, kSmallTexture, kArgb8 | kLinear, 320, 180);
            tex_quad(first, -1, -1, 1, 1);
            break;
        }
        d3d12_backend_draw_arrays(8, first, 4);
        first += 4;
    }
    d3d12_present_gate();
}

// The screen's point (160, 90), inside the sub-viewport, as the sampling quad shows it.
constexpr uint32_t kSampledX = 640 + 80, kSampledY = 360 + 45;

// Frame 0 draws its sub-viewport red, frame 1 green; the sampling quad of frame 1 shows green
// when a copy was made in frame 1 before it, red when it reads frame 0's end-of-frame copy.
TEST(ScreenCopies, MidFrameCopyAfterSubViewportDrawing) {
    using K = Draw;
    struct Case {
        const char* name;
        std::vector<Draw> (*frame)(float r, float g);
        uint32_t want;   // sampled
        uint32_t screen; // at (100, 100) of the screen
    };
    const Case cases[] = {
        {"sub-viewport, then a full-width back-buffer draw: copied",
         [](float r, float g) {
             return std::vector<Draw>{
                 {K::SUB, r, g, 0}, {K::FULL_CORNER, 0, 0, 0}, {K::SAMPLE_SCREEN, 0, 0, 0}};
         },
         kGreen, kGreen},
        {"no sub-viewport draw: no copy",
         [](float r, float g) {
             return std::vector<Draw>{
                 {K::FULL_REGION, r, g, 0}, {K::FULL_CORNER, 0, 0, 0}, {K::SAMPLE_SCREEN, 0, 0, 0}};
         },
         kRed, kGreen},
        {"full-width draws off screen do not copy",
         [](float r, float g) {
             return std::vector<Draw>{
                 {K::SUB, r, g, 0}, {K::FULL_OFFSCREEN, 0, 0, 0}, {K::SAMPLE_SCREEN, 0, 0, 0}};
         },
         kRed, kGreen},
        {"one copy a frame",
         [](float r, float g) {
             return std::vector<Draw>{{K::SUB, r, g, 0},
                                      {K::FULL_CORNER, 0, 0, 0},
                                      {K::SUB, 0, 0, 1},
                                      {K::FULL_CORNER, 0, 0, 0},
                                      {K::SAMPLE_SCREEN, 0, 0, 0}};
         },
         kGreen, kBlue},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run_offscreen(textured_up, [&](RsxMethodState* s) {
            record(s, c.frame(1, 0));
            record(s, c.frame(0, 1));
            uint32_t got = presented_pixel(kSampledX, kSampledY);
            if (got != c.want) std::fprintf(stderr, "sampled 0x%08X\n", got);
            ISO_CHECK(got == c.want);
            ISO_CHECK(presented_pixel(100, 100) == c.screen);
            return true;
        });
    }
}

// Five sub-viewport sizes: four tracked. With SUBVP_RTT a capture of 320 x 180 is sampled by a
// unit of that size over empty guest bytes (frame 1's green), never over guest bytes that hold
// something (the guest texture's blue).
TEST(ScreenCopies, SubViewportCapturesAndTheirLimit) {
    struct Case {
        const char* name;
        bool guest_blue;
        uint32_t want;
    };
    for (const Case& c : {Case{"empty guest bytes: the capture", false, kGreen},
                          Case{"guest bytes hold a picture: the texture", true, kBlue}}) {
        SCOPED_TRACE(c.name);
        RUN_ISOLATED(({{"RSX_OFFSCREEN", "1"}, {"SUBVP_RTT", "1"}, {"SUBVP_DBG", "1"}}), [&] {
            auto s = std::make_unique<RsxMethodState>();
            ISO_CHECK(textured_up(s.get()));
            if (c.guest_blue)
                for (uint32_t i = 0; i < 320 * 180; i++) {
                    const uint8_t blue[4] = {0xFF, 0, 0, 0xFF}; // A, R, G, B
                    std::memcpy(io_bytes(kSmallTexture + 4 * i), blue, 4);
                }
            using K = Draw;
            testing::internal::CaptureStderr();
            record(s.get(), {{K::SUB, 1, 0, 0}, {K::FULL_CORNER, 0, 0, 0}, {K::SAMPLE_SMALL, 0, 0, 0}});
            record(s.get(), {{K::SUB, 0, 1, 0}, {K::FULL_CORNER, 0, 0, 0}, {K::SAMPLE_SMALL, 0, 0, 0}});
            std::string err = testing::internal::GetCapturedStderr();
            ISO_CHECK(presented_pixel(960, 540) == c.want);
            ISO_CHECK(err.find("[SUBVP] captured 320x180 from (0,0)\n") != std::string::npos);
            ISO_CHECK((err.find("[SUBVP] unit 0 fp=0x20002 <- captured 320x180\n") != std::string::npos) ==
                      !c.guest_blue);
            D3d12BackendState& b = d3d12_backend;
            ISO_CHECK(b.capture_count == 2); // 320 x 180 and the sampling quad's 640 x 360
            // Three more sizes: the fifth is not tracked.
            for (uint32_t w : {100u, 200u, 300u}) {
                colour_program(s.get());
                viewport(s.get(), 0, 0, w, 100);
                quad(0, -1, -1, 1, 1, 1, 1, 1);
                d3d12_backend_draw_arrays(8, 0, 4);
            }
            d3d12_present_gate();
            ISO_CHECK(b.capture_count == D3D12_SUBVP_CAPTURES);
            ISO_CHECK(b.captures[3].width == 200);
            return true;
        });
    }
}

} // namespace
