// The fragment-program pipeline cache on the host's GPU back end: its key, one compile for the
// prepass and the pass, constants through the draw's slot, literal programs, remembered failures
// and the oldest entry retired when the cache is full.
#include <memory>
#include <string>

#include "display/renderer/renderer.h"
#include "replay_fixture.h"

namespace {

constexpr uint32_t kFpWord = kFp | kMainLocation;

// r0 = colour x constant, or `extra` more instructions that each read a constant of their own.
std::vector<uint8_t> tint(float red, uint32_t extra = 0) {
    std::vector<FpOp> ops;
    for (uint32_t i = 0; i < extra; i++) {
        FpOp add = fp_op(FP_ADD, 1, {fr(1), fconst()});
        add.mask = "xyzw";
        add.constant[0] = static_cast<float>(i);
        ops.push_back(add);
    }
    FpOp mul = fp_op(FP_MUL, 0, {fin(1), fconst()});
    mul.mask = "xyzw";
    mul.constant[0] = red, mul.constant[1] = 0.5f, mul.constant[2] = 0.25f, mul.constant[3] = 1;
    ops.push_back(mul);
    return fp_assemble(ops);
}

void put_program(const std::vector<uint8_t>& bytes) { std::memcpy(vm_base + TEST_IO_AREA + kFp, bytes.data(), bytes.size()); }

const float* fp_slot(uint32_t slot) {
    const D3d12BackendState& b = d3d12_backend;
    return reinterpret_cast<const float*>(b.fp_constants + (uint64_t{b.vp_parity & 1} * D3D12_MAX_RECORDS + slot) *
                                                               D3D12_FRAG_CONST_SLOT_BYTES);
}

GpuPipeline* request(int32_t nrt = 1, uint32_t shctl = 0, uint32_t cube = 0, uint32_t cmask = 15, uint32_t blend = 0,
                     int32_t vs_idx = 0) {
    return d3d12_pso_for_draw(vs_idx, d3d12_vs_slot_hash(vs_idx), kFpWord, blend, nrt, GPU_FORMAT_RGBA8, shctl, cmask,
                              0, cube);
}

// The fixture's frame with its vertex program cached in slot 0 and the VP pipeline ready.
bool ready(RsxMethodState* s) { return bring_up(s) && d3d12_vs_for_draw(s) == 0 && d3d12_backend.vs.vp_ready; }

TEST(PsoCache, KeysCompilesAndConstants) {
    RUN_ISOLATED(({{"RSX_OFFSCREEN", "1"}}), [] {
        auto s = std::make_unique<RsxMethodState>();
        ISO_CHECK(ready(s.get()));
        const D3d12PsoCache& c = d3d12_backend.pso;
        put_program(tint(0.75f));
        testing::internal::CaptureStdout();
        // Prepass and pass: one compile.
        GpuPipeline* first = request();
        ISO_CHECK(first && request() == first && c.count == 1 && c.requests == 2 && c.misses == 1);
        ISO_CHECK(c.entries[0].key.literal == 0 && c.entries[0].key.vs_idx == 0);
        // New constants in place: the same pipeline; the slot carries them.
        put_program(tint(0.125f));
        ISO_CHECK(request() == first && c.count == 1);
        d3d12_fp_constants(7, kFpWord);
        const float* k = fp_slot(7);
        ISO_CHECK(k[0] == 0.125f && k[1] == 0.5f && k[2] == 0.25f && k[3] == 1);
        ISO_CHECK(k[4] == 0 && k[5] == 1 && k[6] == 0 && k[7] == 0);  // the alpha word after them
        // Target counts clamp; shctl and cube masks make keys of their own.
        struct Case {
            const char* name;
            int32_t nrt;
            uint32_t shctl, cube;
            uint32_t key_nrt;
        };
        for (const Case& t : {Case{"nrt 0 is 1", 0, 0, 0, 1}, Case{"nrt 7 is 4", 7, 0, 0, 4},
                              Case{"shctl", 1, 0x40, 0, 1}, Case{"cube unit 2", 1, 0, 4, 1}}) {
            uint32_t before = c.count;
            GpuPipeline* p = request(t.nrt, t.shctl, t.cube);
            ISO_CHECK(p != nullptr);
            const D3d12PsoKey& key = c.entries[c.count - 1].key;
            if (!(key.nrt == t.key_nrt && c.count == before + (t.nrt == 0 ? 0u : 1u))) {
                std::fprintf(stderr, "case %s: nrt %u count %u\n", t.name, key.nrt, c.count);
                return false;
            }
        }
        // A stale or absent vertex shader slot: the fallback shader, keyed -1 and hash 0.
        GpuPipeline* fallback = d3d12_pso_for_draw(0, 0x1234, kFpWord, 0, 1, GPU_FORMAT_RGBA8, 0, 15, 0, 0);
        ISO_CHECK(fallback && fallback != first);
        ISO_CHECK(c.entries[c.count - 1].key.vs_idx == -1 && c.entries[c.count - 1].key.vs_hash == 0);
        ISO_CHECK(request(1, 0, 0, 15, 0, 5) == fallback);
        // More constants than the slot holds: literal constants, keyed over every byte, no slot copy.
        put_program(tint(0.5f, D3D12_FP_SLOT_CONSTANTS));
        GpuPipeline* literal = request();
        ISO_CHECK(literal && c.entries[c.count - 1].key.literal == 1);
        uint32_t literal_count = c.count;
        put_program(tint(0.25f, D3D12_FP_SLOT_CONSTANTS));
        ISO_CHECK(request() != literal && c.count == literal_count + 1);
        std::string out = testing::internal::GetCapturedStdout();
        ISO_CHECK(count_lines_with(out, "[FP] guest FP pipeline ready (fp=0x00020002)") == static_cast<int>(c.count));
        return true;
    });
}

TEST(PsoCache, FailuresAreRememberedAndFullCachesRetire) {
    RUN_ISOLATED(({{"RSX_OFFSCREEN", "1"}}), [] {
        auto s = std::make_unique<RsxMethodState>();
        ISO_CHECK(ready(s.get()));
        D3d12BackendState& b = d3d12_backend;
        const D3d12PsoCache& c = b.pso;
        ISO_CHECK(d3d12_pso_for_draw(0, 0, 0, 0, 1, GPU_FORMAT_RGBA8, 0, 15, 0, 0) == nullptr);  // no program
        ISO_CHECK(d3d12_pso_for_draw(0, 0, 0xFFFFFF02, 0, 1, GPU_FORMAT_RGBA8, 0, 15, 0, 0) == nullptr);
        // A key that fails to compile (here: a root signature without the constants' register) is
        // not compiled again, though the cause has gone.
        put_program(tint(1));
        GpuRootSignature* root = b.vp_root;
        b.vp_root = b.host_root;
        testing::internal::CaptureStdout();
        ISO_CHECK(request() == nullptr);
        b.vp_root = root;
        ISO_CHECK(request() == nullptr);
        std::string out = testing::internal::GetCapturedStdout();
        ISO_CHECK(count_lines_with(out, "[FP] PS compile FAIL (fp=0x00020002): ") == 1);
        ISO_CHECK(c.count == 0 && c.failed.count == 1 && c.misses == 2);
        ISO_CHECK(request(1, 0, 0, 7) != nullptr && c.count == 1);  // another key compiles
        // 257 keys: the oldest entry is replaced in place and its pipeline waits on the retire list.
        testing::internal::CaptureStdout();
        for (uint32_t key = 0; key < D3D12_PSO_SLOTS; key++)
            ISO_CHECK(request(1, 0, 0, key & 15, (key >> 4) << 1 | 1) != nullptr);
        testing::internal::GetCapturedStdout();
        ISO_CHECK(c.count == D3D12_PSO_SLOTS && b.retire.count == 1);
        ISO_CHECK(c.entries[0].key.cmask == 15 && c.entries[0].key.blend == 31 && c.entries[1].key.cmask == 0);
        return true;
    });
}

} // namespace
