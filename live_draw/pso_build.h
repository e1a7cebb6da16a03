#pragma once
// Pipelines for draws: the two translated texts compiled (or found in memory, then on disk), the
// description from the state record, the pipeline made through the pipeline library, and the
// prewarm list told of it. Translation thread only, apart from the library, which the prewarm
// thread shares.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gpu/gpu.h"
#include "live_draw/pso_desc.h"
#include "live_draw/pso_prewarm.h"
#include "live_draw/shader_cache.h"

constexpr uint32_t LD_BLOB_CACHE_ENTRIES = 8192;
constexpr uint32_t LD_PSO_FAIL_LINES = 32;

struct LdBlobEntry {
    uint64_t hash;
    std::string source;
    std::vector<uint8_t> bytecode;
    GpuShader* shader;
};
struct LdBlobCache {
    std::vector<LdBlobEntry> entries; // in order, never evicted, at most LD_BLOB_CACHE_ENTRIES
    uint64_t source_bytes, bytecode_bytes;
};

// pso_library.bin: the seam's library, loaded once and saved off the frame path.
struct LdPsoLibrary {
    std::mutex init_lock, lock;
    std::atomic<bool> decided{false};
    bool on = false;
    GpuPipelineLibrary* library = nullptr;
    std::string path;
    std::atomic<uint64_t> hits{0}, unknown{0};
    uint64_t stores = 0, stores_since_save = 0; // under `lock`
    std::thread writer;
};

struct LdPsoBuilder {
    GpuDevice* device;
    GpuRootSignature* root;
    bool has_depth; // the live depth target exists: pipelines take its format
    LdShaderCache* disk;
    LdPsoLibrary* library; // may be null: pipelines made directly
    LdPrewarm* prewarm;    // may be null
    LdBlobCache vs_cache, ps_cache;
    uint64_t compiles, creations, compile_failures, create_failures;
    int64_t create_ticks; // pacing-counter ticks spent creating pipelines (the hitch log's share)
    uint64_t frame;       // the frame being recorded, for the library's bookkeeping
};

// Sets up the library on first use: RSX_PSO_LIBRARY "0..." (`off`) or no cache folder leaves it off;
// a file the device refuses gives an empty library, with its line.
void ld_pso_library_init(LdPsoLibrary* lib, GpuDevice* device, const LdShaderCache* disk, bool off);
// RSX_PSO_LIBRARY beginning with "0": the library is off.
bool ld_pso_library_switched_off();
// The pipeline through the library when it is on, else directly; `hit` as the library says.
GpuPipeline* ld_pso_create_cached(LdPsoLibrary* lib, GpuDevice* device, const GpuPipelineDesc& desc,
                                  const LdLibraryKey& key, uint32_t* code);
// Serialises the library and writes pso_library.bin on a thread of its own (the one before joined
// first); nothing when no pipeline was stored since the last save or the lock is busy. True when a
// save started.
bool ld_pso_library_save(LdPsoLibrary* lib);
void ld_pso_library_close(LdPsoLibrary* lib);

// The pipeline for the translated texts and the record, null on a compile or creation failure
// (each line capped at LD_PSO_FAIL_LINES). `inputs` as ld_pipeline_words takes them.
GpuPipeline* ld_build_pso(LdPsoBuilder* b, const char* vs_text, const char* ps_text, uint64_t draw_key,
                          const PsoStateRecord& record, const LdVertexInputs* inputs, bool packed);
void ld_pso_builder_release(LdPsoBuilder* b);
// The prewarm thread at below-normal priority, replaying into `builder`'s device and library while
// the draws go on; the builder's prewarm is `p`. Joined by ld_pso_prewarm_join.
void ld_pso_prewarm_start(LdPrewarm* p, LdPsoBuilder* builder);
void ld_pso_prewarm_join(LdPrewarm* p);
// The prewarm thread's maker over a builder: shaders from the stored bytecodes, the stored
// description, created through the library under the stored key.
GpuPipeline* ld_pso_prewarm_make(void* builder, const LdPrewarmRecordView& record);
