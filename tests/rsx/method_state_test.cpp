// The method processor: which methods mark which group, what BEGIN_END hands the renderer and in
// what order, the bounded writes, labels, draws and clears.
#include <cstring>

#include "gcm_test_support.h"

namespace {

using Calls = std::vector<std::string>;

// Every test starts from a zeroed state that rsx_method_state_init then fills, with the recorder
// installed as the back end. `rec` must stay declared before `ops`, because members initialise in
// order and `ops` is built from the recorder.
class MethodState : public testing::Test {
protected:
    RsxMethodState s{};
    BackendRecorder rec;
    RsxBackendOps ops = rec.table();

    void SetUp() override {
        test_guest_memory();
        rsx_method_state_init(&s);
        rsx_set_backend_ops(&ops);
    }
    // The installed table is a member of the fixture, so the global pointer has to be cleared
    // before the fixture goes away.
    void TearDown() override { rsx_set_backend_ops(nullptr); }

    int m(uint32_t method, uint32_t value) { return rsx_process_method(&s, method, value); }
    // The calls one BEGIN_END with a primitive makes, then forgotten.
    Calls begin() {
        // Calls made by earlier methods are dropped first, so the result holds only what this
        // BEGIN_END causes.
        rec.calls.clear();
        m(RSX_BEGIN_END, 8);
        Calls c = rec.calls;
        rec.calls.clear();
        return c;
    }
};

TEST_F(MethodState, FirstBeginReportsEveryGroupInTableOrderOnce) {
    // Units are spaced 32 bytes apart here and 4 bytes apart in the control3 block. Unit 5 is
    // marked before unit 2, yet 2 is reported first: the order follows the unit number, not the
    // order of the writes.
    m(RSX_TEXTURE + 32 * 5, 0x1000);
    m(RSX_TEXTURE_CONTROL3 + 4 * 2, 1);
    EXPECT_EQ(begin(), (Calls{"target", "viewport", "blend", "depth_stencil", "color_mask", "alpha", "shader",
                              "attribs", "texture 2", "texture 5"}));
    // The first BEGIN_END cleared the dirty flags, so a second one with no writes between has
    // nothing to report.
    EXPECT_EQ(begin(), Calls{});
}

TEST_F(MethodState, BeginEndZeroCallsNothingAndKeepsTheGroupsDirty) {
    rec.calls.clear();
    m(RSX_BEGIN_END, 0);
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(s.surface_dirty, 1u);
    EXPECT_EQ(s.in_begin, 0u);
    // The eight groups are those that init leaves dirty; no texture unit has been written, so none
    // is added.
    EXPECT_EQ(begin().size(), 8u);
    EXPECT_EQ(s.in_begin, 1u);
    EXPECT_EQ(s.begin_count, 1u);
    EXPECT_EQ(s.primitive, 8u);
}

struct GroupCase {
    uint32_t method, value;
    Calls calls;  // at the next BEGIN_END
};

// Which group each method marks; stored-only methods mark none.
const GroupCase kGroups[] = {
    {RSX_SURFACE_FORMAT, 0x121, {"target"}},
    {RSX_SURFACE_CLIP_H, 1280u << 16, {"target"}},
    {RSX_SURFACE_ZETA, 0x100, {"target"}},
    {RSX_SURFACE_COLOR_D, 0x100, {"target"}},
    {RSX_SURFACE_PITCH_A, 0x1400, {}},
    {RSX_SURFACE_PITCH_Z, 0x1400, {}},
    {RSX_VIEWPORT_V, 720u << 16, {"viewport"}},
    {RSX_VIEWPORT_SCALE, 0x3F800000, {}},
    {RSX_BLEND_EQUATION, 0x8006, {"blend"}},
    {RSX_DEPTH_TEST_ENABLE, 1, {"depth_stencil"}},
    {RSX_STENCIL_OP_ZPASS, 0x1E01, {"depth_stencil"}},
    {RSX_COLOR_MASK, 0x01010100, {"color_mask"}},
    {RSX_ALPHA_REF, 0x80, {"alpha"}},
    {RSX_SHADER_PROGRAM, 0x800001, {"shader"}},
    {RSX_TRANSFORM_PROGRAM_START, 1, {"shader"}},
    {RSX_TRANSFORM_PROGRAM, 0x12345678, {}},
    {RSX_VERTEX_ARRAY_FORMAT + 4 * 3, 0x1024, {"attribs"}},
    {RSX_VERTEX_ARRAY_OFFSET, 0x80100000, {"attribs"}},
    {RSX_VERTEX_TEXTURE + 32 * 3 + 0x10, 7, {}},  // vertex units go by the state, not slot 17
    {RSX_TEXTURE + 32 * 15 + 0x1C, 0xFF, {"texture 15"}},
    {RSX_CULL_FACE_ENABLE, 1, {}},
    {RSX_SCISSOR_H, 0x10000, {}},
    {RSX_TRANSFORM_CONSTANT, 0x3F800000, {}},
    {RSX_VERTEX_DATA4F + 16 * 3 + 8, 0x3F000000, {}},
    {RSX_TRANSFORM_CONSTANT_LOAD, 4, {}},
};

TEST_F(MethodState, EachMethodMarksItsGroup) {
    // Drains the groups that init leaves dirty. Without it the first row would report all eight
    // instead of its own.
    begin();
    for (const GroupCase& g : kGroups) {
        EXPECT_EQ(m(g.method, g.value), 0) << std::hex << g.method;
        // Each begin() also clears what the row marked, so rows cannot leak into one another.
        EXPECT_EQ(begin(), g.calls) << std::hex << g.method;
    }
}

// The pointer to member lets one table check different fields of the state. Two rows may send the
// same value to check both halves: 0x05000010 gives 0x10 from the low half and 0x500 from the high
// half.
struct FieldCase {
    uint32_t method, value;
    uint32_t RsxMethodState::*field;
    uint32_t expected;
};

// Fields that take a part of the value, or its truth.
const FieldCase kFields[] = {
    {RSX_SURFACE_CLIP_H, 0x05000010, &RsxMethodState::clip_x, 0x10},
    {RSX_SURFACE_CLIP_H, 0x05000010, &RsxMethodState::clip_width, 0x500},
    {RSX_VIEWPORT_V, 0x02D00020, &RsxMethodState::viewport_y, 0x20},
    {RSX_VIEWPORT_V, 0x02D00020, &RsxMethodState::viewport_height, 0x2D0},
    {RSX_SCISSOR_V, 0x01000002, &RsxMethodState::scissor_height, 0x100},
    {RSX_BLEND_ENABLE, 0x80000000, &RsxMethodState::blend_enable, 1},
    {RSX_DEPTH_MASK, 0, &RsxMethodState::depth_mask, 0},
    {RSX_SHADER_PROGRAM, 0x800003, &RsxMethodState::fp_address, 0x800000},
    {RSX_SHADER_PROGRAM, 0x800003, &RsxMethodState::shader_program, 0x800003},
    {RSX_TRANSFORM_PROGRAM_LOAD, 3, &RsxMethodState::vp_load, 3},
    {RSX_RESTART_INDEX_ENABLE, 0x100, &RsxMethodState::restart_index_enable, 1},
    {RSX_RESTART_INDEX, 0xFFFFFFFF, &RsxMethodState::restart_index, 0xFFFFFFFF},
};

TEST_F(MethodState, FieldsTakeTheirPartOfTheValue) {
    for (const FieldCase& f : kFields) {
        m(f.method, f.value);
        EXPECT_EQ(s.*f.field, f.expected) << std::hex << f.method;
    }
    // 0xABCD1023 splits from the bottom into type 3 (4 bits), size 2 (4 bits), stride 0x10 (8
    // bits) and frequency 0xABCD (16 bits).
    m(RSX_VERTEX_ARRAY_FORMAT + 4 * 2, 0xABCD1023);
    const RsxVertexArray& a = s.vertex_arrays[2];
    EXPECT_EQ((std::vector<uint32_t>{a.stride, a.size, a.type, a.frequency, a.enabled}),
              (std::vector<uint32_t>{0x10, 2, 3, 0xABCD, 1}));
    // Vertex units are stored behind the fragment units in the same array. Their word at 0x10 must
    // land in control3 and leave control1 alone.
    m(RSX_VERTEX_TEXTURE + 32 * 2 + 0x10, 0x55);
    EXPECT_EQ(s.textures[RSX_FRAGMENT_UNITS + 2].control3, 0x55u);
    EXPECT_EQ(s.textures[RSX_FRAGMENT_UNITS + 2].control1, 0u);
    // Each attribute takes 16 bytes, so 16 * 15 + 12 is the fourth component of attribute 15. The
    // bits 0x40000000 are the float 2.0.
    m(RSX_VERTEX_DATA4F + 16 * 15 + 12, 0x40000000);
    EXPECT_EQ(s.immediate_attrs[15][3], 2.0f);
}

TEST_F(MethodState, UnknownAddressesAnswerMinusOneAndChangeNothing) {
    begin();
    // Besides gaps between methods, the list holds unaligned addresses (0x1A02, 0x0906, 0x1F7D)
    // and addresses from 0x2000 up.
    const uint32_t unknown[] = {0x0224, 0x023C, 0x0290, 0x1A02, 0x0906, 0x1F80, 0x1FF0, 0x1FFC, 0x1F7D,
                                0x2000, 0xFFFFFFFC, 0x0004};
    RsxMethodState before;
    // A byte copy carries the padding too, which the memcmp below also compares.
    std::memcpy(&before, &s, sizeof s);
    for (uint32_t u : unknown) EXPECT_EQ(m(u, 0xFFFFFFFF), -1) << std::hex << u;
    EXPECT_EQ(std::memcmp(&before, &s, sizeof s), 0);
    // These two are accepted, so they answer 0 rather than -1.
    EXPECT_EQ(m(RSX_FREQUENCY_DIVIDER_OP, 3), 0);
    EXPECT_EQ(m(RSX_VERTEX_OUTPUT_MASK, 3), 0);
}

struct ConstantCase {
    uint32_t load, method;
    int slot;  // -1: dropped
};

TEST_F(MethodState, ConstantsStayInsideTheTable) {
    // The slot is the load value plus one for each 16 bytes past 0x1F00. Load 510 with 0x1F10
    // gives 511, the last slot, and with 0x1F20 gives 512, which is dropped. Load 0xFFFFFFFF plus
    // one must not wrap round to slot 0.
    const ConstantCase cases[] = {{510, 0x1F20, -1}, {510, 0x1F10, 511}, {0, 0x1F7C, 7},
                                  {0xFFFFFFFF, 0x1F10, -1}, {480, 0x1F04, 480}};
    for (const ConstantCase& c : cases) {
        RsxMethodState before;
        std::memcpy(&before, &s, sizeof s);
        m(RSX_TRANSFORM_CONSTANT_LOAD, c.load);
        // The load method itself changes const_load, so the snapshot takes the same value. Any
        // other difference then comes from the constant write.
        before.const_load = c.load;
        m(c.method, 0x3F800000);
        if (c.slot < 0) {
            EXPECT_EQ(std::memcmp(&before, &s, sizeof s), 0) << c.load;
            continue;
        }
        EXPECT_EQ(s.constants[c.slot][(c.method / 4) & 3], 0x3F800000u) << c.load;
    }
    // The range spans the accepted slots 511, 7 and 480; dropped writes do not widen it.
    EXPECT_EQ(s.const_range_valid, 1u);
    EXPECT_EQ(s.const_min, 7u);
    EXPECT_EQ(s.const_max, 511u);
}

TEST_F(MethodState, ProgramUploadStopsAtTheEndOfItsStore) {
    m(RSX_TRANSFORM_PROGRAM_LOAD, 1023);  // the last 16 bytes
    // Slot 1023 starts at word 4092, so the first four writes fill words 4092 to 4095 and the
    // other four are dropped. Word 4095 therefore keeps 0x103, and word 0 shows that nothing
    // wrapped.
    for (uint32_t i = 0; i < 8; i++) m(RSX_TRANSFORM_PROGRAM + 4 * (i % 4), 0x100 + i);
    EXPECT_EQ(s.vp_ucode_bytes, RSX_VP_UCODE_BYTES);
    EXPECT_EQ(s.vp_ucode[4095], 0x103u);
    EXPECT_EQ(s.vp_ucode[0], 0u);
    // A load slot past the store drops the words; it does not wrap to the start.
    m(RSX_TRANSFORM_PROGRAM_LOAD, 0x10000000);
    m(RSX_TRANSFORM_PROGRAM, 0xDEAD);
    EXPECT_EQ(s.vp_ucode[0], 0u);
    // 0x10000000 slots of 16 bytes are exactly 2^32, which would be 0 in 32 bits. The cursor holds
    // the full value, and a dropped word does not advance it.
    EXPECT_EQ(s.vp_upload_cursor, 0x100000000u);
    m(RSX_TRANSFORM_PROGRAM_LOAD, 0);
    m(RSX_TRANSFORM_PROGRAM, 0xBEEF);
    EXPECT_EQ(s.vp_ucode[0], 0xBEEFu);
    // The byte count is a high-water mark: writing slot 0 afterwards does not lower it.
    EXPECT_EQ(s.vp_ucode_bytes, RSX_VP_UCODE_BYTES);
}

TEST_F(MethodState, ProgramStartMarksAChangeOnlyWhenItMoves) {
    // The start is already 0 after init, so this write is no move.
    m(RSX_TRANSFORM_PROGRAM_START, 0);
    EXPECT_EQ(s.vp_changed, 0u);
    m(RSX_TRANSFORM_PROGRAM_START, 5);
    EXPECT_EQ(s.vp_changed, 1u);
}

TEST_F(MethodState, BackEndReleaseExchangesBytesZeroAndTwo) {
    const uint32_t at = ppu_hle_inject_base + 0x30;
    m(RSX_SEMAPHORE_OFFSET, 0x30);
    m(RSX_BACKEND_RELEASE, 0x11223344);
    // Bytes 0 (0x44) and 2 (0x22) change places while 0x33 and 0x11 stay. The texture release
    // below stores its value as it is.
    EXPECT_EQ(guest_word(at), 0x11443322u);
    m(RSX_TEXTURE_RELEASE, 0x11223344);
    EXPECT_EQ(guest_word(at), 0x11223344u);
    // The offset reaches 16 MB into guest memory, never past it.
    m(RSX_SEMAPHORE_OFFSET, 0xFFFFFFFC);
    m(RSX_TEXTURE_RELEASE, 0x55);
    // Only the low 24 bits of the offset count: 0xFFFFFFFC becomes 0xFFFFFC.
    EXPECT_EQ(guest_word(ppu_hle_inject_base + 0xFFFFFC), 0x55u);
}

TEST_F(MethodState, DrawsAndClearsGoOutAtOnce) {
    rec.calls.clear();
    m(RSX_BEGIN_END, 5);
    // The BEGIN_END was needed for primitive 5, which both draws repeat; its group reports are not
    // under test.
    rec.calls.clear();
    // The top byte is the count minus one and the low bits are the first element: 0xFF gives 256
    // from 0, and 0x02000010 gives 3 from 16.
    m(RSX_DRAW_ARRAYS, 0xFF000000);
    m(RSX_DRAW_INDEX_ARRAY, 0x02000010);
    // The upper 24 bits are depth and the low byte is stencil. 0xFFFFFF00 reaches the renderer as
    // depth 1 and stencil 0, and 0x000000FF as 0 and 255. The clear values make no call of their
    // own; they are kept until a clear uses them.
    m(RSX_ZSTENCIL_CLEAR_VALUE, 0xFFFFFF00);
    m(RSX_COLOR_CLEAR_VALUE, 0xFF284060);
    m(RSX_CLEAR_SURFACE, 0xF3);
    m(RSX_ZSTENCIL_CLEAR_VALUE, 0x000000FF);
    m(RSX_CLEAR_SURFACE, 1);
    EXPECT_EQ(rec.calls, (Calls{"draw 5 0 256", "indexed 5 16 3", "clear 0xF3 0xFF284060 1 0",
                                "clear 0x1 0xFF284060 0 255"}));
}

TEST_F(MethodState, SetReferenceIsKeptForTheWalker) {
    m(RSX_SET_REFERENCE, 0xCAFE);
    EXPECT_EQ(rsx_ref_value, 0xCAFEu);
}

// Without a table the groups wait; without slot 17 the units wait, for the first table that has it.
TEST_F(MethodState, GroupsAndUnitsWaitForATableThatTakesThem) {
    rsx_set_backend_ops(nullptr);
    m(RSX_TEXTURE + 32 * 3, 0x1000);
    // With no table installed this BEGIN_END reports nothing and must leave every flag set.
    m(RSX_BEGIN_END, 8);
    RsxBackendOps no_texture = rec.table(false);
    rsx_set_backend_ops(&no_texture);
    EXPECT_EQ(begin().size(), 8u);
    // The eight groups went out, but this table has no texture slot, so the unit stays dirty.
    EXPECT_EQ(s.textures[3].dirty, 1u);
    EXPECT_EQ(begin(), Calls{});
    rsx_set_backend_ops(&ops);
    EXPECT_EQ(begin(), Calls{"texture 3"});
    EXPECT_EQ(begin(), Calls{});
}

TEST_F(MethodState, TableSlotsMayBeEmpty) {
    RsxBackendOps empty{};
    rsx_set_backend_ops(&empty);
    m(RSX_BEGIN_END, 1);
    m(RSX_DRAW_ARRAYS, 3);
    m(RSX_DRAW_INDEX_ARRAY, 3);
    m(RSX_CLEAR_SURFACE, 3);
    // An installed table with an empty slot still uses up the group's flag, unlike having no table
    // at all.
    EXPECT_EQ(s.surface_dirty, 0u);
}

} // namespace
