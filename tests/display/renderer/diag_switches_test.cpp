// The renderer's diagnostic switches of draw recording and of the pipeline cache, each in a
// process of its own (a switch is read once): two frames of the same draws, then what each switch
// printed or wrote.
#include <bit>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bmp_read.h"
#include "display/renderer/pipeline_choice.h"
#include "display/renderer/record_diag.h"
#include "replay_fixture.h"

namespace {

// Draws the same two small frames under each setting of the diagnostic switches and counts the
// lines found on stdout, on stderr or in a file. switch_cases() is the table, and DiagSwitches
// takes one row by index, enters a temporary folder, brings the renderer up and starts capturing.
// Then draw_frames() runs, followed by the row's `after` for extra pipeline keys, and only then
// are the expectations counted. read_offsets() is called between the draws and the present, and
// leaves values in g_offsets for rows that use `check`.
constexpr uint32_t kDiagIndices = 0x3000, kWatched = 0x7000;
constexpr uint32_t kIndex16Main = 0x11;
// First of four constants holding an identity matrix, so projecting through c256 leaves positions
// unchanged. The reports use it unless MVP_BASE gives a usable base; 509 is not one, as it would
// need c509 to c512.
constexpr uint32_t kMvp = 256;

enum DiagWhere { IN_OUT, IN_ERR, IN_FILE };
// `count` is the exact number of lines containing `needle`, so 0 demands that the text is absent
// and an extra line fails as well.
struct DiagExpect {
    DiagWhere where;
    const char* file; // IN_FILE only
    const char* needle;
    int count;
};

// Frame k draws the quad of vertices 0-3 as arrays, then one indexed triangle: vertices 0, 1, 2
// in frame 0 and 4, 5, 6 in frame 1. Unit 0 samples the watched texture.
void draw_frames(RsxMethodState* s, const std::function<void(int)>& in_frame) {
    D3d12BackendState& b = d3d12_backend;
    // Vertices 0-3 span -1 to 0 in red and vertices 4-7 span 0 to 1 in green. The two indexed
    // triangles therefore differ in both position and colour.
    quad(0, -1, -1, 0, 0, 1, 0, 0);
    quad(4, 0, 0, 1, 1, 0, 1, 0);
    const uint16_t indices[] = {0, 1, 2, 4, 5, 6};
    for (uint32_t i = 0; i < 6; i++) {
        // Guest memory is big-endian, so each index is swapped before it is stored.
        uint16_t be = __builtin_bswap16(indices[i]);
        std::memcpy(vm_base + TEST_IO_AREA + kDiagIndices + 2 * i, &be, 2);
    }
    s->index_array_address = kDiagIndices, s->index_array_dma = kIndex16Main;
    // Goes to c0-c3 and halves x and y. MVP_BASE 0 therefore reports (-0.167,-0.333) where c256
    // gives (-0.333,-0.667), which shows which matrix was used.
    const float half[4][4] = {{0.5f, 0, 0, 0}, {0, 0.5f, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    for (uint32_t i = 0; i < 4; i++)
        for (uint32_t k = 0; k < 4; k++) {
            // The constants are kept as raw 32-bit words, so the float's bits are stored and not
            // its converted value.
            s->constants[i][k] = std::bit_cast<uint32_t>(half[i][k]);
            s->constants[kMvp + i][k] = std::bit_cast<uint32_t>(i == k ? 1.0f : 0.0f);
        }
    // The offset kWatched is what RSX_DBG_VTX is compared with: 0x7000 matches both draws and
    // 0x7100 neither.
    b.tex_units[0] = {TEST_IO_AREA + kWatched, kWatched, 64, 64, 0x85, 0, 1, 0, 1};
    const float black[4] = {0, 0, 0, 1};
    for (int frame = 0; frame < 2; frame++) {
        d3d12_backend_clear(black);
        // The order fixes the numbers in the reports: the quad is draw 0 and the indexed triangle
        // draw 1 in each frame. The quad's 4 vertices are reported as 6, for two triangles.
        d3d12_backend_draw_arrays(8, 0, 4);
        d3d12_backend_draw_indexed(5, 3 * frame, 3);
        // Has to run before the present, while this frame's constants are still in the current
        // half of the buffer.
        in_frame(frame);
        d3d12_present_gate();
    }
}

// One more program key after the frames: the fallback vertex shader instead of the cached one.
void another_key() {
    // Apart from the vertex shader this key equals that of the frames' draws, so PSOMISSDBG names
    // only vs_idx and vs_hash. It also makes the pixel program be translated a second time, hence
    // the counts of 2 for FP_LIST and FP_DUMP.
    d3d12_pso_for_draw(-1, 0, kFp | kMainLocation, 0, 1, GPU_FORMAT_RGBA8, 0x40, 15, 0, 0);
}

// Enough keys of the one program for 200 compiles in all.
void many_keys() {
    // The frames' own key, this one and the 198 below make 200.
    another_key();
    // The keys must all differ, or the cache would answer without compiling. The values 1-14 and
    // 0-7 give 14 * 8 = 112 pairs, and from i = 112 on another argument changes from 0 to 0x40 for
    // the other 86. another_key() uses 15, which the loop never reaches.
    for (uint32_t i = 0; i < 198; i++)
        d3d12_pso_for_draw(-1, 0, kFp | kMainLocation, 0, 1, GPU_FORMAT_RGBA8, i / 112 ? 0x40 : 0, 1 + i % 14,
                           (i / 14) % 8, 0);
}

float g_offsets[2]; // DBG_LOCK: the x offsets of slots 0 and 1 in frame 0

// Saves the offsets of frame 0, whose tracked triangle has its mean x at -1/3. With a zoom of 2
// and the lock on, slot 1 should hold 2/3, while slot 0 belongs to the quad recorded before it and
// stays 0.
void read_offsets(int frame) {
    if (frame) return;
    D3d12BackendState& b = d3d12_backend;
    for (uint32_t slot = 0; slot < 2; slot++) {
        // Each half of the buffer holds D3D12_MAX_RECORDS slots. The frame is still being
        // recorded, so its constants are in the half that vp_parity selects now.
        auto* c = reinterpret_cast<D3d12VpConstants*>(b.vp_constants +
                                                      (uint64_t{b.vp_parity & 1} * D3D12_MAX_RECORDS + slot) *
                                                          D3D12_VP_CONST_SLOT_BYTES);
        g_offsets[slot] = c->vp_posoffset[0];
    }
}

// Each switch in a process of its own, and each a case of its own: the cases spread over the
// program's shards, so no one case carries the time of them all.
struct SwitchCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    std::vector<DiagExpect> expect;
    // Runs while output is still captured, so whatever it triggers is counted with the frames'
    // lines. May be null.
    void (*after)();
    // Runs in the same process as the draws, because g_offsets is set only there. May be null.
    bool (*check)();
};
// Built on first use, when the cases are registered.
const std::vector<SwitchCase>& switch_cases() {
    // Frame 0's triangle is (-1,-1), (0,-1), (0,0) with its mean at (-1/3,-2/3); frame 1's is
    // (0,0), (1,0), (1,1) with its mean at (2/3,1/3). The moved positions are (p - centre) * scale
    // + shift. For x in frame 0 that is (-1 + 1/3) * 2 + 0.5 = -0.833333, and in frame 1, still
    // about the first centre, (0 + 1/3) * 2 + 0.5 = 1.16667. With RSX_DBG_RECENTER each frame uses
    // its own centre, so both give -1.33333.
    static const std::vector<SwitchCase> cases = {
        {"nothing set: none of the lines",
         {},
         {{IN_OUT, nullptr, "[VTXPOS]", 0},
          {IN_OUT, nullptr, "[IDX", 0},
          {IN_OUT, nullptr, "[DUCK", 0},
          {IN_OUT, nullptr, "[FPLIST]", 0},
          {IN_OUT, nullptr, "[PSOMISS]", 0},
          {IN_ERR, nullptr, "[RSX_DBG_TRACK]", 0}},
         another_key,
         nullptr},
        {"VTX_POS: the first three attribute-0 fetches",
         {{"VTX_POS", "3"}},
         {{IN_OUT, nullptr, "[VTXPOS] a0 off=0x80001000 stride=16 size=4 type=2 -> (-1, -1, 0.5, 1)\n", 1},
          {IN_OUT, nullptr, "[VTXPOS] a0 off=0x80001000 stride=16 size=4 type=2 -> (0, -1, 0.5, 1)\n", 1},
          {IN_OUT, nullptr, "[VTXPOS] a0 off=0x80001000 stride=16 size=4 type=2 -> (0, 0, 0.5, 1)\n", 1},
          {IN_OUT, nullptr, "[VTXPOS]", 3}},
         nullptr,
         nullptr},
        {"VTX_DUMP: quads and draws in vtx_dump.txt",
         {{"VTX_DUMP", "1"}},
         {{IN_FILE, "vtx_dump.txt", "quads prim=8 first=0 count=4 indexed=0 fp=0x20002 verts=6\n", 2},
          {IN_FILE, "vtx_dump.txt", "draw prim=5 first=3 count=3 indexed=1 fp=0x20002 verts=3\n", 1},
          {IN_FILE, "vtx_dump.txt", "  v0 a3 = (1, 0, 0, 1)\n", 3}},
         nullptr,
         nullptr},
        {"IDXDBG: triangle draws of one program",
         {{"IDXDBG", "0x20000"}},
         {{IN_OUT, nullptr, "[IDXDBG] fp=0x20002 indexed first=0 count=3 verts=3 vbofs=0x600\n", 1},
          {IN_OUT, nullptr, "[IDXDBG]", 2}},
         nullptr,
         nullptr},
        {"IDXDBG of another program: nothing",
         {{"IDXDBG", "0x30000"}},
         {{IN_OUT, nullptr, "[IDXDBG]", 0}},
         nullptr,
         nullptr},
        {"IDX_DBG: the first indexed triangle draw",
         {{"IDX_DBG", "1"}},
         {{IN_OUT, nullptr, "[IDX] first=0 count=3 array=0x3000 dma=0x11 verts=3\n", 1},
          {IN_OUT, nullptr, "[IDX]", 1}},
         nullptr,
         nullptr},
        {"FP_LIST: each translation",
         {{"FP_LIST", "1"}},
         {{IN_OUT, nullptr, "[FPLIST] fp=0x00020002 instrs=1 hlsl=", 2}},
         another_key,
         nullptr},
        {"FP_DUMP: the translations in fp_dump.hlsl",
         {{"FP_DUMP", "1"}},
         {{IN_FILE, "fp_dump.hlsl", "/* fp_addr=0x00020002 vmoff=0x30020000 raw: ", 2},
          {IN_FILE, "fp_dump.hlsl", " */\n", 2}},
         another_key,
         nullptr},
        {"FP_PICK: the program's first translation, once",
         {{"FP_PICK", "20002"}},
         {{IN_OUT, nullptr, "[DUCKFP] wrote duck_fp.hlsl (fp=0x00020002, 1 instrs)\n", 1},
          {IN_FILE, "duck_fp.hlsl", "/* fp_addr=0x00020002, 1 instrs */", 1}},
         another_key,
         nullptr},
        {"PSOMISSDBG: the key words a miss differs in",
         {{"PSOMISSDBG", "1"}},
         {{IN_OUT, nullptr, "[PSOMISS] fp=0x20002 differs: vs_idx vs_hash\n", 1}},
         another_key,
         nullptr},
        {"HASHDBG: the 200th compile of one program",
         {{"HASHDBG", "1"}},
         {{IN_OUT, nullptr, "[HASHDBG] fp=0x20002 has produced 200 distinct compiles\n", 1}},
         many_keys,
         nullptr},
        {"RSX_DBG_VTX: reports of draws sampling the texture",
         {{"RSX_DBG_VTX", "0x7000"}},
         {{IN_OUT, nullptr, "[DUCKVTX] draw 0 fp=0x20002 prim=8 arrays first=0 count=4 verts=6\n", 2},
          {IN_OUT, nullptr, "[DUCKVTX] draw 1 fp=0x20002 prim=5 indexed first=3 count=3 verts=3\n", 1},
          {IN_OUT, nullptr, "[DUCKVTX]   v0 a0=(-1, -1, 0.5, 1)\n", 3},
          {IN_OUT, nullptr, "[DUCKVTX]   bbox x[-1..0] y[-1..0] z[0.5..0.5]\n", 3},
          {IN_OUT, nullptr,
           "[DUCKVTX]   proj c256: ndc x[-1.000..0.000] y[-1.000..0.000] mean=(-0.333,-0.667) behind=0\n",
           1}},
         nullptr,
         nullptr},
        {"RSX_DBG_PICK: only the second draw of each frame",
         {{"RSX_DBG_VTX", "0x7000"}, {"RSX_DBG_PICK", "1"}},
         {{IN_OUT, nullptr, "[DUCKVTX] draw 1 ", 2}, {IN_OUT, nullptr, "[DUCKVTX] draw ", 2}},
         nullptr,
         nullptr},
        {"RSX_DBG_VTX of another texture: nothing",
         {{"RSX_DBG_VTX", "0x7100"}},
         {{IN_OUT, nullptr, "[DUCKVTX]", 0}},
         nullptr,
         nullptr},
        {"RSX_DBG_TRACK: the tracked indexed draws of each frame",
         {{"RSX_DBG_VTX", "0x7000"}, {"RSX_DBG_TRACK", "1"}},
         {{IN_ERR, nullptr, "[RSX_DBG_TRACK] frame 0: 1 duck draws, ndc=(-0.333,-0.667)\n", 1},
          {IN_ERR, nullptr, "[RSX_DBG_TRACK] frame 1: 1 duck draws, ndc=(0.667,0.333)\n", 1}},
         nullptr,
         nullptr},
        {"RSX_DBG_TRACK without the texture: every 20th frame says so",
         {{"RSX_DBG_VTX", "0x7100"}, {"RSX_DBG_TRACK", "1"}},
         {{IN_ERR, nullptr, "[RSX_DBG_TRACK] frame 0: NO duck draws\n", 1},
          {IN_ERR, nullptr, "[RSX_DBG_TRACK]", 1}},
         nullptr,
         nullptr},
        {"MVP_BASE: the projection through c0-c3",
         {{"RSX_DBG_VTX", "0x7000"}, {"RSX_DBG_TRACK", "1"}, {"MVP_BASE", "0"}},
         {{IN_ERR, nullptr, "[RSX_DBG_TRACK] frame 0: 1 duck draws, ndc=(-0.167,-0.333)\n", 1},
          {IN_OUT, nullptr, "[DUCKVTX]   proj c0: ", 4}},
         nullptr,
         nullptr},
        {"MVP_BASE out of range: c256",
         {{"RSX_DBG_VTX", "0x7000"}, {"MVP_BASE", "509"}},
         {{IN_OUT, nullptr, "[DUCKVTX]   proj c256: ", 4}},
         nullptr,
         nullptr},
        {"RSX_DBG_SCALE and RSX_DBG_SHIFT: indexed draws moved about the first one's centre",
         {{"RSX_DBG_VTX", "0x7000"}, {"RSX_DBG_SCALE", "2"}, {"RSX_DBG_SHIFT", "0.5,0"}},
         {{IN_OUT, nullptr, "[DUCKVTX]   v0 a0=(-0.833333, -0.666667, 0.5, 1)\n", 1},
          {IN_OUT, nullptr, "[DUCKVTX]   v0 a0=(1.16667, 1.33333, 0.5, 1)\n", 1},
          {IN_OUT, nullptr, "[DUCKVTX]   v0 a0=(-1, -1, 0.5, 1)\n", 2}},
         nullptr,
         nullptr},
        {"RSX_DBG_RECENTER: about each draw's own centre",
         {{"RSX_DBG_VTX", "0x7000"}, {"RSX_DBG_SCALE", "2"}, {"RSX_DBG_RECENTER", "1"}},
         {{IN_OUT, nullptr, "[DUCKVTX]   v0 a0=(-1.33333, -0.666667, 0.5, 1)\n", 2}},
         nullptr,
         nullptr},
        {"DBG_LOCK: the zoom centred on the tracked point from the tracked draw on",
         {{"RSX_DBG_VTX", "0x7000"}, {"RSX_DBG_TRACK", "1"}, {"DBG_ZOOM", "2"}, {"DBG_LOCK", "1"}},
         {},
         nullptr,
         [] { return g_offsets[0] == 0.0f && g_offsets[1] > 0.6666f && g_offsets[1] < 0.6667f; }},
        {"DBG_ZOOM without DBG_LOCK: the fixed centre",
         {{"RSX_DBG_VTX", "0x7000"}, {"RSX_DBG_TRACK", "1"}, {"DBG_ZOOM", "2"}},
         {},
         nullptr,
         [] { return g_offsets[0] == 0.0f && g_offsets[1] == 0.0f; }},
    };
    return cases;
}

// The parameter is an index into switch_cases(), so a row is looked up only when its test runs.
struct DiagSwitches : testing::TestWithParam<size_t> {};

TEST_P(DiagSwitches, PrintsOrWritesWhatItSays) {
    const SwitchCase& c = switch_cases()[GetParam()];
    SCOPED_TRACE(c.name);
    std::filesystem::path dir = test_temp_dir("qvra_diag_switches");
    std::filesystem::create_directories(dir);
    // Set around the row's own environment, so the table lists only the switches under test.
    TestEnvScope offscreen({{"RSX_OFFSCREEN", "1"}});
    RUN_ISOLATED((c.env), [&] {
        std::error_code ec;
        // The switches write their files under bare names, so the working directory decides where
        // vtx_dump.txt and the others end up.
        std::filesystem::current_path(dir, ec);
        ISO_CHECK(!ec);
        auto s = std::make_unique<RsxMethodState>();
        ISO_CHECK(bring_up(s.get()));
        // Capturing starts once the renderer is up, so lines printed during start-up are not
        // counted.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        draw_frames(s.get(), read_offsets);
        if (c.after) c.after();
        // Both captures end here, before any expectation is checked, so the failure message below
        // reaches the real stderr.
        std::string out = testing::internal::GetCapturedStdout(),
                    err = testing::internal::GetCapturedStderr();
        for (const DiagExpect& e : c.expect) {
            // The lambda is called only for IN_FILE rows, as `file` is null in the others. A file
            // that was not written reads as empty text and gives a count of 0.
            std::string text = e.where == IN_OUT   ? out
                               : e.where == IN_ERR ? err
                                                   : [&] {
                                                         std::vector<uint8_t> bytes = file(e.file);
                                                         return std::string(bytes.begin(), bytes.end());
                                                     }();
            int n = count_lines_with(text, e.needle);
            if (n != e.count) {
                std::fprintf(stderr, "\"%s\": %d times, want %d\n", e.needle, n, e.count);
                return false;
            }
        }
        // The DBG_LOCK and DBG_ZOOM rows expect no lines, so for them this check alone decides.
        return !c.check || c.check();
    });
    std::filesystem::remove_all(dir);
}

// The table's size is needed while tests are being registered, which is why the table is built
// inside a function and not as a global.
INSTANTIATE_TEST_SUITE_P(EachSwitch, DiagSwitches, testing::Range(size_t{0}, switch_cases().size()),
                         [](const testing::TestParamInfo<size_t>& info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // part before the colon is converted: row 1 becomes VTX_POS_1. The
                             // index at the end keeps names distinct even if two rows begin alike.
                             std::string name = switch_cases()[info.param].name;
                             std::string id;
                             for (char ch : name.substr(0, name.find(':')))
                                 id += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return id + "_" + std::to_string(info.param);
                         });

} // namespace
