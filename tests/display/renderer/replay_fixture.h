#pragma once
// A frame of VP draws as the title's would be: a vertex program passing position and colour, a
// fragment program writing the colour, quads in clip space from guest arrays.
#include <bit>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "display/renderer/renderer.h"
#include "gcm_test_support.h"
#include "rsx/fp_decode.h"
#include "rsx/gcm_flip.h"
#include "rsx/vp_decode.h"
#include "rsx_asm.h"

inline constexpr uint32_t kOffscreen = 0x400000;
inline constexpr uint32_t kPositions = 0x1000, kColours = 0x2000, kFp = 0x20000, kMainLocation = 2;

inline void put_floats(uint32_t io, std::initializer_list<float> values) {
    for (float v : values) {
        uint32_t w = __builtin_bswap32(std::bit_cast<uint32_t>(v));
        std::memcpy(vm_base + TEST_IO_AREA + io, &w, 4);
        io += 4;
    }
}

// A quad from (x0, y0) to (x1, y1) in clip space at depth z, one colour.
inline void quad(uint32_t first, float x0, float y0, float x1, float y1, float r, float g, float b,
                 float z = 0.5f) {
    const float corners[4][2] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
    for (uint32_t i = 0; i < 4; i++) {
        put_floats(kPositions + 16 * (first + i), {corners[i][0], corners[i][1], z, 1});
        put_floats(kColours + 16 * (first + i), {r, g, b, 1});
    }
}

inline bool bring_up(RsxMethodState* s) {
    gcm_test_fresh();
    if (d3d12_backend_init(1280, 720, "Lantern") != 0) return false;
    if (cellGcmSetDisplayBuffer(0, TEST_DISPLAY, 5120, 1280, 720) != GCM_OK) return false;
    rsx_method_state_init(s);
    d3d12_backend.method_state = s;
    std::vector<uint32_t> vp = vp_assemble({vp_vec(VP_VEC_MOV, "xyzw", 63, {vin()}, 0), [] {
                                                VpOp c = vp_vec(VP_VEC_MOV, "xyzw", 63, {vin()}, 1);
                                                c.input = 3;
                                                return c;
                                            }()});
    std::memcpy(s->vp_ucode, vp.data(), 4 * vp.size());
    s->vp_ucode_bytes = static_cast<uint32_t>(4 * vp.size());
    s->vp_generation++;
    FpOp mov = fp_op(FP_MOV, 0, {fin(1)});
    mov.mask = "xyzw";
    std::vector<uint8_t> fp = fp_assemble({mov});
    std::memcpy(vm_base + TEST_IO_AREA + kFp, fp.data(), fp.size());
    s->shader_program = kFp | kMainLocation;
    s->vertex_arrays[0] = {0, 0x80000000 | kPositions, 16, 4, 2, 0, 1};
    s->vertex_arrays[3] = {0, 0x80000000 | kColours, 16, 4, 2, 0, 1};
    s->color_target = 1, s->color_offset[0] = TEST_DISPLAY, s->clip_width = 1280, s->clip_height = 720;
    s->viewport_width = 1280, s->viewport_height = 720;
    s->color_mask = 0x01010101;
    return true;
}

// Runs body(s) in a process of its own on the off-screen renderer, once `up` has set up its frame
// in s.
template <typename Body> void run_offscreen(bool (*up)(RsxMethodState*), Body body) {
    RUN_ISOLATED(({{"RSX_OFFSCREEN", "1"}}), [&] {
        auto s = std::make_unique<RsxMethodState>();
        ISO_CHECK(up(s.get()));
        return body(s.get());
    });
}

