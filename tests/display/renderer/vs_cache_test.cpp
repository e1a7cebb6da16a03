// The vertex-shader cache on the host's GPU back end: hits by program hash from the start slot,
// the oldest entry replaced in place, failures remembered until the program changes, and the VP
// pipeline built once.
#include <memory>
#include <string>

#include "display/renderer/renderer.h"
#include "gcm_test_support.h"
#include "rsx/vp_decode.h"
#include "rsx_asm.h"

namespace {

// o[0] = v[0]; o[1] = c[k]: a distinct program for each k.
std::vector<uint32_t> program(uint32_t k) {
    VpOp pos = vp_vec(VP_VEC_MOV, "xyzw", 63, {vin()}, 0);
    VpOp colour = vp_vec(VP_VEC_MOV, "xyzw", 63, {vconst()}, 1);
    colour.constant = k;
    return vp_assemble({pos, colour});
}

void load(RsxMethodState* s, const std::vector<uint32_t>& words, uint32_t start = 0) {
    std::memcpy(s->vp_ucode, words.data(), 4 * words.size());
    s->vp_ucode_bytes = static_cast<uint32_t>(4 * words.size());
    s->vp_start = start;
    s->vp_generation++;  // as the method processor counts every upload
}

TEST(VsCache, ProgramHashIsFnv1a) {
    struct Case {
        const char* text;
        uint32_t hash;
    };
    for (const Case& c : {Case{"", 0x811C9DC5u}, Case{"a", 0xE40C292Cu}, Case{"foobar", 0xBF9CF968u}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(d3d12_program_hash(c.text, static_cast<uint32_t>(std::strlen(c.text))), c.hash);
    }
}

TEST(VsCache, HitsReplacementFailuresAndThePipeline) {
    RUN_ISOLATED(({{"RSX_OFFSCREEN", "1"}}), [] {
        gcm_test_fresh();
        ISO_CHECK(d3d12_backend_init(1280, 720, "Lantern") == 0);
        D3d12BackendState& b = d3d12_backend;
        const D3d12VsCache& c = b.vs;
        auto s = std::make_unique<RsxMethodState>();
        rsx_method_state_init(s.get());
        ISO_CHECK(d3d12_vs_for_draw(nullptr) == -1);
        load(s.get(), {0, 0, 0});  // 12 bytes: too short
        ISO_CHECK(d3d12_vs_for_draw(s.get()) == -1);
        testing::internal::CaptureStdout();
        load(s.get(), program(0));
        ISO_CHECK(d3d12_vs_for_draw(s.get()) == 0);
        ISO_CHECK(c.vp_ready == 1 && c.fallback_pso && c.generation == 1);
        ISO_CHECK(d3d12_vs_for_draw(s.get()) == 0 && c.count == 1);
        // A start slot at or past the program's end is the whole store.
        load(s.get(), program(0), 5);
        ISO_CHECK(d3d12_vs_for_draw(s.get()) == 0 && c.count == 1);
        // Bytes before the start slot do not count: a different first instruction, same rest.
        std::vector<uint32_t> shifted = program(0), other = program(9);
        shifted.insert(shifted.begin(), other.begin(), other.begin() + 4);
        load(s.get(), shifted, 1);
        ISO_CHECK(d3d12_vs_for_draw(s.get()) == 0 && c.count == 1);
        // Sixteen more programs: the seventeenth replaces the oldest in place, the rest keep their slots.
        uint32_t first_hash = d3d12_vs_slot_hash(0);
        for (uint32_t k = 1; k < D3D12_VS_SLOTS; k++) {
            load(s.get(), program(k));
            ISO_CHECK(d3d12_vs_for_draw(s.get()) == static_cast<int32_t>(k));
        }
        uint32_t hash1 = d3d12_vs_slot_hash(1);
        load(s.get(), program(D3D12_VS_SLOTS));
        ISO_CHECK(d3d12_vs_for_draw(s.get()) == 0);
        ISO_CHECK(d3d12_vs_slot_hash(1) == hash1 && d3d12_vs_slot_hash(0) != first_hash);
        ISO_CHECK(d3d12_vs_of_record(1, hash1) == c.entries[1].code);
        ISO_CHECK(d3d12_vs_of_record(0, first_hash) == nullptr && c.misses == 1);
        ISO_CHECK(d3d12_vs_of_record(-1, 0) == nullptr && c.misses == 1);
        ISO_CHECK(b.retire.count == 1);  // the replaced shader waits for its frame
        // A compile that fails is not tried again for the same bytes.
        GpuDevice* device = b.device;
        b.device = nullptr;
        load(s.get(), program(40));
        ISO_CHECK(d3d12_vs_for_draw(s.get()) == -1);
        b.device = device;
        ISO_CHECK(d3d12_vs_for_draw(s.get()) == -1);
        load(s.get(), program(41));
        ISO_CHECK(d3d12_vs_for_draw(s.get()) >= 0);
        std::string out = testing::internal::GetCapturedStdout();
        ISO_CHECK(count_lines_with(out, "[VP] per-draw VS cached (hash=") == 6);
        ISO_CHECK(out.find("[VP] per-draw VS cached (hash=0x") != std::string::npos &&
                  out.find(", 2 instrs, slot 0)\n") != std::string::npos);
        ISO_CHECK(count_lines_with(out, "[VP] pipeline ready (2 instrs)") == 1);
        ISO_CHECK(count_lines_with(out, "[VP] colour pipeline ready") == 1);
        ISO_CHECK(count_lines_with(out, "[VP] per-draw VS compile FAIL (hash=") == 1);
        return true;
    });
}

TEST(VsCache, AFailedPipelineIsRetriedOnlyForOtherBytes) {
    RUN_ISOLATED(({{"RSX_OFFSCREEN", "1"}}), [] {
        gcm_test_fresh();
        ISO_CHECK(d3d12_backend_init(1280, 720, "Lantern") == 0);
        D3d12BackendState& b = d3d12_backend;
        auto s = std::make_unique<RsxMethodState>();
        rsx_method_state_init(s.get());
        b.method_state = s.get();
        load(s.get(), {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF});
        testing::internal::CaptureStdout();
        GpuDevice* device = b.device;
        b.device = nullptr;  // every compile fails
        d3d12_vp_pipeline_init();
        b.device = device;
        d3d12_vp_pipeline_init();  // the same store: not tried again
        std::string out = testing::internal::GetCapturedStdout();
        ISO_CHECK(b.vs.vp_ready == 0 && b.vs.generation == 0);
        ISO_CHECK(count_lines_with(out, "[VP] ") == 1);
        testing::internal::CaptureStdout();
        load(s.get(), program(3));
        d3d12_vp_pipeline_init();
        out = testing::internal::GetCapturedStdout();
        ISO_CHECK(b.vs.vp_ready == 1 && b.vs.generation == 1);
        ISO_CHECK(out.find("[VP] pipeline ready (2 instrs)\n") != std::string::npos);
        return true;
    });
}

} // namespace
