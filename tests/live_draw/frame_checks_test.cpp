// The frame checks: the flash check's measure and dark dips, the picture files it keeps, the
// readback slots' row step, the request files' refusals and the frame log ring.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "live_draw/dump_slots.h"
#include "live_draw/flash_check.h"
#include "live_draw/frame_log_ring.h"
#include "live_draw/shot_files.h"
#include "test_support.h"

namespace {

// Rows are packed without padding: 64 pixels of 4 bytes give a pitch of 256.
constexpr uint32_t kW = 64, kH = 720, kRowPitch = kW * 4;

// A w x h RGBA8 picture of grey `level`, with the middle band at `middle`.
std::vector<uint8_t> picture(uint8_t level, uint8_t middle, uint32_t w = kW, uint32_t h = kH) {
    std::vector<uint8_t> px(static_cast<size_t>(w) * 4 * h);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            // The band's limits are given for 1280 x 720 and scaled in whole numbers. At 64 x 720
            // it covers rows 200 to 559 and columns 5 to 58, since 64 * 100 / 1280 is 5 and 64 *
            // 1180 / 1280 is 59.
            bool band = y >= h * 200 / 720 && y < h * 560 / 720 && x >= w * 100 / 1280 && x < w * 1180 / 1280;
            uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
            p[0] = p[1] = p[2] = band ? middle : level;
            p[3] = 255;
        }
    return px;
}

// The job only borrows the pixels, so px must outlive it and must not be resized meanwhile. With
// step 1 each row is present, so rows equals height; fp16 stays false from the zeroing, which
// means 8-bit channels.
FrameDumpJob job_of(std::vector<uint8_t>& px, const char* name, uint32_t w = kW, uint32_t h = kH) {
    FrameDumpJob j{};
    j.pixels = px.data();
    j.width = w;
    j.rows = h;
    j.pitch = w * 4;
    j.bytes_per_pixel = 4;
    j.height = h;
    j.step = 1;
    std::snprintf(j.name, sizeof j.name, "%s", name);
    return j;
}

TEST(LdFlashCheck, TheMiddleBandAndTheDarkShareAreMeasured) {
    auto px = picture(0, 90);
    FrameDumpJob j = job_of(px, "a.ppm");
    FlashMeasure m = ld_flash_measure(j);
    EXPECT_DOUBLE_EQ(m.middle, 90);
    // Every fourth row and column is sampled. The band then holds 90 of 180 rows and 13 of 16
    // columns, so 1710 of 2880 samples are black, a share of about 0.59, and the mean falls to
    // about 36.6.
    EXPECT_GT(m.dark, 0.4);
    EXPECT_LT(m.mean, 90);
    auto bright = picture(200, 200);
    m = ld_flash_measure(job_of(bright, "b.ppm"));
    EXPECT_DOUBLE_EQ(m.mean, 200);
    EXPECT_DOUBLE_EQ(m.dark, 0);
}

// The measure as the rule reads, sample by sample, to hold the split-row form to.
FlashMeasure plain_measure(const FrameDumpJob& j) {
    bool full = j.step <= 1;
    // A full picture is sampled at every fourth row and column. A thinned one has already lost its
    // rows, so each stored row is read and only the columns are stepped, by the same step the rows
    // were thinned by.
    uint32_t row_step = full ? 4 : 1, x_step = full ? 4 : j.step;
    double all = 0, samples = 0, band = 0, band_samples = 0, dark = 0;
    for (uint32_t r = 0; r < j.rows; r += row_step) {
        // The band limits are in rows of the full picture, so a stored row is scaled back first:
        // with step 4, stored row 50 is row 200, the first in the band.
        uint32_t y = r * (full ? 1 : j.step);
        for (uint32_t x = 0; x < j.width; x += x_step) {
            uint8_t rgb[3];
            ld_dump_pixel_rgb8(j.pixels + static_cast<size_t>(r) * j.pitch + x * j.bytes_per_pixel,
                               j.fp16 ? GPU_FORMAT_RGBA16F : GPU_FORMAT_RGBA8, rgb);
            // The three channels are summed and divided by 3 only at the end. All sums are whole
            // numbers that a double holds exactly, so adding in another order gives the same
            // result and the comparison can be strict.
            double b = rgb[0] + rgb[1] + rgb[2];
            all += b;
            samples++;
            // A sample is dark only if all three channels are below 8; one brighter channel is
            // enough to rule it out.
            dark += rgb[0] < 8 && rgb[1] < 8 && rgb[2] < 8;
            if (y >= j.height * 200 / 720 && y < j.height * 560 / 720 && x >= j.width * 100 / 1280 &&
                x < j.width * 1180 / 1280) {
                band += b;
                band_samples++;
            }
        }
    }
    // A very narrow picture can have no band samples: at width 1 both column limits round down to
    // 0. The middle is then 0 instead of a division by zero.
    return {band_samples ? band / (band_samples * 3) : 0, samples ? all / (samples * 3) : 0,
            samples ? dark / samples : 0};
}

TEST(LdFlashCheck, TheMeasureTakesTheRulesSamples) {
    // The sizes cover the uneven cases: a width of 1277 that step 6 does not divide, a width of 3
    // that yields a single sample column, a height of 361, and 8-byte pixels for half floats, full
    // and thinned.
    const struct {
        uint32_t w, h, step, bytes;
    } cases[] = {
        {64, 720, 1, 4}, {1280, 720, 4, 4}, {1277, 1080, 6, 4},
        {3, 400, 1, 4},  {100, 361, 1, 8},  {90, 720, 4, 8},
    };
    // The fixed seed gives the same bytes on each run, so a mismatch can be reproduced.
    uint32_t seed = 12345;
    for (const auto& c : cases) {
        uint32_t rows = (c.h + c.step - 1) / c.step, pitch = c.w * c.bytes;
        std::vector<uint8_t> px(static_cast<size_t>(pitch) * rows);
        for (auto& b : px) {
            seed = seed * 1103515245 + 12345;
            // Mostly dark bytes, so both sides of the dark test come up.
            b = static_cast<uint8_t>((seed >> 16) % 3 ? (seed >> 8) % 10 : seed >> 24);
        }
        // The odd byte is the high one of each half. Keeping its low six bits holds the exponent
        // to 15 at most, so the value stays below 2 and can be neither infinity nor NaN; the low
        // byte's top bit supplies the sign.
        if (c.bytes == 8) // sane halves: 0 to about 2.0, some negative
            for (size_t i = 0; i + 1 < px.size(); i += 2)
                px[i + 1] = static_cast<uint8_t>(px[i + 1] % 0x40 | (px[i] & 0x80));
        FrameDumpJob j{};
        j.pixels = px.data();
        j.width = c.w;
        j.rows = rows;
        j.pitch = pitch;
        j.bytes_per_pixel = c.bytes;
        j.fp16 = c.bytes == 8;
        j.height = c.h;
        j.step = c.step;
        FlashMeasure got = ld_flash_measure(j), want = plain_measure(j);
        EXPECT_DOUBLE_EQ(got.middle, want.middle) << c.w << "x" << c.h;
        EXPECT_DOUBLE_EQ(got.mean, want.mean) << c.w << "x" << c.h;
        EXPECT_DOUBLE_EQ(got.dark, want.dark) << c.w << "x" << c.h;
        // The fill is checked too: with a share of exactly 0 or 1 the two measures could agree
        // without the dark limit ever mattering.
        EXPECT_GT(want.dark, 0) << c.w << "x" << c.h;
        EXPECT_LT(want.dark, 1) << c.w << "x" << c.h;
    }
}

TEST(LdFlashCheck, OneDarkPictureBetweenBrightOnesIsADip) {
    // A dip shows only once the third picture is in, as the middle one is compared with both
    // neighbours. In the first case 20 is below 60 and 59, half of each neighbour. In the second,
    // 50 is below both halves as well, so the dark limit alone refuses it.
    const struct {
        double middles[3];
        uint32_t dips;
    } cases[] = {
        {{120, 20, 118}, 1},
        {{120, 50, 118}, 0}, // 50 is not dark
        {{30, 20, 118}, 0},  // not below half the one before
        {{120, 20, 30}, 0},  // not below half the one after
    };
    for (const auto& c : cases) {
        // Each case starts a fresh series, or the last picture of one case would be a neighbour of
        // the next case's first.
        FlashSeries s{};
        for (double m : c.middles)
            ld_flash_series_note(&s, "game", "p.ppm", m);
        EXPECT_EQ(s.dips, c.dips) << c.middles[1];
        EXPECT_EQ(s.seen, 3u);
    }
}

TEST(LdFlashCheck, ABrightPictureGetsARowAndNoFileADarkOneBoth) {
    std::filesystem::path dir = test_temp_dir("ld_flash");
    std::filesystem::create_directories(dir);
    std::filesystem::path csv = dir / "flash.csv";
    FlashCheck check{};
    // Binary mode keeps the line ends as a bare newline on Windows too, which the exact comparison
    // below relies on.
    check.csv = std::fopen(csv.string().c_str(), "wb");
    ASSERT_NE(check.csv, nullptr);
    // The second picture is dark in its middle band only; its mean over all samples is still about
    // 93.
    auto bright = picture(150, 150), dark = picture(150, 10);
    std::string bright_name = (dir / "bright.ppm").string(), dark_name = (dir / "dark.ppm").string();
    FrameDumpJob b = job_of(bright, bright_name.c_str()), d = job_of(dark, dark_name.c_str());
    // The return value says whether the picture file was written. The row goes into the CSV either
    // way.
    EXPECT_FALSE(ld_flash_check_job(&check, b, 0));
    EXPECT_TRUE(ld_flash_check_job(&check, d, 0));
    // Closing flushes the rows, so it has to come before the file is read back.
    std::fclose(check.csv);
    EXPECT_FALSE(std::filesystem::exists(bright_name));
    EXPECT_TRUE(std::filesystem::exists(dark_name));
    std::string rows = test_read_file(csv);
    // Searching from the end with position 0 tests for a prefix. The last three fields are the
    // middle, the mean and the dark share, and the picture is named without its folder.
    EXPECT_EQ(rows.rfind("bright.ppm,0,150.00,150.00,0.0000\ndark.ppm,0,10.00,", 0), 0u) << rows;
    EXPECT_EQ(count_lines_with(rows, "\n"), 2);
    // Without the check every job is written.
    FlashCheck off{};
    EXPECT_TRUE(ld_flash_check_job(&off, b, 0));
    EXPECT_TRUE(std::filesystem::exists(bright_name));
    std::filesystem::remove_all(dir);
}

TEST(LdDumpSlots, BrightTallPicturesAreThinnedToAbout180Rows) {
    // The cases sit on both sides of each limit: level 59 is kept whole and 60 is thinned, 360
    // rows are kept whole and 361 are thinned by 2. With measure false nothing is thinned.
    const struct {
        uint8_t level;
        uint32_t h;
        bool measure;
        uint32_t step;
    } cases[] = {
        {150, 720, true, 4}, {59, 720, true, 1},  {60, 720, true, 4},
        {150, 360, true, 1}, {150, 361, true, 2}, {150, 720, false, 1},
    };
    for (const auto& c : cases) {
        auto px = picture(c.level, c.level, kW, c.h);
        FrameDumpSlot s{};
        s.mapped = px.data();
        s.width = kW;
        s.height = c.h;
        s.pitch = kRowPitch;
        s.bytes_per_pixel = 4;
        // Copied by the writer out of a held slot, or by frame end into the job's own rows.
        for (bool hold : {true, false}) {
            // With hold the job still points at the slot's memory, so the step can be asked of the
            // untouched picture. Without it the rows are already copied and thinned when the call
            // returns.
            FrameDumpJob* j = ld_dump_job_from_slot(s, c.measure, hold);
            ASSERT_NE(j, nullptr);
            if (hold) {
                EXPECT_EQ(ld_dump_row_step(*j), c.step) << int(c.level) << " " << c.h;
            }
            // Passing false rules out measuring in place, so the pixels end up in the job's own
            // buffer on both paths.
            ASSERT_TRUE(ld_dump_job_take_rows(j, false));
            EXPECT_EQ(j->pixels, j->buffer.data);
            EXPECT_EQ(j->step, c.step) << int(c.level) << " " << c.h;
            // The count rounds up because row 0 is kept: 361 rows at step 2 leave 181.
            EXPECT_EQ(j->rows, (c.h + c.step - 1) / c.step);
            EXPECT_EQ(std::memcmp(j->pixels + kRowPitch, px.data() + static_cast<size_t>(c.step) * kRowPitch,
                                  kRowPitch),
                      0);
            ld_dump_job_free(j);
        }
    }
}

TEST(LdDumpSlots, ASlotIsHeldUntilTheWriterHasItsRows) {
    auto px = picture(150, 150);
    FrameDumpSlot s{};
    s.mapped = px.data();
    s.width = kW;
    s.height = kH;
    s.pitch = kRowPitch;
    s.bytes_per_pixel = 4;
    // Taken: the slot is back once the rows are copied, before the job is measured or written.
    FrameDumpJob* j = ld_dump_job_from_slot(s, true, true);
    ASSERT_NE(j, nullptr);
    EXPECT_TRUE(s.held.load());
    ASSERT_TRUE(ld_dump_job_take_rows(j, false));
    EXPECT_FALSE(s.held.load());
    // The job must let go of the slot here, because the slot may take another copy while the job
    // is still being written.
    EXPECT_EQ(j->source, nullptr);
    ld_dump_job_free(j);
    // A thinned picture is measured where it lies: the slot is held until the job is freed.
    j = ld_dump_job_from_slot(s, true, true);
    ASSERT_NE(j, nullptr);
    ASSERT_TRUE(ld_dump_job_take_rows(j, true));
    EXPECT_TRUE(s.held.load());
    EXPECT_EQ(j->pixels, px.data());
    EXPECT_EQ(j->step, 4u);
    EXPECT_EQ(j->rows, kH / 4);
    // In place, rows are skipped by a wider pitch instead of a copy: 180 rows, each 1024 bytes
    // after the last.
    EXPECT_EQ(j->pitch, kRowPitch * 4);
    // The measure has to come before the free, since the pixels still lie in the slot.
    EXPECT_DOUBLE_EQ(ld_flash_measure(*j).mean, 150);
    ld_dump_job_free(j);
    EXPECT_FALSE(s.held.load());
    // A full one is copied out even so.
    auto dark = picture(10, 10);
    // The same slot now shows a picture of level 10, too dark to be thinned, so its step stays 1.
    s.mapped = dark.data();
    j = ld_dump_job_from_slot(s, true, true);
    ASSERT_NE(j, nullptr);
    ASSERT_TRUE(ld_dump_job_take_rows(j, true));
    EXPECT_FALSE(s.held.load());
    EXPECT_EQ(j->step, 1u);
    EXPECT_EQ(j->pixels, j->buffer.data);
    ld_dump_job_free(j);
    s.mapped = px.data();
    // Dropped unread (no writer): freeing the job hands the slot back.
    j = ld_dump_job_from_slot(s, true, true);
    ASSERT_NE(j, nullptr);
    EXPECT_TRUE(s.held.load());
    // The rows were never taken, so the free is the only place left to release the slot; otherwise
    // it would stay held and be lost to later dumps.
    ld_dump_job_free(j);
    EXPECT_FALSE(s.held.load());
    // Copied by frame end: the slot is free at once.
    j = ld_dump_job_from_slot(s, true, false);
    ASSERT_NE(j, nullptr);
    EXPECT_FALSE(s.held.load());
    // The rows are thinned to 180 without ld_dump_job_take_rows being called, as the copy was made
    // while the job was created.
    EXPECT_EQ(j->rows, kH / 4);
    ld_dump_job_free(j);
}

TEST(LdDumpSlots, FrameEndCopiesOnlyWhileTheWritersBacklogIsShort) {
    // The answer turns twice. From LD_DUMP_HELD_MAX held slots on, rows are copied so that slots
    // come free; once LD_DUMP_BACKLOG_MAX jobs wait, slots are held again. They then run out and
    // new dumps are skipped, which keeps the copies in memory from piling up.
    const struct {
        uint32_t held;
        uint64_t waiting;
        bool hold;
    } cases[] = {
        {0, 0, true},
        {LD_DUMP_HELD_MAX - 1, LD_DUMP_HELD_MAX - 1, true},
        {LD_DUMP_HELD_MAX, LD_DUMP_HELD_MAX, false},        // behind a little: frame end copies
        {LD_DUMP_HELD_MAX, LD_DUMP_BACKLOG_MAX - 1, false}, // still
        {LD_DUMP_HELD_MAX, LD_DUMP_BACKLOG_MAX, true},      // far behind: held, then skipped
        {LD_DUMP_SLOTS - 1, LD_DUMP_BACKLOG_MAX + 3, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ld_dump_hold_slot(c.held, c.waiting), c.hold) << c.held << " " << c.waiting;
}

TEST(LdDumpSlots, RowBuffersAreReusedUpToTheSpareCount) {
    std::vector<LdRowBuffer> taken;
    // The loop takes one buffer more than the pool keeps, so it also empties the pool of spares
    // left by earlier cases.
    for (uint32_t i = 0; i <= LD_DUMP_SPARE_BUFFERS; i++) {
        LdRowBuffer b = ld_dump_rows_take();
        // An empty pool gives a null buffer and the caller allocates. It must use malloc, as these
        // buffers are released with free.
        if (!b.data) b = {static_cast<uint8_t*>(std::malloc(64)), 64};
        taken.push_back(b);
    }
    for (const LdRowBuffer& b : taken)
        ld_dump_rows_give(b);
    // The spares come back, the one past them was freed.
    for (uint32_t i = 0; i < LD_DUMP_SPARE_BUFFERS; i++) {
        LdRowBuffer b = ld_dump_rows_take();
        EXPECT_NE(b.data, nullptr);
        bool known = false;
        for (const LdRowBuffer& t : taken)
            known |= t.data == b.data;
        EXPECT_TRUE(known);
        // A buffer taken out belongs to the caller, so it is freed here and the pool is left empty
        // for the last check.
        std::free(b.data);
    }
    EXPECT_EQ(ld_dump_rows_take().data, nullptr);
}

TEST(LdShotFiles, NamesThatCannotHoldAPictureAreRefused) {
    std::filesystem::path dir = test_temp_dir("ld_shot_refusal");
    std::filesystem::create_directories(dir);
    std::string req = (dir / "req.txt").string();
    std::ofstream(req) << "x";
    // Windows reserves a device name even with an extension, so con.ppm is refused, while
    // console.ppm merely begins with the same letters and is accepted.
    const struct {
        std::string path;
        const char* why;
    } cases[] = {
        {"", "empty"},
        {dir.string(), "a folder"},
        {"NUL", "a device"},
        {(dir / "con.ppm").string(), "a device"},
        {req, "the request file"},
        {(dir / "shot one.ppm").string(), nullptr},
        {(dir / "console.ppm").string(), nullptr},
    };
    for (const auto& c : cases) {
        // A null answer means the name is accepted; it is turned into an empty string because
        // EXPECT_STREQ tells null and empty apart.
        const char* why = ld_picture_path_refusal(c.path.c_str(), req.c_str());
        EXPECT_STREQ(why ? why : "", c.why ? c.why : "") << c.path;
    }
    // A refused name still uses up its request, with its line.
    std::ofstream(req) << req << "\n";
    char path[300] = "";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ld_take_shot_request(req.c_str(), path, sizeof path));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("refused: the name '" + req + "' is the request file"), std::string::npos) << err;
    // Left in place, the same request would be refused again on the next call.
    EXPECT_FALSE(std::filesystem::exists(req));
    std::filesystem::remove_all(dir);
}

// The ring's storage is a megabyte: one for the cases, kept apart from the stack.
LdFrameLogRing* fresh_ring() {
    // One ring serves all cases and is never freed. Only the positions and the stop flag are
    // reset, since they decide which rows count; old row bytes may remain. No writer may be
    // running on it at this point.
    static LdFrameLogRing* ring = new LdFrameLogRing;
    ring->write = 0;
    ring->read = 0;
    ring->stop = false;
    return ring;
}

TEST(LdFrameLog, RowsReachTheFileInOrder) {
    LdFrameLogRing* ring = fresh_ring();
    std::filesystem::path dir = test_temp_dir("ld_frame_log");
    std::filesystem::create_directories(dir);
    std::filesystem::path path = dir / "log.csv";
    std::FILE* f = std::fopen(path.string().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::thread writer([&] { ld_frame_log_writer(ring, f); });
    std::string expected;
    for (int i = 0; i < 1000; i++) {
        char row[32];
        int n = std::snprintf(row, sizeof row, "%d,row\n", i);
        // The writer drains meanwhile: wait for a free slot rather than drop.
        ASSERT_SOON(ld_frame_log_push(ring, row, static_cast<uint32_t>(n)));
        expected += row;
    }
    // The order matters: the stop lets the writer finish the rows still in the ring and return,
    // the join waits for that, and only then may the file it writes to be closed.
    ld_frame_log_stop(ring);
    writer.join();
    std::fclose(f);
    EXPECT_EQ(test_read_file(path), expected);
    std::filesystem::remove_all(dir);
}

TEST(LdFrameLog, AFullRingRefusesRowsAndKeepsTheWrittenOnesWhole) {
    LdFrameLogRing* ring = fresh_ring();
    std::string row(100, 'r');
    row += '\n';
    // No writer runs yet, so nothing is drained and each push uses up one slot.
    for (uint32_t i = 0; i < LD_FRAME_LOG_SLOTS; i++)
        ASSERT_TRUE(ld_frame_log_push(ring, row.data(), static_cast<uint32_t>(row.size())));
    EXPECT_FALSE(ld_frame_log_push(ring, row.data(), static_cast<uint32_t>(row.size())));
    std::string too_long(LD_FRAME_LOG_ROW_BYTES + 1, 'x');
    // Moving the read position by hand frees one slot. The next refusal is then due to the row's
    // length and not to a full ring.
    ring->read = 1;
    EXPECT_FALSE(ld_frame_log_push(ring, too_long.data(), static_cast<uint32_t>(too_long.size())));
    EXPECT_TRUE(ld_frame_log_push(ring, row.data(), static_cast<uint32_t>(row.size())));
    std::filesystem::path dir = test_temp_dir("ld_frame_log_full");
    std::filesystem::create_directories(dir);
    std::filesystem::path path = dir / "log.csv";
    std::FILE* f = std::fopen(path.string().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // The writer runs on this same thread, so the stop must be set first; it then drains the ring
    // and returns instead of waiting for more rows.
    ld_frame_log_stop(ring);
    ld_frame_log_writer(ring, f);
    std::fclose(f);
    std::string text = test_read_file(path);
    // One row more than the ring holds was pushed and one was skipped by the moved read position,
    // so exactly LD_FRAME_LOG_SLOTS rows of 101 bytes are left.
    EXPECT_EQ(text.size(), LD_FRAME_LOG_SLOTS * row.size());
    EXPECT_EQ(count_lines_with(text, std::string(100, 'r') + "\n"), static_cast<int>(LD_FRAME_LOG_SLOTS));
    std::filesystem::remove_all(dir);
}

} // namespace
