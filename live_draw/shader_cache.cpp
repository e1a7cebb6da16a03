#include "live_draw/shader_cache.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "host/fs.h"
#include "live_draw/draw_identity.h"
#include "src/core/process/env.h"

namespace {

constexpr char kMagic[4] = {'K', 'X', 'S', 'C'};
constexpr size_t kMaxDir = 258;
constexpr size_t kMaxPath = 259;
constexpr int kRenameTries = 3;

uint32_t slot(char kind) {
    return kind == LD_SHADER_KIND_PIXEL ? 1 : 0;
}

void report(const LdShaderCache* c, uint64_t value) {
    if (!ld_shader_cache_reports(value)) return;
    const LdShaderCacheCounters& n = c->counters;
    std::fprintf(stderr,
                 "[shader-disk-cache] hits{vs=%" PRIu64 " ps=%" PRIu64 "} misses{vs=%" PRIu64 " ps=%" PRIu64
                 "} writes{vs=%" PRIu64 " ps=%" PRIu64 "} rejects=%" PRIu64 "\n",
                 n.hits[0], n.hits[1], n.misses[0], n.misses[1], n.writes[0], n.writes[1], n.rejects);
}

void miss(LdShaderCache* c, char kind) {
    report(c, ++c->counters.misses[slot(kind)]);
}

} // namespace

bool ld_shader_cache_reports(uint64_t value) {
    return value <= 4 || (value & (value - 1)) == 0;
}

uint64_t ld_shader_hash(const char* text, uint32_t length) {
    return ld_fnv1a(LD_FNV_BASIS, text, length);
}

void ld_shader_cache_open(LdShaderCache* c, const char* no_cache, const char* dir) {
    *c = {};
    if (no_cache) {
        std::fprintf(stderr, "[shader-disk-cache] disabled\n");
        return;
    }
    if (dir && *dir) {
        if (std::strlen(dir) > kMaxDir) return;
        c->dir = dir;
    } else {
        host_fs_mkdir("scratch"); // an existing one is fine
        char name[64];
        std::snprintf(name, sizeof name, "scratch/rsx_shader_cache_v%u", LD_SHADER_CACHE_VERSION);
        c->dir = name;
    }
    HostFsStat st{};
    if (!host_fs_mkdir(c->dir.c_str()) && !host_fs_stat(c->dir.c_str(), &st)) {
        std::fprintf(stderr, "[shader-disk-cache] cannot create '%s'\n", c->dir.c_str());
        return;
    }
    if (host_fs_stat(c->dir.c_str(), &st) && !st.is_dir) return;
    c->usable = true;
    std::fprintf(stderr, "[shader-disk-cache] enabled dir='%s' version=%u\n", c->dir.c_str(),
                 LD_SHADER_CACHE_VERSION);
}

LdShaderCache* ld_shader_cache() {
    static LdShaderCache* cache = [] {
        auto* c = new LdShaderCache;
        ld_shader_cache_open(c, env_get("RSX_NO_SHADER_DISK_CACHE"), env_get("RSX_SHADER_CACHE_DIR"));
        return c;
    }();
    return cache;
}

std::string ld_shader_cache_path(const LdShaderCache* c, char kind, uint64_t hash, uint32_t length) {
    char name[64];
    std::snprintf(name, sizeof name, "/%c_%016" PRIX64 "_%08X.bin", kind, hash, length);
    return c->dir + name;
}

uint32_t ld_shader_cache_header_ok(const ShaderCacheHeader& h, char kind, uint32_t length, uint64_t hash) {
    bool ok = !std::memcmp(h.magic, kMagic, 4) && h.version == LD_SHADER_CACHE_VERSION &&
              h.kind == static_cast<uint32_t>(kind) && h.hash == hash && h.source_length == length &&
              length <= LD_SHADER_MAX_SOURCE && h.bytecode_length >= 1 &&
              h.bytecode_length <= LD_SHADER_MAX_BYTECODE;
    return ok ? h.bytecode_length : 0;
}

bool ld_shader_cache_load(LdShaderCache* c, char kind, const char* source, uint32_t length, uint64_t hash,
                          std::vector<uint8_t>* bytecode) {
    if (!c->usable) return false;
    std::string path = ld_shader_cache_path(c, kind, hash, length);
    if (path.size() > kMaxPath) return false;
    std::FILE* f = host_fs_open(path.c_str(), "rb");
    if (!f) {
        miss(c, kind);
        return false;
    }
    ShaderCacheHeader h{};
    bool ok = std::fread(&h, sizeof h, 1, f) == 1;
    uint32_t size = ok ? ld_shader_cache_header_ok(h, kind, length, hash) : 0;
    ok = size != 0;
    if (ok) {
        std::vector<char> stored(length);
        ok = (!length || std::fread(stored.data(), length, 1, f) == 1) &&
             !std::memcmp(stored.data(), source, length);
    }
    if (ok) {
        bytecode->resize(size);
        ok = std::fread(bytecode->data(), size, 1, f) == 1;
    }
    std::fclose(f);
    if (ok) {
        report(c, ++c->counters.hits[slot(kind)]);
        return true;
    }
    host_fs_unlink(path.c_str());
    bytecode->clear();
    report(c, ++c->counters.rejects);
    miss(c, kind);
    return false;
}

void ld_shader_cache_store(LdShaderCache* c, char kind, const char* source, uint32_t length, uint64_t hash,
                           const void* bytecode, uint32_t bytecode_length) {
    if (!c->usable || !bytecode || length > LD_SHADER_MAX_SOURCE || !bytecode_length ||
        bytecode_length > LD_SHADER_MAX_BYTECODE)
        return;
    std::string path = ld_shader_cache_path(c, kind, hash, length);
    if (path.size() > kMaxPath) return;
    ShaderCacheHeader h{{'K', 'X', 'S', 'C'},
                        LD_SHADER_CACHE_VERSION,
                        static_cast<uint32_t>(kind),
                        length,
                        bytecode_length,
                        0,
                        hash};
    bool written = host_fs_replace(
        path.c_str(),
        [&](std::FILE* f) {
            return std::fwrite(&h, sizeof h, 1, f) == 1 &&
                   (!length || std::fwrite(source, length, 1, f) == 1) &&
                   std::fwrite(bytecode, bytecode_length, 1, f) == 1;
        },
        kRenameTries);
    if (written) report(c, ++c->counters.writes[slot(kind)]);
}
