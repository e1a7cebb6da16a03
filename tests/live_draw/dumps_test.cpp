/*
 * Checks two helpers of the dumps. One takes a screenshot request out of a small text file,
 * trimming the line end and trailing blanks and deleting the file even when it named no path. The
 * other turns one texel into three display bytes, and its expected values are worked out by hand
 * from the raw bytes.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "live_draw/dumps.h"
#include "live_draw/shot_files.h"
#include "test_support.h"

namespace {

TEST(LdDumps, ShotRequestNamesAPathAndIsDeleted) {
    std::string req = test_temp_file("ld_shot_req.txt");
    const struct {
        const char* text;
        bool taken;
        const char* path;
    } cases[] = {
        {"/tmp/a.ppm\r\n", true, "/tmp/a.ppm"},
        {"/tmp/b c.ppm  \n\n", true, "/tmp/b c.ppm"},
        {"\r\n \n", false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        FILE* f = std::fopen(req.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs(c.text, f);
        std::fclose(f);
        char path[300] = "";
        EXPECT_EQ(ld_take_shot_request(req.c_str(), path, sizeof path), c.taken) << c.text;
        EXPECT_STREQ(path, c.path);
        EXPECT_FALSE(std::filesystem::exists(req)) << c.text;
    }
    // The loop's last call deleted the file, so this request finds none.
    char path[300] = "";
    EXPECT_FALSE(ld_take_shot_request(req.c_str(), path, sizeof path));
    EXPECT_FALSE(ld_take_shot_request(nullptr, path, sizeof path));
    EXPECT_FALSE(ld_take_shot_request("", path, sizeof path));
}

TEST(LdDumps, ShotRequestReadsAtMost259Bytes) {
    std::string req = test_temp_file("ld_shot_long.txt");
    FILE* f = std::fopen(req.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // The buffer holds 512 bytes, so the cut to 259 comes from the read and not from the
    // destination.
    std::string long_path(400, 'p');
    std::fputs(long_path.c_str(), f);
    std::fclose(f);
    char path[512] = "";
    EXPECT_TRUE(ld_take_shot_request(req.c_str(), path, sizeof path));
    EXPECT_EQ(std::string(path), std::string(259, 'p'));
}

TEST(LdDumps, HalfFloatTexelsAreToneMapped) {
    // Halves, little-endian: 1.0 = 0x3C00, 0.5 = 0x3800, -2 = 0xC000, 4 = 0x4400; v / (1 + v).
    const uint8_t texel[8] = {0x00, 0x3C, 0x00, 0x38, 0x00, 0xC0, 0x00, 0x3C};
    uint8_t rgb[3];
    ld_dump_pixel_rgb8(texel, GPU_FORMAT_RGBA16F, rgb);
    // 1 / 2 of 255 is 127.5, rounded up to 128; 0.5 / 1.5 gives 85; the negative value ends at 0.
    EXPECT_EQ(rgb[0], 128);
    EXPECT_EQ(rgb[1], 85);
    EXPECT_EQ(rgb[2], 0);
    const uint8_t over[8] = {0x00, 0x44, 0x00, 0x00, 0x00, 0x7C, 0x00, 0x3C}; // 4, 0, +inf
    ld_dump_pixel_rgb8(over, GPU_FORMAT_RGBA16F, rgb);
    // 4 / 5 of 255 is 204, and infinity ends at full white instead of the NaN a plain inf / inf
    // would give.
    EXPECT_EQ(rgb[0], 204);
    EXPECT_EQ(rgb[1], 0);
    EXPECT_EQ(rgb[2], 255);
    // 0x7E01 is a NaN and comes out as 255; 0xFC00 is minus infinity and comes out as 0.
    const uint8_t nan_and_minus_inf[8] = {0x01, 0x7E, 0x00, 0xFC, 0x00, 0x00, 0x00, 0x3C};
    ld_dump_pixel_rgb8(nan_and_minus_inf, GPU_FORMAT_RGBA16F, rgb);
    EXPECT_EQ(rgb[0], 255);
    EXPECT_EQ(rgb[1], 0);
    const uint8_t bytes[4] = {0x28, 0x40, 0x60, 0xFF};
    ld_dump_pixel_rgb8(bytes, GPU_FORMAT_RGBA8, rgb);
    EXPECT_EQ(rgb[0], 0x28);
    EXPECT_EQ(rgb[1], 0x40);
    EXPECT_EQ(rgb[2], 0x60);
}

} // namespace
