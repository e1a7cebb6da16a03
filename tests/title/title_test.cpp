#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "bmp_read.h"
#include "display/null_backend.h"
#include "display/pacing.h"
#include "display/renderer/renderer.h"
#include "display/renderer/validation.h"
#include "display/slow_frames.h"
#include "display/ticker.h"
#include "display/window_host.h"
#include "gpu_readback.h"
#include "host/thread.h"
#include "libs/cellFs.h"
#include "libs/hle_overrides.h"
#include "rsx/fifo_walker.h"
#include "rsx/fp_decode.h"
#include "rsx/fp_translate.h"
#include "rsx/gcm_flip.h"
#include "rsx/gcm_io.h"
#include "rsx/gcm_tables.h"
#include "rsx/hlsl_check.h"
#include "rsx/rsx_state.h"
#include "rsx/vertex_fetch.h"
#include "rsx/vp_decode.h"
#include "rsx/vp_translate.h"
#include "rsx_asm.h"
#include "spu/channels.h"
#include "spu/driver.h"
#include "spu/elf.h"
#include "spu/fingerprint.h"
#include "spu/registry.h"
#include "spu/word_fifo.h"
#include "src/core/calls/game_library.h"
#include "src/core/calls/guest_call.h"
#include "src/core/hle/hle_dispatch.h"
#include "src/core/loader/elf_loader.h"
#include "src/core/process/boot.h"
#include "src/kernel/lv2_syscall.h"
#include "src/platform/detour.h"
#include "test_support.h"
#include "title/game/functions.h"
#include "title/game/gcm.h"
#include "title/game/gcm_scene.h"
#include "title/image/costume_data.h"
#include "title/image/spu_mixer.h"
#include "libs/cellGame.h"
#include "src/kernel/lv2_fs_path.h"
#include "src/platform/costumes.h"

using title::result_word;

namespace {

// The boot's steps that the title needs, and its vblank ticker; then the title runs, its files
// found where the boot would find them and its match record in a folder of the test's own.
// `before_entry` runs once the library is bound and registered.
bool run_title(void (*before_entry)() = nullptr) {
    ISO_CHECK(ppu_game_bind() == 0);
    uint32_t entry = ppu_load_elf(TITLE_EBOOT);
    ISO_CHECK(entry == title::kEntryOpd);
    static char root[1024];
    boot_compute_vfs_root(TITLE_EBOOT, root, sizeof root);
    boot_vfs_root = root;
    host_setenv("PS3_VFS_ROOT", root);
    static const std::string hdd = test_temp_dir("qvra_title_hdd").string();
    host_setenv("PS3_HDD0_ROOT", hdd.c_str());
    ppu_recomp_register();
    ppu_hle_init();
    hle_register_runtime_overrides();
    hle_register_cellfs();
    lv2_init_syscalls();
    ppu_guest_call_hook = guest_call;  // the graphics handlers are guest calls
    ISO_CHECK(host_thread_start_detached(pacing_vblank_ticker, nullptr, 4u << 20, "vblank"));
    if (before_entry) before_entry();
    ISO_CHECK(ppu_run(entry, BOOT_MAIN_STACK_TOP) == 0);
    return true;
}

PpuHostFunction title_function(uint32_t guest_address) {
    for (uint64_t i = 0; i < ppu_game.count; i++)
        if (ppu_game.table[i].guest_address == guest_address) return ppu_game.table[i].host_function;
    return nullptr;
}

constexpr uint32_t kShaderText = 1 << 16;

bool compiles(const char* text, uint32_t result, HlslStage stage) {
    std::string log = result == 0xFFFFFFFF ? "translation failed" : hlsl_check(text, stage);
    if (!log.empty()) std::fprintf(stderr, "%s\n%s\n", text, log.c_str());
    return log.empty();
}

// The vertex program as the method state holds it, and both fragment programs from local memory.
bool programs_compile(const RsxMethodState& s) {
    std::vector<char> text(kShaderText);
    uint32_t vp = shader_vp_to_hlsl_basic(s.vp_ucode, s.vp_ucode_bytes, text.data(), kShaderText);
    if (vp != std::size(title::kSceneVertexProgram) / 4 || !compiles(text.data(), vp, HlslStage::Vertex)) return false;
    for (uint32_t program : {title::kGcmFighterProgram, title::kGcmStageProgram}) {
        std::vector<uint8_t> fp(sizeof title::kStageProgram);
        for (uint32_t i = 0; i < fp.size(); i++) fp[i] = vm_read8(program + i);
        uint32_t r = shader_fp_to_hlsl_basic(fp.data(), static_cast<uint32_t>(fp.size()), s.shader_control, text.data(),
                                             kShaderText);
        if (static_cast<int32_t>(r) <= 0 || !compiles(text.data(), r, HlslStage::Pixel)) return false;
    }
    return true;
}

} // namespace

// slow=10: every tenth frame the game works 40 ms before its flip. With the report's periods
// lowered, a report comes within the run and blames the game.
TEST(StandInTitle, SlowGameFramesAreReported) {
    RUN_ISOLATED_MATCHING(({{"PS3_ARGV", "return;frames=200;slow=10"}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}),
                          "\\[slow-frames\\] last [0-9]+ s: [0-9]+ frames, [1-9][0-9]* slow \\(over 20\\.9 ms\\): "
                          "CPU [1-9][0-9]* \\(game [1-9][0-9]*, render translation [0-9]+, vblank thread late [0-9]+\\)"
                          "[^\n]* \\| CPU-bound: the game needs [0-9.]+ ms a frame",
                          [] {
                              slowframe_set_periods(1.5, 3);
                              ISO_CHECK(run_title());
                              return true;
                          });
}

TEST(StandInTitle, EntryFunctionRunsOnTheMainGuestThread) {
    RUN_ISOLATED(({{"PS3_ARGV", "x;yz;return;frames=30"}}), [] {
        ISO_CHECK(run_title());
        ISO_CHECK(result_word(title::RES_DONE) == title::kDoneMark);
        ISO_CHECK(result_word(title::RES_ARGC) == 5);
        ISO_CHECK(result_word(title::RES_ARGV0_HEAD) == 0x2F646576);  // "/dev"
        ISO_CHECK(result_word(title::RES_SUM_ARGS) == 35 + 1 + 2 + 6 + 9);
        ISO_CHECK(result_word(title::RES_TLS_SEED) == title::kTlsSeed);
        ISO_CHECK(result_word(title::RES_STACK_OK) == 1);
        ISO_CHECK(result_word(title::RES_TOC) == title::kToc);
        ISO_CHECK(result_word(title::RES_STRIKE_HP) == title::kFighterHp - 120);
        ISO_CHECK(result_word(title::RES_GUARD_HP) == title::kFighterHp - 120 - 30);
        ISO_CHECK(result_word(title::RES_COMBO) == 0x123);
        ISO_CHECK(result_word(title::RES_PID) == 1001);
        ISO_CHECK(result_word(title::RES_SDK) == title::kSdkVersion);
        ISO_CHECK(result_word(title::RES_FRAMES) == 30);
        ISO_CHECK(result_word(title::RES_WORK_TOTAL) == 32 * (30 * 31 / 2) + 30 * 10);
        ISO_CHECK(result_word(title::RES_FRAME_LOOP_OK) == 1);
        ISO_CHECK(result_word(title::RES_ELAPSED_MS) >= 29 * title::kFramePeriodUs / 1000);
        ISO_CHECK(vm_read32(title::kFrameSemaphoreWord) == 0); // forgotten with the semaphore
        for (auto word : {title::RES_TLS_BLOCK, title::RES_HEAP_OK, title::RES_STRINGS_OK, title::RES_FORMAT_OK,
                          title::RES_ONCE_RUNS, title::RES_NESTED_ONCE_RUNS, title::RES_SPU_MIX_OK,
                          title::RES_SPU_GROUP_END_OK, title::RES_SPU_TABLE_OK, title::RES_SPU_RAW_OK})
            ISO_CHECK(result_word(word) == 1);
        ISO_CHECK(result_word(title::RES_FAILED) == 0);
        return true;
    });
}

// The frames' RSX commands as the walker left them: labels, reports, the method state, and programs
// that translate and compile.
TEST(StandInTitle, GraphicsReachTheRsx) {
    RUN_ISOLATED(({{"PS3_ARGV", "return;frames=130"}}), [] {
        ISO_CHECK(run_title());
        ISO_CHECK(result_word(title::RES_FAILED) == 0);
        ISO_CHECK(result_word(title::RES_GCM_WRAPS) >= 1);
        ISO_CHECK(vm_read32(cellGcmGetLabelAddress(title::kGcmFifoLabel)) == 130);
        ISO_CHECK(vm_read32(cellGcmGetLabelAddress(title::kGcmBackendLabel)) == 0x00820000);
        for (uint32_t i = 0; i < title::kGcmReports; i++) ISO_CHECK(cellGcmGetReport(1, i) == 0xFFFF);
        const RsxMethodState& s = *gcm_walker_method_state();
        ISO_CHECK(s.surface_format == 0x121 && s.color_clear_value == title::kGcmClearColor);
        ISO_CHECK(s.zeta_offset == title::kGcmDepthOffset && s.clip_width == title::kGcmWidth);
        ISO_CHECK(s.viewport_width == title::kGcmWidth && s.viewport_height == title::kGcmHeight);
        ISO_CHECK(s.vertex_arrays[0].enabled == 1 && s.vertex_arrays[0].stride == 16);
        ISO_CHECK(s.vertex_arrays[0].offset == (0x80000000 | title::kGcmMainOffset));
        ISO_CHECK(s.primitive == 8 && s.begin_count == 3 * 130 && s.in_begin == 0);
        // The last quad's colour and place: the second fighter's.
        ISO_CHECK(s.immediate_attrs[3][2] == 0xE0 / 255.0f && s.constants[4][1] == std::bit_cast<uint32_t>(320.0f));
        ISO_CHECK(s.shader_program == ((title::kGcmFighterProgram - title::kGcmLocalMemory) | 1));
        const RsxTextureRecord& t = s.textures[0];
        ISO_CHECK(t.offset == title::kGcmSwizzled && t.format == title::kSceneTextureFormat);
        ISO_CHECK(t.image_rect == (title::kStageTextureSide << 16 | title::kStageTextureSide));
        ISO_CHECK(cellGcm_walk_offset() == vm_read32(cellGcmGetControlRegister()));
        ISO_CHECK(programs_compile(s));
        return true;
    });
}

// What the register state's callbacks saw: draws (first, count) and a count of the other calls.
struct FrameCalls {
    std::vector<std::pair<uint32_t, uint32_t>> draws;
    uint32_t others = 0;
    bool operator==(const FrameCalls&) const = default;
    RsxRendererCallbacks table() {
        RsxRendererCallbacks t{};
        t.context = this;
        t.draw_arrays = [](void* c, RsxRegisterState*, uint32_t first, uint32_t n) {
            static_cast<FrameCalls*>(c)->draws.push_back({first, n});
        };
        t.begin = [](void* c, RsxRegisterState*, uint32_t) { static_cast<FrameCalls*>(c)->others++; };
        t.end = [](void* c, RsxRegisterState*) { static_cast<FrameCalls*>(c)->others++; };
        t.clear = [](void* c, RsxRegisterState*, uint32_t) { static_cast<FrameCalls*>(c)->others++; };
        return t;
    }
};

const uint8_t* resolve_guest(void*, uint32_t location, uint32_t offset, uint32_t length) {
    uint32_t at = cellGcmResolveLocated(location == 0, offset);
    return uint64_t{at} + length <= VM_GUEST_SPACE ? vm_base + at : nullptr;
}

// The title's ring after two frames, fed to the live-draw register state header by header through
// the block path and word by word: the same state, the same calls; and the vertex fetch of that
// state gives the title's quad corners.
TEST(StandInTitle, AFrameThroughTheRegisterStateAndVertexFetch) {
    RUN_ISOLATED(({{"PS3_ARGV", "return;frames=2"}}), [] {
        ISO_CHECK(run_title());
        ISO_CHECK(result_word(title::RES_FAILED) == 0);
        auto by_word = std::make_unique<RsxRegisterState>(), by_block = std::make_unique<RsxRegisterState>();
        FrameCalls word_calls, block_calls;
        RsxRendererCallbacks tw = word_calls.table(), tb = block_calls.table();
        rsx_state_init(by_word.get(), &tw);
        rsx_state_init(by_block.get(), &tb);
        uint32_t put = vm_read32(cellGcmGetControlRegister());
        for (uint32_t io = 0; io < put;) {
            uint32_t w = vm_read32(cellGcmResolveIO(io));
            if (fifo_kind(w) != FIFO_KIND_HEADER) {
                io += 4;
                continue;
            }
            uint32_t raw = fifo_subchannel(w) << FIFO_SUBCHANNEL_SHIFT | fifo_method(w), n = fifo_count(w);
            const auto* words = reinterpret_cast<const uint32_t*>(vm_base + cellGcmResolveIO(io + 4));
            for (uint32_t j = 0; j < n; j++)
                rsx_dispatch_method(by_word.get(), fifo_incrementing(w) ? raw + 4 * j : raw, __builtin_bswap32(words[j]));
            rsx_dispatch_block(by_block.get(), raw, fifo_incrementing(w), words, n);
            by_word->callbacks = by_block->callbacks = {};
            if (std::memcmp(by_word.get(), by_block.get(), sizeof *by_word) != 0) {
                std::fprintf(stderr, "states differ after the header at ring offset 0x%X (word 0x%08X)\n", io, w);
                return false;
            }
            by_word->callbacks = tw;
            by_block->callbacks = tb;
            io += 4 + 4 * n;
        }
        ISO_CHECK(word_calls == block_calls);
        ISO_CHECK(block_calls.draws.size() == 2 * title::kGcmQuads);
        RsxVertexLayout layout;
        rsx_vertex_layout_from_mask(&layout, 1);
        RsxVertexFetch fetch;
        rsx_vertex_fetch_setup(&fetch, by_block.get(), &layout, resolve_guest, nullptr);
        for (uint32_t q = 0; q < title::kGcmQuads; q++) {
            auto [first, count] = block_calls.draws[q];
            ISO_CHECK(count == 4);
            std::vector<RsxVertexRef> refs;
            for (uint32_t k = 0; k < count; k++) refs.push_back({first + k, 0});
            rsx_vertex_fetch_map(&fetch, refs.data(), count);
            for (uint32_t k = 0; k < count; k++) {
                float out[1][4];
                ISO_CHECK(rsx_vertex_fetch_one(&fetch, refs[k], out) == 1);
                float corner[2];
                title::quad_corner(title::kSceneQuads[q], k, corner);
                ISO_CHECK(out[0][0] == corner[0] && out[0][1] == corner[1]);
                ISO_CHECK(out[0][2] == 0.0f && out[0][3] == 1.0f);
            }
        }
        return true;
    });
}

// The display: flips, handlers, the driver's queue and what the 2D engine wrote.
TEST(StandInTitle, FlipsHandlersAndTheDriversQueue) {
    RUN_ISOLATED_MATCHING(({{"PS3_ARGV", "return;frames=40"}}), "", [] {
        testing::internal::CaptureStdout();
        ISO_CHECK(run_title());
        std::string out = testing::internal::GetCapturedStdout();
        ISO_CHECK(result_word(title::RES_FAILED) == 0);
        ISO_CHECK(result_word(title::RES_GCM_FLIPS) == 40);
        ISO_CHECK(result_word(title::RES_GCM_DISPLAY_OK) == 1);
        ISO_CHECK(out.find("[usercmd] #1 arg=0x00000001 handlers=0x80 qid=") != std::string::npos);
        ISO_CHECK(out.find("Lantern Clash: 40 flips, ") != std::string::npos);
        ISO_CHECK(cellGcm_flip_request_count() >= 40);
        return true;
    });
}

// The display's view of the last frame: its clear, then the stage and the two fighters.
TEST(StandInTitle, TheLastFrameReachesTheNullBackend) {
    RUN_ISOLATED(({{"PS3_ARGV", "return;frames=12"}}), [] {
        // No window: the renderer stays down and the null backend takes the methods.
        display_window_ops.start = [] { return false; };
        ISO_CHECK(run_title());
        ISO_CHECK(result_word(title::RES_FAILED) == 0);
        const NullOp want[] = {{NULL_OP_CLEAR, title::kGcmClearMask, title::kGcmClearColor, 0},
                               {NULL_OP_DRAW_ARRAYS, 8, 0, 4},
                               {NULL_OP_DRAW_ARRAYS, 8, 4, 4},
                               {NULL_OP_DRAW_ARRAYS, 8, 8, 4}};
        NullFrame last = null_backend_last_frame();
        ISO_CHECK(last.count == std::size(want) && last.overflow == 0);
        for (uint32_t i = 0; i < last.count; i++) {
            const NullOp& got = last.ops[i];
            if (got.kind != want[i].kind || got.a != want[i].a || got.b != want[i].b || got.c != want[i].c) {
                std::fprintf(stderr, "op %u: kind %u (%#x, %#x, %u)\n", i, got.kind, got.a, got.b, got.c);
                return false;
            }
        }
        return true;
    });
}

// The scene's programs are what the assembler makes of them, word for word: the vertex program's
// host-order words, the fragment programs' words as they lie in local memory.
VpOp vp_reading(VpOp op, uint32_t input, uint32_t constant) {
    op.input = input, op.constant = constant;
    return op;
}
FpOp fp_all(FpOp op, bool constant) {
    op.mask = "xyzw";
    if (constant)
        for (float& c : op.constant) c = 1;
    return op;
}
template <size_t N> std::vector<uint32_t> listed(const uint32_t (&words)[N]) { return {words, words + N}; }
std::vector<uint32_t> memory_words(const std::vector<uint8_t>& bytes) {
    std::vector<uint32_t> words;
    for (size_t i = 0; i + 3 < bytes.size(); i += 4)
        words.push_back(uint32_t{bytes[i]} << 24 | bytes[i + 1] << 16 | bytes[i + 2] << 8 | bytes[i + 3]);
    return words;
}

TEST(StandInTitle, SceneProgramsAreAssembled) {
    std::vector<uint32_t> vp = vp_assemble({
        vp_reading(vp_vec(VP_VEC_ADD, "xyzw", 0, {vin(), {}, vconst()}), 0, title::kPlaceConstant),
        vp_reading(vp_vec(VP_VEC_DP4, "x", 63, {vr(0), vconst()}, 0), 0, 0),
        vp_reading(vp_vec(VP_VEC_DP4, "y", 63, {vr(0), vconst()}, 0), 0, 1),
        vp_reading(vp_vec(VP_VEC_DP4, "z", 63, {vr(0), vconst()}, 0), 0, 2),
        vp_reading(vp_vec(VP_VEC_DP4, "w", 63, {vr(0), vconst()}, 0), 0, 3),
        vp_reading(vp_vec(VP_VEC_MOV, "xyzw", 63, {vin()}, 1), title::kColourAttribute, 0),
        vp_reading(vp_vec(VP_VEC_MUL, "xyzw", 63, {vin(), vconst()}, 7), 0, title::kStageUvConstant),
    });
    EXPECT_EQ(vp, listed(title::kSceneVertexProgram));
    std::vector<uint8_t> fighter = fp_assemble({fp_all(fp_op(FP_MUL, 0, {fin(1), fconst()}), true)});
    EXPECT_EQ(memory_words(fighter), listed(title::kFighterProgram));
    std::vector<uint8_t> stage = fp_assemble({fp_all(fp_op(FP_TEX, 1, {fin(4)}), false),
                                              fp_all(fp_op(FP_MUL, 1, {fr(1), fin(1)}), false),
                                              fp_all(fp_op(FP_MUL, 0, {fr(1), fconst()}), true)});
    EXPECT_EQ(memory_words(stage), listed(title::kStageProgram));
}

// The scene on the renderer: points of the picture and their colours (0xRRGGBB).
struct ScenePoint {
    uint32_t x, y, rgb;
};
// The sky, both fighters, and the stage's texture quadrants.
constexpr ScenePoint kScenePoints[] = {{640, 100, 0x284060}, {384, 440, 0xE03020}, {896, 440, 0x20A0E0},
                                       {320, 600, 0xFF0000}, {960, 600, 0x00FF00}, {320, 680, 0x0000FF},
                                       {960, 680, 0xFFFFFF}};
constexpr uint32_t kPictureFrames = 10;

void print_message(void*, const char* line) { std::fprintf(stderr, "[validation] %s\n", line); }

// The last BMP the replay dumped into `dir`.
std::vector<uint8_t> last_dump(const std::filesystem::path& dir) {
    std::filesystem::path last;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().extension() == ".bmp" && e.path() > last) last = e.path();
    return last.empty() ? std::vector<uint8_t>{} : file(last.string());
}

// Ten frames of the title drawn off screen by the renderer on the display thread, which is parked
// once the title returns; then the presented picture and the last BMP dump, the shader and pipeline
// lines of the whole run (`pipelines` fragment-program pipelines), and what the caches did after
// the first frame: nothing. `printed` gets the run's standard output; `before_entry` as run_title's.
bool picture_checked(const std::filesystem::path& dumps, uint32_t pipelines, std::string* printed = nullptr,
                     void (*before_entry)() = nullptr) {
    std::filesystem::create_directories(dumps);
    testing::internal::CaptureStdout();
    bool ran = run_title(before_entry);
    pacing_ticker_park();
    std::string out = testing::internal::GetCapturedStdout();
    if (printed) *printed = out;
    ISO_CHECK(ran && result_word(title::RES_FAILED) == 0);
    ISO_CHECK(count_lines_with(out, "[VP] per-draw VS cached") == 1);
    ISO_CHECK(count_lines_with(out, "[FP] guest FP pipeline ready") == static_cast<int>(pipelines));
    D3d12BackendState& b = d3d12_backend;
    ISO_CHECK(b.ready && b.frame_counter >= kPictureFrames - 1);
    // The stage's texture reached unit 0: the swizzled copy in local memory, 64 x 64 A8R8G8B8.
    const D3d12TexUnit& unit = b.tex_units[0];
    ISO_CHECK(unit.valid && unit.addr == title::kGcmLocalMemory + title::kGcmSwizzled && unit.fmt == 0x85);
    ISO_CHECK(unit.width == title::kStageTextureSide && unit.height == title::kStageTextureSide);
    ISO_CHECK(d3d12_wait_for_gpu() == GPU_WAIT_DONE);
    std::vector<uint8_t> bmp = last_dump(dumps);
    for (const ScenePoint& p : kScenePoints) {
        uint32_t abgr = 0xFF000000 | (p.rgb & 0xFF) << 16 | (p.rgb & 0xFF00) | p.rgb >> 16;
        uint32_t shown = presented_pixel(p.x, p.y), dumped = bmp_pixel(bmp, p.x, p.y);
        if (shown != abgr || dumped != p.rgb) {
            std::fprintf(stderr, "(%u, %u): presented 0x%08X, dumped 0x%06X, want 0x%06X\n", p.x, p.y, shown, dumped,
                         p.rgb);
            return false;
        }
    }
    // One vertex shader and two pipeline states made in the first frame; every later draw hit.
    ISO_CHECK(b.vs.compiles == 1 && b.vs.lookups >= title::kGcmQuads * (kPictureFrames - 1));
    ISO_CHECK(b.pso.inserted == pipelines && b.pso.misses == pipelines);
    return true;
}

namespace {
constexpr uint32_t kDumps = 24;  // PRISMOTE_DUMP below
// Until the title's first flip the renderer shows frames of its own, the clear colour with no
// records: only frames with records are dumped, so however long the boot takes the dumps end
// with the title's last frame.
std::vector<std::pair<const char*, const char*>> picture_env(const std::string& dumps) {
    return {{"PS3_ARGV", "return;frames=10"}, {"RSX_OFFSCREEN", "1"}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""},
            {"PRISMOTE_DUMP", "24"}, {"PRISMOTE_DUMP_MINDRAWS", "1"}, {"PRISMOTE_DUMP_DIR", dumps.c_str()}};
}

void (*g_ticker_present)() = nullptr;
std::atomic<uint32_t> g_presents{0};
bool g_booted_late = false;
void counted_present() {
    g_ticker_present();
    g_presents.fetch_add(1);
}
// A slow boot: the title starts once the renderer has shown as many frames of its own as are
// dumped (or after a bounded wait, which fails the run).
void boot_after_own_frames() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (g_presents.load() < kDumps && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    g_booted_late = g_presents.load() >= kDumps;
}
} // namespace

TEST(StandInTitle, ThePictureOnTheRenderer) {
    static const std::string dumps = test_temp_dir("qvra_title_picture").string();
    RUN_ISOLATED((picture_env(dumps)), [] { return picture_checked(dumps, 2); });
}

// The renderer's own frames before the title's first flip outnumber the dumps; the last dump is
// still the title's picture.
TEST(StandInTitle, ThePictureOnTheRendererAfterASlowBoot) {
    static const std::string dumps = test_temp_dir("qvra_title_picture_slow_boot").string();
    RUN_ISOLATED((picture_env(dumps)), [] {
        g_ticker_present = ticker_ops.present;  // before the ticker starts: it reads the table unlocked
        ticker_ops.present = counted_present;
        ISO_CHECK(picture_checked(dumps, 2, nullptr, boot_after_own_frames));
        return g_booted_late;
    });
}

// Run by the validation label only: the same ten frames under the validation layer.
TEST(StandInTitleValidation, DISABLED_TenFramesAreQuiet) {
    static const std::string dumps = test_temp_dir("qvra_title_validated").string();
    std::vector<std::pair<const char*, const char*>> env = picture_env(dumps);
    env.push_back({"D3D12_DBG", "1"});
    RUN_ISOLATED((env),
                 [] {
                     std::string out;
                     ISO_CHECK(picture_checked(dumps, 2, &out));
                     ISO_CHECK(out.find("[D3D12] Debug layer enabled\n") != std::string::npos);
                     return gpu_device_messages(d3d12_backend.device, print_message, nullptr) +
                                d3d12_validation_total() ==
                            0;
                 });
}

namespace {
PpuHostFunction g_eval_trampoline = nullptr;
int g_eval_callbacks = 0;
void eval_callback(PpuContext* ctx) {
    g_eval_callbacks++;
    g_eval_trampoline(ctx);
}
} // namespace

// A detour in the loaded stand-in library: its command evaluator, which the main loop calls
// directly, starts with an accepted prologue; once detoured, a direct call reaches the callback
// and, through the trampoline, the evaluator itself.
TEST(StandInTitle, TheCommandEvaluatorIsDetouredInTheLoadedLibrary) {
    RUN_ISOLATED(({}), [] {
        ISO_CHECK(ppu_game_bind() == 0);
        ISO_CHECK(hook_detours_ready());
        PpuHostFunction entry = title_function(title::FN_COMMAND_EVAL);
        ISO_CHECK(entry != nullptr);
        const uint8_t* code = reinterpret_cast<const uint8_t*>(entry);
        const uint8_t prologue[] = {0x53, 0x48, 0x83, 0xEC, 0x20};
        ISO_CHECK(std::memcmp(code, prologue, sizeof prologue) == 0);
        ISO_CHECK(reinterpret_cast<uintptr_t>(code) % 16 == 0);
        ISO_CHECK(hook_detour(title::FN_COMMAND_EVAL, eval_callback, &g_eval_trampoline));
        ISO_CHECK(code[0] == 0xE9);
        PpuContext ctx = test_guest_context(1);
        constexpr uint32_t kRuns = title::kGameState + 4 * title::GW_EVAL_RUNS;
        vm_write32(kRuns, 0);
        entry(&ctx);
        entry(&ctx);
        ISO_CHECK(g_eval_callbacks == 2);
        ISO_CHECK(vm_read32(kRuns) == 2);
        return true;
    });
}

namespace {
constexpr uint32_t kPushedAt = title::kAudioWords + 4 * title::AW_PUSHED;
PpuHostFunction g_resim_trampoline = nullptr;
int g_resim_frames = 0, g_resim_pushes = 0;
uint32_t audio_pushed() {
    uint32_t v;
    std::memcpy(&v, vm_base + kPushedAt, sizeof v); // host order, as the FIFO keeps it
    return v;
}
// Mid-frame, before the frame's own push: the two frames before it run again, as after a restore.
void resimulate_callback(PpuContext* ctx) {
    uint32_t frame = vm_read32(title::kKeyBlock + title::KB_FRAME);
    if (frame >= 3) {
        uint32_t before = audio_pushed();
        PpuContext again = *ctx;
        for (uint32_t f : {frame - 2, frame - 1}) {
            again.gpr[3] = f;
            title_function(title::FN_AUDIO_FRAME)(&again);
        }
        g_resim_frames++;
        g_resim_pushes += static_cast<int>(audio_pushed() - before);
    }
    g_resim_trampoline(ctx);
}
} // namespace

// Frames run again push nothing into the audio FIFO: every mix reaches the ports once, in order.
TEST(StandInTitle, FramesRunAgainPushNoSound) {
    RUN_ISOLATED(({{"PS3_ARGV", "return;frames=40"}, {"SDL_AUDIODRIVER", "dummy"}}), [] {
        static bool detoured = false;
        ISO_CHECK(run_title([] {
            detoured = hook_detour(title::FN_COMMAND_EVAL, resimulate_callback, &g_resim_trampoline);
        }));
        ISO_CHECK(detoured);
        ISO_CHECK(g_resim_frames == 38);
        ISO_CHECK(g_resim_pushes == 0);
        ISO_CHECK(audio_pushed() == 40);
        ISO_CHECK(result_word(title::RES_AUDIO_OK) == 1);
        return true;
    });
}

// The mixer SPU program as the runtime will meet it: found in guest memory by its fingerprint under
// its image id, with an entry that loads; its clip routine lies where its overlay region says, and
// the translation returns from its calls where the program does.
TEST(StandInTitle, MixerSpuProgramIsFoundByItsImage) {
    RUN_ISOLATED(({}), [] {
        ISO_CHECK(ppu_game_bind() == 0);
        ISO_CHECK(ppu_load_elf(TITLE_EBOOT) == title::kEntryOpd);
        uint64_t size = spu_elf_guest_image_size(title::kSpuMixerElf);
        ISO_CHECK(size == title::mixer_elf().size());
        int32_t image = 0;
        SpuLiftedFn entry = spu_img_registry_find(spu_image_fingerprint(vm_base + title::kSpuMixerElf, size), &image);
        ISO_CHECK(entry != nullptr);
        ISO_CHECK(image == title::kSpuMixerImage);
        auto ctx = std::make_unique<SpuContext>();
        uint32_t ls_entry = 0;
        ISO_CHECK(spu_elf_load_ls(vm_base + title::kSpuMixerElf, size, ctx->ls_inline, &ls_entry) == 1);
        ISO_CHECK(ls_entry == title::kMixStart);

        std::vector<uint8_t> clip = title::clip_code();
        ISO_CHECK(clip.size() == title::kClipSize);
        ISO_CHECK(std::equal(clip.begin(), clip.end(), vm_base + title::kSpuClipCode));
        ISO_CHECK(spu_lookup(title::kClipAt, title::kClipImage) != nullptr);
        ISO_CHECK(spu_lookup(title::kClipAt, title::kSpuMixerImage) == nullptr);  // only through its span
        ISO_CHECK(title::mixer_label("mix_return") == title::kMixCallReturn);
        ISO_CHECK(title::mixer_label("clip_return") == title::kMixClipReturn);
        return true;
    });
}

// The mixer's copy on the disc as the runtime meets it: the same program entered at its list driver,
// where no translated function lies, and known by no fingerprint, so that only the interpreter runs it.
TEST(StandInTitle, MixerListCopyIsKnownToNoRegistry) {
    RUN_ISOLATED(({}), [] {
        ISO_CHECK(ppu_game_bind() == 0);
        std::vector<uint8_t> elf = title::mixer_list_elf(), lifted = title::mixer_elf();
        int32_t image = 0;
        ISO_CHECK(spu_img_registry_find(spu_image_fingerprint(elf.data(), elf.size()), &image) == nullptr);
        ISO_CHECK(spu_img_registry_find(spu_image_fingerprint(lifted.data(), lifted.size()), &image) != nullptr);
        auto ctx = std::make_unique<SpuContext>();
        ctx->ls = ctx->ls_inline;
        uint32_t entry = 0;
        ISO_CHECK(spu_elf_load_ls(elf.data(), elf.size(), ctx->ls_inline, &entry) == 1);
        ISO_CHECK(entry == title::kMixListStart);
        ISO_CHECK(spu_fn_registered_at(title::kMixListStart) == 0);
        ISO_CHECK(spu_fn_registered_at(title::kMixVoices) != 0);
        // Both copies share the program below the driver, word for word.
        std::vector<uint32_t> code = title::mixer_code();
        for (size_t i = 0; i < code.size(); i++)
            ISO_CHECK(spu_ls_read32(ctx.get(), title::kMixStart + 4 * static_cast<uint32_t>(i)) == code[i]);
        return true;
    });
}

// The mix itself, as the program computes it: the clamp and the clip are both exercised.
TEST(StandInTitle, MixSaturatesThenClips) {
    title::MixResult mix = title::mixer_expected(title::kMixLength, 0x180);
    int clipped = 0, quiet = 0;
    for (int16_t s : mix.out) {
        EXPECT_LE(std::abs(s), title::kClipLimit);
        clipped += std::abs(s) == title::kClipLimit;
        quiet += std::abs(s) < title::kClipLimit;
    }
    EXPECT_GT(clipped, 0);
    EXPECT_GT(quiet, 0);
    EXPECT_EQ(mix.peak, title::kClipLimit);
}

// The stand-in's two SYS-DATA fixtures against its image (model table, item lists, pack entry,
// VS custom data and fighter words) and its data pack where the stand-in installs it: both
// players' blocks pass the game's tables and reach the VS custom data.
TEST(StandInTitle, CostumeFixturesApplyAgainstTheImageAndPack) {
    RUN_ISOLATED(({}), [] {
        namespace fs = std::filesystem;
        ISO_CHECK(ppu_game_bind() == 0);
        ISO_CHECK(ppu_load_elf(TITLE_EBOOT) == title::kEntryOpd);
        fs::path data = fs::path(TITLE_EBOOT).parent_path() / "data";
        fs::path hdd = test_temp_dir("qvra_costume_hdd");
        fs::path usrdir = hdd / "game" / "NPQZ70412" / "USRDIR";
        fs::create_directories(usrdir);
        fs::copy_file(data / title_costumes::kPackName, usrdir / title_costumes::kPackName,
                      fs::copy_options::overwrite_existing);
        host_setenv("PS3_HDD0_ROOT", hdd.string().c_str());
        lv2_fs_path_env_reload();
        cellGame_set_title_id("NPQZ70412");
        std::string p1 = (data / title_costumes::kSaveNames[0]).string(), p2 = (data / title_costumes::kSaveNames[1]).string();
        host_setenv("QV_COSTUME_SAVE", p1.c_str());
        host_setenv("QV_COSTUME_SAVE2", p2.c_str());
        vm_write32(title_costumes::kFighterArray, title::kPadFighters[0]);
        vm_write32(title_costumes::kFighterArray + 4, title::kPadFighters[1]);
        for (int p = 0; p < 2; p++)
            vm_write16(title::kPadFighters[p] + title_costumes::kItemCharacterOffset,
                       title_costumes::kFighterItemCharacter[p]);
        game_costume_init();
        testing::internal::CaptureStderr();
        game_costume_table_send(5, COSTUME_OFFLINE);
        game_costumes_apply(6, COSTUME_OFFLINE, 1);
        std::string log = testing::internal::GetCapturedStderr();
        ISO_CHECK(log.find("costume tables: read from the game's data (") != std::string::npos);
        ISO_CHECK(log.find("P1's table 273 bytes (1 character(s) customized: 03)") != std::string::npos);
        ISO_CHECK(log.find("P1 item char 3 (fighter 0x10090030): custom, P2 item char 7 (fighter 0x10090900): custom") !=
                  std::string::npos);
        for (int p = 0; p < 2; p++) {
            std::vector<uint8_t> save = title_costumes::sysdata(p);
            const uint8_t* block = save.data() + title_costumes::kSaveBlocks +
                                   title_costumes::kBlockBytes * title_costumes::kFighterItemCharacter[p];
            ISO_CHECK(std::memcmp(vm_base + title_costumes::kVsCustomData + 500 * p, block, title_costumes::kBlockBytes) == 0);
        }
        return true;
    });
}
