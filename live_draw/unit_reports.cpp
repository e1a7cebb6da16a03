/*
 * Prints diagnostic text about the textures a draw samples: whether a texture matched a live
 * surface, which unit setups read the PS1 VRAM window, and the state and first vertices of draws
 * that sample its start. The report functions do not look at the environment switches themselves,
 * so the caller has to ask those first. Counters in the struct passed in limit how much each
 * report prints over all calls that share it.
 */
#include "live_draw/unit_reports.h"

#include <cstring>

#include "live_draw/context.h"
#include "live_draw/draw_identity.h"
#include "rsx/method_state.h"
#include "src/core/process/env.h"

namespace {

constexpr uint32_t kUnits = 16;
constexpr uint32_t kByte = 0xFF;
LdUnitReports g_reports;
EnvSwitch alias_switch{"LD_ALIAS_DBG", ENV_SET};
EnvSwitch units_switch{"LD_UNITS", ENV_SET};
EnvSwitch uv_switch{"LD_UVDBG", ENV_SET};
constexpr uint32_t kHalf = 16, kLow = 0xFFFF;

// Only the start offset is compared, with the end exclusive: a texture that begins below the
// window and reaches into it does not count.
bool in_window(const RsxTextureInfo& t) {
    return t.enabled && t.in_main && t.offset >= LD_PS1_VRAM_FROM && t.offset < LD_PS1_VRAM_END;
}

} // namespace

bool ld_alias_report_on() {
    return alias_switch.on();
}

bool ld_units_report_on() {
    return units_switch.on();
}

bool ld_uvdbg_on() {
    return uv_switch.on();
}

namespace {

// Methods are numbered in bytes and registers are 4 bytes each, so method 0x304 is register 193.
uint32_t reg(const RsxRegisterState* s, uint32_t method) {
    return s->regs[method / 4];
}

void uv_state(FILE* out, const LdUvDraw& d) {
    const RsxRegisterState* s = d.state;
    RsxViewportInfo vp = rsx_state_viewport(s);
    // Each scissor register packs the origin in its low half and the extent in its high half:
    // 0x02800010 prints as 16+640.
    const uint32_t sh = reg(s, RSX_SCISSOR_H), sv = reg(s, RSX_SCISSOR_V);
    std::fprintf(
        out,
        "[uvdbg]   vp=(%u,%u %ux%u) scale=(%.2f %.2f) xlate=(%.2f %.2f) scissor=(%u+%u, %u+%u) depth_test=%u "
        "zwrite=%u zfunc=0x%X colmask=0x%08X blend=%u cull=%u/%u surf=%ux%u\n",
        vp.x, vp.y, vp.width, vp.height, static_cast<double>(vp.scale[0]), static_cast<double>(vp.scale[1]),
        static_cast<double>(vp.offset[0]), static_cast<double>(vp.offset[1]), sh & kLow, sh >> kHalf,
        sv & kLow, sv >> kHalf, reg(s, RSX_DEPTH_TEST_ENABLE) & 1, reg(s, RSX_DEPTH_MASK) & 1,
        reg(s, RSX_DEPTH_FUNC), reg(s, RSX_COLOR_MASK), reg(s, RSX_BLEND_ENABLE) & 1,
        reg(s, RSX_CULL_FACE_ENABLE) & 1, reg(s, RSX_CULL_FACE), d.surface_w, d.surface_h);
    // Constants the draw does not have print as zeros; the printed count tells them from real
    // zeros.
    float c[2][4] = {};
    for (uint32_t i = 0; i < 2 && i < d.fp_constants && d.fp_values; i++)
        for (uint32_t k = 0; k < 4; k++)
            c[i][k] = d.fp_values[i][k];
    std::fprintf(
        out, "[uvdbg]   fp_const count=%u mode=%c c0=(%.6f %.6f %.6f %.6f) c1=(%.6f %.6f %.6f %.6f)\n",
        d.fp_constants, d.buffered ? 'b' : 'p', static_cast<double>(c[0][0]), static_cast<double>(c[0][1]),
        static_cast<double>(c[0][2]), static_cast<double>(c[0][3]), static_cast<double>(c[1][0]),
        static_cast<double>(c[1][1]), static_cast<double>(c[1][2]), static_cast<double>(c[1][3]));
}

// Attribute `a` of vertex `v`: the fetched value at `at`, or the attribute's constant value.
const char* uv_attribute(const LdUvDraw& d, uint32_t v, int32_t at, uint32_t a, float out[4]) {
    if (at < 0) {
        rsx_state_vertex_attr_value(d.state, a, out);
        return "(const)";
    }
    // With a stride of 32 and `at` 16, vertex 2 is read from offset 80. Four floats are always
    // copied, and the caller keeps `v` below the fetched count.
    std::memcpy(out, d.vertices + static_cast<size_t>(v) * d.stride + static_cast<uint32_t>(at),
                sizeof(float) * 4);
    return "";
}

void uv_vertices(FILE* out, const LdUvDraw& d) {
    // Without fetched vertex data nothing is printed, even when both attributes are constant.
    for (uint32_t v = 0; d.vertices && v < d.fetched && v < LD_UV_VERTICES; v++) {
        float p[4], t[4];
        const char* pn = uv_attribute(d, v, d.position_at, 0, p);
        const char* tn = uv_attribute(d, v, d.texcoord_at, LD_UV_TEXCOORD, t);
        std::fprintf(out, "[uvdbg]   v%u pos%s(%.1f %.1f) tc%s(%.4f %.4f)\n", v, pn,
                     static_cast<double>(p[0]), static_cast<double>(p[1]), tn, static_cast<double>(t[0]),
                     static_cast<double>(t[1]));
    }
}

} // namespace

void ld_uvdbg_report(LdUnitReports* r, FILE* out, const LdUvDraw& d) {
    // The limit counts reported units across draws, not per draw, and can end the loop in the
    // middle of a draw's units.
    for (uint32_t u = 0; u < kUnits && r->uv_units < LD_UV_UNITS; u++) {
        RsxTextureInfo t = rsx_state_texture(d.state, u);
        // Stricter than the window test of the units report: the texture has to begin exactly at
        // the window's first byte.
        if (!t.enabled || !t.in_main || t.offset != LD_PS1_VRAM_FROM) continue;
        r->uv_units++;
        std::fprintf(out, "[uvdbg] unit=%u ps1fb %ux%u pitch=%u fmt=0x%02X base=0x%X target=%u\n", u, t.width,
                     t.height, t.pitch, t.format & kByte, t.offset, static_cast<uint32_t>(d.target));
        uv_state(out, d);
        uv_vertices(out, d);
    }
}

void ld_alias_report(LdUnitReports* r, FILE* out, const LiveDrawContext* c, const RsxTextureInfo& t,
                     int32_t surface, int32_t target) {
    // A negative `surface` means no match was found. Misses and hits have separate counters, so a
    // flood of one does not use up the other's reports.
    if (surface < 0) {
        if (r->misses >= LD_ALIAS_REPORTS) return;
        r->misses++;
        std::fprintf(out, "[alias-miss] tex %u:0x%08X fmt=0x%02X %ux%u target=%u surf:", t.in_main, t.offset,
                     t.format & kByte, t.width, t.height, static_cast<uint32_t>(target));
        for (uint32_t i = 0; i < c->surface_count; i++) {
            const LiveSurface& s = c->surfaces[i];
            // Slots without a texture are left out, but the printed index is the real slot number,
            // so gaps in the list show unused slots.
            if (s.texture)
                std::fprintf(out, " [%u]%u:0x%08X %ux%u", i, s.in_main, s.offset, s.width, s.height);
        }
        std::fputc('\n', out);
        return;
    }
    if (r->hits >= LD_ALIAS_REPORTS) return;
    r->hits++;
    const LiveSurface& s = c->surfaces[surface];
    std::fprintf(out, "[alias-hit] tex %u:0x%08X fmt=0x%02X %ux%u -> surface[%d] %u:0x%08X %ux%u\n",
                 t.in_main, t.offset, t.format & kByte, t.width, t.height, surface, s.in_main, s.offset,
                 s.width, s.height);
}

// Prints each distinct unit setup once. A setup is known by a hash over the number, offset and
// format of its enabled units, so a draw that differs only in texture size or pitch counts as
// already seen. After LD_UNIT_CONFIGS setups it returns before reading any unit.
void ld_units_report(LdUnitReports* r, FILE* out, const RsxRegisterState* state) {
    if (r->configs >= LD_UNIT_CONFIGS) return;
    RsxTextureInfo units[kUnits];
    bool any = false;
    uint64_t h = LD_FNV_BASIS;
    for (uint32_t u = 0; u < kUnits; u++) {
        units[u] = rsx_state_texture(state, u);
        if (!units[u].enabled) continue;
        any = any || in_window(units[u]);
        // The unit number is part of the key, so the same texture moved to another unit makes a
        // new setup.
        const uint32_t key[3] = {u, units[u].offset, units[u].format};
        h = ld_fnv1a(h, key, sizeof key);
    }
    // One enabled unit inside the window is enough, and the line then lists all enabled units,
    // including those outside it. Setups without one are dropped before they take a place in
    // `seen`.
    if (!any) return;
    for (uint32_t i = 0; i < r->configs; i++)
        if (r->seen[i] == h) return;
    r->seen[r->configs++] = h;
    std::fputs("[units] draw sampling PS1 VRAM:", out);
    for (uint32_t u = 0; u < kUnits; u++) {
        const RsxTextureInfo& t = units[u];
        if (t.enabled)
            std::fprintf(out, " u%u[%u:0x%08X fmt=0x%02X %ux%u p=%u]", u, t.in_main, t.offset,
                         t.format & kByte, t.width, t.height, t.pitch);
    }
    std::fputc('\n', out);
}

// Hands out the one file-wide set of counters; callers that pass it share its limits, while a
// struct of their own starts a separate count.
LdUnitReports* ld_unit_reports() {
    return &g_reports;
}
