// The virtual camera: the picture at the points that fix it, frame by frame, and a frame refused
// over guest memory that is already in use.
#include <cstring>
#include <vector>

#include "kernel/kernel_test_support.h"
#include "libs/cellCamera.h"
#include "src/core/loader/elf_loader.h"

namespace {

uint8_t at(const std::vector<uint8_t>& f, uint32_t row, uint32_t col) {
    return f[row * CAMERA_WIDTH + col];
}
// Integer division rounds the row ramp down: with 480 rows, e(200) is 51000 / 480 = 106, and the
// last row, 479, gives 254 rather than 255.
uint8_t e(uint32_t row) {
    return static_cast<uint8_t>(row * 255 / CAMERA_HEIGHT);
}
uint8_t g(uint32_t col) {
    return static_cast<uint8_t>(col * 255 / CAMERA_WIDTH);
}

// The expected corners fit a step of 3 rows and 5 columns a frame, wrapping at 384 and 544: frame
// 128 turns 384 into 0 and 640 into 96, frame 109 turns 545 into 1. A new case needs corners where
// the background just outside does not happen to equal the square's value.
TEST(Camera, PictureOfFramesOneAndTwo) {
    struct Case {
        uint32_t counter, top, left;
    } const cases[] = {{1, 3, 5}, {2, 6, 10}, {128, 0, 96}, {109, 327, 1}};
    std::vector<uint8_t> f(CAMERA_FRAME_BYTES);
    for (const Case& c : cases) {
        camera_picture(f.data(), c.counter);
        uint32_t bottom = c.top + CAMERA_SQUARE - 1, right = c.left + CAMERA_SQUARE - 1;
        for (uint32_t r : {c.top, bottom})
            for (uint32_t col : {c.left, right})
                EXPECT_EQ(at(f, r, col), CAMERA_SQUARE_VALUE) << c.counter;
        // With top 0, as in frame 128, the subtraction would wrap to 0xFFFFFFFF and index outside
        // the vector.
        if (c.top) {
            EXPECT_NE(at(f, c.top - 1, c.left), CAMERA_SQUARE_VALUE) << c.counter;
        }
        if (c.left) {
            EXPECT_NE(at(f, c.top, c.left - 1), CAMERA_SQUARE_VALUE) << c.counter;
        }
        EXPECT_NE(at(f, bottom + 1, right), CAMERA_SQUARE_VALUE) << c.counter;
        EXPECT_NE(at(f, bottom, right + 1), CAMERA_SQUARE_VALUE) << c.counter;
    }
    // These points lie outside frame 1's square and show the background's 2 by 2 pattern: row and
    // column both even or both odd give e(row), an even row with an odd column gives g(col), an
    // odd row with an even column gives 255 - g(col).
    camera_picture(f.data(), 1);
    EXPECT_EQ(at(f, 0, 1), 0) << "g(1)";
    EXPECT_EQ(at(f, 1, 0), 255) << "255 - g(0)";
    EXPECT_EQ(at(f, 200, 300), e(200));
    EXPECT_EQ(at(f, 200, 301), g(301));
    EXPECT_EQ(at(f, 201, 300), 255 - g(300));
    EXPECT_EQ(at(f, 201, 301), e(201));
    EXPECT_EQ(at(f, 479, 639), e(479));
}

TEST(Camera, ReadsCountFramesIntoTheGuestFrame) {
    test_guest_memory();
    uint32_t info = test_scratch(CAMERA_INFO_BYTES), outs = test_scratch(16);
    // The fill tells words that camera_open writes from words it must leave as they were.
    std::memset(vm_base + info, 0xEE, CAMERA_INFO_BYTES);
    EXPECT_EQ(camera_open(0), CAMERA_EINVAL);
    EXPECT_EQ(camera_open(0xFFFFFFF0), CAMERA_EINVAL);
    ASSERT_EQ(camera_open(info), 0u);
    EXPECT_EQ(be32_at(info), 0xEEEEEEEEu) << "the game's own words stay";
    EXPECT_EQ(be32_at(info + 12), CAMERA_FRAME);
    EXPECT_EQ(be32_at(info + 16), CAMERA_FRAME_BYTES);
    EXPECT_EQ(be32_at(info + 20), CAMERA_WIDTH);
    EXPECT_EQ(be32_at(info + 32), 15626289u);
    EXPECT_EQ(be32_at(info + 36), 0xEEEEEEEEu);
    EXPECT_EQ(be32_at(info + 52), CAMERA_FRAME);
    EXPECT_EQ(camera_is_open(), 1u);
    camera_stop();
    EXPECT_EQ(camera_read(outs, outs + 4), CAMERA_ENOTSTARTED);
    EXPECT_EQ(camera_read_ex(outs), CAMERA_ENOTSTARTED);
    camera_start();
    ASSERT_EQ(camera_read(outs, outs + 4), 0u);
    // The starting count is not fixed here; what matters is that both read calls advance the same
    // counter by one.
    uint32_t first = be32_at(outs);
    EXPECT_EQ(be32_at(outs + 4), CAMERA_FRAME_BYTES);
    ASSERT_EQ(camera_read_ex(outs + 8), 0u);
    EXPECT_EQ(be32_at(outs + 8), first + 1);
    std::vector<uint8_t> want(CAMERA_FRAME_BYTES);
    camera_picture(want.data(), first + 1);
    // Compared before the next read, because the guest frame holds the picture of the latest
    // counter only.
    EXPECT_EQ(std::memcmp(vm_base + CAMERA_FRAME, want.data(), CAMERA_FRAME_BYTES), 0);
    EXPECT_EQ(camera_read(0, 0), 0u) << "outs that are 0 are skipped";
    EXPECT_EQ(camera_get_type(outs), 0u);
    EXPECT_EQ(be32_at(outs), CAMERA_TYPE);
    EXPECT_EQ(camera_get_type(0), CAMERA_EINVAL);
    EXPECT_EQ(camera_get_attribute(outs, outs + 4), 0u);
    EXPECT_EQ(be32_at(outs), 128u);
    EXPECT_EQ(camera_close(), 0u);
    EXPECT_EQ(camera_is_started(), 0u);
}

// A loaded segment, the executable's TLS template or a kernel memory block over the frame.
TEST(Camera, RefusedOverMemoryInUse) {
    // The frame covers 0x03200000 to 0x0324AFFF. Segment ends are exclusive, so 0x03100000 +
    // 0x100000 only touches the frame, while two bytes from 0x031FFFFF reach its first byte.
    struct Case {
        const char* what;
        uint32_t base, bytes;
        bool in_use;
    } const cases[] = {
        {"segment over the frame's end", 0x03240000, 0x10000, true},
        {"segment ending where the frame starts", 0x03100000, 0x100000, false},
        {"segment from the byte after it", CAMERA_FRAME + CAMERA_FRAME_BYTES, 0x1000, false},
        {"segment over its first byte", 0x031FFFFF, 2, true},
    };
    test_guest_memory();
    // ppu_elf is global, so it is put back at the end; EXPECT instead of ASSERT lets a failing
    // case still get there.
    PpuElfInfo saved = ppu_elf;
    uint32_t info = test_scratch(CAMERA_INFO_BYTES);
    for (const Case& c : cases) {
        ppu_elf.loaded_count = 1;
        ppu_elf.loaded[0] = {c.base, uint64_t{c.base} + c.bytes};
        EXPECT_EQ(camera_frame_in_use(), c.in_use) << c.what;
        testing::internal::CaptureStdout();
        uint32_t r = camera_open(info);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, c.in_use ? CAMERA_ENODEVICE : 0u) << c.what;
        EXPECT_EQ(count_lines_with(out, "[cellCamera] guest 0x03200000..0x0324AFFF is in use -- no camera"),
                  c.in_use ? 1 : 0)
            << c.what;
    }
    // Started without an Open that found the memory free, reads write no picture there.
    ppu_elf.loaded_count = 1;
    ppu_elf.loaded[0] = {CAMERA_FRAME, uint64_t{CAMERA_FRAME} + 0x100};
    std::memset(vm_base + CAMERA_FRAME, 0x5A, 0x100);
    testing::internal::CaptureStdout();
    // Two cases in the loop opened the camera and nothing closed it since; those earlier successes
    // must not let the reads below draw over the 0x5A bytes.
    EXPECT_EQ(camera_open(info), CAMERA_ENODEVICE);
    testing::internal::GetCapturedStdout();
    camera_start();
    uint32_t outs = test_scratch(8);
    EXPECT_EQ(camera_read(outs, outs + 4), 0u);
    EXPECT_EQ(camera_read_ex(outs), 0u);
    EXPECT_EQ(vm_base[CAMERA_FRAME], 0x5A);
    EXPECT_EQ(vm_base[CAMERA_FRAME + 0xFF], 0x5A);
    camera_close();
    // Restored first, so that the segment over the frame is gone and only the TLS range can make
    // the next answer true.
    ppu_elf = saved;
    ppu_elf.tls_vaddr = 0x03210000, ppu_elf.tls_memsz = 0x100;
    EXPECT_TRUE(camera_frame_in_use()) << "the TLS template";
    ppu_elf = saved;
    EXPECT_FALSE(camera_frame_in_use());
}

TEST(Camera, RefusedOverAKernelMemoryBlock) {
    RUN_ISOLATED(({{"PS3_MEM_ALLOC_BASE", "0x03000000"}}), [] {
        TestGuest g;
        uint32_t out = test_scratch(8);
        constexpr uint32_t kPages1M = 0x400;
        ISO_CHECK(g.sc(SYS_MEMORY_ALLOCATE, {0x400000, kPages1M, out}) == 0);
        // The 4 MiB block must start here to span 0x03000000 to 0x033FFFFF and so contain the
        // frame; anywhere else the checks below would prove nothing.
        ISO_CHECK(be32_at(out) == 0x03000000);
        ISO_CHECK(camera_frame_in_use());
        ISO_CHECK(camera_open(test_scratch(CAMERA_INFO_BYTES)) == CAMERA_ENODEVICE);
        return true;
    });
}

TEST(Camera, DetachedByTheSwitch) {
    RUN_ISOLATED(({{"PS3_CAMERA", "0"}}), [] {
        ISO_CHECK(camera_open(test_scratch(CAMERA_INFO_BYTES)) == CAMERA_ENODEVICE);
        ISO_CHECK(camera_available() == 0);
        uint32_t out = test_scratch(4);
        // With the camera switched off, asking for the type still succeeds and reports type 0;
        // only the open fails.
        ISO_CHECK(camera_get_type(out) == 0 && be32_at(out) == 0);
        return true;
    });
}

} // namespace
