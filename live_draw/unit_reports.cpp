#include "live_draw/unit_reports.h"

#include "live_draw/context.h"
#include "live_draw/draw_identity.h"
#include "src/core/process/env.h"

namespace {

constexpr uint32_t kUnits = 16;
constexpr uint32_t kByte = 0xFF;
LdUnitReports g_reports;
EnvSwitch alias_switch{"LD_ALIAS_DBG", ENV_SET};
EnvSwitch units_switch{"LD_UNITS", ENV_SET};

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

void ld_alias_report(LdUnitReports* r, FILE* out, const LiveDrawContext* c, const RsxTextureInfo& t,
                     int32_t surface, int32_t target) {
    if (surface < 0) {
        if (r->misses >= LD_ALIAS_REPORTS) return;
        r->misses++;
        std::fprintf(out, "[alias-miss] tex %u:0x%08X fmt=0x%02X %ux%u target=%u surf:", t.in_main, t.offset,
                     t.format & kByte, t.width, t.height, static_cast<uint32_t>(target));
        for (uint32_t i = 0; i < c->surface_count; i++) {
            const LiveSurface& s = c->surfaces[i];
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

void ld_units_report(LdUnitReports* r, FILE* out, const RsxRegisterState* state) {
    if (r->configs >= LD_UNIT_CONFIGS) return;
    RsxTextureInfo units[kUnits];
    bool any = false;
    uint64_t h = LD_FNV_BASIS;
    for (uint32_t u = 0; u < kUnits; u++) {
        units[u] = rsx_state_texture(state, u);
        if (!units[u].enabled) continue;
        any = any || in_window(units[u]);
        const uint32_t key[3] = {u, units[u].offset, units[u].format};
        h = ld_fnv1a(h, key, sizeof key);
    }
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

LdUnitReports* ld_unit_reports() {
    return &g_reports;
}
