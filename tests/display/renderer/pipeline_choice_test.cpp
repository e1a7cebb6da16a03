// The replay's pipeline choice: the key a record gives, the host-vertex preferences and the VP
// pass's default.
#include <memory>

#include "display/renderer/pipeline_choice.h"
#include "display/renderer/renderer.h"
#include "test_support.h"

namespace {

// Checks how a draw record turns into pipeline key parts and how one pipeline is picked from
// several candidates. Records are filled by hand, and small integers stand as pipeline pointers
// that are only compared, so no GPU object is needed. The selection test writes its candidates
// into the global d3d12_backend, calls the choosers and clears the fields again at the end.
GpuPipeline* fake(uintptr_t n) { return reinterpret_cast<GpuPipeline*>(n); }

TEST(PsoChoice, KeyOfARecord) {
    struct Case {
        const char* name;
        uint32_t rt, rt_fmt, mrt[3];
        uint32_t cube_units;  // units valid with a cube map
        uint32_t targets;
        GpuFormat format;
    };
    for (const Case& c : {
             Case{"back buffer whatever its format", 0, 0x0C, {0, 0, 0}, 0, 1, GPU_FORMAT_RGBA8},
             Case{"fp16 surface", 0x1000, 0x0B, {0, 0, 0}, 0, 1, GPU_FORMAT_RGBA16F},
             Case{"fp32 x4 surface", 0x1000, 0x0C, {0, 0, 0}, 0, 1, GPU_FORMAT_RGBA32F},
             Case{"fp32 surface", 0x1000, 0x2D, {0, 0, 0}, 0, 1, GPU_FORMAT_R32F},
             Case{"two leading targets, then a hole", 0x1000, 8, {0x2000, 0x3000, 0}, 0, 3, GPU_FORMAT_RGBA8},
             Case{"a hole first ends the count", 0x1000, 8, {0, 0x3000, 0x4000}, 0, 1, GPU_FORMAT_RGBA8},
             Case{"four targets", 0x1000, 8, {1, 2, 3}, 0, 4, GPU_FORMAT_RGBA8},
             Case{"cube on unit 2", 0x1000, 8, {0, 0, 0}, 4, 1, GPU_FORMAT_RGBA8},
         }) {
        SCOPED_TRACE(c.name);
        D3d12DrawRecord r{};
        r.rt = c.rt, r.rt_fmt = c.rt_fmt;
        std::memcpy(r.mrt, c.mrt, sizeof r.mrt);
        D3d12TexUnit* units[4] = {&r.t0, &r.t1, &r.t2, &r.t3};
        // Every unit has its cube flag set and only validity varies, so the mask must depend on
        // valid units. With cube_units 4, only unit 2 is valid and the mask is 4.
        for (uint32_t u = 0; u < 4; u++)
            units[u]->cube = 1, units[u]->valid = (c.cube_units >> u) & 1;
        EXPECT_EQ(d3d12_record_targets(r), c.targets);
        EXPECT_EQ(d3d12_record_format(r), c.format);
        EXPECT_EQ(d3d12_record_cube_mask(r), c.cube_units);
    }
}

TEST(PsoChoice, CubeMaskOffBySwitch) {
    RUN_ISOLATED(({{"RSX_CUBE_TEX", "0"}}), [] {
        D3d12DrawRecord r{};
        // With the switch at its default this record would give mask 4, so 0 can only come from
        // the variable.
        r.t2.valid = r.t2.cube = 1;
        return d3d12_record_cube_mask(r) == 0;
    });
}

TEST(PsoChoice, HostPreferencesAndTheVpDefault) {
    D3d12BackendState& b = d3d12_backend;
    struct Case {
        const char* name;
        uint32_t topo, textured, uploaded;
        bool line, point, tex;
        uintptr_t want;
    };
    for (const Case& c : {
             Case{"triangles", 4, 0, 0, true, true, true, 1},
             Case{"line strip", 3, 0, 0, true, true, true, 2},
             Case{"line strip without a line pipeline", 3, 0, 0, false, true, true, 1},
             Case{"points", 1, 0, 0, true, true, true, 3},
             Case{"textured once uploaded", 4, 1, 1, true, true, true, 4},
             Case{"textured before any upload", 2, 1, 0, true, true, true, 2},
         }) {
        SCOPED_TRACE(c.name);
        b.pso_triangle = fake(1), b.pso_line = c.line ? fake(2) : nullptr, b.pso_point = c.point ? fake(3) : nullptr;
        b.pso_textured = c.tex ? fake(4) : nullptr;
        b.glyph.uploaded = c.uploaded;
        D3d12DrawRecord r{};
        r.topo = c.topo, r.textured = c.textured;
        // Topologies 2 and 3 both take the line pipeline, and a missing line pipeline falls back
        // to the triangle one.
        EXPECT_EQ(d3d12_host_pso(r), fake(c.want));
    }
    struct Vp {
        uint32_t uploaded;
        bool fallback, colour;
        uintptr_t want;
    };
    // After an upload the fallback pipeline is preferred, before it the colour one. Either stands
    // in when the other is missing, and null comes back only when both are.
    for (const Vp& v : {Vp{1, true, true, 5}, Vp{0, true, true, 6}, Vp{0, true, false, 5}, Vp{1, false, true, 6},
                        Vp{0, false, false, 0}}) {
        b.glyph.uploaded = v.uploaded;
        b.vs.fallback_pso = v.fallback ? fake(5) : nullptr, b.vs.colour_pso = v.colour ? fake(6) : nullptr;
        EXPECT_EQ(d3d12_vp_default_pso(), fake(v.want));
    }
    D3d12DrawRecord none{};
    // The last host case left all four host pipelines set, so null here does not come from a lack
    // of candidates.
    EXPECT_EQ(d3d12_record_pso(none), nullptr) << "no program, no pipeline";
    // The backend outlives this test, and a later user would take these small integers for real
    // pipelines.
    b.pso_triangle = b.pso_line = b.pso_point = b.pso_textured = nullptr;
    b.vs.fallback_pso = b.vs.colour_pso = nullptr;
    b.glyph.uploaded = 0;
}

} // namespace
