// Copies, dumps and captures of the frame replay that need no translated program: the guest
// framebuffer over the back buffer, screen-copy dumps, one render target saved (RTT_SAVERT), whole
// frames captured (RSX_CAP), and the settings behind them. They run on both targets.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "bmp_read.h"
#include "display/renderer/dump.h"
#include "display/renderer/frame_capture.h"
#include "display/renderer/guest_fb.h"
#include "display/renderer/renderer.h"
#include "display/renderer/replay_settings.h"
#include "gcm_test_support.h"
#include "gpu_readback.h"
#include "rsx/gcm_flip.h"

namespace {

// Drives the renderer's copy and dump paths with clears alone and checks what they leave:
// presented pixels, BMP files and printed lines. A test that needs the backend does its work
// inside RUN_ISOLATED with its settings in the environment: up() comes first, then a clear
// recorded through the backend's ops, then d3d12_present_gate() to end the frame, and then the
// results are read. The steps share the global d3d12_backend, which some tests also fill in
// directly to pick a frame number or plant records. The setting parsers and the guest memory fill
// are called straight from the test body, without up().
bool up() {
    gcm_test_fresh();
    return d3d12_backend_init(1280, 720, "Lantern") == 0 &&
           cellGcmSetDisplayBuffer(0, TEST_DISPLAY, 5120, 1280, 720) == GCM_OK;
}

// A frame that is only the display's clear.
void clear_frame(uint32_t argb) {
    // The clear goes through the same ops table the command stream would use, so it becomes a
    // record of the frame and not an immediate fill.
    RsxBackendOps& ops = d3d12_backend_ops;
    ops.clear(ops.user_data, 0xF3, argb, 1.0f, 0);
    // Ends the frame. Results are read after this call, and the next clear belongs to a new frame.
    d3d12_present_gate();
}

// Off-screen surface `offset` (w x h, surface format word `format`) cleared to `argb`: a record.
void clear_surface(RsxMethodState* s, uint32_t offset, uint32_t w, uint32_t h, uint32_t format,
                   uint32_t argb) {
    // The pitch is w * 4 whatever the format, so RtSave's wider formats also pass 128 bytes for
    // their 32 pixels.
    s->color_target = 1, s->color_offset[0] = offset, s->color_pitch[0] = w * 4;
    s->clip_width = w, s->clip_height = h, s->surface_format = format;
    // The backend gets the pointer itself, so the caller's state must outlive its use. It must
    // also be set before the clear, which carries no surface of its own.
    d3d12_backend.method_state = s;
    RsxBackendOps& ops = d3d12_backend_ops;
    ops.clear(ops.user_data, 0xF3, argb, 1.0f, 0);
}

// GCM_GUEST_FB shows RSX local memory over what the frame drew (here its clear), alpha 255: red 0, green from
// the row and blue from the column here.
TEST(GuestFramebuffer, OverTheBackBuffer) {
    // `value` is the GCM_GUEST_FB text: offset, width, height, pitch. `want` has alpha in the top
    // byte, then blue, green and red, which is why the clear colour 0xFF284060 is expected as
    // 0xFF604028.
    struct Case {
        const char* name;
        const char* value;
        uint32_t probe_x, probe_y;
        uint32_t want;
    };
    // The pixel that the fill below should give at (x, y). For (200, 100) that is 0xFFC86400: blue
    // 0xC8, green 0x64, red 0. Coordinates past 255 wrap, so (1279, 719) gives 0xFFFFCF00.
    auto guest = [](uint32_t x, uint32_t y) { return 0xFF000000u | (y & 0xFF) << 8 | (x & 0xFF) << 16; };
    // The probes sit on the edges: (63, 31) is the last pixel inside a 64x32 corner, while (100,
    // 100) lies outside it and keeps the clear colour. Offset 0x3FFFFF00 leaves 0x100 bytes, or 64
    // pixels, before 4 GB, so row 1, which starts 5120 bytes later, is wholly past the end. A
    // malformed value must leave the frame as it was drawn.
    const Case cases[] = {
        {"whole screen", "0x100000,1280,720,5120", 200, 100, guest(200, 100)},
        {"whole screen, last pixel", "0x100000,1280,720,5120", 1279, 719, guest(1279, 719)},
        {"a corner only: the pass outside", "0x100000,64,32,5120", 100, 100, 0xFF604028u},
        {"a corner only: inside", "0x100000,64,32,5120", 63, 31, guest(63, 31)},
        {"sides past the back buffer are cut", "0x100000,65535,65535,5120", 5, 7, guest(5, 7)},
        {"rows past 4 GB are black", "0x3FFFFF00,1280,720,5120", 10, 1, kBlack},
        {"malformed: off", "0x100000,1280", 100, 100, 0xFF604028u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RUN_ISOLATED(({{"RSX_OFFSCREEN", "1"}, {"GCM_GUEST_FB", c.value}}), [&] {
            ISO_CHECK(up());
            // A8R8G8B8 in local memory: A, R, G, B bytes; red 0, green the row, blue the column.
            for (uint32_t y = 0; y < 720; y++)
                for (uint32_t x = 0; x < 1280; x++) {
                    // The casts keep the low byte of the row and column, matching the masks in
                    // guest().
                    const uint8_t argb[4] = {0xFF, 0, static_cast<uint8_t>(y), static_cast<uint8_t>(x)};
                    // The pitch of 5120 is 1280 * 4, so the rows lie back to back with no gap.
                    std::memcpy(vm_base + GCM_LOCAL_ADDRESS + TEST_DISPLAY + y * 5120 + 4 * x, argb, 4);
                }
            // Guest memory has to be filled before this, because the present inside ends the frame
            // that is probed next.
            clear_frame(0xFF284060);
            uint32_t got = presented_pixel(c.probe_x, c.probe_y);
            // The check below tells only pass or fail, so the pixel that was read is printed
            // first.
            if (got != c.want) std::fprintf(stderr, "got 0x%08X\n", got);
            ISO_CHECK(got == c.want);
            return true;
        });
    }
}

// Calls the fill directly on a plain buffer and counts the pixels that came from guest memory.
// Each of the others must come out black, with alpha 255 everywhere.
TEST(GuestFramebuffer, RowsStayInsideGuestMemory) {
    gcm_test_fresh();
    struct Case {
        const char* name;
        // Offset, width, height and pitch, in the order of the setting's text.
        D3d12GuestFbSetting s;
        uint32_t w, h;
        uint32_t inside; // pixels read from guest memory
    };
    // The counts follow from the space left below 4 GB. Offset 0x3FFFFFF8 leaves 8 bytes, so two
    // pixels of the first row fit and the second row has none. With a pitch of 0xFFFFFFFF only row
    // 0 fits, giving 2 of 6 pixels. Offset 0xFFFFFFF0 is past the end from the first pixel.
    for (const Case& c : {Case{"inside", {0x100000, 4, 2, 16}, 4, 2, 8},
                          Case{"the first row ends at 4 GB", {0x3FFFFFF8, 4, 2, 16}, 4, 2, 2},
                          Case{"a pitch of 4 GB", {0x200000, 2, 3, 0xFFFFFFFFu}, 2, 3, 2},
                          Case{"an offset near 4 GB", {0xFFFFFFF0u, 2, 2, 8}, 2, 2, 0}}) {
        SCOPED_TRACE(c.name);
        // Every pixel inside guest memory holds A, R, G, B = FF, 01, 02, 03.
        for (uint32_t i = 0; i < c.w * c.h; i++) {
            // The sum is made in 64 bits because 32 bits would wrap: with a pitch of 0xFFFFFFFF,
            // row 1 would land one byte before row 0 and seem to be inside.
            uint64_t at =
                uint64_t{GCM_LOCAL_ADDRESS} + c.s.offset + uint64_t{i / c.w} * c.s.pitch + 4 * (i % c.w);
            const uint8_t argb[4] = {0xFF, 1, 2, 3};
            // A pixel counts as inside only if all four of its bytes fit. Writing past the guest
            // space would touch memory outside the mapping.
            if (at + 4 <= VM_GUEST_SPACE) std::memcpy(vm_base + at, argb, 4);
        }
        // The 0xEE filler differs from the guest pixel, from black and from the wanted alpha, so a
        // pixel that the fill leaves untouched fails the checks below.
        std::vector<uint8_t> out(uint64_t{c.w} * 4 * c.h, 0xEE);
        d3d12_guest_fb_fill(out.data(), c.w * 4, c.s, c.w, c.h);
        uint32_t read = 0;
        for (uint32_t i = 0; i < c.w * c.h; i++) {
            const uint8_t* p = &out[4 * i];
            // The output order is R, G, B, A while guest memory holds A, R, G, B, so the guest's
            // 01, 02, 03 moves to the front and the alpha goes last.
            bool from_guest = p[0] == 1 && p[1] == 2 && p[2] == 3;
            EXPECT_TRUE(from_guest || (p[0] == 0 && p[1] == 0 && p[2] == 0)) << i;
            EXPECT_EQ(p[3], 0xFF);
            read += from_guest;
        }
        // Too low a count means the fill stopped short of valid memory. Too high a count means
        // that it took pixels from addresses past the end.
        EXPECT_EQ(read, c.inside);
    }
}

// Offsets and pitches may use the full 32 bits, and a negative offset wraps: -16 becomes
// 0xFFFFFFF0. A zero side, a missing field or a wrong separator turns the setting off.
TEST(ReplaySettings, GuestFramebufferValues) {
    struct Case {
        const char* text;
        bool on;
        D3d12GuestFbSetting want;
    };
    for (const Case& c : {
             Case{"0x100000,1280,720,5120", true, {0x100000, 1280, 720, 5120}},
             Case{"1048576,16,16,64", true, {1048576, 16, 16, 64}},
             Case{"-16,4,4,16", true, {0xFFFFFFF0u, 4, 4, 16}},
             Case{"0xFFFFFFFF,65535,65535,4294967295", true, {0xFFFFFFFFu, 65535, 65535, 0xFFFFFFFFu}},
             Case{"0x100000,0,720,5120", false, {}},
             Case{"0x100000,1280,720", false, {}},
             Case{"garbage", false, {}},
             Case{"", false, {}},
             Case{"0x100000;1280;720;5120", false, {}},
         }) {
        SCOPED_TRACE(c.text);
        D3d12GuestFbSetting got;
        // The fields below are compared for refused texts too. There `want` is {}, so a failed
        // parse may not leave half-read numbers behind.
        EXPECT_EQ(d3d12_parse_guest_fb(c.text, &got), c.on);
        EXPECT_EQ(got.offset, c.want.offset);
        EXPECT_EQ(got.width, c.want.width);
        EXPECT_EQ(got.height, c.want.height);
        EXPECT_EQ(got.pitch, c.want.pitch);
    }
    D3d12GuestFbSetting none;
    // A null text, which is what getenv gives for an unset variable, counts as off.
    EXPECT_FALSE(d3d12_parse_guest_fb(nullptr, &none));
}

// Pins down how the parsers treat missing, malformed and oversized input, since these texts are
// typed by hand.
TEST(ReplaySettings, CaptureMemoryPeekAndNumbers) {
    struct Cap {
        const char* text;
        D3d12CapSetting want;
    };
    // The fields are first:count:interval with defaults 200, 1 and 1. A zero is replaced by the
    // default. An empty, negative or unreadable field ends the reading: "7::2" keeps 7 but never
    // reaches the 2, and "-1:2:3" gives only defaults. A number too big for 32 bits is clamped to
    // UINT32_MAX, and the fields after it still count.
    for (const Cap& c : {Cap{"", {200, 1, 1}}, Cap{"5", {5, 1, 1}}, Cap{"5:3:10", {5, 3, 10}},
                         Cap{"0:0:0", {200, 1, 1}}, Cap{"x:y", {200, 1, 1}}, Cap{"7::2", {7, 1, 1}},
                         Cap{"-1:2:3", {200, 1, 1}}, Cap{"99999999999:2:3", {UINT32_MAX, 2, 3}}}) {
        SCOPED_TRACE(c.text);
        D3d12CapSetting got = d3d12_parse_cap(c.text);
        EXPECT_EQ(got.first, c.want.first);
        EXPECT_EQ(got.count, c.want.count);
        EXPECT_EQ(got.interval, c.want.interval);
    }
    uint32_t addr;
    int32_t n;
    // The address is read as hex with or without 0x. The count after the colon may be missing, and
    // then it is 0.
    EXPECT_TRUE(d3d12_parse_mempeek("30000000:4", &addr, &n));
    EXPECT_EQ(addr, 0x30000000u);
    EXPECT_EQ(n, 4);
    EXPECT_TRUE(d3d12_parse_mempeek("0x10", &addr, &n));
    EXPECT_EQ(addr, 0x10u);
    EXPECT_EQ(n, 0);
    // Without an address there is nothing to peek at, so the whole text is refused even though the
    // count is readable.
    EXPECT_FALSE(d3d12_parse_mempeek(":4", &addr, &n));
    // An address beyond 32 bits is clamped, and a negative count becomes 0. Both are accepted.
    EXPECT_TRUE(d3d12_parse_mempeek("FFFFFFFFFF:-3", &addr, &n));
    EXPECT_EQ(addr, UINT32_MAX);
    EXPECT_EQ(n, 0);
    // The prefix picks the base: "0x10" is 16, "010" is octal 8 and "10" is ten. The second
    // argument is returned for null or unreadable text, while an oversized number is clamped
    // instead.
    EXPECT_EQ(d3d12_parse_number("0x10", 7), 16u);
    EXPECT_EQ(d3d12_parse_number("010", 7), 8u);
    EXPECT_EQ(d3d12_parse_number("10", 7), 10u);
    EXPECT_EQ(d3d12_parse_number("zz", 7), 7u);
    EXPECT_EQ(d3d12_parse_number(nullptr, 7), 7u);
    EXPECT_EQ(d3d12_parse_number("99999999999", 7), UINT32_MAX);
    uint32_t hex;
    // Hex needs no prefix here. That is why RTT_SAVERT can say "10000" for the surface at 0x10000
    // in RtSave.
    EXPECT_TRUE(d3d12_parse_hex("A00000", &hex));
    EXPECT_EQ(hex, 0xA00000u);
    EXPECT_FALSE(d3d12_parse_hex("garbage", &hex));
    EXPECT_FALSE(d3d12_parse_hex(nullptr, &hex));
}

// SCREENCOPY_DUMP: a frame that is not dumped copies its screen copy into the dump buffer and is
// written as "screencopy"; the counter runs on over both names.
TEST(ScreenCopyDump, NamesAndCounter) {
    // With a skip of 1 the first frame, in red, is not dumped, so its copy becomes screencopy_000.
    // The second, in green, is dumped as frame_001. Different colours show that each file holds
    // its own frame.
    std::filesystem::path dir = test_temp_dir("qvra_screencopy_dump");
    std::filesystem::create_directories(dir);
    RUN_ISOLATED(({{"RSX_OFFSCREEN", "1"},
                   {"PRISMOTE_DUMP", "2"},
                   {"PRISMOTE_DUMP_SKIP", "1"},
                   {"SCREENCOPY_DUMP", "1"},
                   {"PRISMOTE_DUMP_DIR", dir.string().c_str()}}),
                 [&] {
                     ISO_CHECK(up());
                     // Capturing starts after up(), so start-up messages stay out of the text that
                     // is searched.
                     testing::internal::CaptureStdout();
                     clear_frame(0xFFFF0000);
                     clear_frame(0xFF00FF00);
                     std::string out = testing::internal::GetCapturedStdout();
                     // The renderer joins the folder and the name with "/" on both hosts.
                     std::string shot = dir.string() + "/screencopy_000.bmp";
                     std::string frame = dir.string() + "/frame_001.bmp";
                     ISO_CHECK(out.find("[D3D12] dumped " + shot + " (1280x720)\n") != std::string::npos);
                     ISO_CHECK(out.find("[D3D12] dumped " + frame + " (1280x720)\n") != std::string::npos);
                     // bmp_pixel drops the alpha: the clear 0xFF and FF0000 reads back as
                     // 0xFF0000. The probe is the centre of the 1280x720 image.
                     ISO_CHECK(bmp_pixel(file(shot), 640, 360) == 0xFF0000u);
                     ISO_CHECK(bmp_pixel(file(frame), 640, 360) == 0x00FF00u);
                     // Both must be reset once the file is written, or a later frame would take
                     // the old request for its own.
                     ISO_CHECK(!d3d12_backend.screen_copy_pending && !d3d12_backend.dump_name);
                     return true;
                 });
    std::filesystem::remove_all(dir);
}

// TEXUP_DBG: the resource dumps' transfers told once a second, not before the first second ends;
// nothing without the switch.
TEST(ScreenCopyDump, TransferRateOnceASecond) {
    for (bool on : {true, false}) {
        SCOPED_TRACE(on ? "TEXUP_DBG set" : "unset");
        std::filesystem::path dir = test_temp_dir("qvra_texup");
        std::filesystem::create_directories(dir);
        TestEnvScope offscreen({{"RSX_OFFSCREEN", "1"}});
        // A null value stands for an unset variable, so the second round also holds when the
        // switch is set in the environment of the person running the tests.
        TestEnvScope texup(
            std::vector<std::pair<const char*, const char*>>{{"TEXUP_DBG", on ? "1" : nullptr}});
        RUN_ISOLATED(({}), [&] {
            ISO_CHECK(up());
            auto s = std::make_unique<RsxMethodState>();
            rsx_method_state_init(s.get());
            clear_surface(s.get(), 0x10000, 16, 16, 8, 0xFF102030);
            d3d12_present_gate();
            // This surface is the first one used after up(), so it has slot 0.
            const D3d12RtSlot& rt = d3d12_backend.rt_slots[0];
            std::string path = (dir / "t.bmp").string();
            testing::internal::CaptureStdout();
            d3d12_dump_resource_bmp(rt.texture, rt.width, rt.height, rt.format, rt.state, path.c_str());
            // Taken after the first dump returns, so 1100 ms measured from here is more than a
            // second after that call.
            auto first = std::chrono::steady_clock::now();
            std::string early = testing::internal::GetCapturedStdout();
            ISO_CHECK(count_lines_with(early, "[TEXUP]") == 0);
            // Calls until a second has passed since the first, then one more: the report comes with it.
            testing::internal::CaptureStdout();
            // The report may come from a call within the loop, once a second is over, or from the
            // one below if the last loop call began too early. After a report the next one is a
            // full second away, and the loop ends about 0.1 s later, so just one line is expected.
            while (std::chrono::steady_clock::now() - first < std::chrono::milliseconds(1100))
                d3d12_dump_resource_bmp(rt.texture, rt.width, rt.height, rt.format, rt.state, path.c_str());
            d3d12_dump_resource_bmp(rt.texture, rt.width, rt.height, rt.format, rt.state, path.c_str());
            std::string out = testing::internal::GetCapturedStdout();
            ISO_CHECK(count_lines_with(out, "[TEXUP] ") == (on ? 1 : 0));
            ISO_CHECK(!on || out.find(" uploads/s, ") != std::string::npos);
            return true;
        });
        std::filesystem::remove_all(dir);
    }
}

// RTT_SAVERT once due: the target's lines and rt_save.bmp, floats and halves converted (alpha in
// red with RTT_SAVEA); an offset without a slot gives the -1 line every frame and no file.
TEST(RtSave, SavesOneTargetOnceDue) {
    constexpr uint32_t kSurface = 0x10000;
    // `lines` may be empty, but each line in it must end with a newline, because the check loop
    // below steps from one newline to the next.
    struct Case {
        const char* name;
        TestEnv env;
        uint32_t format;   // surface format word
        uint64_t frame;    // the frame counter at the first frame
        const char* lines; // in order, each once
        uint32_t pixel;    // of rt_save.bmp, 0: no file
        int missing;       // "rt=-1" lines
    };
    // The sizes come from rows rounded up to 256 bytes, as D3D12 requires for texture copies. 32
    // pixels of 4 bytes are 128 and become 256, times 16 rows is 4096; at 16 bytes a pixel the row
    // is 512 and the total 8192. The skip adds to the due frame: with 16, frame 77 is due (61 +
    // 16) and 61 is not. The clear 0xFF0000FF has red 0 and alpha 255, so alpha shown in red turns
    // 0x0000FF into 0xFF00FF.
    const Case cases[] = {
        {"RGBA8",
         {{"RTT_SAVERT", "10000"}},
         8,
         61,
         "[RTT_SAVERT] due: want=0x10000 found_rt=0 frame=61\n"
         "[RTT_SAVERT] rt=0 w=32 h=16 bpp=4 pitch=256 dxgi=28 bytes=4096\n"
         "[RTT_SAVERT] copy queued: rt=0 32x16 pitch=256\n"
         "[RTT_SAVERT] writing rt_save.bmp 32x16\n"
         "[D3D12] wrote rt_save.bmp (32x16 dxgi=28)\n",
         0x0000FF,
         0},
        {"halves",
         {{"RTT_SAVERT", "0x10000"}},
         0x0B,
         61,
         "[RTT_SAVERT] rt=0 w=32 h=16 bpp=8 pitch=256 dxgi=10 bytes=4096\n"
         "[D3D12] wrote rt_save.bmp (32x16 dxgi=10)\n",
         0x0000FF,
         0},
        {"floats",
         {{"RTT_SAVERT", "10000"}},
         0x0C,
         61,
         "[RTT_SAVERT] rt=0 w=32 h=16 bpp=16 pitch=512 dxgi=2 bytes=8192\n"
         "[D3D12] wrote rt_save.bmp (32x16 dxgi=2)\n",
         0x0000FF,
         0},
        {"alpha in red", {{"RTT_SAVERT", "10000"}, {"RTT_SAVEA", "1"}}, 0x0B, 61, "", 0xFF00FF, 0},
        {"after the skip",
         {{"RTT_SAVERT", "10000"}, {"RTT_SAVERT_SKIP", "0x10"}},
         8,
         77,
         "[RTT_SAVERT] due: want=0x10000 found_rt=0 frame=77\n",
         0x0000FF,
         0},
        {"not yet due", {{"RTT_SAVERT", "10000"}, {"RTT_SAVERT_SKIP", "16"}}, 8, 61, "", 0, 0},
        {"an offset without a slot",
         {{"RTT_SAVERT", "DEAD000"}},
         8,
         61,
         "[RTT_SAVERT] due: want=0xDEAD000 found_rt=-1 frame=61\n",
         0,
         3},
        {"garbage: off", {{"RTT_SAVERT", "zz"}}, 8, 61, "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::path dir = test_temp_dir("qvra_rt_save");
        std::filesystem::create_directories(dir);
        TestEnvScope offscreen({{"RSX_OFFSCREEN", "1"}});
        RUN_ISOLATED((c.env), [&] {
            std::error_code ec;
            // rt_save.bmp is written to the working directory, so the run moves into its own
            // folder to keep cases from seeing each other's file.
            std::filesystem::current_path(dir, ec);
            ISO_CHECK(!ec && up());
            auto s = std::make_unique<RsxMethodState>();
            rsx_method_state_init(s.get());
            // Starts the counter right at the frame of interest instead of presenting some sixty
            // frames first. It is set after up() so that bringing the backend up cannot change it.
            d3d12_backend.frame_counter = c.frame;
            testing::internal::CaptureStdout();
            // Three frames, to tell once from every frame: a found target is saved a single time
            // although it is cleared again, while a missing one is reported in all three.
            for (int frame = 0; frame < 3; frame++) {
                clear_surface(s.get(), kSurface, 32, 16, c.format, 0xFF0000FF);
                d3d12_present_gate();
            }
            std::string out = testing::internal::GetCapturedStdout();
            size_t at = 0;
            // Takes the wanted lines one by one. Each must occur once, and the search starts from
            // where the previous one was found, so a line that comes too early is not found and
            // fails.
            for (const char* line = c.lines; *line;) {
                const char* end = std::strchr(line, '\n');
                std::string want(line, end + 1);
                ISO_CHECK(count_lines_with(out, want.c_str()) == 1);
                size_t found = out.find(want, at);
                ISO_CHECK(found != std::string::npos);
                at = found;
                line = end + 1;
            }
            ISO_CHECK(count_lines_with(out, "[RTT_SAVERT] rt=-1 res=") == c.missing);
            // Checked for every case, including those without wanted lines: the due line comes
            // once if the target is saved or missing, and not at all while the switch is off or
            // still waiting.
            ISO_CHECK(count_lines_with(out, "[RTT_SAVERT] due:") == (c.pixel || c.missing ? 1 : 0));
            ISO_CHECK(std::filesystem::exists("rt_save.bmp") == (c.pixel != 0));
            // (31, 15) is the last pixel of the 32x16 image, so a short file or a wrong row length
            // shows up here.
            if (c.pixel) ISO_CHECK(bmp_pixel(file("rt_save.bmp"), 31, 15) == c.pixel);
            return true;
        });
        std::filesystem::remove_all(dir);
    }
}

// The manifest of a small recorded frame, as text.
TEST(FrameCapture, ManifestOfARecordedFrame) {
    // The records are written straight into the backend and nothing is drawn, so every field of
    // the text has a known source.
    RUN_ISOLATED(({{"RSX_OFFSCREEN", "1"}}), [&] {
        ISO_CHECK(up());
        D3d12BackendState& b = d3d12_backend;
        D3d12DrawRecord clear{}, offscreen{}, onscreen{};
        // A clear into an off-screen target. It has no geometry, so it is listed among the ops but
        // not in the constants section.
        clear.is_vp = clear.is_clear = 1, clear.rt = 0xA00000;
        clear.cc[0] = 1, clear.cc[1] = 0.5f, clear.cc[2] = 0.25f, clear.cc[3] = 1;
        offscreen.is_vp = 1, offscreen.rt = 0xA00000, offscreen.mrt[0] = 0xB00000;
        offscreen.vp[2] = offscreen.vp[3] = 64;
        offscreen.fp = 0x20002, offscreen.vs_idx = 0, offscreen.cnt = 6, offscreen.cmask = 0xF,
        offscreen.bk = 0x12;
        // Names the constant slot of this draw, which is the slot filled in below.
        offscreen.cb_slot = 1;
        // The manifest prints the second value, the offset 0x80000, and not the address before it.
        // t1 and t3 stay empty, so they appear as zero offsets without a detail line.
        offscreen.t0 = {0x30080000, 0x80000, 64, 64, 0xA5, 0xAAE4, 1, 0, 1};
        offscreen.t2 = {0x30090000, 0x90000, 16, 8, 0xC1, 0x1B, 1, 0, 1};
        // The render target stays 0, so this draw is not off-screen and its constants are left out
        // of the last section.
        onscreen.is_vp = 1, onscreen.vp[0] = 10, onscreen.vp[1] = 20, onscreen.vp[2] = 320,
        onscreen.vp[3] = 180;
        onscreen.vs_idx = -1, onscreen.cnt = 3, onscreen.blend = 2, onscreen.cb_slot = 2;
        b.records[0] = clear, b.records[1] = offscreen, b.records[2] = onscreen;
        b.last_draw_count = 3;
        b.frame_counter = 7;
        // The constants buffer has two halves chosen by vp_parity. The manifest describes the
        // finished frame, so this writes to the half that is not current. The + 1 is the cb_slot
        // of the off-screen draw.
        auto* c = reinterpret_cast<D3d12VpConstants*>(
            b.vp_constants +
            (uint64_t{(b.vp_parity ^ 1) & 1} * D3D12_MAX_RECORDS + 1) * D3D12_VP_CONST_SLOT_BYTES);
        *c = {};
        // Only c0 and c5 are non-zero, so the last non-zero slot is 5 and zero rows between them
        // are not printed. The largest magnitude is 8, from -8, which shows that the sign is
        // ignored.
        c->vp_c[0][0] = 1, c->vp_c[0][1] = 2, c->vp_c[0][2] = 3, c->vp_c[0][3] = 4;
        c->vp_c[5][1] = -8;
        std::string want = "frame_count=7 draws=3 backbuffer=1280x720\n"
                           "--- ops ---\n"
                           "op000 CLEAR rt=0x00A00000 mrt=0x0/0x0/0x0 cc=(1.000,0.500,0.250,1.000)\n"
                           "op001 DRAW  rt=0x00A00000 mrt=0xB00000/0x0/0x0 vp=0,0,64x64 fp=0x00020002 vs=0 "
                           "n=6 cmask=F blend=0 "
                           "bk=0x12 t0=0x00080000 t1=0x00000000 t2=0x00090000 t3=0x00000000\n"
                           "      t0 off=0x00080000 fmt=0xA5 (LN) 64x64 remap=0xAAE4\n"
                           "      t2 off=0x00090000 fmt=0xC1 (SZ,NR) 16x8 remap=0x001B\n"
                           "op002 DRAW  rt=0x00000000 mrt=0x0/0x0/0x0 vp=10,20,320x180 fp=0x00000000 vs=-1 "
                           "n=3 cmask=0 blend=2 "
                           "bk=0x0 t0=0x00000000 t1=0x00000000 t2=0x00000000 t3=0x00000000\n"
                           "--- vp constants (first offscreen geometry draws) ---\n"
                           "op001 vs=0 lastNZslot=5 maxabs=8.000\n"
                           "   c[  0] =    1.0000    2.0000    3.0000    4.0000\n"
                           "   c[  5] =    0.0000   -8.0000    0.0000    0.0000\n";
        std::string got = d3d12_cap_manifest();
        if (got != want) std::fprintf(stderr, "%s", got.c_str());
        ISO_CHECK(got == want);
        return true;
    });
}

// RSX_CAP "1:2:2": frames 1 and 3 captured, each a folder with its manifest and readable BMPs.
TEST(FrameCapture, CapturesFramesToFolders) {
    std::filesystem::path dir = test_temp_dir("qvra_rsx_cap");
    std::filesystem::create_directories(dir);
    std::string cap = (dir / "cap").string();
    // The setting means first frame 1, two captures, two frames apart: frames 1 and 1 + 2 = 3.
    // Folders are numbered by capture, so frame 3 goes to frame_01.
    RUN_ISOLATED(({{"RSX_OFFSCREEN", "1"}, {"RSX_CAP", "1:2:2"}, {"RSX_CAP_DIR", cap.c_str()}}), [&] {
        ISO_CHECK(up());
        auto s = std::make_unique<RsxMethodState>();
        rsx_method_state_init(s.get());
        testing::internal::CaptureStderr();
        for (int frame = 0; frame < 5; frame++) {
            // The clear is the only record of each frame, hence "1 ops". Green gives cc=(0,1,0,1)
            // in the manifest and 0x00FF00 in the BMP.
            clear_surface(s.get(), 0xA00000, 32, 16, 8, 0xFF00FF00);
            d3d12_present_gate();
        }
        std::string err = testing::internal::GetCapturedStderr();
        ISO_CHECK(err.find("[RSXCAP] frame 1 -> " + cap + "/frame_00 (1 ops)\n") != std::string::npos);
        ISO_CHECK(err.find("[RSXCAP] frame 3 -> " + cap + "/frame_01 (1 ops)\n") != std::string::npos);
        ISO_CHECK(count_lines_with(err, "[RSXCAP]") == 2);
        std::vector<uint8_t> manifest = file(cap + "/frame_00/manifest.txt");
        std::string text(manifest.begin(), manifest.end());
        // rfind with position 0 tests for a prefix, so anything the manifest says after the ops is
        // left open.
        ISO_CHECK(text.rfind("frame_count=1 draws=1 backbuffer=1280x720\n"
                             "offrt[0] off=0x00A00000 32x16 dxgi=28\n"
                             "--- ops ---\n"
                             "op000 CLEAR rt=0x00A00000 mrt=0x0/0x0/0x0 cc=(0.000,1.000,0.000,1.000)\n",
                             0) == 0);
        for (const char* folder : {"/frame_00", "/frame_01"}) {
            ISO_CHECK(bmp_pixel(file(cap + folder + "/rt_00A00000.bmp"), 31, 15) == 0x00FF00u);
            std::vector<uint8_t> back = file(cap + folder + "/backbuffer.bmp");
            // A row of 1280 * 3 = 3840 bytes is already a multiple of 4 and needs no padding, so
            // the file is 54 + 3840 * 720 = 2764854 bytes. Width and height are at offsets 18 and
            // 22 of the header.
            ISO_CHECK(back.size() == 54 + 1280 * 3 * 720 && le32(back, 18) == 1280 && le32(back, 22) == 720);
        }
        ISO_CHECK(!std::filesystem::exists(cap + "/frame_02"));
        return true;
    });
    std::filesystem::remove_all(dir);
}

} // namespace
