// The draw CSV's choices and rows, and the notes of primitives that are not drawn.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "live_draw/context.h"
#include "live_draw/draw_csv.h"
#include "live_draw/draw_identity.h"
#include "live_draw/prim_note.h"
#include "test_support.h"
#include "texture_units.h"

namespace {

constexpr uint32_t kWatched = 0x2D10000;
constexpr uint32_t kQuadStrip = 9;

// With every register zero all texture units are off, so a test sees only the units it turns on
// itself.
std::unique_ptr<RsxRegisterState> blank_state() {
    auto s = std::make_unique<RsxRegisterState>();
    std::memset(s.get(), 0, sizeof *s);
    return s;
}

// Registers are addressed in bytes but stored as 32-bit words, hence the division by 4. Turning a
// unit off still writes its offset, which the disabled-unit checks need.
void sample(RsxRegisterState* s, uint32_t unit, uint32_t offset, bool on) {
    s->regs[(kTextureOffset + kUnitStride * unit) / 4] = offset;
    s->regs[(kTextureControl0 + kUnitStride * unit) / 4] = on ? kEnabled : 0;
}

// Leaves the texture trigger off, the first frame at 0 and the gate name empty, so a test adds
// only the condition it is about.
LdDrawCsv csv_of(const char* path) {
    LdDrawCsv c{};
    std::snprintf(c.s.path, sizeof c.s.path, "%s", path);
    c.s.tex_max = 1, c.s.tex_gap = LD_CSV_TEX_GAP, c.s.dump_every = LD_CSV_DUMP_EVERY;
    return c;
}

// A gate probe that finds nothing. Rows are still wanted with it when the gate name is empty, so
// an unnamed gate holds nothing back.
bool never(const char*) {
    return false;
}

TEST(DrawCsv, EmptyNameWritesNoFileAndSaysNothing) {
    LdDrawCsvSettings s{};
    ld_draw_csv_reset(s);
    auto state = blank_state();
    testing::internal::CaptureStderr();
    // Several calls, so that a message printed only on the first or on a later row would be caught
    // as well.
    for (int i = 0; i < 3; i++)
        ld_draw_csv_row(&ld_ctx, state.get(), 5, 3, "execute");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ld_draw_csv_state()->file, nullptr);
    // No attempt to open a file was even recorded, which is more than the null file pointer shows.
    EXPECT_FALSE(ld_draw_csv_state()->tried);
    LdDrawCsv c = csv_of("");
    EXPECT_FALSE(ld_draw_csv_wanted(&c, state.get(), 0, never));
}

// No row until a draw samples the watched offset; then exactly the next frame's rows, once.
TEST(DrawCsv, TextureTriggerGivesOneFrameOfRows) {
    struct Row {
        const char* name;
        uint32_t max, gap;
        std::vector<uint32_t> want; // the frames with rows
    };
    // The draw in frame 10 chooses frame 11. With a gap of 30 the next choice can fall in frame
    // 41, giving rows in 42; with a gap of 5 it falls in 16, giving rows in 17.
    const Row rows[] = {
        {"one capture", 1, 30, {11}},
        {"two captures, 30 apart", 2, 30, {11, 42}},
        {"two captures, 5 apart", 2, 5, {11, 17}},
    };
    for (const Row& row : rows) {
        LdDrawCsv c = csv_of("x.csv");
        c.s.has_tex = true, c.s.tex = kWatched, c.s.tex_max = row.max, c.s.tex_gap = row.gap;
        auto s = blank_state();
        // Unit 3 stays enabled at another offset throughout, so an enabled unit alone must not
        // start a capture.
        sample(s.get(), 3, 0x1000, true);
        std::vector<uint32_t> with_rows;
        // 80 frames leave room for a third capture: after 42 and a gap of 30 it would come at 73,
        // so a tex_max that is not kept shows up.
        for (uint32_t frame = 0; frame < 80; frame++) {
            // From frame 10 one of each frame's three draws samples the watched offset; the next
            // capture may be chosen `gap` frames after the last capture frame.
            bool any = false;
            for (uint32_t draw = 0; draw < 3; draw++) {
                // The unit is switched off again for draw 2, so the capture frame is not tied to
                // the draw that samples the offset. Frame 10 itself must give no rows, not even
                // after its draw 1.
                sample(s.get(), 7, kWatched, frame >= 10 && draw == 1);
                // The call stands left of the || so that it runs for every draw. The other way
                // round, the first true would skip the frame's remaining calls and the capture
                // state would miss them.
                any = ld_draw_csv_wanted(&c, s.get(), frame, never) || any;
            }
            if (any) with_rows.push_back(frame);
        }
        EXPECT_EQ(with_rows, row.want) << row.name;
    }
    // A disabled unit at the offset does not trigger.
    LdDrawCsv c = csv_of("x.csv");
    c.s.has_tex = true, c.s.tex = kWatched;
    auto s = blank_state();
    sample(s.get(), 0, kWatched, false);
    for (uint32_t frame = 0; frame < 5; frame++)
        EXPECT_FALSE(ld_draw_csv_wanted(&c, s.get(), frame, never));
}

int g_gate_looks = 0;
// The answer is fixed, so the rows stay wanted and only the number of looks can differ.
bool gate_present(const char*) {
    g_gate_looks++;
    return true;
}

TEST(DrawCsv, FirstFrameAndTheGateLookedAtEvery512Calls) {
    auto s = blank_state();
    LdDrawCsv c = csv_of("x.csv");
    // The first frame is inclusive: 3 is refused and 4 is accepted.
    c.s.from = 4;
    EXPECT_FALSE(ld_draw_csv_wanted(&c, s.get(), 3, never));
    EXPECT_TRUE(ld_draw_csv_wanted(&c, s.get(), 4, never));
    c = csv_of("x.csv");
    std::snprintf(c.s.gate, sizeof c.s.gate, "gate");
    g_gate_looks = 0;
    // The extra call beyond two full periods is the one that brings the third look. The frame
    // number stays at 1, so the looks are spaced by calls and not by frames.
    for (uint32_t i = 0; i < 2 * LD_CSV_GATE_EVERY + 1; i++)
        EXPECT_TRUE(ld_draw_csv_wanted(&c, s.get(), 1, gate_present));
    EXPECT_EQ(g_gate_looks, 3) << "calls 0, 512 and 1024";
}

// Keeps empty fields, so "a,,b" gives three parts and the column count stays comparable with the
// header. The text after the last comma is added once the loop ends.
std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t comma; (comma = line.find(',', at)) != std::string::npos; at = comma + 1)
        out.push_back(line.substr(at, comma - at));
    out.push_back(line.substr(at));
    return out;
}

// Two vertices of a float position fetched in the compact layout; attribute 3 is enabled but not
// fetched, so it is decoded again from guest memory.
TEST(DrawCsv, RowColumnsAndVertexHashes) {
    auto s = blank_state();
    sample(s.get(), 2, 0xE40000, true);
    constexpr uint32_t kArrayFormat = 0x1740, kArrayOffset = 0x1680;
    // The stride starts at bit 8, the component count at bit 4 and the type is in the low bits:
    // 16, 4 and 2 give 0x1042.
    s->regs[kArrayFormat / 4] = 16 << 8 | 4 << 4 | 2;     // stride 16, four floats
    s->regs[kArrayFormat / 4 + 3] = 16 << 8 | 4 << 4 | 4; // stride 16, four unsigned bytes
    s->regs[kArrayOffset / 4 + 3] = 0x100;
    std::vector<uint8_t> guest(0x200);
    // Only the eight bytes from 0x100 are filled. Vertex 0 reads 11 22 33 44 there, and vertex 1,
    // one stride later at 0x110, reads four zeros.
    for (uint32_t i = 0; i < 8; i++)
        guest[0x100 + i] = static_cast<uint8_t>(0x11 * (i + 1));
    RsxVertexLayout layout;
    // Mask 1 puts attribute 0 alone in the layout. That is why used_attr_mask is 0x0001 while the
    // enabled attributes 0 and 3 give 0x0009.
    rsx_vertex_layout_from_mask(&layout, 1);
    RsxVertexFetch fetch;
    rsx_vertex_fetch_setup(
        &fetch, s.get(), &layout,
        [](void* g, uint32_t, uint32_t offset, uint32_t length) -> const uint8_t* {
            auto* v = static_cast<std::vector<uint8_t>*>(g);
            // The sum is made in 64 bits, so an offset near the top of the 32-bit range cannot
            // wrap and pass the check.
            return uint64_t{offset} + length <= v->size() ? v->data() + offset : nullptr;
        },
        &guest);
    const float vertices[2][4] = {{1, 2, 3, 1}, {4, 5, 6, 1}};
    const RsxVertexRef refs[2] = {{0, 0}, {1, 0}};
    PsoStateRecord record{};
    record.w[LD_PSO_BLEND] = 1, record.w[LD_PSO_SRC_COLOR] = 0x302;
    // The draw only points at the locals above, so they must live until ld_draw_csv_write returns.
    LdCsvDraw d{};
    d.primitive = 5, d.vertices = 2, d.outcome = "execute", d.surf = 0x1000, d.pso_key = 0xFEED;
    d.pso = record.w;
    d.vertices_data = reinterpret_cast<const uint8_t*>(vertices);
    d.stride = layout.stride, d.layout = &layout, d.fetch = &fetch, d.refs = refs;
    d.fetched = 2;
    std::string path = test_temp_file("ld_draw_csv_row.csv");
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ld_draw_csv_write(f, 7, 42, s.get(), d);
    // Closing flushes the row, which the stream below could otherwise find missing or cut short.
    std::fclose(f);
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    std::remove(path.c_str());
    // The header text ends in a newline. Its last character is dropped so that the last column's
    // name compares equal.
    std::vector<std::string> cols = split(line),
                             names = split(std::string(LD_CSV_HEADER, std::strlen(LD_CSV_HEADER) - 1));
    ASSERT_EQ(cols.size(), names.size()) << line;
    // Looks a column up by its header name, so the checks don't depend on column order. An unknown
    // name gives "?", which fails the comparison visibly.
    auto col = [&](const char* name) {
        for (size_t i = 0; i < names.size(); i++)
            if (names[i] == name) return cols[i];
        return std::string("?");
    };
    EXPECT_EQ(col("draw"), "7");
    EXPECT_EQ(col("frame"), "42");
    EXPECT_EQ(col("outcome"), "execute");
    EXPECT_EQ(col("surf"), "0x1000");
    EXPECT_EQ(col("source_verts"), "2");
    EXPECT_EQ(col("pso_key"), "000000000000feed");
    EXPECT_EQ(col("blend"), "1");
    EXPECT_EQ(col("active_attr_mask"), "0x0009") << "position and the byte colour";
    EXPECT_EQ(col("used_attr_mask"), "0x0001");
    EXPECT_NE(col("tex").find("2:0:E40000:"), std::string::npos) << col("tex");
    EXPECT_NE(col("tex").find("bf=302/"), std::string::npos) << col("tex");
    // attr0 from the fetched vertices, attr3 decoded from guest memory, the rest their defaults.
    uint64_t a0 = ld_fnv1a(ld_fnv1a(LD_FNV_BASIS, vertices[0], 16), vertices[1], 16);
    // The hash runs over the 16 bytes of each vertex in turn, each result seeding the next. The
    // buffer holds 16 hex digits and the terminator.
    EXPECT_EQ(col("attr0_hash"), ([&] {
                  char b[17];
                  std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(a0));
                  return std::string(b);
              })());
    // Attribute 3 is hashed as four decoded floats a vertex, not as its raw bytes, so the expected
    // value goes through the same decoder.
    float c0[4], c1[4];
    rsx_vertex_decode(RSX_VERTEX_UB, 4, &guest[0x100], c0);
    rsx_vertex_decode(RSX_VERTEX_UB, 4, &guest[0x110], c1);
    uint64_t a3 = ld_fnv1a(ld_fnv1a(LD_FNV_BASIS, c0, 16), c1, 16);
    char b[17];
    std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(a3));
    EXPECT_EQ(col("attr3_hash"), b);
}

TEST(PrimNote, QuadStripNotedThreeTimesAsQuadStrip) {
    // These notes are shared by the whole process, so they are emptied first, or earlier draws
    // would use up the limit.
    LdPrimNotes* n = ld_prim_notes();
    *n = {};
    testing::internal::CaptureStderr();
    auto s = blank_state();
    for (int i = 0; i < 5; i++)
        ld_prim_note(s.get(), kQuadStrip, 4);
    std::string err = testing::internal::GetCapturedStderr();
    size_t notes = 0, rings = 0;
    for (size_t at = 0;
         (at = err.find("[live-draw] primitive 9 (quad strip) not drawn", at)) != std::string::npos; at++)
        notes++;
    for (size_t at = 0; (at = err.find("[live-draw]   ring at 0x", at)) != std::string::npos; at++)
        rings++;
    EXPECT_EQ(notes, 3u) << err;
    EXPECT_EQ(rings, 3u);
    EXPECT_NE(err.find("4 vertices"), std::string::npos);
    // Counting goes on after the notes stop: five draws, three notes.
    EXPECT_EQ(n->count[kQuadStrip], 5u);
}

TEST(PrimNote, KindsCountApartAndLargeValuesUnderZero) {
    LdPrimNotes n{};
    n.limit = 2;
    EXPECT_TRUE(ld_prim_note_due(&n, 1));
    EXPECT_TRUE(ld_prim_note_due(&n, 1));
    EXPECT_FALSE(ld_prim_note_due(&n, 1));
    EXPECT_TRUE(ld_prim_note_due(&n, 10));
    // 40, 0 and 16 share one slot. The first two use up the limit of 2, so 16 is refused although
    // it was never seen before.
    EXPECT_TRUE(ld_prim_note_due(&n, 40));
    EXPECT_TRUE(ld_prim_note_due(&n, 0));
    EXPECT_FALSE(ld_prim_note_due(&n, 16)) << "16 and 40 count under 0";
    EXPECT_STREQ(ld_prim_name(9), "quad strip");
    EXPECT_STREQ(ld_prim_name(10), "polygon");
    EXPECT_STREQ(ld_prim_name(0), "?");
    EXPECT_STREQ(ld_prim_name(11), "?");
}

// Each mapped word reads as its own address, so the printed values show which words were read.
// 0x1000 is mapped, 0x1004 is not.
bool odd_unmapped(uint32_t io, uint32_t* v) {
    if ((io / 4) % 2) return false;
    *v = io;
    return true;
}

TEST(PrimNote, RingWordsAroundTheDrawWithUnmappedOnesLeftOut) {
    char out[LD_PRIM_RING_CHARS + 1];
    // 0x1002 lies inside a word, and the word that holds it, 0x1000, is the one bracketed.
    ld_prim_ring_words(0x1002, odd_unmapped, out, sizeof out);
    // 0xFD0 to 0x1030: the even words only, 0x1000 bracketed.
    EXPECT_EQ(std::string(out).substr(0, 18), " 00000FD0 00000FD8");
    EXPECT_NE(std::strstr(out, " [00001000] 00001008"), nullptr) << out;
    EXPECT_NE(std::strstr(out, "00001030"), nullptr);
    EXPECT_EQ(std::strstr(out, "00001034"), nullptr);
    // A full window before 0x8 would start below zero, so it is cut at 0 and the bracketed word
    // comes second.
    ld_prim_ring_words(0x8, odd_unmapped, out, sizeof out);
    EXPECT_EQ(std::string(out).substr(0, 12), " 00000000 [0") << "nothing before the ring's start";
    // A word takes nine characters with its space. Twelve hold one word and the terminator, and
    // the second word is dropped whole.
    char small[12];
    ld_prim_ring_words(0x1000, odd_unmapped, small, sizeof small);
    EXPECT_STREQ(small, " 00000FD0") << "what fits, whole words";
}

} // namespace
