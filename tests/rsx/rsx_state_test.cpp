// The live-draw register state: the dispatcher's callbacks, uploads, immediate vertices, the block
// path against the per-word path, and the accessors.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "rsx/rsx_state.h"
#include "test_support.h"

namespace {

// What the callbacks saw, one line per call; inline data keeps its bytes and the format registers
// as they were during the call.
struct Recorder {
    std::vector<std::string> calls;
    std::vector<uint8_t> inline_bytes;
    uint32_t formats[RSX_ATTRIBUTES] = {};
    static Recorder* of(void* c) { return static_cast<Recorder*>(c); }
    // Callbacks pass unused arguments as 0; printf ignores arguments its format does not consume,
    // so "end" and "clear %X" can share one helper.
    void add(const char* format, uint32_t a = 0, uint32_t b = 0) {
        char line[64];
        std::snprintf(line, sizeof line, format, a, b);
        calls.push_back(line);
    }
    RsxRendererCallbacks table() {
        RsxRendererCallbacks t{};
        // The context is this recorder's own address, so the recorder has to stay in place and
        // outlive every dispatch made through the table.
        t.context = this;
        t.clear = [](void* c, RsxRegisterState*, uint32_t v) { of(c)->add("clear %X", v); };
        t.begin = [](void* c, RsxRegisterState*, uint32_t p) { of(c)->add("begin %u", p); };
        t.end = [](void* c, RsxRegisterState*) { of(c)->add("end"); };
        t.draw_arrays = [](void* c, RsxRegisterState*, uint32_t f, uint32_t n) {
            of(c)->add("draw %u %u", f, n);
        };
        t.draw_index_array = [](void* c, RsxRegisterState*, uint32_t f, uint32_t n) {
            of(c)->add("index %u %u", f, n);
        };
        t.inline_data = [](void* c, RsxRegisterState* s, const uint8_t* d, uint32_t n) {
            of(c)->add("inline %u", n);
            of(c)->inline_bytes.assign(d, d + n);
            // The formats are copied here because an immediate draw puts temporary ones in the
            // registers and takes them out again after the call; a later read would see only the
            // restored values.
            std::memcpy(of(c)->formats, &s->regs[RSX_RAW_ARRAY_FORMAT / 4], sizeof of(c)->formats);
        };
        t.flip = [](void* c, RsxRegisterState*, uint32_t v) { of(c)->add("flip %u", v); };
        return t;
    }
};

struct StateFixture : testing::Test {
    std::unique_ptr<RsxRegisterState> s = std::make_unique<RsxRegisterState>();
    Recorder rec;
    // Table-driven tests also call this between rows to start from a fresh register state. It
    // leaves the recorder alone, so a test that compares calls has to clear them itself.
    void SetUp() override {
        RsxRendererCallbacks t = rec.table();
        rsx_state_init(s.get(), &t);
    }
    void m(uint32_t a, uint32_t v) { rsx_dispatch_method(s.get(), a, v); }
    // Sends a run as the block path takes it, in big-endian words, whereas m() passes a host-order
    // value. With inc set, each word goes to the next register, 4 bytes on; without it, all of
    // them go to the same method.
    void block(uint32_t a, bool inc, std::vector<uint32_t> host_words) {
        for (uint32_t& w : host_words)
            w = __builtin_bswap32(w);
        rsx_dispatch_block(s.get(), a, inc, host_words.data(), static_cast<uint32_t>(host_words.size()));
    }
    uint32_t fbits(float f) { return std::bit_cast<uint32_t>(f); }
};

TEST_F(StateFixture, CallbacksFireWhereTheRsxActs) {
    struct Case {
        const char* name;
        // A draw word holds the first vertex in its low 24 bits and the count minus one in its top
        // byte: 0x02000010 draws 3 from 16, and 0xFF000000 covers 256 from 0. Bits 13 and up of a
        // method select the subchannel, so 0xE920 is 0x920 on subchannel 7 and 0x3808 is 0x1808 on
        // subchannel 1.
        std::vector<std::pair<uint32_t, uint32_t>> words;
        std::vector<std::string> want;
    } cases[] = {
        {"begin, draw, end",
         {{0x1808, 5}, {0x1814, 0x02000010}, {0x1808, 0}},
         {"begin 5", "draw 16 3", "end"}},
        {"indexed", {{0x1824, 0xFF000000}}, {"index 0 256"}},
        {"clear", {{0x1D94, 0xF3}}, {"clear F3"}},
        {"flips of subchannel 7 only",
         {{0xE920, 1}, {0xE924, 2}, {0xE944, 3}, {0xE928, 4}, {0x920, 5}},
         {"flip 1", "flip 2", "flip 3"}},
        {"subchannel 1 is stored only", {{0x3808, 5}, {0x3D94, 1}}, {}},
        {"inline array", {{0x1808, 5}, {0x1818, 0x11223344}, {0x1808, 0}}, {"begin 5", "inline 4", "end"}},
        {"methods 0x10000 and above are dropped", {{0x10000, 1}, {0xFFFFFFFC, 2}}, {}},
    };
    for (const Case& c : cases) {
        SetUp();
        rec.calls.clear();
        // Whatever the dispatcher prints is captured and dropped. Each capture has to be closed by
        // GetCapturedStdout before the next row opens one.
        testing::internal::CaptureStdout();
        for (auto [a, v] : c.words)
            m(a, v);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(rec.calls, c.want) << c.name;
    }
}

TEST_F(StateFixture, ProgramUploadStopsAtInstruction544) {
    // An instruction is four words and the cursor counts instructions. Of the eight words, the
    // first four fill instruction 543, the last that exists; the other four would belong to 544
    // and are dropped, so vp_changes stops at 4 while the cursor moves on to 545.
    m(RSX_RAW_PROGRAM_LOAD, 543);
    for (uint32_t i = 0; i < 8; i++)
        m(RSX_RAW_PROGRAM + 4 * i, 0x100 + i);
    EXPECT_EQ(s->vp_ucode[543][3], 0x103u);
    EXPECT_EQ(s->regs[RSX_RAW_PROGRAM_LOAD / 4], 545u) << "the cursor still advances";
    EXPECT_EQ(s->vp_changes, 4u);
    // The cursor has moved past the end, so it is set back before the same four words are sent
    // again, this time as a block.
    m(RSX_RAW_PROGRAM_LOAD, 543);
    block(RSX_RAW_PROGRAM, true, {0x100, 0x101, 0x102, 0x103});
    EXPECT_EQ(s->vp_changes, 4u) << "unchanged words are not counted";
}

TEST_F(StateFixture, ConstantUploads) {
    m(RSX_RAW_CONSTANT_LOAD, 10);
    // Without increment all eight words hit lane 0 of slot 10, so the last one, 8, remains and
    // lane 1 stays 0. The write counter still counts all eight.
    block(RSX_RAW_CONSTANT, false, {1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(s->vp_constants[10][0], 8u);
    EXPECT_EQ(s->vp_constants[10][1], 0u);
    EXPECT_EQ(s->const_writes, 8u);
    std::vector<uint32_t> run(32);
    for (uint32_t i = 0; i < 32; i++)
        run[i] = 100 + i;
    // The load register still holds 10, so word i lands in slot 10 + i / 4, lane i % 4: word 31
    // goes to slot 17, lane 3, and slot 18 stays untouched.
    block(RSX_RAW_CONSTANT, true, run);
    for (uint32_t i = 0; i < 32; i++)
        EXPECT_EQ(s->vp_constants[10 + i / 4][i % 4], 100 + i) << i;
    EXPECT_EQ(s->vp_constants[18][0], 0u);
    // From slot 510 only words 0 to 7 have a place. Word 7, value 107, ends up in the last lane of
    // slot 511 and the other 24 are dropped.
    m(RSX_RAW_CONSTANT_LOAD, 510);
    block(RSX_RAW_CONSTANT, true, run);
    EXPECT_EQ(s->vp_constants[511][3], 107u) << "slots 512 and above are dropped";
    m(RSX_RAW_CONSTANT_LOAD, 0xFFFFFFFF);
    block(RSX_RAW_CONSTANT, true, run);
    m(RSX_RAW_CONSTANT + 4, 5);
    // const_writes counts the words sent, whether or not they were stored: 8, three runs of 32 and
    // the single word make 105.
    EXPECT_EQ(s->const_writes, 8u + 32 + 32 + 32 + 1);
}

TEST_F(StateFixture, ImmediateVerticesAreDrawnAsInlineData) {
    m(0x1808, 8);
    // Each full write of attribute 0 makes one vertex, so this order gives two. Both attributes
    // written since the begin are in the layout of both vertices: 2 vertices of 2 attributes of 16
    // bytes are the 64 inline bytes.
    for (uint32_t attr : {0u, 3u, 0u})
        for (uint32_t lane = 0; lane < 4; lane++)
            m(RSX_RAW_4F + 16 * attr + 4 * lane, fbits(attr * 10.0f + lane));
    // Attribute 5 gets a format but no immediate value. The draw has to hide it, or the callback
    // would read a third attribute that is not in the inline data, and then put it back.
    s->regs[RSX_RAW_ARRAY_FORMAT / 4 + 5] = 0x1234;
    m(0x1808, 0);
    std::vector<std::string> want = {"begin 8", "inline 64", "end"};
    EXPECT_EQ(rec.calls, want);
    // 0x2042 reads as type 2 (float), size 4 and stride 0x20, the 32 bytes of one vertex.
    // Attributes not written between begin and end show 0.
    for (uint32_t i = 0; i < RSX_ATTRIBUTES; i++)
        EXPECT_EQ(rec.formats[i], i == 0 || i == 3 ? 0x2042u : 0u) << i;
    EXPECT_EQ(s->regs[RSX_RAW_ARRAY_FORMAT / 4 + 5], 0x1234u) << "restored after the call";
    // Vertex 1: attribute 0 (0, 1, 2, 3), then attribute 3 (30, 31, 32, 33), big-endian floats.
    uint32_t be;
    // 32 skips vertex 0, 16 skips attribute 0 and 4 skips lane 0, which leaves lane 1 of attribute
    // 3.
    std::memcpy(&be, rec.inline_bytes.data() + 32 + 16 + 4, 4);
    EXPECT_EQ(std::bit_cast<float>(__builtin_bswap32(be)), 31.0f);
}

TEST_F(StateFixture, ImmediateFormatsSetTheirLanesAndDefaults) {
    struct Case {
        const char* name;
        // The method address includes the attribute's step, such as 4 bytes for 1F and 8 for 2F.
        // Packed words fill lanes from the low end: 0xFF00FF00 gives 0, 1, 0, 1, and 0xFFFF0002
        // gives 2 and then -1. Scaled shorts are divided by 32767, so 0x8001 becomes -1.
        uint32_t a, v;
        uint32_t attr;
        float want[4];
    } cases[] = {
        {"1F", RSX_RAW_1F + 4 * 2, std::bit_cast<uint32_t>(2.5f), 2, {2.5f, 0, 0, 1}},
        {"2F lane 0", RSX_RAW_2F + 8 * 1, std::bit_cast<uint32_t>(4.0f), 1, {4.0f, 0, 0, 1}},
        {"3F lane 0", RSX_RAW_3F + 12 * 1, std::bit_cast<uint32_t>(5.0f), 1, {5.0f, 0, 0, 1}},
        {"4UB", RSX_RAW_4UB + 4 * 4, 0xFF00FF00, 4, {0, 1, 0, 1}},
        {"2S", RSX_RAW_2S + 4 * 5, 0xFFFF0002, 5, {2, -1, 0, 1}},
        {"4S second word", RSX_RAW_4S + 8 * 6 + 4, 0x00070003, 6, {0, 0, 3, 7}},
        {"scaled 4S", RSX_RAW_SCALED_4S + 8 * 7, 0x7FFF8001, 7, {-1, 1, 0, 0}},
    };
    for (const Case& c : cases) {
        // A fresh state per row, so lanes the row does not write show what the format leaves there
        // and not an earlier row's values.
        SetUp();
        m(c.a, c.v);
        float got[4];
        rsx_state_vertex_attr_value(s.get(), c.attr, got);
        for (int k = 0; k < 4; k++)
            EXPECT_EQ(got[k], c.want[k]) << c.name << " lane " << k;
    }
}

TEST_F(StateFixture, ImmediateVerticesPast256AreCounted) {
    m(0x1808, 1);
    // Attribute 0 in the one-float format needs a single word per vertex, so 300 words are 300
    // vertices: 256 are kept and 44 are only counted.
    for (uint32_t i = 0; i < 300; i++)
        m(RSX_RAW_1F, fbits(1.0f));
    EXPECT_EQ(s->imm_count, 256u);
    EXPECT_EQ(s->imm_overflows, 44u);
    m(0x1808, 1);
    // Three words more than the buffer holds. The length starts over at the overflow instead of
    // staying at the limit: one overflow is counted, and the 8 bytes left are the last two words.
    for (uint32_t i = 0; i < RSX_INLINE_BYTES / 4 + 3; i++)
        m(RSX_RAW_INLINE_ARRAY, i);
    EXPECT_EQ(s->inline_overflows, 1u);
    EXPECT_EQ(s->inline_len, 8u);
}

TEST_F(StateFixture, Accessors) {
    float v[4];
    rsx_state_vertex_attr_value(s.get(), 9, v);
    EXPECT_EQ(v[3], 1.0f);
    // Attribute 16 is one past the last; the accessor answers with the default, whose lane 3 is 1,
    // instead of indexing the registers with it.
    rsx_state_vertex_attr_value(s.get(), 16, v);
    EXPECT_EQ(v[3], 1.0f);
    m(RSX_RAW_RESTART_ENABLE, 1);
    m(RSX_RAW_RESTART_INDEX, 0xFFFFFFFF);
    // A restart index of 0xFFFFFFFF can never match a 16-bit index, so restart counts as active
    // only when the caller says the indices are 32-bit.
    EXPECT_EQ(rsx_state_restart_active(s.get(), false), 0u);
    EXPECT_EQ(rsx_state_restart_active(s.get(), true), 1u);
    // From the low end: type 3, size 2, stride 0x10, and the frequency 3 from bit 16 up. In the
    // offset word, bit 31 is the location and the rest is the offset.
    m(RSX_RAW_ARRAY_FORMAT + 4 * 2, 0x00031023);
    m(RSX_RAW_ARRAY_OFFSET + 4 * 2, 0x80000100);
    RsxVertexArrayInfo a = rsx_state_vertex_array(s.get(), 2);
    EXPECT_EQ(a.type, 3u);
    EXPECT_EQ(a.size, 2u);
    EXPECT_EQ(a.stride, 0x10u);
    EXPECT_EQ(a.frequency, 3u);
    EXPECT_EQ(a.offset, 0x100u);
    EXPECT_EQ(a.location, 1u);
    // Arrays and texture units one past their last number come back with zero fields.
    EXPECT_EQ(rsx_state_vertex_array(s.get(), 16).stride, 0u);
    EXPECT_EQ(rsx_state_texture(s.get(), 16).offset, 0u);
    EXPECT_EQ(rsx_state_vertex_texture(s.get(), 4).offset, 0u);
    // The low two bits select the memory, 2 being main memory, and are removed from the address:
    // 0x1002 gives 0x1000.
    m(RSX_RAW_FP_ADDRESS, 0x1002);
    uint32_t in_main = 0;
    EXPECT_EQ(rsx_state_fp_address(s.get(), &in_main), 0x1000u);
    EXPECT_EQ(in_main, 1u);
    // Fragment units are 32 bytes apart. Bit 31 of the word at 0xC enables the unit. In 0x00029A52
    // the low two bits (2) mean main memory, 0x9A is the format and the 2 above it the mipmap
    // count. 0x00300400 holds the pitch 0x400 with the depth 3 from bit 20 up.
    m(0x1A00 + 32 * 3 + 0xC, 0x80000000);
    m(0x1A00 + 32 * 3 + 4, 0x00029A52);
    m(0x1840 + 4 * 3, 0x00300400);
    RsxTextureInfo t = rsx_state_texture(s.get(), 3);
    EXPECT_EQ(t.enabled, 1u);
    EXPECT_EQ(t.in_main, 1u);
    EXPECT_EQ(t.format, 0x9Au);
    EXPECT_EQ(t.mipmaps, 2u);
    EXPECT_EQ(t.pitch, 0x400u);
    EXPECT_EQ(t.depth, 3u);
    m(0x1820, 0x10);
    EXPECT_EQ(rsx_state_index_array(s.get()).is_32bit, 0u);
    // Nothing in the test stored the clear value or the colour mask, so these are the values a new
    // state starts with.
    EXPECT_EQ(rsx_state_zstencil_clear(s.get()), 0xFFFFFF00u);
    EXPECT_EQ(s->regs[RSX_RAW_COLOR_MASK / 4], 0x01010101u);
}

// A store that changes a register's value counts once in that register's group and nowhere else;
// the same value stored again, word by word or in a block, counts nothing.
TEST_F(StateFixture, StoresCountInTheirRegistersGroup) {
    struct Row {
        const char* name;
        uint32_t method;
        RsxStateGroup group;
    } rows[] = {
        {"blend", 0x310, RSX_GROUP_FIXED},
        {"surface format", 0x208, RSX_GROUP_FIXED},
        {"a register nobody named", 0x1234, RSX_GROUP_FIXED},
        {"another subchannel", 0x2310, RSX_GROUP_FIXED},
        {"fragment unit 3 filter", 0x1A00 + 3 * 32 + 0x14, RSX_GROUP_TEXTURES},
        {"fragment unit 15 control 3", 0x187C, RSX_GROUP_TEXTURES},
        {"vertex unit 2 control 0", 0x0900 + 2 * 32 + 0xC, RSX_GROUP_VERTEX_TEXTURES},
        {"fragment program", RSX_RAW_FP_ADDRESS, RSX_GROUP_PROGRAMS},
        {"shader control", RSX_RAW_SHADER_CONTROL, RSX_GROUP_PROGRAMS},
        {"vertex program start", RSX_RAW_PROGRAM_START, RSX_GROUP_PROGRAMS},
        {"constant load", RSX_RAW_CONSTANT_LOAD, RSX_GROUP_CONSTANTS},
        {"array format 15", RSX_RAW_ARRAY_FORMAT + 60, RSX_GROUP_VERTEX_INPUTS},
        {"restart index", RSX_RAW_RESTART_INDEX, RSX_GROUP_VERTEX_INPUTS},
        {"scissor", 0x8C4, RSX_GROUP_VIEWPORT},
        {"viewport scale w", RSX_RAW_VIEWPORT_SCALE + 12, RSX_GROUP_VIEWPORT},
        {"draw arrays", RSX_RAW_DRAW_ARRAYS, RSX_GROUP_DRAW},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one state and its counters keep growing, so each row compares against a
        // snapshot taken just before its own store.
        uint64_t before[RSX_GROUPS];
        std::memcpy(before, s->group_changes, sizeof before);
        // One more than the current value is sure to differ from it, whatever the register starts
        // with, so the first store has to count.
        const uint32_t value = s->regs[row.method / 4] + 1;
        m(row.method, value);
        for (uint32_t g = 0; g < RSX_GROUPS; g++)
            EXPECT_EQ(s->group_changes[g], before[g] + (g == row.group ? 1 : 0)) << "group " << g;
        m(row.method, value);
        block(row.method, true, {value});
        EXPECT_EQ(s->group_changes[row.group], before[row.group] + 1);
    }
}

// An immediate draw swaps the array formats in and out without a store: the vertex inputs count it.
TEST_F(StateFixture, AnImmediateDrawCountsAsAVertexInputChange) {
    m(RSX_RAW_BEGIN_END, 5);
    for (uint32_t lane = 0; lane < 4; lane++)
        m(RSX_RAW_4F + 4 * lane, fbits(1.0f));
    // Taken after the lanes are written, so whatever the counter gains comes from the end of the
    // draw.
    const uint64_t before = s->group_changes[RSX_GROUP_VERTEX_INPUTS];
    m(RSX_RAW_BEGIN_END, 0);
    EXPECT_GT(s->group_changes[RSX_GROUP_VERTEX_INPUTS], before);
}

// A mix of every kind of word: the block path and the per-word path must leave the same state
// and make the same calls.
TEST(RsxState, TheBlockPathEqualsThePerWordPathOnRandomRuns) {
    // The fixed seed replays the same runs each time, so the round number of a failure is enough
    // to reproduce it.
    std::mt19937 random(1234);
    // A run starts up to 7 words past one of these and is up to 40 words long, so it can cross
    // from one kind of register into another; from 0xFFF0 it can run past 0x10000, where methods
    // are dropped.
    const uint32_t starts[] = {0x0,    0xB80, 0xBF0,  0x1F00, 0x1F70, 0x1C00, 0x1808, 0x1800,
                               0x1E90, 0xA70, 0x14F8, 0x1D90, 0xE91C, 0xFFF0, 0x3000, 0x1EF8};
    for (int round = 0; round < 200; round++) {
        auto a = std::make_unique<RsxRegisterState>(), b = std::make_unique<RsxRegisterState>();
        Recorder ra, rb;
        RsxRendererCallbacks ta = ra.table(), tb = rb.table();
        rsx_state_init(a.get(), &ta);
        rsx_state_init(b.get(), &tb);
        // Some rounds start with the program cursor just below its wrap.
        if (round % 4 == 0)
            for (RsxRegisterState* s : {a.get(), b.get()}) rsx_dispatch_method(s, RSX_RAW_PROGRAM_LOAD, 0xFFFFFFFE);
        for (int run = 0; run < 20; run++) {
            uint32_t start = starts[random() % std::size(starts)] + 4 * (random() % 8);
            bool inc = random() % 4 != 0;
            uint32_t n = 1 + random() % 40;
            std::vector<uint32_t> words(n);
            for (uint32_t& w : words)
                w = random() % 3 ? random() % 600 : random();
            // The random words stand for guest memory, so this path swaps each one before the
            // dispatch while the block call gets them as they are: a word of 5 reaches both states
            // as 0x05000000.
            for (uint32_t j = 0; j < n; j++)
                rsx_dispatch_method(a.get(), inc ? start + 4 * j : start, __builtin_bswap32(words[j]));
            rsx_dispatch_block(b.get(), start, inc, words.data(), n);
        }
        // The two tables point at different recorders and would never compare equal. memcmp looks
        // at every other byte, so a new field that may rightly differ between the two paths has to
        // be cleared here as well.
        a->callbacks = b->callbacks = {};
        ASSERT_EQ(std::memcmp(a.get(), b.get(), sizeof *a), 0) << "round " << round;
        ASSERT_EQ(ra.calls, rb.calls) << "round " << round;
    }
}

} // namespace
