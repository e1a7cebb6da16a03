// What a draw keeps for the next: after each step of the table the kept record, texture units,
// vertex units and masks equal byte for byte those made with nothing kept, and the key is taken
// again exactly when nothing it is made from changed.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "live_draw/draw_reuse.h"
#include "live_draw/draw_translate_state.h"
#include "rsx/method_state.h"
#include "texture_units.h"

namespace {

// Registers of one texture unit span 32 bytes, so adding 32 to the first unit's base gives unit 1;
// the steps below write at offsets 4 and 0xC from it.
constexpr uint32_t kUnit1 = RSX_TEXTURE + 32, kVertexUnit0 = RSX_VERTEX_TEXTURE;
// The fields combine to 0x8525. Two steps write this same constant, so the second write leaves the
// register as it was.
constexpr uint32_t kCubeFormat = 2 << 4 | 4 | 0x85 << 8 | 1;

// One row of the table. The steps act on a single register state that is not reset between them,
// so each starts from what the earlier ones left and their order matters.
struct Step {
    const char* name;
    void (*apply)(RsxRegisterState* s, uint32_t* frame);
    // True when ld_reuse_key must hand back the key stored at an earlier step.
    bool key_kept;
};

// Writes go through the method dispatcher instead of straight into the register array, so the
// state handles them as it would guest commands.
void put(RsxRegisterState* s, uint32_t method, uint32_t value) {
    rsx_dispatch_method(s, method, value);
}

// The first row misses because nothing is kept yet. Scissor, constant and draw writes keep the
// key, while a new frame number drops it although no register was written.
const Step kSteps[] = {
    {"the first draw", [](RsxRegisterState*, uint32_t*) {}, false},
    {"nothing written", [](RsxRegisterState*, uint32_t*) {}, true},
    {"blend enable rewritten with its value",
     [](RsxRegisterState* s, uint32_t*) { put(s, RSX_BLEND_ENABLE, 0); }, true},
    {"fixed: blend enable", [](RsxRegisterState* s, uint32_t*) { put(s, RSX_BLEND_ENABLE, 1); }, false},
    {"fixed: the stencil mask changed and changed back",
     [](RsxRegisterState* s, uint32_t*) {
         // Both writes alter the register, so the key is lost even though the final value is the
         // old one. A write that repeats the current value, as in the blend enable row above, does
         // not count.
         put(s, RSX_STENCIL_MASK, 0x0F);
         put(s, RSX_STENCIL_MASK, 0);
     },
     false},
    {"textures: unit 1 enabled as a cube",
     [](RsxRegisterState* s, uint32_t*) {
         put(s, kUnit1 + 4, kCubeFormat);
         put(s, kUnit1 + 0xC, kEnabled);
     },
     false},
    {"textures: unit 1 rewritten with its value",
     [](RsxRegisterState* s, uint32_t*) { put(s, kUnit1 + 4, kCubeFormat); }, true},
    {"vertex textures: unit 0 enabled",
     [](RsxRegisterState* s, uint32_t*) { put(s, kVertexUnit0 + 0xC, kEnabled); },
     true}, // an unsupported unit: the same mask, counted again
    {"viewport: scissor", [](RsxRegisterState* s, uint32_t*) { put(s, RSX_SCISSOR_H, 64u << 16 | 8); }, true},
    {"constants: one written",
     [](RsxRegisterState* s, uint32_t*) {
         put(s, RSX_TRANSFORM_CONSTANT_LOAD, 3);
         put(s, RSX_TRANSFORM_CONSTANT, 0x3F800000);
     },
     true},
    {"draw commands", [](RsxRegisterState* s, uint32_t*) { put(s, RSX_DRAW_ARRAYS, 3u << 24); }, true},
    {"a frame boundary", [](RsxRegisterState*, uint32_t* frame) { ++*frame; }, false},
    {"fixed: depth function", [](RsxRegisterState* s, uint32_t*) { put(s, RSX_DEPTH_FUNC, 0x201); }, false},
};

// The values are positional and must follow the field order of LdKeyScalars. The rows of the
// second test set shader_control to 0, vtex_mask and input_mask to 1 and three flags to false, so
// the values here must differ from those.
const LdKeyScalars kScalars{0x55, 0x11, 0x22, 0x40, 0, 0xFFFF, 64, true, true, true};

// Folds the key directly from masks and a record, without the memo. Inputs not assigned here stay
// zero; that is enough because expected and stored keys both come from this function.
uint64_t key_of(const LdVariantMasks& m, const PsoStateRecord& record) {
    LdKeyInputs k{};
    k.program_hash = kScalars.program_hash, k.shader_control = kScalars.shader_control;
    k.cube_mask = m.cube, k.unnormalized_mask = m.unnormalized, k.shadow_mask = m.shadow;
    k.linear_shadow_mask = m.linear_shadow, k.tap_mask = m.tap, k.buffered = kScalars.buffered;
    return ld_pipeline_key(k, record);
}

TEST(LdDrawReuse, KeptResultsEqualResultsMadeAgain) {
    auto s = std::make_unique<RsxRegisterState>();
    rsx_state_init(s.get(), nullptr);
    auto kept = std::make_unique<LdDrawReuse>();
    uint32_t frame = 7;
    for (const Step& step : kSteps) {
        SCOPED_TRACE(step.name);
        step.apply(s.get(), &frame);
        // A new object each step has nothing kept, so what it returns is the reference for the
        // kept one.
        auto again = std::make_unique<LdDrawReuse>();
        const PsoStateRecord& r = ld_reuse_record(kept.get(), s.get(), frame);
        // The comparison covers whole objects, so padding bytes must match too.
        EXPECT_EQ(std::memcmp(&r, &ld_reuse_record(again.get(), s.get(), frame), sizeof r), 0);
        const RsxTextureUnits& u = ld_reuse_units(kept.get(), s.get(), frame);
        EXPECT_EQ(std::memcmp(&u, &ld_reuse_units(again.get(), s.get(), frame), sizeof u), 0);
        const LdVertexUnits& v = ld_reuse_vertex_units(kept.get(), s.get(), frame);
        EXPECT_EQ(std::memcmp(&v, &ld_reuse_vertex_units(again.get(), s.get(), frame), sizeof v), 0);
        const LdVariantMasks& m =
            ld_reuse_masks(kept.get(), s.get(), frame, nullptr, 0, false, false, nullptr, nullptr);
        const LdVariantMasks& fresh =
            ld_reuse_masks(again.get(), s.get(), frame, nullptr, 0, false, false, nullptr, nullptr);
        EXPECT_EQ(std::memcmp(&m, &fresh, sizeof m), 0);
        uint64_t key = 0;
        // The key is asked for after the record and masks are brought up to date, since remaking
        // either can invalidate it. The memo use count stays 0 throughout, so it cannot cause a
        // miss here.
        const bool taken = ld_reuse_key(*kept, kScalars, 0, &key);
        EXPECT_EQ(taken, step.key_kept);
        if (!taken) {
            key = key_of(m, r);
            // Without storing the key after a miss, the next step that expects a kept key would
            // fail.
            ld_reuse_key_made(kept.get(), kScalars, 0, key);
        }
        // Checked on hits as well as misses, so a stale key that was wrongly kept shows up here.
        EXPECT_EQ(key, key_of(fresh, ld_reuse_record(again.get(), s.get(), frame)));
    }
}

// The key is made again when any of its own inputs differs, or the memo was used since.
TEST(LdDrawReuse, TheKeyFollowsItsInputsAndTheMemo) {
    auto s = std::make_unique<RsxRegisterState>();
    rsx_state_init(s.get(), nullptr);
    auto r = std::make_unique<LdDrawReuse>();
    ld_reuse_record(r.get(), s.get(), 0);
    ld_reuse_masks(r.get(), s.get(), 0, nullptr, 0, false, false, nullptr, nullptr);
    // The key is stored with a memo use count of 5. The value 0x1234 is not computed from
    // anything; it only has to differ from the 0 that the rows start with.
    ld_reuse_key_made(r.get(), kScalars, 5, 0x1234);
    struct Row {
        const char* name;
        void (*change)(LdKeyScalars*, uint64_t* memo_uses);
        bool kept;
    } rows[] = {
        {"the same", [](LdKeyScalars*, uint64_t*) {}, true},
        {"program hash", [](LdKeyScalars* k, uint64_t*) { k->program_hash++; }, false},
        {"vertex program", [](LdKeyScalars* k, uint64_t*) { k->vp_hash++; }, false},
        {"fragment program", [](LdKeyScalars* k, uint64_t*) { k->fp_hash++; }, false},
        {"shader control", [](LdKeyScalars* k, uint64_t*) { k->shader_control = 0; }, false},
        {"vertex textures", [](LdKeyScalars* k, uint64_t*) { k->vtex_mask = 1; }, false},
        {"inputs", [](LdKeyScalars* k, uint64_t*) { k->input_mask = 1; }, false},
        {"stride", [](LdKeyScalars* k, uint64_t*) { k->vertex_stride = 256, k->packed = false; }, false},
        {"literal constants", [](LdKeyScalars* k, uint64_t*) { k->buffered = false; }, false},
        {"memo off", [](LdKeyScalars* k, uint64_t*) { k->memo = false; }, false},
        {"the memo used since", [](LdKeyScalars*, uint64_t* uses) { ++*uses; }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LdKeyScalars in = kScalars;
        // The count starts equal to the stored 5, so only the last row, which raises it to 6,
        // differs in it. Misses are not stored back, which keeps the rows independent.
        uint64_t uses = 5, key = 0;
        row.change(&in, &uses);
        EXPECT_EQ(ld_reuse_key(*r, in, uses, &key), row.kept);
        // On a miss the output must be left untouched, hence 0.
        EXPECT_EQ(key, row.kept ? 0x1234u : 0u);
    }
    // A record made again (its registers changed) is another key's input.
    rsx_dispatch_method(s.get(), RSX_DEPTH_MASK, 1);
    // Frame, scalars and memo count all still match the stored key, so the remade record alone
    // must cause the miss.
    ld_reuse_record(r.get(), s.get(), 0);
    uint64_t key = 0;
    EXPECT_FALSE(ld_reuse_key(*r, kScalars, 5, &key));
}

} // namespace
