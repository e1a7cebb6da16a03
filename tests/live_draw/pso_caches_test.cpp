// Pipelines and their caches: the shader disk cache's file cases, the prewarm list's file cases
// and table, the pipeline description from the state record, and two "runs" of pipeline builds
// over one cache folder on the host's GPU back end.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "live_draw/pso_build.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty vector.
std::vector<uint8_t> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void write_file(const fs::path& p, const std::vector<uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Gives each test its own empty folder, named after the running test, so it must be called from
// inside one. A parameterised test's name holds a slash, which makes a nested folder;
// create_directories makes both levels.
fs::path fresh_dir(const char* name) {
    fs::path d = test_temp_dir(name) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

const char kShaderSource[] = "float4 main() : SV_Target { return 1; }";
// Not real bytecode. The cache only has to give the same bytes back, and nothing here hands them
// to a device.
const uint8_t kCode[] = {1, 2, 3, 4, 5, 6, 7, 8};

// Starts every test with one pixel shader already stored, so a test begins from a good file on
// disk and one counted write.
struct ShaderCacheFixture : ::testing::Test {
    LdShaderCache cache;
    // Must stay declared before hash, whose initialiser reads it.
    uint32_t length = static_cast<uint32_t>(std::strlen(kShaderSource));
    uint64_t hash = ld_shader_hash(kShaderSource, length);
    void SetUp() override {
        ld_shader_cache_open(&cache, nullptr, fresh_dir("ld_shader_cache").string().c_str());
        ASSERT_TRUE(cache.usable);
        ld_shader_cache_store(&cache, LD_SHADER_KIND_PIXEL, kShaderSource, length, hash, kCode, sizeof kCode);
    }
    std::string path() const { return ld_shader_cache_path(&cache, LD_SHADER_KIND_PIXEL, hash, length); }
    // Asks for exactly what SetUp stored; a test that wants a miss changes the file or calls the
    // cache itself.
    bool load(std::vector<uint8_t>* out) {
        return ld_shader_cache_load(&cache, LD_SHADER_KIND_PIXEL, kShaderSource, length, hash, out);
    }
};

TEST_F(ShaderCacheFixture, StoredShaderComesBack) {
    // Counter index 0 is the vertex kind and 1 the pixel kind.
    EXPECT_EQ(cache.counters.writes[1], 1u);
    std::vector<uint8_t> code;
    ASSERT_TRUE(load(&code));
    EXPECT_EQ(code, std::vector<uint8_t>(kCode, kCode + sizeof kCode));
    EXPECT_EQ(cache.counters.hits[1], 1u);
    std::vector<uint8_t> other;
    EXPECT_FALSE(ld_shader_cache_load(&cache, LD_SHADER_KIND_VERTEX, kShaderSource, length, hash, &other));
    EXPECT_EQ(cache.counters.misses[0], 1u) << "no file of the other kind";
    // A file that is absent counts as a miss only; a reject needs a file that was read and
    // refused.
    EXPECT_EQ(cache.counters.rejects, 0u);
}

// A file that is not this text's shader is deleted, counted as a reject and a miss.
struct Damage {
    const char* name;
    // Offset in the file where the bytes below overwrite what is there; the file's size does not
    // change.
    size_t at;
    std::vector<uint8_t> bytes;
};
class ShaderCacheDamage : public ShaderCacheFixture, public ::testing::WithParamInterface<Damage> {};

TEST_P(ShaderCacheDamage, FileIsRejectedAndDeleted) {
    std::vector<uint8_t> file = read_file(path());
    const Damage& d = GetParam();
    // Overwrites in place, so at plus the number of bytes must stay within the stored file.
    std::memcpy(file.data() + d.at, d.bytes.data(), d.bytes.size());
    write_file(path(), file);
    std::vector<uint8_t> code;
    EXPECT_FALSE(load(&code));
    EXPECT_EQ(cache.counters.rejects, 1u);
    EXPECT_EQ(cache.counters.misses[1], 1u);
    EXPECT_FALSE(fs::exists(path()));
}

// The offsets show the layout: magic at 0, version at 4, bytecode length at 16, and the source
// text from 32. Numbers are little-endian, so the bytes 1, 0, 0x40, 0 read as 0x400001, one above
// the largest length allowed.
INSTANTIATE_TEST_SUITE_P(Files, ShaderCacheDamage,
                         ::testing::Values(Damage{"source byte", 32 + 5, {'X'}},
                                           Damage{"bytecode length 0", 16, {0, 0, 0, 0}},
                                           Damage{"bytecode length above 0x400000", 16, {1, 0, 0x40, 0}},
                                           Damage{"version", 4, {3}}, Damage{"magic", 0, {'X'}}),
                         [](const auto& info) {
                             // gtest accepts only letters, digits and underscores in these names,
                             // so "source byte" becomes "source_byte".
                             std::string n = info.param.name;
                             for (char& c : n)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

TEST(ShaderCache, CountersPrintAtOneToFourThenPowersOfTwo) {
    // Indexed by the counter's value from 0 to 16: true for 0 to 4, then only at 8 and 16.
    const bool expect[] = {true,  true,  true,  true,  true,  false, false, false, true,
                           false, false, false, false, false, false, false, true};
    for (uint64_t v = 0; v < sizeof expect; v++)
        EXPECT_EQ(ld_shader_cache_reports(v), expect[v]) << v;
}

TEST(ShaderCache, EmptyFolderSettingIsTheDefaultFolder) {
    fs::path cwd = fs::current_path();
    fs::path work = fresh_dir("ld_shader_default");
    // The default folder is relative, so the test moves into its own folder while the cache opens.
    // It moves back before the checks, so a failing one cannot leave later tests in the wrong
    // directory.
    fs::current_path(work);
    LdShaderCache cache;
    ld_shader_cache_open(&cache, nullptr, "");
    fs::current_path(cwd);
    EXPECT_TRUE(cache.usable);
    EXPECT_EQ(cache.dir, "scratch/rsx_shader_cache_v2");
    EXPECT_TRUE(fs::is_directory(work / "scratch" / "rsx_shader_cache_v2"));
    LdShaderCache off;
    // A set second argument turns the cache off even though the folder given exists.
    ld_shader_cache_open(&off, "1", work.string().c_str());
    EXPECT_FALSE(off.usable);
}

// ---- the prewarm list ----

LdPipelineWords some_words() {
    PsoStateRecord r{};
    return ld_pipeline_words(r, nullptr, false, true);
}

// Drives the prewarm list on the test's own thread and without a device: run() replays the file
// through a fake maker, append() adds a record as a pipeline build would. The file is the only
// thing that carries over from one run() to the next.
struct PrewarmFixture : ::testing::Test {
    std::unique_ptr<LdPrewarmTable> table = std::make_unique<LdPrewarmTable>();
    LdPrewarm prewarm;
    fs::path dir;
    uint32_t made = 0;
    void SetUp() override {
        dir = fresh_dir("ld_prewarm");
        prewarm.path = (dir / "pso_prewarm.bin").string();
        ld_prewarm_build_tag(prewarm.tag);
        prewarm.table = table.get();
        prewarm.active = true;
    }
    // A new run over the same file: a fresh table, replayed with a maker that gives `fake`.
    void run() {
        // Dropping the old table forgets every key seen so far, as a restart would. The prewarm
        // must be pointed at the new one before it runs.
        table = std::make_unique<LdPrewarmTable>();
        prewarm.table = table.get();
        prewarm.finished = false;
        prewarm.counts = {};
        ld_prewarm_run(
            &prewarm,
            [](void* self, const LdPrewarmRecordView& r) -> GpuPipeline* {
                // The maker is a plain function pointer and cannot capture, so the fixture travels
                // through the self argument.
                auto* f = static_cast<PrewarmFixture*>(self);
                f->made++;
                // The first bytes of the two shaders differ, so a record split at the wrong length
                // shows up here.
                EXPECT_EQ(r.vs[0], 0xAA);
                EXPECT_EQ(r.ps[0], 0xBB);
                // A distinct non-null address for each record. It stands for a pipeline and is
                // never dereferenced.
                return f->succeed ? reinterpret_cast<GpuPipeline*>(uintptr_t{0x1000} + f->made) : nullptr;
            },
            this);
    }
    bool succeed = true;
    // Returns false when the key already has its record or was made ahead. The shader bytes are
    // the same for each key, since only the keys are told apart.
    bool append(uint64_t key) {
        const uint8_t vs[3] = {0xAA, 1, 2}, ps[2] = {0xBB, 3};
        return ld_prewarm_append(&prewarm, key, {key, ~key}, some_words(), vs, sizeof vs, ps, sizeof ps);
    }
};

TEST_F(PrewarmFixture, RecordsOfOneRunAreMadeAheadInTheNext) {
    // Even the first run is needed with no file there: it must finish cleanly and leave the list
    // ready for appends.
    run();
    EXPECT_EQ(prewarm.counts.created, 0u) << "no file yet";
    ASSERT_TRUE(append(11));
    ASSERT_TRUE(append(22));
    EXPECT_FALSE(append(11)) << "a second build of one draw key appends nothing";
    run();
    EXPECT_EQ(prewarm.counts.created, 2u);
    EXPECT_EQ(prewarm.counts.failed, 0u);
    EXPECT_NE(ld_prewarm_lookup(&prewarm, 22), nullptr);
    EXPECT_EQ(ld_prewarm_lookup(&prewarm, 33), nullptr);
    EXPECT_FALSE(append(22)) << "made ahead: its record is not written again";
    prewarm.active = false;
    EXPECT_EQ(ld_prewarm_lookup(&prewarm, 22), nullptr) << "prewarm off";
}

TEST_F(PrewarmFixture, AnotherBuildsFileIsDeleted) {
    run();
    ASSERT_TRUE(append(5));
    std::vector<uint8_t> file = read_file(prewarm.path);
    // The file opens with the build tag, so changing its first byte makes it look like the file of
    // another build. The whole file is dropped and its records count neither as created nor as
    // failed.
    file[0] ^= 0xFF;
    write_file(prewarm.path, file);
    run();
    EXPECT_EQ(prewarm.counts.created, 0u);
    EXPECT_EQ(prewarm.counts.failed, 0u);
    EXPECT_FALSE(fs::exists(prewarm.path));
}

TEST_F(PrewarmFixture, DamagedTailIsCutSoLaterRecordsAreRead) {
    run();
    ASSERT_TRUE(append(1));
    // The size with one whole record, which the replay must cut the file back to.
    uint64_t good = fs::file_size(prewarm.path);
    std::vector<uint8_t> file = read_file(prewarm.path);
    file.resize(file.size() + 100, 0xEE); // a record cut short by a crash
    write_file(prewarm.path, file);
    run();
    EXPECT_EQ(prewarm.counts.created, 1u);
    EXPECT_EQ(fs::file_size(prewarm.path), good);
    // Had the damaged bytes stayed, this record would follow them and the next replay would stop
    // before reaching it.
    ASSERT_TRUE(append(2));
    run();
    EXPECT_EQ(prewarm.counts.created, 2u) << "the record appended after the cut is read";
}

TEST_F(PrewarmFixture, BadRecordsEndTheReplay) {
    struct Bad {
        size_t at;
        uint32_t value;
    };
    // vertex length above 0x400000, total size off, input count 17, target count 5
    const Bad bads[] = {{32, 0x400001}, {4, 1}, {40, 17}, {40 + offsetof(LdPipelineWords, color_count), 5}};
    for (const Bad& b : bads) {
        // Removing the file and running again gives an empty table; otherwise key 7 would still be
        // known from the round before and the append would be refused.
        fs::remove(prewarm.path);
        run();
        ASSERT_TRUE(append(7));
        std::vector<uint8_t> file = read_file(prewarm.path);
        std::memcpy(file.data() + LD_PREWARM_TAG_BYTES + b.at, &b.value, 4);
        write_file(prewarm.path, file);
        run();
        EXPECT_EQ(prewarm.counts.records, 0u) << b.at;
        // The bad record was the first, so the cut leaves nothing but the tag.
        EXPECT_EQ(fs::file_size(prewarm.path), LD_PREWARM_TAG_BYTES) << b.at;
    }
}

TEST_F(PrewarmFixture, FailedMakesAreCounted) {
    run();
    ASSERT_TRUE(append(3));
    // The maker now returns null. The record itself is sound, so it counts as failed and not as
    // damage to the file.
    succeed = false;
    run();
    EXPECT_EQ(prewarm.counts.failed, 1u);
    EXPECT_EQ(prewarm.counts.created, 0u);
}

TEST(PrewarmTable, KeyPastTheLastSlotFindsNoRoom) {
    auto table = std::make_unique<LdPrewarmTable>();
    // Fills every slot. Keys start at 1.
    for (uint64_t k = 1; k <= LD_PREWARM_SLOTS; k++)
        ASSERT_NE(ld_prewarm_find(table.get(), k, true), nullptr) << k;
    EXPECT_EQ(ld_prewarm_find(table.get(), LD_PREWARM_SLOTS + 1, true), nullptr) << "the 8193rd key";
    // Asked without adding, so a full table can still be searched; only new keys are turned away.
    EXPECT_NE(ld_prewarm_find(table.get(), 4096, false), nullptr) << "held keys are still found";
    EXPECT_EQ(ld_prewarm_find(table.get(), 0, true), nullptr);
}

// ---- descriptions ----

TEST(PipelineWords, RecordToSeamDescription) {
    PsoStateRecord r{};
    r.w[LD_PSO_TARGETS] = 0;
    r.w[LD_PSO_DEPTH_TEST] = r.w[LD_PSO_DEPTH_WRITE] = r.w[LD_PSO_STENCIL] = 1;
    // The guest's number for "less".
    r.w[LD_PSO_DEPTH_FUNC] = 0x201;
    LdPipelineWords with = ld_pipeline_words(r, nullptr, false, true);
    EXPECT_EQ(with.color_count, 1u) << "a count of 0 is one target";
    EXPECT_EQ(with.input_count, 16u) << "no description: 16 elements";
    // Each element takes 16 bytes, so the last of 16 starts at 15 * 16 = 240.
    EXPECT_EQ(with.input_offset[15], 240u);
    EXPECT_EQ(with.depth_test, 1u);
    EXPECT_EQ(with.depth_func, GPU_COMPARE_LESS);
    LdPipelineWords without = ld_pipeline_words(r, nullptr, false, false);
    EXPECT_EQ(without.has_depth, 0u);
    EXPECT_EQ(without.depth_test + without.depth_write + without.stencil_enable, 0u)
        << "no live depth target: depth and stencil off whatever the record says";
    // A description with no attributes is not the same as a null one, which stands for all 16.
    LdVertexInputs none{};
    EXPECT_EQ(ld_pipeline_words(r, &none, true, true).input_count, 0u) << "no attributes: no input layout";
    // Attributes 3 and 7. Packed, the second sits at 1 * 16 = 16 with a stride of 2 * 16 = 32.
    // Spread, each keeps the place of its number, 7 * 16 = 112, with a stride of 16 * 16 = 256.
    // The semantic index stays 7 both ways, since the shader names its inputs by attribute number.
    LdVertexInputs two{2, {3, 7}};
    LdPipelineWords packed = ld_pipeline_words(r, &two, true, true);
    LdPipelineWords spread = ld_pipeline_words(r, &two, false, true);
    EXPECT_EQ(packed.input_offset[1], 16u);
    EXPECT_EQ(spread.input_offset[1], 112u);
    EXPECT_EQ(packed.semantic_index[1], 7u);
    EXPECT_EQ(packed.stride, 32u);
    EXPECT_EQ(spread.stride, 256u);
}

// Every target of the count takes the one format; count and format reach the library key.
TEST(PipelineWords, TargetCountAndFormatReachTheDescriptionAndTheKey) {
    struct Row {
        uint32_t targets, half;
        uint32_t count;
        GpuFormat format;
    };
    const Row rows[] = {{1, 0, 1, GPU_FORMAT_RGBA8},
                        {2, 0, 2, GPU_FORMAT_RGBA8},
                        {4, 0, 4, GPU_FORMAT_RGBA8},
                        {4, 1, 4, GPU_FORMAT_RGBA16F}};
    LdLibraryKey keys[std::size(rows)];
    for (size_t i = 0; i < std::size(rows); i++) {
        PsoStateRecord r{};
        r.w[LD_PSO_TARGETS] = rows[i].targets, r.w[LD_PSO_HALF_FLOAT] = rows[i].half;
        LdPipelineWords w = ld_pipeline_words(r, nullptr, false, true);
        GpuPipelineDesc d{};
        // Filling a description needs no device, so the root signature and shaders may be null
        // here.
        ASSERT_TRUE(ld_pipeline_desc(w, nullptr, nullptr, nullptr, &d));
        EXPECT_EQ(d.color_count, rows[i].count) << i;
        EXPECT_EQ(d.color_format, rows[i].format) << i;
        // The first four arguments stay the same, so the keys can differ only through the record
        // and the words. Each is compared with all the earlier ones.
        keys[i] = ld_library_key(1, 2, 3, 4, r, w);
        for (size_t j = 0; j < i; j++)
            EXPECT_FALSE(keys[i].lo == keys[j].lo && keys[i].hi == keys[j].hi) << i << " and " << j;
    }
}

TEST(PipelineWords, GuestNumbersToDirect3DNumbers) {
    struct Row {
        uint32_t (*map)(uint32_t);
        uint32_t guest, d3d;
    };
    // The lambdas capture nothing, so they convert to the plain function pointer that Row holds.
    auto colour = [](uint32_t g) { return ld_blend_factor(g, false); };
    auto alpha = [](uint32_t g) { return ld_blend_factor(g, true); };
    // The guest's numbers are those of OpenGL. An alpha factor may not name a colour in Direct3D,
    // so 0x300, source colour, maps to 3 for colour but to 5, source alpha, for alpha; 0x307
    // likewise becomes inverse destination alpha, 8.
    const Row rows[] = {
        {colour, 0, 1},
        {colour, 1, 2},
        {colour, 0x300, 3},
        {alpha, 0x300, 5},
        {alpha, 0x307, 8},
        {colour, 0x308, 11},
        {colour, 0x8003, 14},
        {colour, 0x8004, 15},
        {ld_blend_op, 0x8006, 1},
        {ld_blend_op, 0x8007, 4},
        {ld_blend_op, 0x8008, 5},
        {ld_blend_op, 0x800B, 3},
        {ld_compare, 0x200, 1},
        {ld_compare, 0x206, 7},
        {ld_compare, 0x207, 8},
        {ld_stencil_op, 0, 2},
        {ld_stencil_op, 0x1E00, 1},
        {ld_stencil_op, 0x150A, 6},
        {ld_stencil_op, 0x8508, 8},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.map(row.guest), row.d3d) << std::hex << row.guest;
}

TEST(PipelineWords, LibraryKeyFollowsTextsRecordAndWords) {
    PsoStateRecord r{};
    LdPipelineWords w = some_words();
    LdLibraryKey a = ld_library_key(1, 10, 2, 20, r, w);
    // The low half mixes the arguments 1, 10 and 20 at shifts of 0, 40 and 20 bits. The third
    // argument, 2, has no part in it.
    EXPECT_EQ(a.lo, 1ull ^ (10ull << 40) ^ (20ull << 20));
    // The words are left as they were, so the high half must change through the record alone.
    r.w[LD_PSO_STENCIL_WRITE] = 1;
    EXPECT_NE(ld_library_key(1, 10, 2, 20, r, w).hi, a.hi);
    // Two halves of 16 hex digits and the terminator. Each half is padded with zeros, so all names
    // have the same length.
    char name[33];
    ld_library_name({0x1, 0xABC}, name);
    EXPECT_STREQ(name, "00000000000000010000000000000abc");
}

} // namespace
