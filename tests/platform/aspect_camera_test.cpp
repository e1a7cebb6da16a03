/*
 * Checks how the 16:9 camera framing is kept when the game is set to a 4:3 picture, and the
 * separate factor that widens the 3D picture. The camera hooks are called directly with original()
 * in place of the game's function, and work on a camera record in guest memory that is reached
 * through CAMERA_POINTER. Reports are captured from the error output and counted, since several of
 * them are limited to a few lines. That makes the state between calls part of the test, and the
 * fixture resets it around each camera case.
 */
#include "src/platform/aspect_camera.h"

#include <string>
#include <vector>

#include "display/picture_widening.h"
#include "hook_test_support.h"
#include "src/core/calls/ppu_context.h"
#include "src/core/memory/hle_store.h"
#include "src/platform/guest_diag.h"
#include "test_support.h"

namespace {

constexpr uint32_t kCameraRecord = 0x10302000;
uint32_t g_mode_seen = 0;
int g_original_calls = 0;
// Notes r3 as it is on entry, so a case can see what a hook passed on and not just what it was
// given.
void original(PpuContext* ctx) {
    g_mode_seen = static_cast<uint32_t>(ctx->gpr[3]);
    g_original_calls++;
}
class AspectCamera : public testing::Test {
  protected:
    TestLibraryWithoutGame library;
    void SetUp() override {
        test_guest_memory();
        game_aspect_camera_init();
        game_aspect_camera_reset();
        hle_store_be32(aspect_us::CAMERA_POINTER, kCameraRecord);
        g_original_calls = 0;
    }
    // The pointer is cleared so that a later case in the same process does not find this record.
    void TearDown() override {
        hle_store_be32(aspect_us::CAMERA_POINTER, 0);
        game_aspect_camera_reset();
    }
    // A bound library without the camera functions: the detours cannot be made.
    void bind_other() { library.bind(); }
};

TEST_F(AspectCamera, InstallLinesByTheSettings) {
    bind_other();
    struct Case {
        const char* aspect;
        const char* camera;
        const char* net_mode;
        std::vector<const char*> lines;
    };
    // The aspect must match exactly: "43", "4_3" and "4:3" count, while "4:3 " with its trailing
    // space leaves the install silent. The camera setting alone does nothing. In the last case it
    // asks for a detour that cannot be made, and the report names the game's own camera as the
    // result.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, {}},
        {"16:9", nullptr, nullptr, {}},
        {"4:3 ", nullptr, nullptr, {}},
        {nullptr, "16:9", nullptr, {}},
        {"43",
         nullptr,
         "host",
         {"aspect: True 4:3 with the game's own 4:3 camera -- a game started for online play: the other PC "
          "must be on "
          "True 4:3 too, mixed settings do not stay in sync\n"}},
        {"4_3", nullptr, nullptr, {"aspect: True 4:3 with the game's own 4:3 camera\n"}},
        {"4:3",
         "16:9",
         "host",
         {"not safe for mixed online play: 0x816D4 not detourable, the game's own camera\n"}},
    };
    for (const Case& c : cases) {
        TestEnvScope env({{"PS3_VIDEO_ASPECT", c.aspect},
                          {"QV_ASPECT_CAMERA", c.camera},
                          {"QV_NET_MODE", c.net_mode},
                          {"QV_CTL_DIR", nullptr},
                          {"QV_FIGHT", nullptr},
                          {"QV_FIGHT_FILE", nullptr}});
        // Install acts once until it is reset, so without this the cases after the first would
        // print nothing.
        game_aspect_camera_reset();
        std::string err = capturing([] {
            game_aspect_camera_install();
            game_aspect_camera_install(); // once
        });
        EXPECT_EQ(count_lines_with(err, "aspect:"), static_cast<int>(c.lines.size())) << err;
        for (const char* line : c.lines)
            EXPECT_NE(err.find(line), std::string::npos) << err;
    }
}

TEST_F(AspectCamera, SetUpKeepsThe16By9Framing) {
    PpuContext ctx{};
    hle_store_be32(kCameraRecord + ASPECT_CAMERA_WORD, ASPECT_BITS_16_9);
    EXPECT_EQ(count_lines_with(capturing([&] { aspect_camera_setup(&ctx, original); }), "aspect:"), 0);
    EXPECT_EQ(g_original_calls, 1);
    int lines = 0;
    for (int i = 0; i < 5; i++) {
        // The hook overwrites the word with 16:9, so 4:3 has to be put back before each round.
        hle_store_be32(kCameraRecord + ASPECT_CAMERA_WORD, ASPECT_BITS_4_3);
        lines +=
            count_lines_with(capturing([&] { aspect_camera_setup(&ctx, original); }), "16:9 framing kept");
        EXPECT_EQ(game_peek32(kCameraRecord + ASPECT_CAMERA_WORD), ASPECT_BITS_16_9) << i;
    }
    // All five rounds were corrected but just three reported: the limit is on the lines, not on
    // the correction.
    EXPECT_EQ(lines, 3);
    hle_store_be32(kCameraRecord + ASPECT_CAMERA_WORD, 0x3F800000);
    std::string err = capturing([&] { aspect_camera_setup(&ctx, original); });
    EXPECT_NE(err.find("aspect: camera aspect 0x3F800000 is neither 4/3 nor 16/9 -- left as it is"),
              std::string::npos);
    EXPECT_EQ(game_peek32(kCameraRecord + ASPECT_CAMERA_WORD), 0x3F800000u);
    // Neither a null pointer nor 0x20000000 is followed to a record, and nothing is printed.
    for (uint32_t bad : {0u, 0x20000000u}) {
        hle_store_be32(aspect_us::CAMERA_POINTER, bad);
        EXPECT_EQ(capturing([&] { aspect_camera_setup(&ctx, original); }), "") << bad;
    }
}

TEST_F(AspectCamera, SetModeEntersAs1For0And2) {
    struct Case {
        uint32_t in, out;
    };
    // Modes 0 and 2 reach the game's function as 1; modes 1 and 3 pass unchanged.
    for (Case c : {Case{0, 1}, Case{2, 1}, Case{1, 1}, Case{3, 3}}) {
        PpuContext ctx{};
        ctx.gpr[3] = c.in;
        capturing([&] { aspect_set_mode(&ctx, original); });
        EXPECT_EQ(g_mode_seen, c.out) << c.in;
    }
}

TEST(PictureWidening, StoresItsFactorWithOneLinePerChange) {
    struct Case {
        float factor, stored;
        const char* line;
    };
    // The order matters, as the factor stays set between rows. Row two repeats 4/3 and is silent.
    // 0.5 is out of range and becomes 1, which is a change and gets a line; 3 also becomes 1,
    // which is already stored, so it is silent.
    const Case cases[] = {
        {4.0f / 3.0f, 4.0f / 3.0f,
         "[display] 3D picture widened to the middle 4:3 of the 16:9 camera (True 4:3 online"},
        {4.0f / 3.0f, 4.0f / 3.0f, nullptr},
        {0.5f, 1.0f, "[display] 3D picture as drawn (True 4:3 online, patch 0107; 0 copies widened so far)"},
        {3.0f, 1.0f, nullptr},
    };
    for (const Case& c : cases) {
        std::string err = capturing([&] { ld_set_picture_widening(c.factor); });
        EXPECT_EQ(ld_picture_widening(), c.stored) << c.factor;
        if (c.line)
            EXPECT_NE(err.find(c.line), std::string::npos) << err;
        else
            EXPECT_EQ(err, "") << c.factor;
    }
}

} // namespace
