/*
 * Turns a draw's two translated shader texts and its state record into a GPU pipeline, reusing
 * earlier work at each stage. ld_build_pso fetches both shaders, derives the pipeline words and
 * the library key, creates the pipeline through the library and offers the result to the prewarm
 * list. The prewarm thread comes in through ld_pso_prewarm_make with stored bytecode, words and
 * key, and meets the draws' path again in ld_pso_create_cached. The library has to be set up
 * before either path can use it, and closed after the prewarm thread is joined.
 */
#include "live_draw/pso_build.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "display/pacing_clock.h"
#include "host/fs.h"
#include "host/sched.h"
#include "src/core/process/env.h"

namespace {

constexpr uint32_t kErrorBytes = 1024;
constexpr int kBelowNormal = -1;
EnvSwitch library_switch{"RSX_PSO_LIBRARY", ENV_NOT_0};
constexpr int kRenameTries = 3;

// A shader for one build: the cache's, or one of its own past the cache's limit.
struct ShaderPick {
    // Null when the text did not compile.
    GpuShader* shader = nullptr;
    std::vector<uint8_t> own_bytes;
    // Points into a cache entry, so the next push_back to that cache can move it away; own_bytes
    // is used instead when `owned` is set.
    const std::vector<uint8_t>* bytes = nullptr;
    bool owned = false;
};

// The shader for a text: memory, then disk, then the compiler (stored on disk after).
ShaderPick shader_for(LdPsoBuilder* b, LdBlobCache* cache, char kind, GpuStage stage, const char* text) {
    ShaderPick pick;
    auto length = static_cast<uint32_t>(std::strlen(text));
    uint64_t hash = ld_shader_hash(text, length);
    // Hash and length narrow the search and the full text compare settles it, so two texts with
    // the same hash do not share a shader.
    for (const LdBlobEntry& e : cache->entries)
        if (e.hash == hash && e.source.size() == length && !std::memcmp(e.source.data(), text, length)) {
            pick.shader = e.shader;
            pick.bytes = &e.bytecode;
            return pick;
        }
    std::vector<uint8_t> bytes;
    GpuShader* shader = nullptr;
    // Stored bytecode that the device turns down leaves `shader` null, so the text is compiled and
    // stored again below.
    if (b->disk && ld_shader_cache_load(b->disk, kind, text, length, hash, &bytes))
        shader = gpu_shader_from_bytecode(b->device, bytes.data(), static_cast<uint32_t>(bytes.size()), stage,
                                          b->root);
    if (!shader) {
        char error[kErrorBytes] = "";
        b->compiles++;
        shader = gpu_compile_hlsl(b->device, text, stage, b->root, error, sizeof error);
        if (!shader) {
            // Both stages share this counter. It goes on counting past the limit; only the
            // printing stops.
            if (b->compile_failures++ < LD_PSO_FAIL_LINES)
                std::fprintf(stderr, "[pso-fail] %s compile: %.768s\n",
                             stage == GPU_STAGE_PIXEL ? "pixel" : "vertex",
                             *error ? error : "no compiler diagnostic");
            return pick;
        }
        // The first call, without a buffer, gives the size and the second fills it. The bytes are
        // needed even with no disk cache, because the prewarm list stores them too.
        bytes.resize(gpu_shader_bytecode(shader, nullptr, 0));
        gpu_shader_bytecode(shader, bytes.data(), static_cast<uint32_t>(bytes.size()));
        if (b->disk)
            ld_shader_cache_store(b->disk, kind, text, length, hash, bytes.data(),
                                  static_cast<uint32_t>(bytes.size()));
    }
    pick.shader = shader;
    if (cache->entries.size() >= LD_BLOB_CACHE_ENTRIES) {
        // Full: the shader serves this build only and goes after it.
        static std::atomic<bool> said{false};
        if (!said.exchange(true))
            std::fprintf(stderr, "[pso-cache] shader cache full at %u entries\n", LD_BLOB_CACHE_ENTRIES);
        // The bytes travel with the pick, since ld_build_pso still has to pass them to the prewarm
        // list.
        pick.own_bytes = std::move(bytes);
        pick.owned = true;
        return pick;
    }
    cache->source_bytes += length;
    // The size must be read before the move below empties the vector.
    cache->bytecode_bytes += bytes.size();
    cache->entries.push_back({hash, std::string(text, length), std::move(bytes), shader});
    pick.bytes = &cache->entries.back().bytecode;
    return pick;
}

const std::vector<uint8_t>& bytes_of(const ShaderPick& pick) {
    return pick.owned ? pick.own_bytes : *pick.bytes;
}

// Cached shaders stay alive for later builds. A pick from a failed compile has `owned` false, so
// dropping it destroys nothing.
void drop(ShaderPick& pick) {
    if (pick.owned) gpu_shader_destroy(pick.shader);
    pick.shader = nullptr;
}

} // namespace

bool ld_pso_library_switched_off() {
    return !library_switch.on();
}

void ld_pso_library_init(LdPsoLibrary* lib, GpuDevice* device, const LdShaderCache* disk, bool off) {
    // The acquire load pairs with the release store at the end, so a caller that skips the lock
    // sees `on`, `library` and `path` complete. The second check, under the lock, stops a caller
    // that had to wait from loading the file twice.
    if (lib->decided.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> hold(lib->init_lock);
    if (lib->decided.load(std::memory_order_relaxed)) return;
    lib->on = false;
    if (!off && disk && disk->usable) {
        lib->path = disk->dir + "/pso_library.bin";
        std::vector<uint8_t> bytes;
        if (std::FILE* f = host_fs_open(lib->path.c_str(), "rb")) {
            HostFsStat st{};
            if (host_fs_stat_open(f, &st) && st.size) {
                bytes.resize(st.size);
                // A short read counts as no file, so a half-read blob is not handed to the device.
                if (std::fread(bytes.data(), bytes.size(), 1, f) != 1) bytes.clear();
            }
            std::fclose(f);
        }
        uint32_t code = 0;
        lib->library =
            bytes.empty() ? nullptr : gpu_pipeline_library_create(device, bytes.data(), bytes.size(), &code);
        if (!bytes.empty() && !lib->library) {
            std::fprintf(stderr, "[pso-library] %s unusable (code=0x%08X), starting a new one\n",
                         lib->path.c_str(), code);
            bytes.clear();
        }
        // Reached with no file, an unreadable one or a refused one. `on` is set only with a
        // library in hand, so the users of `on` need no null check of their own.
        if (!lib->library) lib->library = gpu_pipeline_library_create(device, nullptr, 0, &code);
        if (lib->library) {
            std::fprintf(stderr, "[pso-library] %s: %zu bytes loaded\n", lib->path.c_str(), bytes.size());
            lib->on = true;
        }
    }
    lib->decided.store(true, std::memory_order_release);
}

GpuPipeline* ld_pso_create_cached(LdPsoLibrary* lib, GpuDevice* device, const GpuPipelineDesc& desc,
                                  const LdLibraryKey& key, uint32_t* code) {
    if (!lib || !lib->on) return gpu_pipeline_create(device, desc, code);
    char name[33];
    ld_library_name(key, name);
    GpuLibraryHit hit = GPU_LIBRARY_MISS;
    GpuPipeline* p = gpu_pipeline_create_in(lib->library, desc, name, &hit, code);
    if (!p) return nullptr;
    if (hit == GPU_LIBRARY_HIT) {
        lib->hits++;
    } else {
        // An unknown name counts as a store too. The draws and the prewarm thread both get here,
        // so the plain store counters change under `lock`, while `hits` and `unknown` are atomic.
        if (hit == GPU_LIBRARY_UNKNOWN) lib->unknown++;
        std::lock_guard<std::mutex> hold(lib->lock);
        lib->stores++;
        lib->stores_since_save++;
    }
    return p;
}

bool ld_pso_library_save(LdPsoLibrary* lib) {
    if (!lib->on) return false;
    // If the other thread holds the lock, this save is given up rather than making the caller
    // wait; stores_since_save keeps its count, so a later call tries again.
    std::unique_lock<std::mutex> hold(lib->lock, std::try_to_lock);
    if (!hold.owns_lock() || !lib->stores_since_save) return false;
    std::vector<uint8_t> bytes(gpu_pipeline_library_size(lib->library));
    if (bytes.empty() || !gpu_pipeline_library_serialize(lib->library, bytes.data(), bytes.size()))
        return false;
    std::fprintf(stderr, "[pso-library] saving %" PRIu64 " new pipeline(s), %zu bytes\n",
                 lib->stores_since_save, bytes.size());
    lib->stores_since_save = 0;
    // The serialised bytes are a private copy by now. Joining with the lock held would make the
    // other thread wait for a disk write.
    hold.unlock();
    // Assigning over a joinable std::thread terminates the program, so the earlier writer is
    // joined first. That also keeps two writers off the same file.
    if (lib->writer.joinable()) lib->writer.join();
    std::string path = lib->path;
    lib->writer = std::thread([path, data = std::move(bytes)] {
        host_fs_replace(
            path.c_str(), [&](std::FILE* f) { return std::fwrite(data.data(), data.size(), 1, f) == 1; },
            kRenameTries);
    });
    return true;
}

// Waits for a save in flight, then destroys the library without taking a lock, so no other thread
// may still be creating pipelines through it. With `on` false, later creations go straight to the
// device.
void ld_pso_library_close(LdPsoLibrary* lib) {
    if (lib->writer.joinable()) lib->writer.join();
    gpu_pipeline_library_destroy(lib->library);
    lib->library = nullptr;
    lib->on = false;
}

GpuPipeline* ld_build_pso(LdPsoBuilder* b, const char* vs_text, const char* ps_text, uint64_t draw_key,
                          const PsoStateRecord& record, const LdVertexInputs* inputs, bool packed) {
    ShaderPick vs = shader_for(b, &b->vs_cache, LD_SHADER_KIND_VERTEX, GPU_STAGE_VERTEX, vs_text);
    // A pick without a shader owns nothing, so there is nothing to drop, and the pixel text is not
    // compiled in vain.
    if (!vs.shader) return nullptr;
    // The two stages have separate caches, so adding this shader cannot move the vertex bytecode
    // that `vs` points to.
    ShaderPick ps = shader_for(b, &b->ps_cache, LD_SHADER_KIND_PIXEL, GPU_STAGE_PIXEL, ps_text);
    LdPipelineWords words = ld_pipeline_words(record, inputs, packed, b->has_depth);
    GpuPipelineDesc desc{};
    if (!ps.shader || !ld_pipeline_desc(words, b->root, vs.shader, ps.shader, &desc)) {
        drop(vs);
        drop(ps);
        return nullptr;
    }
    auto vs_length = static_cast<uint32_t>(std::strlen(vs_text)),
         ps_length = static_cast<uint32_t>(std::strlen(ps_text));
    LdLibraryKey key = ld_library_key(ld_shader_hash(vs_text, vs_length), vs_length,
                                      ld_shader_hash(ps_text, ps_length), ps_length, record, words);
    uint32_t code = 0;
    b->creations++;
    const int64_t start = pacing_counter.now();
    GpuPipeline* p = ld_pso_create_cached(b->library, b->device, desc, key, &code);
    b->create_ticks += pacing_counter.now() - start;
    // Only a pipeline that was really created is recorded, under the draw key by which a later run
    // looks it up.
    if (p && b->prewarm)
        ld_prewarm_append(b->prewarm, draw_key, key, words, bytes_of(vs).data(),
                          static_cast<uint32_t>(bytes_of(vs).size()), bytes_of(ps).data(),
                          static_cast<uint32_t>(bytes_of(ps).size()));
    // `desc` refers to these shaders, so they are released only once creation has returned.
    drop(vs);
    drop(ps);
    if (!p) {
        if (b->create_failures++ < LD_PSO_FAIL_LINES)
            std::fprintf(
                stderr,
                "[pso-fail] create code=0x%08X removed=0x%08X depth{test=%u write=%u func=%u} blend=%u "
                "cull{enable=%u face=%u}\n",
                code, gpu_device_removed_reason(b->device), record.w[LD_PSO_DEPTH_TEST],
                record.w[LD_PSO_DEPTH_WRITE], record.w[LD_PSO_DEPTH_FUNC], record.w[LD_PSO_BLEND],
                record.w[LD_PSO_CULL], record.w[LD_PSO_CULL_FACE]);
        return nullptr;
    }
    return p;
}

void ld_pso_builder_release(LdPsoBuilder* b) {
    for (LdBlobCache* c : {&b->vs_cache, &b->ps_cache}) {
        for (LdBlobEntry& e : c->entries)
            gpu_shader_destroy(e.shader);
        c->entries.clear();
    }
}

// Reads the builder's device, root signature, depth flag and library, but leaves its caches and
// plain counters alone: the translation thread uses those at the same time without a lock. A null
// result is counted as failed by ld_prewarm_run.
GpuPipeline* ld_pso_prewarm_make(void* context, const LdPrewarmRecordView& r) {
    auto* b = static_cast<LdPsoBuilder*>(context);
    GpuShader* vs = gpu_shader_from_bytecode(b->device, r.vs, r.header->vs_length, GPU_STAGE_VERTEX, b->root);
    GpuShader* ps = gpu_shader_from_bytecode(b->device, r.ps, r.header->ps_length, GPU_STAGE_PIXEL, b->root);
    GpuPipeline* p = nullptr;
    GpuPipelineDesc desc{};
    // A record made with the live depth target or without it is made again only as it was.
    if (vs && ps && r.header->words.has_depth == static_cast<uint32_t>(b->has_depth) &&
        ld_pipeline_desc(r.header->words, b->root, vs, ps, &desc)) {
        uint32_t code = 0;
        // The stored key gives the same library name as the draw that made the record, so a saved
        // library can already hold this pipeline.
        p = ld_pso_create_cached(b->library, b->device, desc, {r.header->key_lo, r.header->key_hi}, &code);
    }
    gpu_shader_destroy(ps);
    gpu_shader_destroy(vs);
    return p;
}

void ld_pso_prewarm_start(LdPrewarm* p, LdPsoBuilder* builder) {
    // Set before the thread starts, so draws can pick up pipelines while the replay is still
    // running. The thread keeps both raw pointers: `p` and `builder` must live until it is joined.
    p->active.store(true, std::memory_order_release);
    p->thread = std::thread([p, builder] {
        host_sched_thread_begin();
        host_sched_set_priority(kBelowNormal);
        ld_prewarm_run(p, ld_pso_prewarm_make, builder);
    });
}

void ld_pso_prewarm_join(LdPrewarm* p) {
    if (p->thread.joinable()) p->thread.join();
}
