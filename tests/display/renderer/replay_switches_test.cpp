// The frame replay's diagnostic switches, each in a process of its own (most are read once): two
// frames of the same records, then the list the replay kept, the lines it printed or the pixels
// it drew. The records: 0 an off-screen clear; 1, 2 off-screen draws (left and right half) with
// unit-0 offsets A and B; 3, 4 back-buffer draws with B and A, blend 1.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "display/renderer/texture_switches.h"
#include "gpu_readback.h"
#include "texture_fixture.h"

namespace {

// The filter cases name these raw offsets in hex, as A000 or 0xA000, so a change here must be made
// in their environment strings too.
constexpr uint32_t kTexA = 0xA000, kTexB = 0xB000;
// MEMPEEK's address 30009000 is TEST_IO_AREA (0x30000000) plus kPeek, and VRAMSCAN's expected
// +0x20000 is kScanned counted from the same base, so these move together with the strings in the
// table.
constexpr uint32_t kPeek = 0x9000, kScanned = 0x20000;
constexpr uint32_t kYellow = 0x90000; // IO offset of a 512 x 512 texture
// 640 * 360 is 230400 bytes, so the plane starts at 0x1C7C00 and ends exactly at 0x200000. The
// MOVIE_FIND case expects that start as 0x301C7C00.
constexpr uint32_t kPlane = 0x200000 - 640 * 360;
// Texels read back as A, B, G, R from the high byte down: the sky clear of R 0x28, G 0x40, B 0x60
// becomes 0xFF604028.
constexpr uint32_t kMagenta = 0xFFFF00FFu, kSkyPx = 0xFF604028u;

enum Where { OUT, ERR };
// The number of captured lines holding the needle must equal count exactly. A count of 0 demands
// that the line is absent, 1 fits a line printed once in the run, and 2 one printed in both
// frames.
struct Expect {
    Where where;
    const char* needle;
    int count;
};

struct Captured {
    std::string out, err;
};

// Expects s to be bound to the whole display, as bring_up leaves it, and binds it there again at
// the end, so it can be called once per frame. It makes the five records, then overwrites their
// unit-0 texture and blend by hand, which is why it must run before the replay.
void record_frame(RsxMethodState* s) {
    D3d12BackendState& b = d3d12_backend;
    const float sky[4] = {0x28 / 255.0f, 0x40 / 255.0f, 0x60 / 255.0f, 1}, blue[4] = {0, 0, 1, 1};
    // The display is bound here, and a clear of the back buffer adds no record, so record 0 is the
    // blue clear below. This colour shows wherever no back-buffer draw lands.
    d3d12_backend_clear(sky);
    s->color_offset[0] = kOffscreen, s->clip_width = 64, s->clip_height = 64;
    // The small viewport matters to RTT_PASS 0 as well: record 1 then goes to the back buffer but
    // still fills only the left half of the top left 64 x 64 pixels, where that case looks for
    // green at (16, 32).
    s->viewport_width = 64, s->viewport_height = 64;
    d3d12_backend_clear(blue);
    // Each quad takes four vertex slots of its own. The two off-screen halves cover the blue clear
    // completely: x 0 to 31 ends green and 32 to 63 red.
    quad(0, -1, -1, 0, 1, 0, 1, 0);
    // Primitive 8 takes the four corners as one quad, which is recorded as 6 vertices. The third
    // VP draw therefore starts at vertex 12, the start=12 that the DRAWARGS case expects.
    d3d12_backend_draw_arrays(8, 0, 4);
    quad(4, 0, -1, 1, 1, 1, 0, 0);
    d3d12_backend_draw_arrays(8, 4, 4);
    s->color_offset[0] = TEST_DISPLAY, s->clip_width = 1280, s->clip_height = 720;
    s->viewport_width = 1280, s->viewport_height = 720;
    // Red fills the lower left quarter, around (100, 700), and the green quad below the upper
    // right one, around (1000, 100). The other two quarters keep the sky colour, as at (1000,
    // 600).
    quad(8, -1, -1, 0, 0, 1, 0, 0);
    d3d12_backend_draw_arrays(8, 8, 4);
    quad(12, 0, 0, 1, 1, 0, 1, 0);
    d3d12_backend_draw_arrays(8, 12, 4);
    // Indexed by record. Skipping A drops 1 and 4 and leaves {0, 2, 3}; keeping A leaves {0, 1, 4}
    // with the clear; drawing A last gives {0, 2, 3, 1, 4}.
    const uint32_t raws[5] = {0, kTexA, kTexB, kTexB, kTexA};
    for (uint32_t i = 0; i < b.record_count && i < 5; i++) {
        D3d12DrawRecord& r = b.records[i];
        r.t0 = {0, raws[i], i, 1, 0x85, 0, 1, 0, 0}; // the record's number in the width
        // Of the two draws of A only record 4 has blend 1, so DRAW_KEEP_BLEND 1 takes record 1 out
        // of the list and leaves {0, 4}.
        r.blend = i >= 3;
    }
}

// Reads the records back after the replay, in the order it left them. The width travels with its
// record and so tells which one it was, even after filtering or reordering. A case that calls
// sample_on_record_4 overwrites that number and must set any_list.
std::vector<uint32_t> kept_list() {
    const D3d12BackendState& b = d3d12_backend;
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < b.last_draw_count && i < D3D12_MAX_RECORDS; i++)
        ids.push_back(b.records[i].t0.width);
    return ids;
}

// Gives 0 when the replay made no target for kOffscreen. The colours checked have full alpha, so a
// missing target fails the check instead of passing as black.
uint32_t offscreen_texel(uint32_t x, uint32_t y) {
    const D3d12BackendState& b = d3d12_backend;
    int32_t slot = d3d12_rt_slot_find(kOffscreen);
    if (slot < 0) return 0;
    const D3d12RtSlot& rt = b.rt_slots[slot];
    uint32_t texel = 0;
    read_texel(rt.texture, rt.state, rt.width, rt.height, 4, x, y, &texel);
    return texel;
}

// Record 4 samples a texture of the title's own making on unit 0 (the program ignores it; the
// replay uploads it all the same).
void sample_on_record_4(uint32_t io, uint32_t format, uint32_t w, uint32_t h) {
    // Needs record_frame to have run in the same frame, since that call rewrites t0. The whole
    // descriptor is replaced, including the width that kept_list reads as the record's number.
    d3d12_backend.records[4].t0 = {TEST_IO_AREA + io, io, w, h, format, 0xAAE4, 1, 0, 1};
}

// A linear 512 x 512 A8R8G8B8 texture of yellow (A, R, G, B = FF, FF, FF, 00).
void yellow_texture(int frame) {
    // The texels stay in guest memory, so they are written before the first replay only, while the
    // record is made anew each frame and has to be pointed at them every time.
    if (!frame)
        for (uint32_t i = 0; i < 512 * 512; i++) {
            // Byte order in guest memory, high byte first; the TEXUP case expects the same FF FF
            // FF 00 in its row dump.
            const uint8_t argb[4] = {0xFF, 0xFF, 0xFF, 0x00};
            std::memcpy(vm_base + TEST_IO_AREA + kYellow + 4 * i, argb, 4);
        }
    sample_on_record_4(kYellow, kArgb8 | kLinear, 512, 512);
}

struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    std::vector<uint32_t> kept; // empty with `any_list`: not checked
    // When false, the list must match kept exactly, so an empty kept then means that the replay
    // keeps no record at all, as in the DEAD case.
    bool any_list;
    std::vector<Expect> expect;
    bool (*check)();             // after the frames, or null
    void (*in_frame)(int frame); // after each frame's records, before its replay, or null
};

// Widths 3 and 4 mark the back-buffer draws, the ones RTT_VIEWRT redirects to the target; the
// off-screen records are passed over. With RTT_PASS 0 the list is {0, 1, 3}, so only record 3 is
// tested.
bool list_is_raw_viewrt() {
    const D3d12BackendState& b = d3d12_backend;
    for (uint32_t i = 0; i < b.last_draw_count; i++)
        if (b.records[i].t0.width >= 3 && (b.records[i].t0.raw != kOffscreen || !b.records[i].t0.valid))
            return false;
    return true;
}

// The test parameter is an index into this list, and the range, the test body and the test names
// all use it, so they agree on which case a number means. New rows need no other registration.
const std::vector<Case>& cases() {
    // The pixel checks follow from draw order. With RT_REBIND and RT_CLEARDBG 2, record 1 paints
    // the left half green, rebinding for record 2 clears the target to magenta, and record 2
    // paints only the right half: magenta at x 16, red at x 48.
    static const std::vector<Case> all = {
        {"nothing set: the whole list and none of the lines",
         {},
         {0, 1, 2, 3, 4},
         false,
         {{ERR, "[RTT]", 0},
          {ERR, "[DRAWARGS]", 0},
          {ERR, "[TESTTRI]", 0},
          {ERR, "[D3D12-", 0},
          {ERR, "[MEMPEEK]", 0},
          {ERR, "[VRAMSCAN]", 0},
          {ERR, "[BUDGET]", 0},
          {ERR, "[TEXSRC]", 0},
          {ERR, "[TEXHILITE]", 0},
          {ERR, "[SUBVP]", 0},
          {OUT, "[DUCKTEX]", 0},
          {ERR, "[movie-find]", 0},
          {OUT, "[RTT_SAVERT]", 0},
          {OUT, "[GUESTFB]", 0},
          {ERR, "[RSXCAP]", 0},
          {OUT, "[TEXUP]", 0}},
         [] { return offscreen_texel(16, 32) == kGreen && presented_pixel(100, 700) == 0xFF0000FFu; },
         nullptr},
        {"DRAW_LIMIT: the first two", {{"DRAW_LIMIT", "2"}}, {0, 1}, false, {}, nullptr, nullptr},
        {"DRAW_LIMIT past the count: all",
         {{"DRAW_LIMIT", "99"}},
         {0, 1, 2, 3, 4},
         false,
         {},
         nullptr,
         nullptr},
        {"DRAW_SKIP_TEX: the draws of A go",
         {{"DRAW_SKIP_TEX", "A000"}},
         {0, 2, 3},
         false,
         {},
         nullptr,
         nullptr},
        {"DRAW_KEEP_TEX: clears, then the draws of A",
         {{"DRAW_KEEP_TEX", "0xA000"}},
         {0, 1, 4},
         false,
         {},
         nullptr,
         nullptr},
        {"DRAW_KEEP_NOCLEAR: the draws of A only",
         {{"DRAW_KEEP_TEX", "A000"}, {"DRAW_KEEP_NOCLEAR", "1"}},
         {1, 4},
         false,
         {},
         nullptr,
         nullptr},
        {"DRAW_KEEP_BLEND: and blend 1",
         {{"DRAW_KEEP_TEX", "A000"}, {"DRAW_KEEP_BLEND", "1"}},
         {0, 4},
         false,
         {},
         nullptr,
         nullptr},
        {"DRAW_KEEP_TEX without a match, no clears: only the clear colour",
         {{"DRAW_KEEP_TEX", "DEAD"}, {"DRAW_KEEP_NOCLEAR", "1"}},
         {},
         false,
         {},
         [] { return presented_pixel(100, 700) == kSkyPx && presented_pixel(1000, 100) == kSkyPx; },
         nullptr},
        {"DRAW_LAST_TEX: the draws of A last",
         {{"DRAW_LAST_TEX", "A000"}},
         {0, 2, 3, 1, 4},
         false,
         {},
         nullptr,
         nullptr},
        {"RTT_PASS 0: up to the first draw, drawn to the back buffer",
         {{"RTT_PASS", "0"}},
         {0, 1},
         false,
         {},
         [] { return d3d12_backend.records[1].rt == 0 && presented_pixel(16, 32) == kGreen; },
         nullptr},
        {"RTT_PASS 2", {{"RTT_PASS", "2"}}, {0, 1, 2, 3}, false, {}, nullptr, nullptr},
        {"RTT_PASS with RTT_VIEWRT: the next back-buffer draw moved up",
         {{"RTT_PASS", "0"}, {"RTT_VIEWRT", "400000"}},
         {0, 1, 3},
         false,
         {},
         list_is_raw_viewrt,
         nullptr},
        {"RTT_VIEWRT: back-buffer draws sample the target",
         {{"RTT_VIEWRT", "400000"}},
         {0, 1, 2, 3, 4},
         false,
         {},
         list_is_raw_viewrt,
         nullptr},
        {"RTT_DUMP: the op lists of both frames",
         {{"RTT_DUMP", "1"}},
         {},
         true,
         {{ERR, "[RTT] frame 0: 5 ops\n", 1},
          {ERR, "[RTT] frame 1: 5 ops\n", 1},
          {ERR, "[RTT]  op00 CLR  rt=0x400000 mrt=0x0/0x0/0x0 t0=0x0 fp=0x0 n=0 cmask=0 vp=0,0 0x0 blend=0\n",
           2},
          {ERR,
           "[RTT]  op04 draw rt=0x0 mrt=0x0/0x0/0x0 t0=0xA000 fp=0x20002 n=6 cmask=F vp=0,0 1280x720 "
           "blend=1\n",
           2}},
         nullptr,
         nullptr},
        {"DRAWARGS: the first three VP draws",
         {{"DRAWARGS", "3"}},
         {},
         true,
         {{ERR, "[DRAWARGS]", 3},
          {ERR,
           "[DRAWARGS] verts=6 start=0 rt=0 rec=0x00400000 bound=0x00400000 tex0=0x0000A000 texrt=-1 dvp=0,0 "
           "64x64\n",
           1},
          {ERR,
           "[DRAWARGS] verts=6 start=12 rt=-1 rec=0x00000000 bound=0x00000000 tex0=0x0000B000 texrt=-1 "
           "dvp=0,0 1280x720\n",
           1}},
         nullptr,
         nullptr},
        {"RT_CLEARDBG 1: off-screen clears magenta, the back buffer its colour",
         {{"RT_CLEARDBG", "1"}},
         {},
         true,
         {},
         [] {
             // The two quads cover the whole off-screen target, so its magenta clear leaves no
             // trace in the final texels. The back-buffer point lies outside both quads and shows
             // that its clear kept the sky colour.
             return offscreen_texel(16, 8) == kGreen && offscreen_texel(48, 8) == 0xFF0000FFu &&
                    presented_pixel(1000, 600) == kSkyPx;
         },
         nullptr},
        {"RT_CLEARDBG 2 alone: the draws stay",
         {{"RT_CLEARDBG", "2"}},
         {},
         true,
         {},
         [] { return offscreen_texel(16, 8) == kGreen && offscreen_texel(48, 8) == 0xFF0000FFu; },
         nullptr},
        {"RT_REBIND with RT_CLEARDBG 2: each draw's rebinding clears the target",
         {{"RT_REBIND", "1"}, {"RT_CLEARDBG", "2"}},
         {},
         true,
         {},
         [] { return offscreen_texel(16, 8) == kMagenta && offscreen_texel(48, 8) == 0xFF0000FFu; },
         nullptr},
        {"VP_TESTTRI: one triangle a frame at the off-screen binding",
         {{"VP_TESTTRI", "1"}},
         {},
         true,
         {{ERR, "[TESTTRI] issued on rt=0 off=0x00400000\n", 2}},
         nullptr,
         nullptr},
        {"D3D12_IQ: the first records",
         {{"D3D12_IQ", "1"}},
         {},
         true,
         {{ERR, "[D3D12-DBG] have_mvp=0 draw_count=5 vb_offset=0\n", 2},
          {ERR, "[D3D12-DBG]  draw[0] is_vp=1 is_clear=1 topo=0 cnt=0 vbofs=0 startv=0 rt=4194304\n", 2},
          {ERR, "[D3D12-DBG]  draw[1] is_vp=1 is_clear=0 topo=", 2}},
         nullptr,
         nullptr},
        {"MEMPEEK: four big-endian floats",
         {{"MEMPEEK", "30009000:4"}},
         {},
         true,
         {{ERR, "[MEMPEEK] 0x30009000 n=4 nonzero=3 range[-2..1.5]\n", 2}},
         nullptr,
         nullptr},
        {"MEMPEEK at the end of guest memory reads what is inside",
         {{"MEMPEEK", "FFFFFFF8:1000000"}},
         {},
         true,
         {{ERR, "[MEMPEEK] 0xFFFFFFF8 n=1000000 nonzero=0 range[0..0]\n", 2}},
         nullptr,
         nullptr},
        {"VRAMSCAN: the block written between the frames",
         {{"VRAMSCAN", "1"}, {"VRAMSCAN_BASE", "0x30000000"}},
         {},
         true,
         {{ERR, "[VRAMSCAN] base=0x30000000 1/512 blocks changed: +0x20000\n", 1}, {ERR, "[VRAMSCAN]", 1}},
         nullptr,
         [](int frame) {
             // The first frame gives the scan something to compare with and prints nothing. The
             // XOR is sure to change the byte before the second replay, so exactly one block
             // differs.
             if (frame) vm_base[TEST_IO_AREA + kScanned] ^= 0x5A;
         }},
        {"VRAMSCAN near 4 GB: blocks outside are not read",
         {{"VRAMSCAN", "1"}, {"VRAMSCAN_BASE", "0xFFFF0000"}},
         {},
         true,
         {{ERR, "[VRAMSCAN] base=0xFFFF0000 0/512 blocks changed:\n", 1}},
         nullptr,
         nullptr},
        {"FRAME_BUDGET: the frame's vertices",
         {{"FRAME_BUDGET", "1"}},
         {},
         true,
         {{ERR, "[BUDGET] frame: requested 3 verts / 1 draws, buffer holds 393216 verts, 0 draws truncated\n",
           2}},
         nullptr,
         [](int) { d3d12_backend_draw_arrays(5, 0, 3); }},
        {"TEX_HILITE: a yellow 512 x 512 texture turned red",
         {{"TEX_HILITE", "1"}},
         {},
         true,
         {{ERR, "[TEXHILITE] duck texture off=0x00090000 avg=(255,255,0) -> red\n", 1},
          {OUT, "[DUCKTEX]", 0}},
         nullptr,
         yellow_texture},
        {"RSX_DBG_TRACK: the yellow texture tracked by its content",
         {{"RSX_DBG_TRACK", "1"}},
         {},
         true,
         {{OUT, "[DUCKTEX] resolved=0x30090000 identified by content\n", 1}},
         [] { return d3d12_tex_tracked_address() == TEST_IO_AREA + kYellow; },
         yellow_texture},
        {"without RSX_DBG_TRACK no texture is tracked",
         {},
         {},
         true,
         {{OUT, "[DUCKTEX]", 0}, {ERR, "[TEXHILITE]", 0}, {ERR, "[TEXUP]", 0}},
         [] { return d3d12_tex_tracked_address() == 0; },
         yellow_texture},
        {"RTT_DUMP: the bytes of an upload's rows 0 and 240",
         {{"RTT_DUMP", "1"}},
         {},
         true,
         {{ERR,
           "[TEXUP] off=0x90000 fmt=0xA5 row0: FF FF FF 00 FF FF FF 00  row240: FF FF FF 00 FF FF FF 00  "
           "mid: FF FF FF "
           "00 FF FF FF 00\n",
           1}},
         nullptr,
         yellow_texture},
        {"RTT_DUMP on a texture without a row 240",
         {{"RTT_DUMP", "1"}},
         {},
         true,
         {{ERR,
           "[TEXUP] off=0x60000 fmt=0xA5 row0: 00 00 00 00 00 00 00 00  row240: -- -- -- -- -- -- -- --  "
           "mid: -- --",
           1}},
         nullptr,
         [](int) { sample_on_record_4(0x60000, kArgb8 | kLinear, 64, 64); }},
        {"TEX_SRCDBG: an empty texture and the data beside it",
         {{"TEX_SRCDBG", "2"}},
         {},
         true,
         {{ERR,
           "[TEXSRC] off=0x30060000 64x64 fmt=0xA5 bpp=4 nonzero=0/1024 nearest=+32768 (page nonzero=0)\n",
           1},
          {ERR, "[TEXSRC]    block BELOW bind (off-16384): nonzero=0/1024\n", 1},
          {ERR, "[TEXSRC]    data starts at off+32768 (level0=16384 bytes)\n", 1}},
         nullptr,
         [](int) {
             // The 64 x 64 texture at 0x60000 takes 16384 bytes and stays zero. This one byte lies
             // 0x8000 past its start, which gives the expected nearest=+32768.
             vm_base[TEST_IO_AREA + 0x68000] = 1;
             sample_on_record_4(0x60000, kArgb8 | kLinear, 64, 64);
         }},
        {"MOVIE_FIND: an empty plane and the content near it",
         {{"MOVIE_FIND", "1"}},
         {},
         true,
         {{ERR, "[movie-find] bound plane ea=0x301C7C00 is ZERO; full scan...\n", 1},
          {ERR, "[movie-find]   main best @0x30100000 nz=2376 span=230375 near plane\n", 1},
          {ERR, "[movie-find]   dumped binkscan_best_30100000.bmp\n", 1}},
         [] { return std::filesystem::exists("binkscan_best_30100000.bmp"); },
         [](int frame) {
             // The filled 230400 bytes end at 0x138400, well below the plane's start at 0x1C7C00,
             // so the bound plane stays zero and the search has to find this block instead.
             if (!frame) std::memset(vm_base + TEST_IO_AREA + 0x100000, 0x80, 640 * 360);
             sample_on_record_4(kPlane, kB8 | kLinear, 640, 360);
         }},
    };
    return all;
}

class ReplaySwitches : public testing::TestWithParam<size_t> {};

// Runs one row of the table: two frames are recorded, patched and replayed in a child process,
// then the captured lines, the kept list and the row's own check are compared in that order.
TEST_P(ReplaySwitches, KeepPrintOrDrawWhatTheySay) {
    const Case& c = cases()[GetParam()];
    std::filesystem::path dir = test_temp_dir("qvra_replay_switches");
    std::filesystem::create_directories(dir);
    // The isolated process gets the row's own variables as its list, so the off-screen setting
    // shared by all rows is put into the environment around it.
    TestEnvScope offscreen({{"RSX_OFFSCREEN", "1"}});
    RUN_ISOLATED((c.env), [&] {
        std::error_code ec;
        // The movie search writes its bitmap under a relative name and the row's check looks for
        // it the same way. Only the child changes directory, so the parent can remove the folder
        // afterwards.
        std::filesystem::current_path(dir, ec);
        auto s = std::make_unique<RsxMethodState>();
        ISO_CHECK(!ec && bring_up(s.get()));
        // MEMPEEK expects nonzero=3 with a range of -2 to 1.5: the huge 1e31 counts as a nonzero
        // value but is left out of the range.
        put_floats(kPeek, {1.5f, 0, -2, 1e31f});
        // Capture starts after bring_up, so lines printed while the renderer starts are not
        // counted.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        for (int frame = 0; frame < 2; frame++) {
            record_frame(s.get());
            // Must come between recording and the replay: it changes records that record_frame has
            // just written, or adds a draw to the same frame, as the FRAME_BUDGET row does.
            if (c.in_frame) c.in_frame(frame);
            d3d12_present_gate();
        }
        // Both captures end before anything is compared, so the messages about a mismatch below
        // reach the real stderr.
        Captured run{testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
        for (const Expect& e : c.expect) {
            int n = count_lines_with(e.where == OUT ? run.out : run.err, e.needle);
            if (n != e.count) std::fprintf(stderr, "%d x %s\n%s", n, e.needle, run.err.c_str());
            ISO_CHECK(n == e.count);
        }
        if (!c.any_list) {
            std::vector<uint32_t> got = kept_list();
            if (got != c.kept)
                for (uint32_t id : got)
                    std::fprintf(stderr, "kept %u\n", id);
            ISO_CHECK(got == c.kept);
        }
        ISO_CHECK(!c.check || c.check());
        return true;
    });
    std::filesystem::remove_all(dir);
}

// The end of the range is exclusive, so the last parameter is the last row.
INSTANTIATE_TEST_SUITE_P(EachSwitch, ReplaySwitches, testing::Range<size_t>(0, cases().size()),
                         [](const testing::TestParamInfo<size_t>& info) {
                             std::string name = cases()[info.param].name;
                             // GoogleTest accepts only letters, digits and underscores in a
                             // parameter name, so spaces and punctuation are replaced.
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             // Two names could be equal once cut to 40 characters; the index keeps
                             // them unique. "RTT_PASS 2", row 10, becomes RTT_PASS_2_10.
                             return name.substr(0, 40) + "_" + std::to_string(info.param);
                         });

} // namespace
