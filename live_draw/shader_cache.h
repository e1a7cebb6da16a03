#pragma once
// The shader disk cache: one file a compiled shader, named by its kind, its text's hash and length,
// holding the text it came from and the seam's bytecode. A file that does not match is deleted.
#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t LD_SHADER_CACHE_VERSION = 2;
constexpr uint32_t LD_SHADER_MAX_SOURCE = 0x40000;
constexpr uint32_t LD_SHADER_MAX_BYTECODE = 0x400000;
constexpr char LD_SHADER_KIND_VERTEX = 'V', LD_SHADER_KIND_PIXEL = 'P';

struct ShaderCacheHeader {
    char magic[4]; // "KXSC"
    uint32_t version, kind, source_length, bytecode_length, zero;
    uint64_t hash;
};
static_assert(sizeof(ShaderCacheHeader) == 32);

struct LdShaderCacheCounters {
    uint64_t hits[2], misses[2], writes[2], rejects; // [0] vertex, [1] pixel
};

struct LdShaderCache {
    bool usable;
    std::string dir;
    LdShaderCacheCounters counters;
};

// The folder from RSX_NO_SHADER_DISK_CACHE and RSX_SHADER_CACHE_DIR (empty is unset; default
// "scratch/rsx_shader_cache_v2"), made when missing; its line. Decided for `cache` once.
void ld_shader_cache_open(LdShaderCache* cache, const char* no_cache, const char* dir);
// The process's cache, opened from the environment on first use.
LdShaderCache* ld_shader_cache();

// The text's hash: 64-bit FNV-1a from the renderer's basis.
uint64_t ld_shader_hash(const char* text, uint32_t length);
std::string ld_shader_cache_path(const LdShaderCache* cache, char kind, uint64_t hash, uint32_t length);
// The bytecode stored for this text, or false (a miss; a damaged or different file is deleted and
// also counted as a reject).
bool ld_shader_cache_load(LdShaderCache* cache, char kind, const char* source, uint32_t length, uint64_t hash,
                          std::vector<uint8_t>* bytecode);
void ld_shader_cache_store(LdShaderCache* cache, char kind, const char* source, uint32_t length,
                           uint64_t hash, const void* bytecode, uint32_t bytecode_length);
// Whether a counter's new value is one the counters are printed at: 1 to 4, then powers of two.
bool ld_shader_cache_reports(uint64_t value);
// Checks a file's header against what is asked: the bytecode length when it fits, else 0.
uint32_t ld_shader_cache_header_ok(const ShaderCacheHeader& h, char kind, uint32_t length, uint64_t hash);
