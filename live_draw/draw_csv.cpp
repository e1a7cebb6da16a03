/*
 * Writes one CSV line for each draw that passes a chain of filters, and for one chosen frame also
 * pictures of the draws' targets and sampled surfaces. ld_draw_csv_row drives it: it loads the
 * settings on the first call, asks ld_draw_csv_wanted, opens the file at the first wanted draw,
 * then gathers an LdCsvDraw from the fetch scratch and the inline lists for ld_draw_csv_write. It
 * describes the right vertices only while that scratch still holds this draw's fetch. All state
 * sits in the plain global g_csv, with no lock, so the calls must not overlap.
 */
#include "live_draw/draw_csv.h"

#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/file.h"
#include "host/fs.h"
#include "live_draw/callbacks.h"
#include "live_draw/context.h"
#include "live_draw/draw_identity.h"
#include "live_draw/dumps.h"
#include "live_draw/fetch_draw.h"
#include "live_draw/frame_number.h"
#include "live_draw/scene_rules.h"
#include "live_draw/surfaces.h"
#include "src/core/process/env.h"

// The order here is tied by hand to the format string, the attribute loop and the closing print in
// ld_draw_csv_write; a new column has to go into both at the same place.
const char LD_CSV_HEADER[] =
    "draw,frame,outcome,surf,prim,verts,source_verts,decoded_hash,pso_key,regs_hash,vp_hash,const_hash,blend,"
    "dtest,dwrite,dfunc,cull,cullface,frontface,cmask,vpx,vpy,vpw,vph,sclx,scly,sclz,trnx,trny,trnz,clipw,"
    "cliph,zeta_off,zeta_pitch,zeta_loc,seen_vtex,seen_vtxfmt,seen_freqdiv,attr0_hash,attr1_hash,attr2_hash,"
    "attr3_hash,attr4_hash,attr5_hash,attr6_hash,attr7_hash,attr8_hash,attr9_hash,attr10_hash,attr11_hash,"
    "attr12_hash,attr13_hash,attr14_hash,attr15_hash,active_attr_mask,used_attr_mask,tex\n";

namespace {

constexpr uint32_t kUnits = 16;
constexpr uint32_t kMethodBytes = 65536;
constexpr uint32_t kAttrBytes = 16;
constexpr uint32_t kHalfFloatFormat = 11;
constexpr uint32_t kFullVertex = 256;
constexpr uint32_t kByte = 0xFF;
// Start value of the bounding box, far outside the expected coordinates, so that the first vertex
// replaces it. A box that met no whole vertex prints as 1000000000,1000000000 to
// -1000000000,-1000000000.
constexpr float kNoBound = 1e9f;
// Register byte offsets the row reads beyond the state record.
enum CsvRegister : uint32_t {
    REG_SURFACE_FORMAT = 0x208,
    REG_COLOR_TARGET = 0x220,
    REG_STENCIL_FUNC_REF = 0x334,
    REG_SCISSOR_HORIZONTAL = 0x8C0,
    REG_SCISSOR_VERTICAL = 0x8C4,
    REG_SHADER_CONTROL = 0x1D60,
    REG_VERTEX_TEXTURES = 0x900, // 32 registers of the vertex-texture units
    REG_VERTEX_FORMATS = 0x1740, // 16 vertex-array format registers
    REG_FREQUENCY_DIVIDER = 0x1FC0,
};
constexpr uint32_t kVertexTextureRegs = 32;

LdDrawCsv g_csv;
bool g_read = false;

// `out` must hold LD_CSV_PATH_BYTES, as the pointer carries no size. Longer text is cut and still
// terminated; null becomes the empty string, which the rest of the code reads as off.
void copy_value(char* out, const char* v) {
    std::snprintf(out, LD_CSV_PATH_BYTES, "%s", v ? v : "");
}

// `unset` stands in only for a missing or empty value. Text without digits goes through strtoul
// and gives 0, and base 16 takes the digits with or without "0x".
uint32_t number(const char* v, uint32_t unset, int base) {
    return v && *v ? static_cast<uint32_t>(std::strtoul(v, nullptr, base)) : unset;
}

uint32_t reg(const RsxRegisterState* s, uint32_t offset) {
    return s->regs[offset / 4];
}

// Sums the write counters of `count` neighbouring registers; offset 0x900 with count 32 adds the
// counters 576 to 607. It tells how often the registers were written, not what they hold.
uint32_t writes(const RsxRegisterState* s, uint32_t offset, uint32_t count) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < count; i++)
        n += s->reg_writes[offset / 4 + i];
    return n;
}

// The 16 bytes of attribute `a` of position `r`: the fetched vertex where it has the attribute,
// else decoded again from guest memory, else its default.
void attribute_of(const LdCsvDraw& d, uint32_t r, uint32_t a, float out[4]) {
    // After a dedupe the vertices lie in unique slots, so a position from before it has to be
    // translated first; without one the position is the slot itself.
    uint32_t slot = d.remapped && d.dedupe ? rsx_vertex_dedupe_lookup(d.dedupe, r) : r;
    const bool full = d.stride == kFullVertex;
    if (d.vertices_data && slot < d.fetched) {
        const uint8_t* v = d.vertices_data + static_cast<size_t>(slot) * d.stride;
        // A full vertex keeps every attribute at 16 times its number, so attribute 3 starts at
        // byte 48 and no layout is needed.
        if (full) return (void)std::memcpy(out, v + kAttrBytes * a, kAttrBytes);
        // A compact vertex holds only some attributes, and attr_slot gives the 16-byte slot of
        // each. 0xFF marks one that was not fetched, which goes on to the decode from guest memory
        // below.
        if (d.layout && d.layout->attr_slot[a] != kByte)
            return (void)std::memcpy(out, v + kAttrBytes * d.layout->attr_slot[a], kAttrBytes);
    }
    // `f` is null exactly when d.fetch is, so the later uses of d.fetch are covered by the test of
    // `f`.
    const RsxVertexAttrFetch* f = d.fetch ? &d.fetch->attrs[a] : nullptr;
    // The default goes in before any decoding, so each early return below leaves a defined value
    // in `out` and the hashes never take in stray bytes.
    if (f)
        std::memcpy(out, f->default_value, kAttrBytes);
    else
        out[0] = out[1] = out[2] = 0, out[3] = 1;
    // refs is indexed by slot, so the slot has to be within the fetched count before it is read.
    // An attribute without an element size or a stride has no array to read and keeps its default.
    if (!f || !f->elem_bytes || !f->array.stride || !d.refs || slot >= d.fetched || !d.fetch->resolve) return;
    uint32_t element = rsx_vertex_element(d.fetch, a, d.refs[slot]);
    // Summed in 64 bits so that a large element index cannot wrap round to a low address; a sum
    // beyond 32 bits keeps the default instead.
    uint64_t at = uint64_t{d.fetch->base_offset} + f->array.offset + uint64_t{element} * f->fetch_stride;
    if (at > UINT32_MAX) return;
    const uint8_t* p = d.fetch->resolve(d.fetch->resolve_context, f->array.location,
                                        static_cast<uint32_t>(at), f->elem_bytes);
    // A null from resolve also leaves the default in place.
    if (p) rsx_vertex_decode(f->array.type, f->array.size, p, out);
}

// Loads the word in big-endian order, then copies its bits into the float; a cast of the integer
// would convert its value instead.
float be_float(const uint8_t* p) {
    uint32_t w = rsx_load_be32(p);
    float v;
    std::memcpy(&v, &w, sizeof v);
    return v;
}

// The inline items of the tex column: attribute 3's largest alpha, attribute 0's bounds.
void inline_items(std::string* t, const RsxRegisterState* s, const LdCsvDraw& d) {
    if (!d.inline_data || !d.inline_stride) return;
    uint32_t offsets[RSX_ATTRIBUTES];
    rsx_inline_vertex_layout(s, offsets);
    // Rounds down, so a cut-off vertex at the end is not counted: 50 bytes at stride 24 give 2
    // vertices.
    uint32_t n = d.inline_bytes / d.inline_stride;
    char item[128];
    RsxVertexArrayInfo a3 = rsx_state_vertex_array(s, 3);
    if (a3.type == RSX_VERTEX_UB && a3.size == 4) {
        uint32_t most = 0;
        for (uint32_t v = 0; v < n; v++) {
            // Alpha is the last of the four bytes, hence the 3 on top of the attribute's offset.
            uint32_t at = v * d.inline_stride + offsets[3] + 3;
            if (at < d.inline_bytes && d.inline_data[at] > most) most = d.inline_data[at];
        }
        std::snprintf(item, sizeof item, "va=%u ", most);
        *t += item;
    }
    RsxVertexArrayInfo a0 = rsx_state_vertex_array(s, 0);
    if (a0.type == RSX_VERTEX_F && a0.size >= 2) {
        float lx = kNoBound, ly = kNoBound, hx = -kNoBound, hy = -kNoBound;
        for (uint32_t v = 0; v < n; v++) {
            uint64_t at = uint64_t{v} * d.inline_stride + offsets[0];
            // x and y take 8 bytes. Offsets only grow with `v`, so the first pair that runs past
            // the data ends the scan.
            if (at + 8 > d.inline_bytes) break;
            float x = be_float(d.inline_data + at), y = be_float(d.inline_data + at + 4);
            // fmin and fmax return the other operand when one is NaN, so a NaN coordinate does not
            // spoil the box.
            lx = std::fmin(lx, x), ly = std::fmin(ly, y), hx = std::fmax(hx, x), hy = std::fmax(hy, y);
        }
        std::snprintf(item, sizeof item, "bb=%.0f,%.0f-%.0f,%.0f ", lx, ly, hx, hy);
        *t += item;
    }
}

// Builds the last column from items that each end in a space. The bb item holds commas of its own,
// which works because tex comes last: everything after the fixed columns belongs to it.
std::string tex_column(const RsxRegisterState* s, const LdCsvDraw& d) {
    std::string t;
    char item[256];
    for (uint32_t u = 0; u < kUnits; u++) {
        RsxTextureInfo x = rsx_state_texture(s, u);
        if (!x.enabled) continue;
        std::snprintf(item, sizeof item, "%u:%u:%X:%02X:%ux%u:w%X:r%X:f%X:b%X ", u, x.in_main, x.offset,
                      x.format & kByte, x.width, x.height, x.address, x.control1, x.filter, x.border_color);
        t += item;
    }
    const uint32_t* p = d.pso;
    // Blend and stencil items appear only while the state is on, so their absence is itself the
    // information; the alpha test item is always there, with its switch as first number.
    if (p[LD_PSO_BLEND]) {
        std::snprintf(item, sizeof item, "bf=%X/%X/%X/%X eq=%X/%X ", p[LD_PSO_SRC_COLOR], p[LD_PSO_DST_COLOR],
                      p[LD_PSO_SRC_ALPHA], p[LD_PSO_DST_ALPHA], p[LD_PSO_EQ_COLOR], p[LD_PSO_EQ_ALPHA]);
        t += item;
    }
    std::snprintf(item, sizeof item, "at=%u/0x%X/0x%X ", p[LD_PSO_ALPHA_TEST], p[LD_PSO_ALPHA_FUNC],
                  p[LD_PSO_ALPHA_REF]);
    t += item;
    std::snprintf(item, sizeof item, "sc=%08X/%08X sf=%08X shc=%08X ", reg(s, REG_SCISSOR_HORIZONTAL),
                  reg(s, REG_SCISSOR_VERTICAL), reg(s, REG_SURFACE_FORMAT), reg(s, REG_SHADER_CONTROL));
    t += item;
    if (p[LD_PSO_STENCIL]) {
        std::snprintf(item, sizeof item, "st=%X/%X/%X/%X/%X/%X ref=%X ", p[LD_PSO_STENCIL_FUNC],
                      p[LD_PSO_STENCIL_READ], p[LD_PSO_STENCIL_WRITE], p[LD_PSO_STENCIL_FAIL],
                      p[LD_PSO_STENCIL_ZFAIL], p[LD_PSO_STENCIL_ZPASS], reg(s, REG_STENCIL_FUNC_REF));
        t += item;
    }
    inline_items(&t, s, d);
    RsxSurfaceInfo si = rsx_state_surface(s);
    std::snprintf(item, sizeof item, "A=%u:%X/%u fmt=%u rt=%u ", si.color_in_main[0], si.color_offset[0],
                  si.color_pitch[0], si.color_format, si.surface_type);
    t += item;
    std::snprintf(item, sizeof item, "ct=0x%X B=%u:%X C=%u:%X D=%u:%X ", si.color_target, si.color_in_main[1],
                  si.color_offset[1], si.color_in_main[2], si.color_offset[2], si.color_in_main[3],
                  si.color_offset[3]);
    t += item;
    return t;
}

// Dumps of one row of the dump frame: its target every dump_every-th row, its sampled surfaces
// with LD_DRAW_DUMP_SRC.
void dump_row(LiveDrawContext* c, const RsxRegisterState* s, int32_t target, uint32_t frame, uint32_t index) {
    const LdDrawCsvSettings& st = g_csv.s;
    const char sep = host_fs_separator();
    // The 64 extra bytes cover the separator and the longest name built here, 48 characters with
    // ten-digit frame and index, plus the terminator.
    char path[LD_CSV_PATH_BYTES + 64];
    // Settings may carry a 0, from the environment or a caller, and the modulus below cannot take
    // it.
    uint32_t every = st.dump_every ? st.dump_every : LD_CSV_DUMP_EVERY;
    // With a step of 10 the rows 0, 10 and 20 of the frame get a picture. A negative target means
    // there is no surface to dump.
    if (target >= 0 && index % every == 0) {
        std::snprintf(path, sizeof path, "%s%cdraw_f%06u_i%04u_%08X.ppm", st.dump_dir, sep, frame, index,
                      c->surfaces[target].offset);
        ld_surface_dump(c, path, target);
    }
    if (!st.dump_src) return;
    for (uint32_t u = 0; u < kUnits; u++) {
        RsxTextureInfo x = rsx_state_texture(s, u);
        if (!x.enabled) continue;
        int32_t i = ld_surface_find(c, x.in_main, x.offset);
        // Only a surface that has a texture and starts exactly at the unit's offset is dumped;
        // units reading ordinary textures are passed over.
        if (i < 0 || !c->surfaces[i].texture || c->surfaces[i].offset != x.offset) continue;
        std::snprintf(path, sizeof path, "%s%cdraw_f%06u_i%04u_src%u_%08X.ppm", st.dump_dir, sep, frame,
                      index, u, x.offset);
        ld_surface_dump(c, path, i);
    }
}

} // namespace

LdDrawCsvSettings ld_draw_csv_read() {
    LdDrawCsvSettings s{};
    copy_value(s.path, env_get("RSX_DRAW_CSV"));
    s.from = number(env_get("RSX_DRAW_CSV_FROM"), 0, 10);
    copy_value(s.gate, env_get("RSX_DRAW_CSV_GATE"));
    const char* tex = env_get("LD_DRAW_DUMP_TEX");
    // Kept apart from the number because 0 is a valid offset to trigger on.
    s.has_tex = tex && *tex;
    s.tex = number(tex, 0, 16);
    s.tex_max = number(env_get("LD_DRAW_DUMP_TEX_MAX"), 1, 10);
    s.tex_gap = number(env_get("LD_DRAW_DUMP_TEX_GAP"), LD_CSV_TEX_GAP, 10);
    copy_value(s.dump_dir, env_get("LD_DRAW_DUMP"));
    s.dump_every = number(env_get("LD_DRAW_DUMP_EVERY"), LD_CSV_DUMP_EVERY, 10);
    // Presence alone turns this on, so a value of "0" does too; the same goes for the world-ready
    // switch below.
    s.dump_src = env_get("LD_DRAW_DUMP_SRC") != nullptr;
    s.world_ready_only = env_get("RSX_DRAW_CSV_A010_ONLY") != nullptr;
    return s;
}

// The texture trigger comes first and changes `csv` even when a later filter refuses the draw, so
// a capture can be used up on a frame before `from` or while the gate is shut.
bool ld_draw_csv_wanted(LdDrawCsv* csv, const RsxRegisterState* state, uint32_t frame,
                        bool (*exists)(const char* path)) {
    const LdDrawCsvSettings& s = csv->s;
    if (!s.path[0]) return false;
    if (s.has_tex) {
        // Allows arming until tex_max captures are spent, with tex_gap frames between them. At a
        // gap of 30, a match in frame 100 captures frame 101, and the next match counts from frame
        // 131 on. The sum is 64-bit so that it cannot wrap.
        bool may = csv->captures < s.tex_max &&
                   (csv->captures == 0 || frame >= uint64_t{csv->capture_frame} + s.tex_gap);
        for (uint32_t u = 0; may && u < kUnits; u++) {
            RsxTextureInfo t = rsx_state_texture(state, u);
            if (t.enabled && t.offset == s.tex) {
                // Picks the next frame because draws of the current one have already gone by; the
                // capture then starts at a frame's first draw.
                csv->capture_frame = frame + 1, csv->capturing = true;
                csv->captures++;
                break;
            }
        }
        if (!csv->capturing || frame != csv->capture_frame) return false;
    }
    if (frame < s.from) return false;
    if (s.gate[0]) {
        // Looks at the file on calls 0, 512, 1024 and so on, and keeps the answer in between,
        // which spares a file lookup per draw. Only draws that passed the filters above are
        // counted. Removing the file shuts the gate at the next look.
        if (csv->calls++ % LD_CSV_GATE_EVERY == 0) csv->gate_open = exists(s.gate);
        if (!csv->gate_open) return false;
    }
    return !s.world_ready_only || ld_scene_rules.world_ready.load() != 0;
}

// Every hash starts from the same basis and runs over raw bytes, so equal hashes in two runs point
// to equal state. With no vertices the decoded and attribute hashes stay at the basis.
void ld_draw_csv_write(FILE* f, uint64_t row, uint32_t frame, const RsxRegisterState* s, const LdCsvDraw& d) {
    uint64_t regs_hash = ld_fnv1a(LD_FNV_BASIS, s->regs, kMethodBytes);
    uint64_t vp_hash = ld_fnv1a(LD_FNV_BASIS, s->vp_ucode, sizeof s->vp_ucode);
    uint64_t const_hash = ld_fnv1a(LD_FNV_BASIS, s->vp_constants, sizeof s->vp_constants);
    // Hashing runs over the positions from before the dedupe where there was one. Six positions
    // reduced to four are still hashed as six, so the hash does not depend on whether the dedupe
    // ran.
    uint32_t source = d.pre_dedupe ? d.pre_dedupe : d.fetched;
    uint64_t decoded = LD_FNV_BASIS, attr[RSX_ATTRIBUTES];
    for (uint64_t& h : attr)
        h = LD_FNV_BASIS;
    // Position by position, then attribute by attribute: `decoded` depends on this order, and
    // changing it makes files from before and after incomparable. The separate attribute hashes
    // show which one differs.
    for (uint32_t r = 0; r < source; r++)
        for (uint32_t a = 0; a < RSX_ATTRIBUTES; a++) {
            float v[4];
            attribute_of(d, r, a, v);
            attr[a] = ld_fnv1a(attr[a], v, sizeof v);
            decoded = ld_fnv1a(decoded, v, sizeof v);
        }
    uint32_t active = 0;
    for (uint32_t a = 0; a < RSX_ATTRIBUTES; a++) {
        // Prefers the arrays the fetch really used and falls back to the registers when there is
        // no fetch description.
        RsxVertexArrayInfo x = d.fetch ? d.fetch->attrs[a].array : rsx_state_vertex_array(s, a);
        // An array counts as active with both a type and a size; attributes 0 and 3 give 0x0009.
        if (x.type && x.size) active |= 1u << a;
    }
    RsxViewportInfo vp = rsx_state_viewport(s);
    RsxSurfaceInfo si = rsx_state_surface(s);
    const uint32_t* p = d.pso;
    std::fprintf(
        f,
        "%llu,%u,%s,0x%X,%u,%u,%u,%016llx,%016llx,%016llx,%016llx,%016llx,%u,%u,%u,0x%X,%u,0x%X,0x%X,0x%"
        "08X,%u,%u,%u,%u,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%u,%u,0x%X,%u,%u,%u,%u,%u",
        static_cast<unsigned long long>(row), frame, d.outcome, d.surf, d.primitive, d.vertices, source,
        static_cast<unsigned long long>(decoded), static_cast<unsigned long long>(d.pso_key),
        static_cast<unsigned long long>(regs_hash), static_cast<unsigned long long>(vp_hash),
        static_cast<unsigned long long>(const_hash), p[LD_PSO_BLEND], p[LD_PSO_DEPTH_TEST],
        p[LD_PSO_DEPTH_WRITE], p[LD_PSO_DEPTH_FUNC], p[LD_PSO_CULL], p[LD_PSO_CULL_FACE],
        p[LD_PSO_FRONT_FACE], p[LD_PSO_COLOR_MASK], vp.x, vp.y, vp.width, vp.height,
        static_cast<double>(vp.scale[0]), static_cast<double>(vp.scale[1]), static_cast<double>(vp.scale[2]),
        static_cast<double>(vp.offset[0]), static_cast<double>(vp.offset[1]),
        static_cast<double>(vp.offset[2]), si.clip_width, si.clip_height, si.zeta_offset, si.zeta_pitch,
        si.zeta_in_main, writes(s, REG_VERTEX_TEXTURES, kVertexTextureRegs),
        writes(s, REG_VERTEX_FORMATS, RSX_ATTRIBUTES), writes(s, REG_FREQUENCY_DIVIDER, 1));
    for (uint64_t h : attr)
        std::fprintf(f, ",%016llx", static_cast<unsigned long long>(h));
    std::fprintf(f, ",0x%04X,0x%04X,%s\n", active, d.layout ? d.layout->mask : 0u, tex_column(s, d).c_str());
    // Hands the row to the system at once; rows left in the stdio buffer would be lost if the
    // process died on a later draw.
    std::fflush(f);
}

LdDrawCsv* ld_draw_csv_state() {
    return &g_csv;
}

void ld_draw_csv_reset(const LdDrawCsvSettings& settings) {
    // Closed before the state is cleared, as the only copy of the handle is in it.
    if (g_csv.file) std::fclose(g_csv.file);
    g_csv = {};
    g_csv.s = settings;
    // Marks the settings as present, so the next row uses these and does not read the environment.
    // With `tried` cleared, that row opens the file again and truncates it.
    g_read = true;
}

void ld_draw_csv_row(LiveDrawContext* c, const RsxRegisterState* s, uint32_t primitive, uint32_t vertices,
                     const char* outcome) {
    if (!g_read) ld_draw_csv_reset(ld_draw_csv_read());
    LdDrawCsv& csv = g_csv;
    if (!csv.s.path[0]) return;
    uint32_t frame = ld_frame_number();
    if (!ld_draw_csv_wanted(&csv, s, frame, host_file_exists)) return;
    // Opening waits for the first wanted draw, so a run whose filters never pass leaves an
    // existing file untouched. `tried` is set before the attempt, so a failure is reported once
    // and not repeated on every draw.
    if (!csv.tried) {
        csv.tried = true;
        csv.file = std::fopen(csv.s.path, "w");
        if (!csv.file) {
            std::fprintf(stderr, "[live-diff] cannot open RSX_DRAW_CSV: %s\n", csv.s.path);
        } else {
            std::fputs(LD_CSV_HEADER, csv.file);
            if (csv.s.dump_dir[0]) host_fs_mkdir(csv.s.dump_dir); // one level, as a dump folder is
            std::fprintf(stderr, "[live-diff] RSX_DRAW_CSV armed: %s\n", csv.s.path);
        }
    }
    if (!csv.file) return;
    // frame_rows is the draw's index within its frame, used for the picture names and the dump
    // step, while `row` runs on through the whole file.
    if (csv.rows_frame != frame || csv.row == 0) csv.rows_frame = frame, csv.frame_rows = 0;
    RsxSurfaceInfo si = rsx_state_surface(s);
    GpuFormat format = si.color_format == kHalfFloatFormat ? GPU_FORMAT_RGBA16F : GPU_FORMAT_RGBA8;
    int32_t target =
        ld_surface_get(c, si.color_in_main[0], si.color_offset[0], si.clip_width, si.clip_height, format);
    if (csv.s.dump_dir[0]) {
        // Chosen once per run: the first capture's frame with the texture trigger, else the first
        // frame that gets a row. Later captures add rows but no pictures.
        if (!csv.dump_frame_chosen)
            csv.dump_frame_chosen = true, csv.dump_frame = csv.capturing ? csv.capture_frame : frame;
        if (frame == csv.dump_frame) dump_row(c, s, target, frame, csv.frame_rows);
    }
    // Lives on this stack frame and d.pso points into it, so `d` must not be kept beyond this
    // call.
    PsoStateRecord record;
    ld_pso_state_record(s, &record);
    const LdFetchScratch& f = ld_fetch_sync_scratch();
    LdCsvDraw d{};
    d.primitive = primitive, d.vertices = vertices, d.outcome = outcome;
    d.surf = target >= 0 ? c->surfaces[target].offset : 0;
    d.pso_key = ld_program_fingerprint(s, c->resolve, c->resolve_context, record);
    d.pso = record.w;
    const bool compact = ld_fetch_settings_in_use().features & LD_FETCH_COMPACT;
    d.vertices_data = f.vertices.empty() ? nullptr : f.vertices.data();
    // Has to agree with how the fetch stored its vertices, since attribute_of tells the two forms
    // apart by this number alone.
    d.stride = compact ? f.fetch.layout.stride : kFullVertex;
    d.layout = &f.fetch.layout, d.fetch = &f.fetch;
    d.refs = f.list.empty() ? nullptr : f.list.data();
    d.dedupe = &f.dedupe;
    d.pre_dedupe = f.pre_dedupe, d.fetched = f.unique, d.remapped = f.remapped;
    const LdDrawLists& lists = ld_draw_lists;
    d.inline_data = lists.inline_data, d.inline_bytes = lists.inline_bytes,
    d.inline_stride = lists.inline_stride;
    ld_draw_csv_write(csv.file, csv.row, frame, s, d);
    csv.row++;
    csv.frame_rows++;
}
