// Frames whose picture the present pass scales: its shaders need more of HLSL than Wine's
// compiler takes, so these are built on Linux only.
#include "frame_helpers.h"

namespace {

TEST(LdFrameScaled, TheSkyIsPlacedByThePictureMode) {
    const uint32_t sky = kSky & 0xFFFFFF;
    run_frame_cases({
        {"1440 lines shown native",
         {{"PS3_INTERNAL_RES", "1440"}},
         1280,
         720,
         {{640, 100, sky}, {100, 300, sky}, {640, 450, sky}}},
        {"fit in 1920x1200",
         {{"RSX_TEST_CLIENT_SIZE", "1920x1200"}, {"PS3_PICTURE", "fit"}},
         1920,
         1200,
         {{960, 30, 0}, {960, 1170, 0}, {960, 600, sky}}},
        {"fill in 1920x1200",
         {{"RSX_TEST_CLIENT_SIZE", "1920x1200"}, {"PS3_PICTURE", "fill"}},
         1920,
         1200,
         {{960, 30, sky}, {960, 1170, sky}}},
        {"4:3 in 1920x1080",
         {{"RSX_TEST_CLIENT_SIZE", "1920x1080"}, {"PS3_PICTURE", "4:3"}},
         1920,
         1080,
         {{100, 540, 0}, {960, 540, sky}}},
    });
}

} // namespace
