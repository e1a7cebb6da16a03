#pragma once
// What one draw derives from the register state, kept for the draws after it: the state record,
// the texture units, the vertex texture units, the variant masks and the pipeline key. Each is taken again
// while the change counts of the register groups it reads (rsx/state_groups.h) and the frame are those it was
// made at, and made afresh otherwise. The fragment program's bytes are not among its inputs: guest stores
// change them without a register write, so their compare stays with every draw.
#include <cstdint>

#include "live_draw/draw_identity.h"
#include "live_draw/programs.h"
#include "live_draw/vertex_textures.h"
#include "rsx/rsx_state.h"

// When a result was made: the frame and its group's change count.
struct LdReuseMark {
    bool made;
    uint32_t frame;
    uint64_t count;
};

// The key's inputs besides the record and the masks (whose results it names by serial).
struct LdKeyScalars {
    uint64_t program_hash, vp_hash, fp_hash; // the memo tells the two programs apart
    uint32_t shader_control, vtex_mask, input_mask, vertex_stride;
    bool packed, buffered, memo;
    bool operator==(const LdKeyScalars&) const = default;
};

struct LdDrawReuse {
    LdReuseMark record_at, units_at, vertex_units_at, masks_at;
    PsoStateRecord record;
    RsxTextureUnits units;
    LdVertexUnits vertex_units;
    LdVariantMasks masks;
    bool masks_shadows_off;
    uint64_t record_serial, masks_serial; // results made so far
    // The key, with the results and the memo uses it was made from.
    bool key_made;
    LdKeyScalars key_in;
    uint64_t key_record_serial, key_masks_serial, key_memo_uses;
    uint64_t key;
};

// Nothing kept: the next draw makes everything (a new register state, a device made again).
void ld_reuse_forget(LdDrawReuse* r);
const PsoStateRecord& ld_reuse_record(LdDrawReuse* r, const RsxRegisterState* s, uint32_t frame);
const RsxTextureUnits& ld_reuse_units(LdDrawReuse* r, const RsxRegisterState* s, uint32_t frame);
// The scan only: each draw still counts it (ld_vertex_texture_count).
const LdVertexUnits& ld_reuse_vertex_units(LdDrawReuse* r, const RsxRegisterState* s, uint32_t frame);
// The masks over ld_reuse_units' units; made every draw with stage blur off, where the tap mask
// reads the program's bytes and the live surfaces.
const LdVariantMasks& ld_reuse_masks(LdDrawReuse* r, const RsxRegisterState* s, uint32_t frame,
                                     const uint8_t* fp, uint32_t length, bool shadows_off, bool blur_off,
                                     LdLiveSurfaceTest live_surface, void* context);
// The key made last from these inputs, with the same record and masks and no use of the key memo
// since (which could have replaced its slot); false when it must be made.
bool ld_reuse_key(const LdDrawReuse& r, const LdKeyScalars& in, uint64_t memo_uses, uint64_t* key);
void ld_reuse_key_made(LdDrawReuse* r, const LdKeyScalars& in, uint64_t memo_uses, uint64_t key);
