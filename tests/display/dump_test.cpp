// BMP frame dumps: the file layout, float formats, and the dumps of replayed frames as the
// renderer tests' oracle.
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "display/d3d12_dump.h"
#include "replay_fixture.h"

namespace {

// Builds a little-endian value from four bytes. The top byte is cast before its shift because a
// plain int would be pushed into its sign bit by a byte of 0x80 or more. There is no bounds check,
// so four bytes must exist at `at`.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty vector, which the
// callers' size checks then catch before any byte is indexed.
std::vector<uint8_t> file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Pixel (x, y), y from the top, of a 24-bit BMP as 0xRRGGBB.
uint32_t bmp_pixel(const std::vector<uint8_t>& bmp, uint32_t x, uint32_t y) {
    // Rows are padded to a multiple of 4 bytes: a width of 1 gives (3 + 3) / 4 * 4 = 4, a width of
    // 1280 gives 3840 with no padding.
    uint32_t w = le32(bmp, 18), h = le32(bmp, 22), row = (w * 3 + 3) / 4 * 4;
    // The file stores the bottom row first, so y counts back from h - 1: in a 720-row file y 700
    // is stored row 19. Each pixel is stored blue, green, red.
    size_t at = 54 + size_t{h - 1 - y} * row + 3 * x;
    return bmp[at + 2] << 16 | bmp[at + 1] << 8 | bmp[at];
}

TEST(BmpDump, LayoutAndFormats) {
    struct Case {
        const char* name;
        GpuFormat format;
        std::vector<uint8_t> texels;  // two rows of one texel each, top first
        std::vector<uint8_t> rows;    // the file's rows, bottom first, padded
    };
    // Half-float bit patterns, named by their values: 0x3C00 is 1.0, two exponent steps lower is
    // 0.25, and 0xC000 is -2 with the sign bit set.
    const uint16_t minus_two = 0xC000, quarter = 0x3400, one = 0x3C00;
    auto halves = [](std::initializer_list<uint16_t> v) {
        std::vector<uint8_t> out;
        for (uint16_t h : v)
            out.push_back(h & 0xFF), out.push_back(h >> 8);
        return out;
    };
    auto floats = [](std::initializer_list<float> v) {
        std::vector<uint8_t> out(4 * v.size());
        std::memcpy(out.data(), std::data(v), out.size());
        return out;
    };
    std::vector<uint8_t> h = halves({minus_two, quarter, one, one, 0, 0, 0, 0});
    for (const Case& c : {
             // The source is RGBA from the top, the file BGR from the bottom, without alpha: texel
             // 5, 6, 7, 8 comes first as 7, 6, 5 and one padding byte. In the float cases 0.25 *
             // 255 = 63.75 is cut to 63, and -2 gives the same 255 as 2.
             Case{"RGBA8, one pixel wide", GPU_FORMAT_RGBA8, {1, 2, 3, 4, 5, 6, 7, 8}, {7, 6, 5, 0, 3, 2, 1, 0}},
             Case{"halves: -2 is 255, 0.25 is 63", GPU_FORMAT_RGBA16F, h, {0, 0, 0, 0, 255, 63, 255, 0}},
             Case{"floats capped", GPU_FORMAT_RGBA32F, floats({0.5f, 2.0f, -1.0f, 1, 0, 0, 0, 0}),
                  {0, 0, 0, 0, 255, 255, 127, 0}},
         }) {
        SCOPED_TRACE(c.name);
        // With one texel in a row, the texel size is also the length of a source row.
        uint32_t bytes = gpu_format_bytes(c.format);
        std::vector<uint8_t> bmp = d3d12_bmp_encode(c.texels.data(), bytes, 1, 2, c.format);
        // 54 header bytes and two rows of 4. This stops the case on a mismatch because the checks
        // below index into the buffer.
        ASSERT_EQ(bmp.size(), 54u + 8);
        EXPECT_EQ(bmp[0], 'B');
        EXPECT_EQ(bmp[1], 'M');
        EXPECT_EQ(le32(bmp, 2), 62u);
        EXPECT_EQ(le32(bmp, 10), 54u);
        EXPECT_EQ(le32(bmp, 14), 40u);
        EXPECT_EQ(le32(bmp, 18), 1u);
        EXPECT_EQ(le32(bmp, 22), 2u);
        EXPECT_EQ(bmp[28], 24);
        EXPECT_EQ(le32(bmp, 34), 8u);
        EXPECT_EQ(std::vector<uint8_t>(bmp.begin() + 54, bmp.end()), c.rows);
    }
}

TEST(BmpDump, ReplayedFramesAndOffscreenTargets) {
    // The process id keeps test processes running side by side out of each other's dumps.
    std::string dir = testing::TempDir() + "qvra_dump_" + std::to_string(getpid());
    std::string made = "mkdir -p " + dir;
    ASSERT_EQ(std::system(made.c_str()), 0);
    RUN_ISOLATED(({{"RSX_OFFSCREEN", "1"}, {"PRISMOTE_DUMP", "2"}, {"PRISMOTE_DUMP_EVERY", "2"},
                   {"PRISMOTE_DUMP_DIR", dir.c_str()}}),
                 [&] {
                     auto s = std::make_unique<RsxMethodState>();
                     ISO_CHECK(bring_up(s.get()));
                     D3d12BackendState& b = d3d12_backend;
                     const float sky[4] = {0x28 / 255.0f, 0x40 / 255.0f, 0x60 / 255.0f, 1};
                     testing::internal::CaptureStdout();
                     // Five frames are enough for two dumps two frames apart. The files are then
                     // numbered 000 and 001, by dump and not by frame, and the remaining count
                     // ends at 0.
                     for (int frame = 0; frame < 5; frame++) {
                         s->color_offset[0] = kDisplay;
                         d3d12_backend_clear(sky);
                         // Covers the left half and lower half of the display in red, so a dump
                         // written upside down would swap the red and sky pixels checked below.
                         quad(0, -1, -1, 0, 0, 1, 0, 0);
                         d3d12_backend_draw_arrays(8, 0, 4);
                         s->color_offset[0] = kOffscreen, s->clip_width = 64, s->clip_height = 64;
                         quad(4, -1, -1, 0, 1, 0, 1, 0);
                         d3d12_backend_draw_arrays(8, 4, 4);
                         // The full clip size has to come back here: the loop does not set it at
                         // its top, so the next frame's clear and display quad would otherwise run
                         // with 64 x 64.
                         s->clip_width = 1280, s->clip_height = 720;
                         d3d12_present_gate();
                     }
                     std::string out = testing::internal::GetCapturedStdout();
                     ISO_CHECK(count_lines_with(out, "[D3D12] dumped ") == 2);
                     ISO_CHECK(out.find("[D3D12] dumped " + dir + "/frame_001.bmp (1280x720)\n") != std::string::npos);
                     ISO_CHECK(b.dump_count == 0);
                     for (const char* name : {"/frame_000.bmp", "/frame_001.bmp"}) {
                         std::vector<uint8_t> bmp = file(dir + name);
                         ISO_CHECK(bmp.size() == 54u + 1280 * 3 * 720);
                         ISO_CHECK(bmp_pixel(bmp, 100, 700) == 0xFF0000u);  // red
                         ISO_CHECK(bmp_pixel(bmp, 100, 100) == 0x284060u);  // sky
                     }
                     int32_t slot = d3d12_rt_slot_find(kOffscreen);
                     ISO_CHECK(slot >= 0);
                     const D3d12RtSlot& rt = b.rt_slots[slot];
                     std::string path = dir + "/target.bmp";
                     d3d12_dump_resource_bmp(rt.texture, rt.width, rt.height, rt.format, rt.state, path.c_str());
                     std::vector<uint8_t> target = file(path);
                     ISO_CHECK(target.size() == 54u + 64 * 3 * 64);
                     // The green quad covers x 0 to 31 of the 64, so x 10 is green and x 50 keeps
                     // the target's black.
                     ISO_CHECK(bmp_pixel(target, 10, 10) == 0x00FF00u && bmp_pixel(target, 50, 10) == 0u);
                     return true;
                 });
    std::string gone = "rm -rf " + dir;
    EXPECT_EQ(std::system(gone.c_str()), 0);
}

} // namespace
