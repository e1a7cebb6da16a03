// Clip segments and saves through FFmpeg, checked by ffprobe: the segment's streams, a joined
// save decoded whole, the full stream, and the saves that print why they wrote nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "host/folders.h"
#include "media/clips_convert.h"
#include "media/clips_worker.h"
#include "tests/media/stderr_capture.h"
#include "tests/test_support.h"

namespace {

constexpr int64_t kFrame = CLIP_FRAME_TICKS;
constexpr int64_t kBase = 50 * CLIP_TICKS_PER_SECOND; // clock time of the first frame

// Only standard output is captured, and the exit status is dropped. A command that can't start or
// that fails gives an empty or short string, so a caller's find() for an expected field reports
// the failure.
std::string run(const std::string& command) {
    std::string out;
    std::FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// `command -v` prints the program's path when the shell finds it and nothing otherwise, so any
// output means ffprobe can be run.
bool have_ffprobe() {
    return run("command -v ffprobe").size() > 0;
}

// Ties a worker to the audio ring it reads. The ring is made before clip_worker_init receives its
// pointer and deleted only after clip_worker_free, so the worker never holds a dead ring.
struct Worker {
    ClipAudioRing* ring = new ClipAudioRing;
    ClipWorker w;
    std::vector<uint8_t> pixels = std::vector<uint8_t>(640 * 360 * 4);
    explicit Worker(int64_t keep_seconds = 30) { clip_worker_init(&w, ring, keep_seconds, false); }
    ~Worker() {
        clip_worker_free(&w);
        delete ring;
    }
    // Frame i of a moving picture at its 30 Hz time, and the 48 kHz tone up to it.
    void frame(int i) {
        // The first byte is a ramp along the pixels that moves by 3 a frame, so successive
        // pictures differ and the encoder has motion to code. The casts wrap the ramps at 256.
        for (size_t k = 0; k < pixels.size(); k += 4) {
            pixels[k] = static_cast<uint8_t>(k / 4 + i * 3);
            pixels[k + 1] = static_cast<uint8_t>(k / 2048);
            pixels[k + 2] = 200;
        }
        int64_t t = kBase + i * kFrame;
        float block[2 * 256];
        // Seven blocks are 1792 samples, while a 30 Hz frame lasts 1600, so the tone covers the
        // whole frame and runs 192 samples into the next one. Six blocks (1536) would leave a gap
        // before each picture. The audio goes in before the picture so that it is already in the
        // ring when the worker handles the frame.
        for (int b = 0; b < 7; b++) {
            // Multiplying before dividing keeps the block times from drifting: block 1 is 256 *
            // 10,000,000 / 48,000 = 53,333 ticks in, where a rounded 208 ticks a sample would give
            // 53,248.
            int64_t at = t - kFrame + b * 256 * CLIP_TICKS_PER_SECOND / CLIP_AUDIO_RATE;
            for (int s = 0; s < 256; s++)
                block[2 * s] = block[2 * s + 1] = 0.3f * std::sin(0.05f * (b * 256 + s));
            clip_audio_push(ring, block, 256, at);
        }
        clip_worker_frame(&w, ClipFrame{pixels.data(), 640, 360, 640 * 4, false, t});
    }
};

// With noprint_wrappers=1 ffprobe prints bare `key=value` lines, which is the form the tests
// search for. The path is quoted for the shell that popen starts.
std::string probe(const std::filesystem::path& file, const char* what) {
    return run("ffprobe -v error " + std::string(what) + " -of default=noprint_wrappers=1 '" + file.string() +
               "'");
}

TEST(ClipFfmpeg, SixtyFrameSegmentIsAValidMp4) {
    if (!have_ffprobe()) GTEST_SKIP() << "no ffprobe";
    Worker k;
    for (int i = 0; i < 60; i++)
        k.frame(i);
    // A segment takes 61 frames before the next one starts by itself, so after 60 the only segment
    // is still open and the store is empty until this call closes it.
    clip_worker_close_segment(&k.w, k.w.next);
    ASSERT_EQ(k.w.store.segments.size(), 1u);
    std::filesystem::path dir = test_temp_dir("clip_segment");
    std::filesystem::create_directories(dir);
    std::filesystem::path file = dir / "segment.mp4";
    const std::vector<uint8_t>& bytes = k.w.store.segments.front().bytes;
    // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
    // closed before ffprobe opens it.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::string v =
        probe(file, "-select_streams v:0 -show_entries "
                    "stream=codec_name,profile,width,height,r_frame_rate,color_space,color_range");
    EXPECT_NE(v.find("codec_name=h264"), std::string::npos) << v;
    EXPECT_NE(v.find("profile=Main"), std::string::npos) << v;
    // The source is 640 x 360. It has the output's 16:9 shape and is scaled up to 1280 x 720.
    EXPECT_NE(v.find("width=1280"), std::string::npos) << v;
    EXPECT_NE(v.find("height=720"), std::string::npos) << v;
    EXPECT_NE(v.find("r_frame_rate=30/1"), std::string::npos) << v;
    EXPECT_NE(v.find("color_space=bt709"), std::string::npos) << v;
    EXPECT_NE(v.find("color_range=tv"), std::string::npos) << v;
    std::string a = probe(file, "-select_streams a:0 -show_entries stream=codec_name,sample_rate,channels");
    EXPECT_NE(a.find("codec_name=aac"), std::string::npos) << a;
    EXPECT_NE(a.find("sample_rate=48000"), std::string::npos) << a;
    EXPECT_NE(a.find("channels=2"), std::string::npos) << a;
    // -count_frames makes ffprobe decode the stream and count what comes out, so this tests the
    // frames themselves and not a number stored in the file's header.
    std::string n = probe(file, "-count_frames -select_streams v:0 -show_entries stream=nb_read_frames");
    EXPECT_NE(n.find("nb_read_frames=60"), std::string::npos) << n;
}

// The iterator throws if the folder is missing, and its order is unspecified, so callers may rely
// on the count but on a given index only when there is a single entry.
std::vector<std::filesystem::path> listing(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        out.push_back(e.path());
    return out;
}

TEST(ClipFfmpeg, SaveOfThreeSegmentsDecodesWhole) {
    if (!have_ffprobe()) GTEST_SKIP() << "no ffprobe";
    std::filesystem::path dir = test_temp_dir("clip_save");
    // Clips left by an earlier run would upset the counts below. It also means the save has to
    // create this folder itself.
    std::filesystem::remove_all(dir);
    TestEnvScope env({{"PS3_CLIPS_DIR", dir.string().c_str()}});
    Worker k;
    // Three full segments of 61 frames: 183 frames at 30 a second is the 6.10 s expected in the
    // message.
    const int frames = 3 * 61;
    for (int i = 0; i < frames; i++)
        k.frame(i);
    CaptureStderr err;
    clip_worker_save(&k.w, kBase + frames * kFrame);
    EXPECT_NE(err.text().find("[clips] saved 6.10 s MP4 in " + dir.string() + "\n"), std::string::npos)
        << err.text();
    // The first two segments closed while frames came in, and the save closed the third. All three
    // stay in the store afterwards, which lets the second save below write a clip without any new
    // frames.
    EXPECT_EQ(k.w.store.segments.size(), 3u);
    std::vector<std::filesystem::path> files = listing(dir);
    ASSERT_EQ(files.size(), 1u);
    std::string name = files[0].filename().string();
    // rfind with position 0 can match only at the start of the name, so this is a prefix test.
    EXPECT_EQ(name.rfind("QVRA-", 0), 0u) << name;
    EXPECT_EQ(name.find(".partial"), std::string::npos) << name;
    std::string n = probe(files[0], "-count_frames -select_streams v:0 -show_entries stream=nb_read_frames");
    // All 183 frames must survive the joining: a frame lost or repeated at either of the two joins
    // would change the count.
    EXPECT_NE(n.find("nb_read_frames=183"), std::string::npos) << n;
    std::string a = probe(files[0], "-select_streams a:0 -show_entries stream=codec_name,duration");
    EXPECT_NE(a.find("codec_name=aac"), std::string::npos) << a;
    // A second save within the same second has another name.
    clip_worker_save(&k.w, kBase + frames * kFrame);
    EXPECT_EQ(listing(dir).size(), 2u);
}

TEST(ClipFfmpeg, SavesWithNothingToWriteSayWhy) {
    std::filesystem::path dir = test_temp_dir("clip_nothing");
    TestEnvScope env({{"PS3_CLIPS_DIR", dir.string().c_str()}});
    Worker k;
    {
        CaptureStderr err;
        clip_worker_save(&k.w, kBase);
        EXPECT_EQ(err.text(), "[clips] no frames buffered yet\n");
    }
    for (int i = 0; i < 5; i++)
        k.frame(i);
    {
        CaptureStderr err;
        // The last of the five frames is at kBase + 4 * kFrame, so at this time it is one frame
        // older than the stall limit.
        clip_worker_save(&k.w, kBase + 5 * kFrame + CLIP_STALL_TICKS);
        EXPECT_EQ(err.text(), "[clips] capture stalled; no recent frames to save\n");
    }
    // Both refusals come before the save touches the disk, so not even the clip folder is made.
    EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(ClipFfmpeg, FailedSavesLeaveNoPartialFileAndRecordingGoesOn) {
    std::filesystem::path root = test_temp_dir("clip_fail");
    std::filesystem::create_directories(root);
    std::ofstream(root / "file") << "x";
    // The cases fail at the folder itself, among them a parent that doesn't exist, a plain file
    // where the folder should be, and a name of 300 characters, longer than common file systems
    // allow.
    const struct {
        std::string dir;
        const char* want;
    } cases[] = {
        {"", "[clips] save failed 0x80070057\n"},
        {(root / "missing" / "leaf").string(), "[clips] save failed 0x80070002\n"},
        {(root / "file").string(), "[clips] save failed 0x80070011\n"},
        {(root / std::string(300, 'n')).string(), "[clips] save failed 0x80070024\n"},
    };
    Worker k;
    // The index runs on across the cases, so frame times keep rising: the first case feeds frames
    // 0 to 2, the second 3 to 5.
    int i = 0;
    for (const auto& c : cases) {
        // The worker already exists when the folder changes here, so the save has to read the
        // variable when it runs, not when the worker was set up.
        TestEnvScope env({{"PS3_CLIPS_DIR", c.dir.c_str()}});
        for (int end = i + 3; i < end; i++)
            k.frame(i);
        CaptureStderr err;
        clip_worker_save(&k.w, kBase + i * kFrame);
        EXPECT_EQ(err.text(), c.want) << c.dir;
    }
    // Only the plain file made above remains: no partial clip and no new folder.
    EXPECT_EQ(listing(root).size(), 1u);
    EXPECT_FALSE(k.w.store.segments.empty());
}

TEST(ClipFfmpeg, AFullStreamFailsTheSegment) {
    ClipBytes s;
    ASSERT_TRUE(clip_bytes_reserve(&s));
    ASSERT_EQ(clip_bytes_set_size(&s, CLIP_STREAM_MAX - 16), CLIP_S_OK);
    // Setting the size leaves the position alone, so it is moved by hand to 16 bytes below the
    // cap. The first write that needs more room is then refused.
    s.position = CLIP_STREAM_MAX - 16;
    std::vector<uint8_t> nv12(CLIP_NV12_BYTES, 100);
    uint32_t code = 0;
    // Null until open returns, so the close after the try block gets a defined value even if open
    // itself throws. The failure may surface in open, in a frame or in finish, and all three are
    // caught alike.
    ClipEncoder* e = nullptr;
    try {
        e = clip_encoder_open(&s, false);
        for (int i = 0; i < 10; i++)
            clip_encoder_video(e, nv12.data(), i * kFrame, kFrame);
        clip_encoder_finish(e);
    } catch (const ClipFailure& f) {
        code = f.code;
    }
    clip_encoder_close(e);
    EXPECT_EQ(code, CLIP_STG_E_MEDIUMFULL);
}

} // namespace

namespace {

// The three threads of a run: the mixer pushes blocks, the renderer offers frames (trying again
// when refused), the worker takes, converts, encodes, releases and saves. The producers only try
// the locks; the worker takes the ring lock while it copies audio.
TEST(ClipFfmpeg, MixerRendererAndWorkerRunTogether) {
    std::filesystem::path dir = test_temp_dir("clip_threads");
    TestEnvScope env({{"PS3_CLIPS_DIR", dir.string().c_str()}});
    Worker k;
    ClipPendingSlot slot;
    std::atomic<bool> done{false};
    std::atomic<uint32_t> released{0}, offered{0};
    constexpr uint32_t kFrames = 45;
    std::vector<uint8_t> pixels(320 * 180 * 4, 128);
    std::thread mixer([&] {
        float block[2 * 256] = {};
        int64_t t = kBase;
        while (!done.load()) {
            clip_audio_push(k.ring, block, 256, t);
            // The time moves on even when the push was refused because the lock was busy, so a
            // lost block leaves a gap instead of shifting later sound.
            t += 256 * CLIP_TICKS_PER_SECOND / CLIP_AUDIO_RATE;
            std::this_thread::yield();
        }
    });
    std::thread renderer([&] {
        for (uint32_t i = 0; i < kFrames; i++) {
            ClipFrame f{pixels.data(), 320, 180, 320 * 4, false, kBase + int64_t{i} * kFrame};
            while (!clip_pending_offer(
                &slot, f, [](void* c) { static_cast<std::atomic<uint32_t>*>(c)->fetch_add(1); }, &released))
                std::this_thread::yield();
            offered++;
        }
    });
    uint32_t taken = 0;
    while (taken < kFrames) {
        ClipFrame f;
        void (*release)(void*) = nullptr;
        void* context = nullptr;
        if (!clip_pending_take(&slot, &f, &release, &context)) {
            std::this_thread::yield();
            continue;
        }
        // The frame only points at the renderer's pixels, so release may be called only after the
        // worker has returned from using them.
        clip_worker_frame(&k.w, f);
        release(context);
        taken++;
    }
    renderer.join();
    CaptureStderr err;
    clip_worker_save(&k.w, kBase + kFrames * kFrame);
    // Set after the save so that the mixer is still pushing, and competing for the ring's lock,
    // while the save runs.
    done = true;
    mixer.join();
    EXPECT_EQ(released.load(), kFrames);
    EXPECT_EQ(offered.load(), kFrames);
    EXPECT_NE(err.text().find("[clips] saved"), std::string::npos) << err.text();
}

} // namespace

namespace {

// A save's last step never replaces a file at the clip's name: the move is refused and both stay.
TEST(ClipFfmpeg, TheMoveToTheClipsNameNeverReplaces) {
    std::filesystem::path dir = test_temp_dir("clip_move");
    // A b.mp4 left by an earlier run would make the second move below fail, so the folder starts
    // empty.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "a.partial.mp4") << "new";
    std::ofstream(dir / "a.mp4") << "old";
    uint32_t error = 0;
    EXPECT_FALSE(host_move_noreplace((dir / "a.partial.mp4").string().c_str(),
                                     (dir / "a.mp4").string().c_str(), &error));
    EXPECT_NE(error, 0u);
    std::ifstream kept(dir / "a.mp4");
    std::string text;
    kept >> text;
    EXPECT_EQ(text, "old");
    // Moving the same source again also shows that the refused move left it in place.
    EXPECT_TRUE(host_move_noreplace((dir / "a.partial.mp4").string().c_str(),
                                    (dir / "b.mp4").string().c_str(), &error));
    EXPECT_FALSE(std::filesystem::exists(dir / "a.partial.mp4"));
}

} // namespace
