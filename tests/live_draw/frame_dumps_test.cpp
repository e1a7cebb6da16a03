// Frame dumps: the settings, the candidate and interval rule and the names; the recorder through a
// stand-in encoder on PATH.
#include "frame_helpers.h"

#include <fstream>
#include <functional>
#include <sstream>

#include "host/process.h"
#include "live_draw/frame_dumps.h"
#include "live_draw/recorder.h"

namespace {

TEST(LdFrameDumps, TheIntervalAndTheFlashCheckDecideWhichFramesAreDumped) {
    // An interval of 0 falls back to 300. The flash check overrides the rest: its folder replaces
    // the dump folder, each frame is dumped and the dumps are asynchronous.
    const struct {
        TestEnv env;
        const char* dir;
        uint32_t every;
        bool async, flash;
    } cases[] = {
        {{{"LD_FRAME_DUMP", "d"}, {"LD_FRAME_DUMP_EVERY", "0"}}, "d", 300, false, false},
        {{{"LD_FRAME_DUMP", "d"}, {"LD_FRAME_DUMP_EVERY", "7"}, {"LD_FRAME_DUMP_ASYNC", "1"}},
         "d",
         7,
         true,
         false},
        {{{"LD_FRAME_DUMP", "d"}, {"RSX_FLASH_CHECK", "f"}}, "f", 1, true, true},
        {{{"LD_FRAME_DUMP", ""}}, "", 0, false, false},
    };
    for (const auto& c : cases) {
        TestEnvScope env(c.env);
        LdFrameDumpSettings s = ld_frame_dump_read();
        EXPECT_STREQ(s.dir, c.dir);
        EXPECT_EQ(s.every, c.every);
        EXPECT_EQ(s.async, c.async);
        EXPECT_EQ(s.flash, c.flash);
        // Compared with the flash column because, in these cases, only the flash check turns
        // async_bb on.
        EXPECT_EQ(s.async_bb, c.flash);
    }
    LdFrameDumpSettings s{};
    s.every = 300;
    s.from = 10;
    // The caller keeps the counter between calls. From frame 10 at an interval of 300 the dumps
    // fall on frames 10, 310, 610 and 910.
    uint32_t counter = 0, dumped = 0;
    for (uint32_t frame = 0; frame < 1000; frame++)
        if (ld_frame_dump_due(s, frame, true, &counter)) {
            EXPECT_EQ((frame - 10) % 300, 0u) << frame;
            dumped++;
        }
    EXPECT_EQ(dumped, 4u);
    std::snprintf(s.gate, sizeof s.gate, "gate");
    counter = 0;
    EXPECT_FALSE(ld_frame_dump_due(s, 20, false, &counter));
    // If frames behind a closed gate were counted, they would shift which later frames are dumped.
    EXPECT_EQ(counter, 0u) << "a closed gate is no candidate";
}

TEST(LdFrameDumps, NamesFollowTheGateAndTheFlashCheck) {
    LdFrameDumpSettings s{};
    std::snprintf(s.dir, sizeof s.dir, "out");
    char name[200];
    std::string sep(1, host_fs_separator());
    // Without the flash check the name uses the first number less one, 5 giving 000004. With it
    // the name uses the second number plus one, 99 giving 000100, and adds the flip number.
    ld_frame_dump_name(s, 5, 99, 42, name, sizeof name);
    EXPECT_EQ(std::string(name), "out" + sep + "frame_000004.ppm");
    s.flash = true;
    ld_frame_dump_name(s, 5, 99, 42, name, sizeof name);
    EXPECT_EQ(std::string(name), "out" + sep + "frame_000100_flip000042.ppm");
}

TEST(LdRecorder, TheEncoderGetsOneVectorAndAPicturePerFrame) {
    std::vector<std::string> args = ld_recorder_arguments("my \"clip\" out.mp4");
    EXPECT_EQ(args.front(), "ffmpeg");
    // The name is a single argument, so its quotes and spaces pass through without any escaping.
    EXPECT_EQ(args.back(), "my \"clip\" out.mp4");
    // The filter rounds each side down to an even number: 1281 becomes 1280.
    EXPECT_EQ(args[args.size() - 6], "scale=trunc(iw/2)*2:trunc(ih/2)*2");
    std::filesystem::path stub_dir =
        std::filesystem::u8path(host_program_path()).parent_path().parent_path() / "host" / "stub_bin";
    // Not a test_temp_dir: the isolated child removes those as it ends, while the stub still writes.
    // Named by the program, whose isolated child may be the program started again.
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() /
        ("qvra_ld_record_" + std::to_string(std::hash<std::string>{}(host_program_path())));
    std::filesystem::create_directories(dir);
    std::string out = (dir / "args.txt").string();
    // The stub's folder goes in front of the old PATH so that its ffmpeg is found before an
    // installed one. An unset PATH counts as empty.
    const char* old_path = host_getenv("PATH");
    std::string joined =
        stub_dir.string() + (host_fs_separator() == '/' ? ":" : ";") + (old_path ? old_path : "");
    std::string output = (dir / "game clip.mp4").string();
    RUN_ISOLATED(
        (with({{"PATH", joined.c_str()}, {"STUB_FFMPEG_OUT", out.c_str()}, {"LD_RECORD", output.c_str()}})),
        [] {
            Picture back;
            ISO_CHECK(sky_frame(&back));
            for (int i = 0; i < 2; i++) {
                sky_flip();
            }
            return true;
        });
    // The stub ends when this process's child closed its pipe.
    const size_t picture = std::string("P6\n1280 720\n255\n").size() + 1280 * 720 * 3;
    auto size_of = [](const std::string& p) {
        // With an error code, a file that does not exist yet counts as size 0 and the wait goes
        // on, where the other overload would throw.
        std::error_code ec;
        auto n = std::filesystem::file_size(p, ec);
        return ec ? 0 : static_cast<size_t>(n);
    };
    ASSERT_SOON(size_of(out + ".in") == 3 * picture);
    // The stub writes one argument per line, so the newlines around the output name show that it
    // arrived whole, right after the flags. Those flags make a fragmented MP4, which stays
    // playable if the recording is cut short.
    std::string text = test_read_file(out);
    EXPECT_NE(text.find("\n-movflags\nfrag_keyframe+empty_moov\n" + output + "\n"), std::string::npos)
        << text;
    // The stub may still hold its files for a moment after its input ended (Windows refuses to
    // remove an open file).
    ASSERT_SOON([&] {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        return !ec;
    }());
}

TEST(RsxDump, FirstEightFramesThenEveryMth) {
    // Frame 0 is never due and frames 1 to 8 always are. After that the frame must be a multiple
    // of the interval, 9 by 3 but not 10, and an interval of 0 or below dumps nothing more.
    struct Row {
        uint32_t frame;
        int32_t every;
        bool want;
    };
    const Row rows[] = {{0, 0, false}, {1, 0, true},   {8, 0, true},     {9, 0, false},
                        {9, 3, true},  {10, 3, false}, {300, 100, true}, {301, -5, false}};
    for (const Row& r : rows)
        EXPECT_EQ(ld_rsx_dump_due(r.frame, r.every), r.want) << r.frame << " every " << r.every;
}

} // namespace
