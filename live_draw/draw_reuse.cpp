/*
 * Keeps results derived from the register state so that later draws can take them again. Each
 * getter compares a stored mark with the current frame and change count, rebuilds on a mismatch
 * and returns a reference into the caller's LdDrawReuse, which a later rebuild overwrites. The
 * record and the masks also carry serials, and the pipeline key is checked against those, so both
 * must be fetched before the key is asked for.
 */
#include "live_draw/draw_reuse.h"

namespace {

// `made` is needed besides the numbers: in a zeroed state, frame 0 with count 0 would otherwise
// pass as a result.
bool holds(const LdReuseMark& m, const RsxRegisterState* s, RsxStateGroup g, uint32_t frame) {
    return m.made && m.frame == frame && m.count == s->group_changes[g];
}

LdReuseMark mark(const RsxRegisterState* s, RsxStateGroup g, uint32_t frame) {
    return {true, frame, s->group_changes[g]};
}

} // namespace

void ld_reuse_forget(LdDrawReuse* r) {
    // The serials keep counting, so a serial from before the reset does not come back.
    r->record_at.made = r->units_at.made = r->vertex_units_at.made = r->masks_at.made = false;
    r->key_made = false;
}

const PsoStateRecord& ld_reuse_record(LdDrawReuse* r, const RsxRegisterState* s, uint32_t frame) {
    if (holds(r->record_at, s, RSX_GROUP_FIXED, frame)) return r->record;
    ld_pso_state_record(s, &r->record);
    r->record_at = mark(s, RSX_GROUP_FIXED, frame);
    // Makes ld_reuse_key refuse a key built from the previous record.
    r->record_serial++;
    return r->record;
}

const RsxTextureUnits& ld_reuse_units(LdDrawReuse* r, const RsxRegisterState* s, uint32_t frame) {
    if (holds(r->units_at, s, RSX_GROUP_TEXTURES, frame)) return r->units;
    rsx_state_textures(s, &r->units);
    r->units_at = mark(s, RSX_GROUP_TEXTURES, frame);
    return r->units;
}

const LdVertexUnits& ld_reuse_vertex_units(LdDrawReuse* r, const RsxRegisterState* s, uint32_t frame) {
    if (holds(r->vertex_units_at, s, RSX_GROUP_VERTEX_TEXTURES, frame)) return r->vertex_units;
    r->vertex_units = ld_vertex_texture_scan(s);
    r->vertex_units_at = mark(s, RSX_GROUP_VERTEX_TEXTURES, frame);
    return r->vertex_units;
}

const LdVariantMasks& ld_reuse_masks(LdDrawReuse* r, const RsxRegisterState* s, uint32_t frame,
                                     const uint8_t* fp, uint32_t length, bool shadows_off, bool blur_off,
                                     LdLiveSurfaceTest live_surface, void* context) {
    if (!blur_off && r->masks_shadows_off == shadows_off && holds(r->masks_at, s, RSX_GROUP_TEXTURES, frame))
        return r->masks;
    r->masks = ld_variant_masks(ld_reuse_units(r, s, frame), fp, length, shadows_off, blur_off, live_surface,
                                context);
    r->masks_shadows_off = shadows_off;
    r->masks_at = mark(s, RSX_GROUP_TEXTURES, frame);
    // Must follow mark(), which sets `made`. With blur off the masks are remade for each draw,
    // their serial rises and the stored key is not reused either.
    r->masks_at.made = !blur_off;
    r->masks_serial++;
    return r->masks;
}

bool ld_reuse_key(const LdDrawReuse& r, const LdKeyScalars& in, uint64_t memo_uses, uint64_t* key) {
    if (!r.key_made || r.key_record_serial != r.record_serial || r.key_masks_serial != r.masks_serial ||
        r.key_memo_uses != memo_uses || !(r.key_in == in))
        return false;
    *key = r.key;
    return true;
}

void ld_reuse_key_made(LdDrawReuse* r, const LdKeyScalars& in, uint64_t memo_uses, uint64_t key) {
    r->key_made = true;
    r->key_in = in;
    // `memo_uses` has to be the count after the lookup that produced this key, or the next
    // comparison fails.
    r->key_record_serial = r->record_serial, r->key_masks_serial = r->masks_serial;
    r->key_memo_uses = memo_uses;
    r->key = key;
}
