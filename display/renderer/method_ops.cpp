// The ops the method processor calls on the default renderer. State callbacks keep the method
// state and log; textures fill the unit table; clears keep a display clear's colour; draws are
// counted until they are recorded.
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "display/pacing_clock.h"
#include "display/renderer/renderer.h"
#include "display/renderer/texture_bind_diag.h"
#include "rsx/gcm_io.h"
#include "src/core/memory/vm.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"

namespace {

constexpr int kStateLines = 5, kTextureLines = 10;
constexpr uint32_t kFormatMask = 0x9B00, kB8OrArgb = 0x8100;
constexpr uint32_t kB8 = 0x81, kG8B8 = 0x8B, kDxt1 = 0x86, kDxt23 = 0x87, kDxt45 = 0x88, kHalf4 = 0x9A;
constexpr uint32_t kLocationLocal = 1;
constexpr float kByte = 255.0f;
const char* const kTypeNames[] = {"?", "snorm16", "float32", "float16", "ubyte", "s16", "?", "ubyte256"};

std::atomic<int> g_target_lines{0}, g_blend_lines{0}, g_depth_lines{0}, g_shader_lines{0}, g_attr_lines{0},
    g_texture_lines{0};
EnvSwitch g_resolve_auto{"TEX_RESOLVE_AUTO", ENV_SET};
EnvSwitch g_blink{"PRISMOTE_BLINKDBG", ENV_SET};

// Read through env_cached by set_vertex_attribs; RSX_VTXDBG replaces the usual limit of five
// listings.
int vtx_lines() {
    return env_int("RSX_VTXDBG", kStateLines);
}

struct ClearRgb {
    bool valid;
    float rgb[3];
};
ClearRgb read_clear_rgb() {
    ClearRgb c{};
    const char* v = env_get("CLEAR_RGB");
    // All three numbers must parse. A value such as "0.5,1" fills two of them but leaves `valid`
    // false, and clear then ignores the whole setting.
    c.valid = v && std::sscanf(v, "%f,%f,%f", &c.rgb[0], &c.rgb[1], &c.rgb[2]) == 3;
    return c;
}

int op_init(void*, uint32_t width, uint32_t height) {
    std::printf("[D3D12] Backend init(%ux%u)\n", width, height);
    return 0;
}
void op_shutdown(void*) { std::printf("[D3D12] Backend shutdown\n"); }
void op_nothing(void*) {}
void op_present(void*) { d3d12_backend_present(); }
void op_state_nothing(void*, const RsxMethodState*) {}

void set_render_target(void*, const RsxMethodState* s) {
    // The pointer is kept and not a copy, so later readers see the state as it is when they look,
    // and the state must outlive its use by the backend.
    d3d12_backend.method_state = s;
    if (report_turn(g_target_lines, kStateLines))
        std::printf("[D3D12] set_render_target(%ux%u)\n", s->clip_width, s->clip_height);
}

void set_blend(void*, const RsxMethodState* s) {
    if (report_turn(g_blend_lines, kStateLines))
        std::printf("[D3D12] set_blend(enable=%d, sfactor=0x%X, dfactor=0x%X)\n", static_cast<int>(s->blend_enable),
                    s->blend_sfactor, s->blend_dfactor);
}

void set_depth_stencil(void*, const RsxMethodState* s) {
    if (report_turn(g_depth_lines, kStateLines))
        std::printf("[D3D12] set_depth_stencil(depth=%d, stencil=%d, func=0x%X)\n", static_cast<int>(s->depth_test_enable),
                    static_cast<int>(s->stencil_test_enable), s->depth_func);
}

void set_shader(void*, const RsxMethodState* s) {
    d3d12_backend.method_state = s;
    if (report_turn(g_shader_lines, kStateLines))
        std::printf("[D3D12] set_shader: fp_addr=0x%08X, vp_load=%u, output_mask=0x%08X\n", s->fp_address, s->vp_load,
                    s->vertex_output_mask);
}

void set_vertex_attribs(void*, const RsxMethodState* s) {
    d3d12_backend.method_state = s;
    // The limit counts whole listings, each with a line for every enabled attribute. The state
    // pointer is stored before this return, so the limit affects output alone.
    if (!report_turn(g_attr_lines, env_cached<int, vtx_lines>())) return;
    std::printf("[D3D12] set_vertex_attribs:\n");
    for (uint32_t a = 0; a < RSX_ATTRIBUTES; a++) {
        const RsxVertexArray& v = s->vertex_arrays[a];
        if (v.enabled)
            std::printf("  attrib[%d]: %s x%u, stride=%u, offset=0x%X\n", static_cast<int>(a),
                        v.type < 8 ? kTypeNames[v.type] : "?", v.size, v.stride, v.offset);
    }
}

// The mask ignores bits 0x04, 0x20 and 0x40 of the format byte, so one comparison takes 0x81 and
// 0x85 with or without those flags. The other formats are compared by base, from which 0x20 and
// 0x40 are already removed.
bool unit_takes(uint32_t format, uint32_t base) {
    return (format & kFormatMask) == kB8OrArgb || base == kG8B8 || base == kDxt1 || base == kDxt23 || base == kDxt45 ||
           base == kHalf4;
}

// A bind can have two effects: a unit below D3D12_TEX_UNITS gets its table entry, and a B8 texture
// on whatever unit also becomes the glyph atlas. A bind of another format that gets past the size
// check unbinds the atlas.
void bind_texture(void*, uint32_t unit, const RsxTextureRecord* t) {
    D3d12BackendState& b = d3d12_backend;
    // The width is the upper half of the word: 0x050002D0 is 1280 x 720.
    uint32_t width = t->image_rect >> 16, height = t->image_rect & 0xFFFF;
    uint32_t format_byte = (t->format >> 8) & 0xFF, base = format_byte & 0x9F;
    if (report_turn(g_texture_lines, kTextureLines))
        std::printf("[D3D12] bind_texture(unit=%u, offset=0x%X, fmt=0x%02X, %ux%u)\n", unit, t->offset, format_byte,
                    width, height);
    // With no guest memory or an empty size the bind is dropped whole, and the unit and the atlas
    // keep what they had.
    if (!vm_base || !width || !height) return;
    uint32_t local = (t->format & 3) == kLocationLocal;
    if (unit < D3D12_TEX_UNITS) {
        if (!unit_takes(t->format, base)) {
            b.glyph.bound = 0;
            return;
        }
        uint32_t addr = d3d12_tex_resolve(local, t->offset, g_resolve_auto.on());
        // The address that the checks return is the one stored, so they can replace the resolved
        // one.
        addr = d3d12_tex_bind_checks(unit, t->offset, t->format, width, height, local, addr);
        b.tex_units[unit] = {addr, t->offset, width, height, format_byte, t->control1, t->format >> 16,
                             (t->format >> 2) & 1, 1};
    }
    if (base != kB8) {
        b.glyph.bound = 0;
        return;
    }
    D3d12GlyphAtlas& g = b.glyph;
    g.addr = d3d12_tex_resolve(local, t->offset, false);
    // The upload mark is cleared when the size differs; `changed` below is set on every B8 bind,
    // even of the same atlas.
    if (g.width != width || g.height != height) g.uploaded = 0;
    g.width = width, g.height = height;
    g.bound = g.changed = 1;
}

void clear(void*, uint32_t, uint32_t colour, float, uint32_t) {
    // The colour word holds A, R, G, B from the top byte down: 0xFF804000 becomes about 0.50,
    // 0.25, 0 with alpha 1. CLEAR_RGB replaces the first three and leaves alpha as the game set
    // it.
    float c[4] = {((colour >> 16) & 0xFF) / kByte, ((colour >> 8) & 0xFF) / kByte, (colour & 0xFF) / kByte,
                  (colour >> 24) / kByte};
    const ClearRgb& over = env_cached<ClearRgb, read_clear_rgb>();
    if (over.valid)
        for (int i = 0; i < 3; i++)
            c[i] = over.rgb[i];
    d3d12_backend_clear(c);
}

void draw_arrays(void*, uint32_t prim, uint32_t first, uint32_t count) { d3d12_backend_draw_arrays(prim, first, count); }
void draw_indexed(void*, uint32_t prim, uint32_t first, uint32_t count) {
    d3d12_backend_draw_indexed(prim, first, count);
}

} // namespace

// The table is filled by position, so its entries must stay in the order in which RsxBackendOps
// declares them.
RsxBackendOps d3d12_backend_ops = {
    nullptr,           op_init,          op_shutdown,        op_nothing,        op_nothing, op_present,
    set_render_target, op_state_nothing, set_blend,          set_depth_stencil, nullptr,    nullptr,
    set_shader,        set_vertex_attribs, clear,            draw_arrays,       draw_indexed, bind_texture,
};

void d3d12_backend_present() {
    D3d12BackendState& b = d3d12_backend;
    // Printed before the reset below, so the line shows the clears since the previous present.
    if (g_blink.on()) std::printf("[PRESENT] draws=%u clears_since_last=%u\n", b.record_count, b.clears_since_present);
    b.clears_since_present = 0;
    // A frame without records is still replayed. One that has records is replayed only if
    // d3d12_onscreen_draw finds a draw for the screen.
    if (b.ready && (!b.record_count || d3d12_onscreen_draw())) d3d12_replay_frame();
    uint64_t now = display_clock_ms();
    // The count is stored unscaled once at least a second has passed: 60 frames over 1010 ms are
    // kept as 60.
    if (now - b.fps_tick_ms >= 1000) {
        b.fps = static_cast<uint32_t>(b.frame_counter);
        b.fps_tick_ms = now;
        b.frame_counter = 0;
    }
}
