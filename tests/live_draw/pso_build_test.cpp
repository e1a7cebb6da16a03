// Pipeline builds on the host's GPU back end over one cache folder: a second "run" compiles
// nothing (the shaders come from disk) and its prewarm makes ahead every pipeline the first built.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "live_draw/pso_build.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Reads attribute 0 only, which is the single attribute build() declares.
const char kVs[] = "float4 main(float4 p : ATTR0) : SV_Position { return p; }\n";
// The texts differ only in colour, enough to make two pixel shaders and so two pipelines that
// share the vertex shader.
const char* const kPs[] = {
    "float4 main(float4 pos : SV_Position) : SV_Target { return float4(1, 0, 0, 1); }\n",
    "float4 main(float4 pos : SV_Position) : SV_Target { return float4(0, 1, 0, 1); }\n",
};

// One run: a device and the renderer's caches over the cache folder, released at the end.
struct BuildRun {
    GpuFactory* factory = nullptr;
    GpuDevice* device = nullptr;
    GpuRootSignature* root = nullptr;
    LdShaderCache disk;
    LdPsoLibrary library;
    std::unique_ptr<LdPrewarmTable> table = std::make_unique<LdPrewarmTable>();
    LdPrewarm prewarm;
    LdPsoBuilder builder{};
    explicit BuildRun(const fs::path& dir) {
        uint32_t code = 0;
        factory = gpu_factory_create(false, nullptr, &code);
        device = factory ? gpu_device_create(factory, -1, false, &code) : nullptr;
        EXPECT_NE(device, nullptr) << code;
        // A constructor cannot report failure to gtest's ASSERT macros, so it leaves root null and
        // each test asserts on root before going on.
        if (!device) return;
        GpuRootSignatureDesc d{};
        char error[256] = "";
        root = gpu_root_signature_create(device, d, error, sizeof error);
        EXPECT_NE(root, nullptr) << error;
        ld_shader_cache_open(&disk, nullptr, dir.string().c_str());
        ld_pso_library_init(&library, device, &disk, false);
        prewarm.path = (dir / "pso_prewarm.bin").string();
        // The tag must be set before the prewarm starts, since it decides whether the file left by
        // an earlier run is accepted.
        ld_prewarm_build_tag(prewarm.tag);
        prewarm.table = table.get();
        builder.device = device, builder.root = root, builder.has_depth = false;
        builder.disk = &disk, builder.library = &library, builder.prewarm = &prewarm;
        ld_pso_prewarm_start(&prewarm, &builder);
        // Waiting here means the counts and the table are settled before a test reads them or
        // builds anything.
        EXPECT_TRUE(test_wait_until([&] { return prewarm.finished.load(); }));
        ld_pso_prewarm_join(&prewarm);
    }
    ~BuildRun() {
        for (LdPrewarmSlot& s : table->slots) {
            uint64_t v = s.value.load();
            // A slot's value is either a small marker, up to LD_PREWARM_RECORDED, or a pipeline's
            // address. Only the addresses are pipelines to destroy.
            if (v > LD_PREWARM_RECORDED)
                gpu_pipeline_destroy(reinterpret_cast<GpuPipeline*>(static_cast<uintptr_t>(v)));
        }
        // The device goes last, after the objects that were made from it.
        ld_pso_builder_release(&builder);
        ld_pso_library_close(&library);
        gpu_root_signature_destroy(root);
        gpu_device_destroy(device);
    }
    // Builds draw key 100 + i. The caller owns the returned pipeline and must destroy it, also
    // when it was made ahead.
    GpuPipeline* build(uint32_t i) {
        PsoStateRecord r{};
        r.w[LD_PSO_COLOR_MASK] = 0x01010101;
        LdVertexInputs inputs{1, {0}};
        return ld_build_pso(&builder, kVs, kPs[i], 100 + i, r, &inputs, true);
    }
};

fs::path empty_cache(const char* name) {
    // Leftovers of an earlier test execution would let the first run find its shaders on disk, and
    // the compile counts would be wrong.
    fs::path dir = test_temp_dir(name) / "cache";
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

TEST(PsoBuild, SecondRunCompilesNothingAndMakesEveryPipelineAhead) {
    fs::path dir = empty_cache("ld_pso_build");
    {
        // The inner scope ends this run, releasing its device and caches, before the second opens
        // the same folder.
        BuildRun first(dir);
        ASSERT_NE(first.root, nullptr);
        EXPECT_EQ(first.prewarm.counts.created, 0u);
        for (uint32_t i = 0; i < 2; i++) {
            GpuPipeline* p = first.build(i);
            ASSERT_NE(p, nullptr);
            gpu_pipeline_destroy(p);
        }
        EXPECT_EQ(first.builder.compiles, 3u) << "one vertex and two pixel shaders";
        GpuPipeline* again = first.build(0);
        EXPECT_EQ(first.builder.compiles, 3u) << "the same texts again come from memory";
        gpu_pipeline_destroy(again);
        // The host may offer no pipeline library, so its saving is checked only where it is on.
        if (first.library.on) {
            EXPECT_TRUE(ld_pso_library_save(&first.library));
            EXPECT_FALSE(ld_pso_library_save(&first.library)) << "nothing new since";
        }
    }
    EXPECT_TRUE(fs::exists(dir / "pso_prewarm.bin"));
    BuildRun second(dir);
    ASSERT_NE(second.root, nullptr);
    // Two and not three: the repeated build of key 100 added no second record.
    EXPECT_EQ(second.prewarm.counts.created, 2u);
    EXPECT_EQ(second.prewarm.counts.failed, 0u);
    // Key 101 is what build(1) uses.
    EXPECT_NE(ld_prewarm_lookup(&second.prewarm, 101), nullptr);
    GpuPipeline* p = second.build(1);
    ASSERT_NE(p, nullptr);
    gpu_pipeline_destroy(p);
    EXPECT_EQ(second.builder.compiles, 0u) << "both shaders from the disk cache";
    // Both hits belong to the build above, one vertex and one pixel shader. The prewarm made its
    // pipelines without loading from this cache.
    EXPECT_EQ(second.disk.counters.hits[0] + second.disk.counters.hits[1], 2u);
}

TEST(PsoBuild, CompileFailureGivesNoPipeline) {
    fs::path dir = empty_cache("ld_pso_fail");
    BuildRun run(dir);
    ASSERT_NE(run.root, nullptr);
    PsoStateRecord r{};
    // Only the vertex text is bad; the pixel text compiles elsewhere. The result is null and the
    // failure is counted once.
    EXPECT_EQ(ld_build_pso(&run.builder, "not hlsl", kPs[0], 1, r, nullptr, false), nullptr);
    EXPECT_EQ(run.builder.compile_failures, 1u);
}

} // namespace
