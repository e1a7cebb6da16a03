#include "live_draw/pso_trace.h"

#include <cstdlib>
#include <cstring>

#include "rsx/method_state.h"
#include "src/core/process/env.h"

namespace {

constexpr uint32_t kLanes = 4;
constexpr uint32_t kColourAt = 16; // the inline colour bytes the later lines show
constexpr uint32_t kVertexInputMask = 0x1FF0;

LdPsoTrace read_trace() {
    LdPsoTrace t{};
    const char* from = env_get("LD_TRACE_PSO_FROM");
    t.from = from ? static_cast<uint32_t>(std::strtoul(from, nullptr, 10)) : 0;
    return t;
}

uint32_t reg(const RsxRegisterState* s, uint32_t method) {
    return s->regs[method / 4];
}

void hex_bytes(FILE* out, const uint8_t* p, uint32_t n) {
    for (uint32_t i = 0; i < n; i++)
        std::fprintf(out, "%02X", p[i]);
}

void inline_line(FILE* out, const LdPsoTraceDraw& d) {
    std::fprintf(out, "[pso-trace] inline stride=%u bytes=%u:", d.inline_stride, d.inline_bytes);
    if (d.inline_data && d.inline_stride) {
        const uint32_t n = d.inline_bytes / d.inline_stride;
        for (uint32_t v = 0; v < n && v < LD_TRACE_VERTICES; v++) {
            for (uint32_t i = 0; i < d.inline_stride; i++)
                std::fprintf(out, "%s%02X", i == 0 ? " " : "", d.inline_data[v * d.inline_stride + i]);
        }
    }
    std::fputc('\n', out);
}

void attribute_lines(FILE* out, const LdPsoTraceDraw& d) {
    RsxVertexLayout layout;
    rsx_vertex_layout_from_mask(&layout, 0xFFFF);
    RsxVertexFetch fetch;
    rsx_vertex_fetch_setup(&fetch, d.state, &layout, d.resolve, d.resolve_context);
    for (uint32_t a = 0; a < RSX_ATTRIBUTES; a++) {
        const RsxVertexAttrFetch& f = fetch.attrs[a];
        if (!f.array.type || !f.array.size) continue;
        std::fprintf(out, "[pso-trace] attr%u type=%u size=%u stride=%u loc=%u off=0x%X:", a, f.array.type,
                     f.array.size, f.array.stride, f.array.location, f.array.offset);
        for (uint32_t v = 0; v < LD_TRACE_VERTICES && f.elem_bytes && d.resolve; v++) {
            const uint64_t at = uint64_t{fetch.base_offset} + f.array.offset + uint64_t{v} * f.fetch_stride;
            const uint8_t* p = at > UINT32_MAX ? nullptr
                                               : d.resolve(d.resolve_context, f.array.location,
                                                           static_cast<uint32_t>(at), f.elem_bytes);
            if (!p) break; // unmapped: the vertices shown end there
            std::fputc(' ', out);
            hex_bytes(out, p, f.elem_bytes);
        }
        std::fputc('\n', out);
    }
}

void state_lines(FILE* out, const RsxRegisterState* s) {
    std::fprintf(out, "[pso-trace] vdata base_offset=0x%X base_index=%u raw attr0 off=0x%08X fmt=0x%08X\n",
                 rsx_state_vertex_base_offset(s), rsx_state_vertex_base_index(s),
                 reg(s, RSX_VERTEX_ARRAY_OFFSET), reg(s, RSX_VERTEX_ARRAY_FORMAT));
    float v[kLanes];
    rsx_state_vertex_attr_value(s, 3, v);
    std::fprintf(out, "[pso-trace] attr3 const=%g %g %g %g\n", static_cast<double>(v[0]),
                 static_cast<double>(v[1]), static_cast<double>(v[2]), static_cast<double>(v[3]));
    for (uint32_t i = 0; i < RSX_VP_CONSTANTS; i++) {
        const uint32_t* c = s->vp_constants[i];
        if (c[0] | c[1] | c[2] | c[3])
            std::fprintf(out, "[pso-const] %u %08X %08X %08X %08X\n", i, c[0], c[1], c[2], c[3]);
    }
    for (uint32_t a = 0; a < RSX_ATTRIBUTES; a++) {
        rsx_state_vertex_attr_value(s, a, v);
        std::fprintf(out, "[pso-vdef] %u %g %g %g %g\n", a, static_cast<double>(v[0]),
                     static_cast<double>(v[1]), static_cast<double>(v[2]), static_cast<double>(v[3]));
    }
}

void program_and_units(FILE* out, const LdPsoTraceDraw& d) {
    std::fprintf(out, "[pso-trace] fp %u:0x%X:", d.fp_location, d.fp_offset);
    const uint32_t n = d.fp_bytes ? (d.fp_length < LD_TRACE_FP_BYTES ? d.fp_length : LD_TRACE_FP_BYTES) : 0;
    for (uint32_t i = 0; i < n; i++)
        std::fprintf(out, " %02X", d.fp_bytes[i]);
    std::fputc('\n', out);
    const RsxRegisterState* s = d.state;
    RsxTextureInfo t0 = rsx_state_texture(s, 0), t1 = rsx_state_texture(s, 1);
    std::fprintf(
        out,
        "[pso-trace] outmask=0x%X inmask=0x%X tex0 fmt=0x%X remap=0x%X wrap=0x%X border=0x%08X filter=0x%X "
        "tex1 remap=0x%X wrap=0x%X:",
        reg(s, RSX_VERTEX_OUTPUT_MASK), reg(s, kVertexInputMask), t0.format, t0.control1, t0.address,
        t0.border_color, t0.filter, t1.control1, t1.address);
    const uint8_t* p =
        d.resolve ? d.resolve(d.resolve_context, t0.in_main, t0.offset, LD_TRACE_TEX_BYTES) : nullptr;
    for (uint32_t i = 0; p && i < LD_TRACE_TEX_BYTES; i++)
        std::fprintf(out, " %02X", p[i]);
    std::fputc('\n', out);
}

} // namespace

LdPsoTrace* ld_pso_trace() {
    static LdPsoTrace trace = read_trace();
    return &trace;
}

void ld_pso_trace_draw(LdPsoTrace* t, FILE* out, const LdPsoTraceDraw& d) {
    if (d.frame < t->from) return;
    if (t->traced < LD_TRACE_FULL) {
        t->traced++;
        inline_line(out, d);
        attribute_lines(out, d);
        state_lines(out, d.state);
        program_and_units(out, d);
        return;
    }
    if (!d.inline_data || d.inline_bytes < kColourAt + kLanes) return;
    if (++t->later % LD_TRACE_COLOUR_EVERY) return;
    const uint8_t* c = d.inline_data + kColourAt;
    std::fprintf(out, "[pso-trace] frame=%u col=%02X%02X%02X%02X\n", d.frame, c[0], c[1], c[2], c[3]);
}
