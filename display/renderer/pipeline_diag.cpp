/*
 * Prints and writes to files what the pipeline cache does, with each report behind its own
 * environment switch. One entry point takes the key of a miss, counts it per program and compares
 * it with the cache's entries; the other takes a finished translation and lists, dumps or saves
 * its text. The counters at file level last for the whole run and bound the output, so a busy
 * cache cannot flood the console.
 */
#include "display/renderer/pipeline_diag.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"

namespace {

constexpr uint32_t kHashAddresses = 32, kHashEvery = 200;
constexpr int kMissLines = 12, kDumps = 4;
constexpr uint32_t kDumpBytes = 32;

EnvSwitch g_hash_dbg{"HASHDBG", ENV_SET_NOT_0};
EnvSwitch g_miss_dbg{"PSOMISSDBG", ENV_SET_NOT_0};
EnvSwitch g_list{"FP_LIST", ENV_SET};
EnvSwitch g_dump{"FP_DUMP", ENV_SET};
std::atomic<int> g_miss_lines{0}, g_dumps{0};

// The value is read as hexadecimal, with or without 0x. The 64-bit result leaves room for -1 as
// "unset" beside every 32-bit address.
int64_t read_pick() {
    const char* v = env_get("FP_PICK");
    return v ? static_cast<int64_t>(std::strtoul(v, nullptr, 16)) : -1;
}

// Compiles per program address, for the first addresses missed.
struct HashCounts {
    uint32_t fp[kHashAddresses], compiles[kHashAddresses];
    uint32_t count;
};
HashCounts g_hash;
bool g_picked;

// A new address is appended with a count of 0 and then shares the increment below, since `i`
// already points at its entry. Once 32 addresses are held, further ones are ignored while the
// known ones go on counting. A line appears at 200, 400 and so on.
void count_compile(uint32_t fp) {
    uint32_t i = 0;
    while (i < g_hash.count && g_hash.fp[i] != fp) i++;
    if (i == g_hash.count) {
        if (g_hash.count == kHashAddresses) return;
        g_hash.fp[g_hash.count] = fp, g_hash.compiles[g_hash.count++] = 0;
    }
    if (++g_hash.compiles[i] % kHashEvery == 0)
        std::printf("[HASHDBG] fp=0x%X has produced %u distinct compiles%c", fp, g_hash.compiles[i], '\n');
}

// The key words that tell a miss from the first entry of the same program.
void report_difference(const D3d12PsoCache& c, const D3d12PsoKey& k) {
    for (uint32_t i = 0; i < c.count; i++) {
        const D3d12PsoKey& e = c.entries[i].key;
        if (e.fp != k.fp) continue;
        // The turn is asked for after a match, so misses of programs the cache has no entry for
        // use up none of the twelve lines.
        if (!report_turn(g_miss_lines, kMissLines)) return;
        std::printf("[PSOMISS] fp=0x%X differs:%s%s%s%s%s%s%s%s%c", k.fp, e.vs_idx != k.vs_idx ? " vs_idx" : "",
                    e.vs_hash != k.vs_hash ? " vs_hash" : "", e.gen != k.gen ? " gen" : "",
                    e.blend != k.blend ? " blend" : "", e.nrt != k.nrt ? " nrt" : "", e.rtfmt != k.rtfmt ? " rtfmt" : "",
                    e.ucode_hash != k.ucode_hash ? " ucode_hash" : "", e.cube_mask != k.cube_mask ? " cube_mask" : "",
                    '\n');
        return;
    }
}

void dump_text(uint32_t fp, uint32_t address, const uint8_t* program, uint32_t bytes, const char* text) {
    // The caller has taken its turn from g_dumps before this reads it: at 1 the file is started
    // afresh, later dumps append.
    FILE* f = std::fopen("fp_dump.hlsl", g_dumps.load() == 1 ? "w" : "a");
    if (!f) return;
    std::fprintf(f, "/* fp_addr=0x%08X vmoff=0x%08X raw:", fp, address);
    for (uint32_t i = 0; i < kDumpBytes && i < bytes; i++)
        std::fprintf(f, " %02X", program[i]);
    std::fprintf(f, " */\n%s\n", text);
    std::fclose(f);
}

void write_pick(uint32_t fp, const char* text, uint32_t instructions) {
    FILE* f = std::fopen("duck_fp.hlsl", "w");
    if (!f) return;
    std::fprintf(f, "/* fp_addr=0x%08X, %d instrs */%s", fp, static_cast<int>(instructions), text);
    std::fclose(f);
    std::printf("[DUCKFP] wrote duck_fp.hlsl (fp=0x%08X, %d instrs)%c", fp, static_cast<int>(instructions), '\n');
}

} // namespace

void d3d12_pso_miss_diag(const D3d12PsoCache& cache, const D3d12PsoKey& key) {
    if (g_hash_dbg.on()) count_compile(key.fp);
    if (g_miss_dbg.on()) report_difference(cache, key);
}

void d3d12_fp_text_diag(uint32_t fp, uint32_t address, const uint8_t* program, uint32_t bytes, const char* text,
                        uint32_t instructions) {
    if (g_list.on())
        std::printf("[FPLIST] fp=0x%08X instrs=%d hlsl=%u bytes%c", fp, static_cast<int>(instructions),
                    static_cast<uint32_t>(std::strlen(text)), '\n');
    if (g_dump.on() && report_turn(g_dumps, kDumps)) dump_text(fp, address, program, bytes, text);
    int64_t pick = env_cached<int64_t, read_pick>();
    if (pick >= 0 && !g_picked && static_cast<uint32_t>(pick) == fp) {
        // Set before the write, so the pick is tried once per run even if the file cannot be
        // opened.
        g_picked = true;
        write_pick(fp, text, instructions);
    }
}
