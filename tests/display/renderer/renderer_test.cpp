// The default renderer brought up off screen on the host's GPU back end: its init lines, the
// clear colour in the back buffer, the present gate's rules, and the GPU wait's three answers on
// a fence whose progress the test decides.
#include <bit>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "display/null_backend.h"
#include "display/pacing_clock.h"
#include "display/renderer/renderer.h"
#include "gcm_test_support.h"
#include "gpu_readback.h"
#include "test_support.h"

namespace {

// A clear colour in ARGB order with three different colour bytes, so swapped channels show: red
// 0x28, green 0x40 and blue 0x60 come back from the back buffer as 0xFF604028.
constexpr uint32_t kTitleClear = 0xFF284060;
constexpr uint32_t kRemoved = 0x887A0005;

// Each search starts where the previous match begins, so other output may lie between the lines
// but their order is fixed. An entry need not be a whole line; one cut short leaves the rest
// unchecked. An empty list gives true.
bool lines_in_order(const std::string& out, std::initializer_list<const char*> lines) {
    size_t at = 0;
    for (const char* l : lines) {
        at = out.find(l, at);
        if (at == std::string::npos) {
            std::fprintf(stderr, "missing or out of order: %s\n", l);
            return false;
        }
    }
    return true;
}

TEST(Backend, InitLinesAndTheClearColourInTheBackBuffer) {
    RUN_ISOLATED(({{"RSX_OFFSCREEN", "1"}}), [] {
        testing::internal::CaptureStdout();
        ISO_CHECK(d3d12_backend_init(1280, 720, "Lantern") == 0);
        std::string out = testing::internal::GetCapturedStdout();
        // Lavapipe is a software adapter, so the device is the default adapter's; Wine reports a hardware one.
        ISO_CHECK(lines_in_order(out, {"[D3D12] Device created on default adapter (feature level 11.0)\n"}) ||
                  lines_in_order(out, {"[D3D12] adapter: "}));
        // The entry ending in "rootsig=" stops there because the text after it is not compared;
        // the search for the next entry skips over it.
        ISO_CHECK(lines_in_order(out, {
                                          "[D3D12] Depth buffer created (1280x720 D24S8)\n",
                                          "[D3D12] Pipeline state created (triangle class)\n",
                                          "[D3D12] Pipeline state created (line class)\n",
                                          "[D3D12] Pipeline state created (point class)\n",
                                          "[D3D12] Pipeline state created (textured class)\n",
                                          "[D3D12] Vertex buffer created (13824 KB)\n",
                                          "[VPVB] per-frame vertex buffer: 192 MB (393216 verts, x2 parity)\n",
                                          "[VPCB] per-draw constant buffer: 33 MB (2048 draws)\n",
                                          "[D3D12] VP path resources: rootsig=",
                                          "[D3D12] Initialization complete (1280x720, 2 buffers, pipeline=ready)\n",
                                          "[D3D12] Backend ready: 1280x720\n",
                                      }));
        // With RSX_OFFSCREEN set no window is made, even though a title was passed to the init
        // call.
        ISO_CHECK(d3d12_backend.window == nullptr);
        RsxBackendOps& ops = d3d12_backend_ops;
        ops.clear(ops.user_data, 0xF3, kTitleClear, 1.0f, 0);
        d3d12_present_gate();
        ISO_CHECK(presented_pixel(0, 0) == 0xFF604028u);
        // The opposite corner shows that the clear reached the whole 1280x720 surface and not only
        // its start.
        ISO_CHECK(presented_pixel(1279, 719) == 0xFF604028u);
        ops.clear(ops.user_data, 0xF3, 0x80FF0000, 1.0f, 0);
        d3d12_present_gate();
        // The alpha byte 0x80 survives the clear: ARGB 0x80FF0000 reads back as 0x800000FF, with
        // only red and blue trading places.
        ISO_CHECK(presented_pixel(640, 360) == 0x800000FFu);
        return true;
    });
}

// Records put straight into the list, as the draw ops will.
void put_record(uint32_t rt, uint32_t is_clear) {
    D3d12BackendState& b = d3d12_backend;
    // Takes the next free record and bumps the count, as a recorded draw would. There is no limit
    // check, so callers must stay within the records array.
    D3d12DrawRecord& r = b.records[b.record_count++];
    // Records are reused from frame to frame, so the old fields are wiped before the few that
    // matter here are set.
    r = {};
    r.is_vp = 1, r.rt = rt, r.is_clear = is_clear;
}

// The steps run on one backend and depend on their order, because the gate remembers whether
// content was ever shown. An empty list is presented only until the first on-screen draw; after
// that it does nothing. Off-screen work is replayed either way but does not cause a present.
TEST(Backend, GateRules) {
    RUN_ISOLATED(({{"RSX_OFFSCREEN", "1"}}), [] {
        ISO_CHECK(d3d12_backend_init(64, 32, nullptr) == 0);
        D3d12BackendState& b = d3d12_backend;
        struct Step {
            const char* name;
            // How many records of each kind the step puts in the list. On-screen means target 0;
            // the other two kinds use offset 0x100000.
            uint32_t onscreen, offscreen, clears;
            bool replayed, shown;
        };
        const Step steps[] = {
            {"empty before any content: shown", 0, 0, 0, true, true},
            {"empty again: shown", 0, 0, 0, true, true},
            {"off-screen work only: replayed, not shown", 0, 2, 1, true, false},
            {"an on-screen draw: shown", 1, 1, 0, true, true},
            {"empty after content: nothing", 0, 0, 0, false, false},
            {"an off-screen clear alone: replayed, not shown", 0, 0, 1, true, false},
        };
        for (const Step& s : steps) {
            for (uint32_t i = 0; i < s.onscreen; i++) put_record(0, 0);
            for (uint32_t i = 0; i < s.offscreen; i++) put_record(0x100000, 0);
            for (uint32_t i = 0; i < s.clears; i++) put_record(0x100000, 1);
            uint64_t frames = b.frame_counter;
            uint32_t index = gpu_swapchain_index(b.swapchain);
            // Set to 1 so that a reset can be seen: a replayed frame must bring all three to 0,
            // while a skipped one must leave them alone.
            b.vp_requested = b.vp_draws = b.vp_truncated = 1;  // the frame's request counters
            d3d12_present_gate();
            // A replay shows as one more counted frame. A present shows as a changed swapchain
            // index, which works because the two back buffers alternate.
            bool replayed = b.frame_counter == frames + 1, shown = gpu_swapchain_index(b.swapchain) != index;
            uint64_t counters = replayed ? 0 : 1;
            ISO_CHECK(b.vp_requested == counters && b.vp_draws == counters && b.vp_truncated == counters);
            // The record count is only held to a value after a replay, which must empty the list.
            // For a skipped step it is compared with itself.
            if (replayed != s.replayed || shown != s.shown || b.record_count != (s.replayed ? 0u : b.record_count)) {
                std::fprintf(stderr, "%s: replayed %d shown %d\n", s.name, replayed, shown);
                return false;
            }
            ISO_CHECK(b.present_flag == 1);
        }
        // Once a display clear has ended a frame, the gate leaves the frames to the clears.
        b.clear_presents = 1;
        // Read again because the replayed steps above have moved the counter on.
        uint64_t frames = b.frame_counter;
        d3d12_present_gate();
        ISO_CHECK(b.frame_counter == frames);
        // Not ready: nothing at all.
        b.clear_presents = 0;
        b.ready = 0;
        d3d12_present_gate();
        ISO_CHECK(b.frame_counter == frames);
        return true;
    });
}

TEST(Backend, GuestFramebufferCountsAsContent) {
    RUN_ISOLATED(({{"RSX_OFFSCREEN", "1"}, {"GCM_GUEST_FB", "1"}}), [] {
        ISO_CHECK(d3d12_backend_init(64, 32, nullptr) == 0);
        put_record(0, 0);
        d3d12_present_gate();
        // An off-screen draw after an on-screen one is the case GateRules expects to be replayed
        // without a present. With GCM_GUEST_FB set the same list must be presented.
        put_record(0x100000, 0);
        uint32_t index = gpu_swapchain_index(d3d12_backend.swapchain);
        d3d12_present_gate();
        ISO_CHECK(gpu_swapchain_index(d3d12_backend.swapchain) != index);
        return true;
    });
}

// Host-vertex draws as the method processor hands them over: positions (x, y, 0.5, 1) and RGBA
// colours as big-endian floats in main memory, no vertex program, so every draw takes the
// host path. The back buffer is 64 x 32.
constexpr uint32_t kPositionsIo = 0x1000, kColoursIo = 0x2000;

// A vertex in clip space. The alpha byte of `colour` is not passed on: record_host writes an alpha
// of 1 for every vertex.
struct HostVertex {
    float x, y;
    uint32_t colour;  // 0xAABBGGRR, as the back buffer holds it
};
struct HostDraw {
    // The primitive number handed to d3d12_backend_draw_arrays. The cases below use 1 for points,
    // 2 for a line list, 3 for a line strip and 5 for a triangle list.
    uint32_t prim;
    std::vector<HostVertex> vertices;
};

// Stores the float's bit pattern, not a converted integer: 1.0f goes out as 0x3F800000. `io`
// counts from TEST_IO_AREA.
void put_be_float(uint32_t io, float v) { vm_write32(TEST_IO_AREA + io, std::bit_cast<uint32_t>(v)); }

// The centre of pixel (x, y) of the 64 x 32 back buffer in clip space.
float cx(uint32_t x) { return (x + 0.5f) / 32.0f - 1.0f; }
// Clip space has y pointing up while pixel rows count down, hence the subtraction: row 0 gives
// 0.96875 and row 31 gives -0.96875.
float cy(uint32_t y) { return 1.0f - (y + 0.5f) / 16.0f; }

void host_state(RsxMethodState* s) {
    rsx_method_state_init(s);
    // Array 0 holds positions and array 3 colours. The 16 and the 4 have to match record_host,
    // which writes four floats per vertex, 16 bytes apart.
    s->vertex_arrays[0] = {0, 0x80000000 | kPositionsIo, 16, 4, 2, 0, 1};
    s->vertex_arrays[3] = {0, 0x80000000 | kColoursIo, 16, 4, 2, 0, 1};
    // The backend keeps only the pointer, so the caller's state must outlive the draws and the
    // gate call that follow.
    d3d12_backend.method_state = s;
}

// Writes the draws' vertices one after the other and records each draw.
void record_host(const std::vector<HostDraw>& draws) {
    // The running index of the next free vertex, so each draw of one call has its own range: after
    // a rect of 6 vertices the next draw starts at 6, byte 96. A new call starts at 0 again and
    // overwrites the old data.
    uint32_t first = 0;
    for (const HostDraw& d : draws) {
        for (uint32_t i = 0; i < d.vertices.size(); i++) {
            const HostVertex& v = d.vertices[i];
            // Positions begin 0x1000 bytes before colours, so one call has room for 4096 / 16 =
            // 256 vertices before the two areas meet.
            uint32_t at = 16 * (first + i);
            // Red is taken from the low byte, matching the back buffer's layout: 0xFF604028 gives
            // red 0x28 / 255 and blue 0x60 / 255. The depth 0.5 lies in the middle of the clip
            // range.
            const float pos[4] = {v.x, v.y, 0.5f, 1}, rgba[4] = {(v.colour & 0xFF) / 255.0f,
                                                                  ((v.colour >> 8) & 0xFF) / 255.0f,
                                                                  ((v.colour >> 16) & 0xFF) / 255.0f, 1};
            for (uint32_t c = 0; c < 4; c++) {
                put_be_float(kPositionsIo + at + 4 * c, pos[c]);
                put_be_float(kColoursIo + at + 4 * c, rgba[c]);
            }
        }
        d3d12_backend_draw_arrays(d.prim, first, static_cast<uint32_t>(d.vertices.size()));
        first += static_cast<uint32_t>(d.vertices.size());
    }
}

// Two triangles that share the diagonal from (x0, y0) to (x1, y1), six vertices for primitive 5.
// Both run the same way round when x0 < x1 and y0 < y1, so culling would treat them alike.
std::vector<HostVertex> rect(float x0, float y0, float x1, float y1, uint32_t colour) {
    return {{x0, y0, colour}, {x1, y0, colour}, {x1, y1, colour}, {x0, y0, colour}, {x1, y1, colour}, {x0, y1, colour}};
}

TEST(Backend, HostVertexPassDrawsEachClassAndSetsStateOnlyOnChange) {
    struct Pixel {
        uint32_t x, y, want;
    };
    struct Case {
        const char* name;
        std::vector<HostDraw> draws;
        bool half_transform;  // c0-c3 scale x and y by one half
        // Expected pipeline sets, topology sets and draws, in that order. Line lists and strips
        // share a pipeline but not a topology, which is why the second case has 2 pipelines and 3
        // topologies for 3 draws.
        GpuListCounts counts;
        std::vector<Pixel> pixels;
    };
    const Case cases[] = {
        {"two triangle lists: one pipeline, one topology",
         {{5, rect(-1, -1, 0, 1, kRed)}, {5, rect(0, -1, 1, 1, kGreen)}},
         false,
         {1, 1, 2},
         {{10, 16, kRed}, {50, 16, kGreen}}},
        {"a line list, a line strip and points: two pipelines, three topologies",
         {{2, {{-1, cy(8), kRed}, {1, cy(8), kRed}}},
          {3, {{-1, cy(24), kGreen}, {1, cy(24), kGreen}}},
          {1, {{cx(32), cy(16), kBlue}, {cx(5), cy(3), kBlue}}}},
         false,
         {2, 3, 3},
         {{20, 8, kRed}, {20, 24, kGreen}, {32, 16, kBlue}, {5, 3, kBlue}, {20, 16, kBlack}, {5, 16, kBlack}}},
        {"the transform from c0-c3",
         {{5, rect(-1, -1, 1, 1, kRed)}},
         true,
         {1, 1, 1},
         {{32, 16, kRed}, {17, 9, kRed}, {2, 2, kBlack}, {62, 30, kBlack}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case brings up its own backend, so neither pixels nor state set by an earlier case
        // can hide a missing state change.
        RUN_ISOLATED(({{"RSX_OFFSCREEN", "1"}}), [&] {
            gcm_test_fresh();
            ISO_CHECK(d3d12_backend_init(64, 32, nullptr) == 0);
            D3d12BackendState& b = d3d12_backend;
            auto s = std::make_unique<RsxMethodState>();
            host_state(s.get());
            if (c.half_transform) {
                // Scales x and y by one half. The full-screen rect shrinks to clip -0.5 to 0.5,
                // pixels 16 to 47 across and 8 to 23 down, so (17, 9) is just inside and (2, 2)
                // outside. The matrix is diagonal, so rows and columns can be swapped without
                // effect.
                const float m[4][4] = {{0.5f, 0, 0, 0}, {0, 0.5f, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
                for (int i = 0; i < 4; i++)
                    for (int k = 0; k < 4; k++) s->constants[i][k] = std::bit_cast<uint32_t>(m[i][k]);
            }
            const float black[4] = {0, 0, 0, 1};
            // The black background is what the kBlack pixels rely on. The clear adds no record, as
            // the record count below equals the number of draws.
            d3d12_backend_clear(black);
            record_host(c.draws);
            ISO_CHECK(b.record_count == c.draws.size());
            d3d12_present_gate();
            // No vertex program path was ready, so the pixels must have come from the host-vertex
            // pass.
            ISO_CHECK(!b.vs.vp_ready);
            // Read after the gate: the counts still describe the list that was just replayed.
            GpuListCounts n = gpu_list_counts(b.list);
            if (n.pipelines != c.counts.pipelines || n.topologies != c.counts.topologies || n.draws != c.counts.draws) {
                std::fprintf(stderr, "counts %u %u %u\n", n.pipelines, n.topologies, n.draws);
                return false;
            }
            for (const Pixel& p : c.pixels) {
                uint32_t got = presented_pixel(p.x, p.y);
                if (got != p.want) {
                    std::fprintf(stderr, "pixel (%u, %u): 0x%08X, want 0x%08X\n", p.x, p.y, got, p.want);
                    return false;
                }
            }
            return true;
        });
    }
}

// PERF: the replay's times, every 20 frames after the first, on standard error; the pipeline
// cache's counts start again with each report.
TEST(Backend, PerfReportEveryTwentiethFrame) {
    // The first frame only starts the count, so reports fall on frames 21 and 41: a run of 20
    // frames gives none and one of 41 gives two.
    for (int frames : {20, 41}) {
        SCOPED_TRACE(frames);
        RUN_ISOLATED(({{"RSX_OFFSCREEN", "1"}, {"PERF", "1"}}), [&] {
            gcm_test_fresh();
            ISO_CHECK(d3d12_backend_init(64, 32, nullptr) == 0);
            auto s = std::make_unique<RsxMethodState>();
            host_state(s.get());
            // A marker for the reset. It must still be 7 when no report came, and 0 when frame 41
            // has just reported.
            d3d12_backend.pso.requests = 7;
            testing::internal::CaptureStderr();
            for (int f = 0; f < frames; f++) {
                record_host({{5, rect(-1, -1, 1, 1, kRed)}});
                d3d12_present_gate();
            }
            std::string err = testing::internal::GetCapturedStderr();
            // Measured times and percentages may be any digits, while the zeros are exact: these
            // draws use no textures and cause no pipeline miss. The guest share may carry a minus
            // sign.
            const std::regex line(R"(\[PERF\] [0-9.]+ fps \| tex 0\.00s \(0%, 0 calls\) \| vtx [0-9.]+s \([0-9]+%, 0k verts\) )"
                                  R"(\| render_frame [0-9.]+s \([0-9]+%\) \| prepass [0-9.]+s \([0-9]+%\) \[srv 0\.00s 0% \| )"
                                  R"(pso [0-9.]+s [0-9]+% [0-9]+ calls 0 MISS 0KB hashed\] \| guest -?[0-9.]+s \(-?[0-9]+%\)\n)");
            // Counts the reports that match in full. Comparing this with the number of lines
            // holding "[PERF]" below shows that no report had another shape.
            auto n = std::distance(std::sregex_iterator(err.begin(), err.end(), line), std::sregex_iterator());
            ISO_CHECK(n == frames / 20 - (frames == 20 ? 1 : 0));
            ISO_CHECK(count_lines_with(err, "[PERF]") == n);
            ISO_CHECK(d3d12_backend.pso.requests == (n ? 0u : 7u));
            return true;
        });
    }
}

// A clock the test moves: milliseconds.
struct FakeClock {
    static inline int64_t now_ms = 0;
    static int64_t now() { return now_ms; }
    // One thousand ticks a second makes each tick a millisecond, so the frame times in the test
    // can be written directly in ms.
    static int64_t frequency() { return 1000; }
};

// Takes the place of the window's title setter and keeps the titles in call order. The window
// pointer is ignored, so it may point at anything.
struct TitleLog {
    static inline std::vector<std::string> titles;
    static void set(DisplayWindow*, const char* title) { titles.push_back(title); }
};

TEST(Backend, WindowTitleAtMostOnceASecond) {
    RUN_ISOLATED(({{"RSX_OFFSCREEN", "1"}}), [] {
        gcm_test_fresh();
        ISO_CHECK(d3d12_backend_init(64, 32, "Lantern") == 0);
        D3d12BackendState& b = d3d12_backend;
        auto s = std::make_unique<RsxMethodState>();
        host_state(s.get());
        // The clock and the title setter are replaced after the backend is up and before the first
        // frame, so the whole title count runs on the fake time.
        pacing_counter = {FakeClock::now, FakeClock::frequency};
        display_window_ops.set_title = TitleLog::set;
        // Only the address is wanted: it makes the window pointer non-null, and nothing may read
        // through it as a window.
        static char window;
        b.window = reinterpret_cast<DisplayWindow*>(&window);  // only the title is set on it
        struct Frame {
            int64_t at_ms;
            uint32_t draws;
            const char* title;  // the title set after this frame, or null
        };
        // The rate is the frames since the last title over the time passed: 3 frames (5400, 5999,
        // 6000) in 1.0 s give 3.00, then 2 frames in 1.1 s give 1.82. At 5999 only 999 ms have
        // passed, so no title is set. The draw count is that of the current frame, so the draw at
        // 5400 is missing from the title at 6000.
        const Frame frames[] = {
            {5000, 0, nullptr},  // the first frame starts the window
            {5400, 1, nullptr},
            {5999, 0, nullptr},
            {6000, 0, "Lantern | FPS: 3.00 | draws: 0 | 64x32"},
            {6500, 0, nullptr},
            {7100, 2, "Lantern | FPS: 1.82 | draws: 2 | 64x32"},
        };
        for (const Frame& f : frames) {
            // The clock has to move before the gate is called, since that is where the frame gets
            // its time.
            FakeClock::now_ms = f.at_ms;
            size_t before = TitleLog::titles.size();
            std::vector<HostDraw> draws(f.draws, HostDraw{5, rect(-1, -1, 1, 1, kRed)});
            record_host(draws);
            b.seen_content = 0;  // an empty list is shown too
            d3d12_present_gate();
            ISO_CHECK(TitleLog::titles.size() == before + (f.title ? 1 : 0));
            if (f.title && TitleLog::titles.back() != f.title) {
                std::fprintf(stderr, "title at %lld: %s\n", static_cast<long long>(f.at_ms), TitleLog::titles.back().c_str());
                return false;
            }
        }
        b.window = nullptr;
        return true;
    });
}

// A fence that answers "timed out" for its first `stuck` waits and then the truth; or, with
// `lost`, a removed device.
struct FakeFence {
    // Static because the backend's fence table takes plain functions without an object; install
    // sets all three anew for each test.
    static inline int stuck = 0, waits = 0;
    static inline bool lost = false;
    // Answers 0 while stuck or lost, so asking for progress cannot reveal that the real fence has
    // already finished.
    static uint64_t completed(GpuFence* f) { return stuck > 0 || lost ? 0 : gpu_fence_completed(f); }
    static GpuWait wait(GpuFence* f, uint64_t value, uint32_t ms) {
        waits++;
        if (lost) return GPU_WAIT_LOST;
        if (stuck > 0) {
            // Each timed-out answer uses up one of the stuck waits and returns at once, without
            // sleeping. The seconds in the messages therefore follow from the number of waits, not
            // from real time.
            stuck--;
            return GPU_WAIT_TIMED_OUT;
        }
        return gpu_fence_wait(f, value, ms);
    }
    static uint32_t removed(GpuDevice* d) { return lost ? kRemoved : gpu_device_removed_reason(d); }
    static void install(int stuck_waits, bool device_lost) {
        stuck = stuck_waits, lost = device_lost, waits = 0;
        // Signalling stays real, so once the stuck waits are used up the real fence can finish.
        // The tests install this after init, which leaves init's own waits out of the count.
        d3d12_fence_ops = {gpu_fence_signal, completed, wait, removed};
    }
};

TEST(Backend, WaitDoneAfterOneStuckReport) {
    RUN_ISOLATED(({{"RSX_OFFSCREEN", "1"}}), [] {
        ISO_CHECK(d3d12_backend_init(64, 32, nullptr) == 0);
        FakeFence::install(1, false);  // completes between 2 and 4 s
        testing::internal::CaptureStdout();
        uint64_t frames = d3d12_backend.frame_counter;
        d3d12_present_gate();
        std::string out = testing::internal::GetCapturedStdout();
        // One timed-out wait gives one message of any kind; the next wait succeeds, and the frame
        // is counted as usual.
        ISO_CHECK(count_lines_with(out, "STUCK") == 1);
        ISO_CHECK(count_lines_with(out, "[D3D12] wait_for_gpu STUCK 2s: want ") == 1);
        ISO_CHECK(d3d12_backend.frame_counter == frames + 1);
        return true;
    });
}

TEST(Backend, WaitTimedOutDropsTheFrameAndKeepsTheParity) {
    RUN_ISOLATED(({{"RSX_OFFSCREEN", "1"}}), [] {
        ISO_CHECK(d3d12_backend_init(64, 32, nullptr) == 0);
        D3d12BackendState& b = d3d12_backend;
        // Three timed-out waits, reported at 2, 4 and 6 s, are where the backend gives up on the
        // frame.
        FakeFence::install(3, false);
        put_record(0, 0);
        // A value other than 0, so that the reset of the write offset with the dropped frame can
        // be seen.
        b.vp_write_offset = 4096;
        uint32_t parity = b.vp_parity;
        uint64_t frames = b.frame_counter;
        testing::internal::CaptureStdout();
        d3d12_present_gate();
        std::string out = testing::internal::GetCapturedStdout();
        ISO_CHECK(count_lines_with(out, "wait_for_gpu STUCK 2s") == 1);
        ISO_CHECK(count_lines_with(out, "wait_for_gpu STUCK 4s") == 1);
        ISO_CHECK(count_lines_with(out, "wait_for_gpu STUCK 6s") == 1);
        // A dropped frame leaves the counter and the parity as they were, but its records and
        // vertex data are thrown away so the next frame starts empty. The backend stays ready,
        // since a slow GPU is not a lost one.
        ISO_CHECK(b.frame_counter == frames);
        ISO_CHECK(b.vp_parity == parity);
        ISO_CHECK(b.record_count == 0 && b.vp_write_offset == 0);
        ISO_CHECK(b.ready == 1);
        // The GPU catches up: the next frame goes through and flips the parity.
        put_record(0, 0);
        d3d12_present_gate();
        ISO_CHECK(b.frame_counter == frames + 1 && b.vp_parity != parity);
        return true;
    });
}

TEST(Backend, LostDeviceStopsRenderingOnce) {
    RUN_ISOLATED(({{"RSX_OFFSCREEN", "1"}}), [] {
        ISO_CHECK(d3d12_backend_init(64, 32, nullptr) == 0);
        FakeFence::install(0, true);
        testing::internal::CaptureStdout();
        d3d12_present_gate();
        d3d12_present_gate();
        // Three calls after the loss, but one message and one wait: the first call clears `ready`,
        // and the later ones must return before they reach the fence.
        d3d12_backend_present();
        std::string out = testing::internal::GetCapturedStdout();
        ISO_CHECK(count_lines_with(out, "[D3D12] device lost (0x887A0005) -- rendering stopped\n") == 1);
        ISO_CHECK(d3d12_backend.ready == 0);
        ISO_CHECK(FakeFence::waits == 1);
        // The methods now go to the null backend, which ends frames on its own.
        auto state = std::make_unique<RsxMethodState>();
        rsx_method_state_init(state.get());
        // The colour has to be set before the clear method, which takes the value then in force.
        rsx_process_method(state.get(), RSX_COLOR_CLEAR_VALUE, kTitleClear);
        rsx_process_method(state.get(), RSX_CLEAR_SURFACE, 0xF3);
        ISO_CHECK(null_backend.clear_colorref == null_backend_colorref(kTitleClear));
        return true;
    });
}

// A fence on which the frame's own waits finish and the wait of step 24 for the other back buffer
// answers `answer`: done, timed out or lost.
struct PaceFence {
    static inline GpuWait answer = GPU_WAIT_DONE;
    static inline uint64_t last_signalled = 0;
    static bool signal(GpuDevice* d, GpuFence* f, uint64_t value) {
        // Remembering the newest value is what lets wait tell the frame's own fence from that of
        // an earlier frame.
        last_signalled = value;
        return gpu_fence_signal(d, f, value);
    }
    // Always 0, so a wait cannot be skipped on the strength of the completed value. It is also the
    // "got 0" in the expected message.
    static uint64_t completed(GpuFence*) { return 0; }
    static GpuWait wait(GpuFence* f, uint64_t value, uint32_t ms) {
        // The value signalled last gets the real wait. For an older value the chosen answer is
        // returned instead, unless that is done, when the real wait runs too.
        return value == last_signalled || answer == GPU_WAIT_DONE ? gpu_fence_wait(f, value, ms) : answer;
    }
    static uint32_t removed(GpuDevice* d) { return answer == GPU_WAIT_LOST ? kRemoved : gpu_device_removed_reason(d); }
};

TEST(Backend, FrameEndWaitDoneTimedOutOrLost) {
    struct Case {
        const char* name;
        GpuWait answer;
        const char* line;  // printed once
        uint32_t ready;
        uint64_t frames;
    };
    // A timeout at the frame's end is only reported and all three frames count, unlike a timeout
    // of the frame's own wait, which drops the frame. A lost device leaves the count at 1 and
    // clears `ready`.
    for (const Case& c : {
             Case{"done", GPU_WAIT_DONE, nullptr, 1, 3},
             Case{"timed out: reported, the frames go on", GPU_WAIT_TIMED_OUT, " got 0 removed=0x00000000\n", 1, 3},
             Case{"lost: rendering stops", GPU_WAIT_LOST, "[D3D12] device lost (0x887A0005) -- rendering stopped\n", 0, 1},
         }) {
        SCOPED_TRACE(c.name);
        RUN_ISOLATED(({{"RSX_OFFSCREEN", "1"}}), [&] {
            ISO_CHECK(d3d12_backend_init(64, 32, nullptr) == 0);
            D3d12BackendState& b = d3d12_backend;
            PaceFence::answer = c.answer;
            d3d12_fence_ops = {PaceFence::signal, PaceFence::completed, PaceFence::wait, PaceFence::removed};
            testing::internal::CaptureStdout();
            for (int frame = 0; frame < 3; frame++) {
                // An on-screen draw in each frame makes the gate present it, so the back buffers
                // alternate.
                put_record(0, 0);
                d3d12_present_gate();
            }
            std::string out = testing::internal::GetCapturedStdout();
            if (c.answer == GPU_WAIT_TIMED_OUT) {
                // Three frames give two reports. The removal reason is 0 in them because the
                // device is still there.
                ISO_CHECK(count_lines_with(out, "[D3D12] FENCE STUCK 2s: want ") == 2);
                ISO_CHECK(count_lines_with(out, c.line) == 2);
            } else {
                ISO_CHECK(count_lines_with(out, "FENCE STUCK") == 0);
                if (c.line) ISO_CHECK(count_lines_with(out, c.line) == 1);
            }
            ISO_CHECK(b.ready == c.ready);
            ISO_CHECK(b.frame_counter == c.frames);
            return true;
        });
    }
}

// Off-screen work only is replayed without a present: the back buffer stays, and the frame's end
// waits for this very frame.
TEST(Backend, UnshownFrameIsFencedAndWaitedFor) {
    RUN_ISOLATED(({{"RSX_OFFSCREEN", "1"}}), [] {
        ISO_CHECK(d3d12_backend_init(64, 32, nullptr) == 0);
        D3d12BackendState& b = d3d12_backend;
        put_record(0, 0);
        d3d12_present_gate();  // content: later frames without it are not shown
        for (int frame = 0; frame < 2; frame++) {
            uint32_t index = b.frame_index;
            put_record(0x100000, 1);
            d3d12_present_gate();
            // Nothing was presented, so the next frame must use the same back buffer. Its fence
            // therefore has to be finished before the gate returns.
            ISO_CHECK(b.frame_index == index);
            // The completed value may trail the value for the next frame by one at most: with 8
            // next, 7 completed passes, while 6 would mean the frame just replayed is still
            // running.
            ISO_CHECK(gpu_fence_completed(b.fence) + 1 >= d3d12_frame_fence());
        }
        return true;
    });
}

} // namespace
