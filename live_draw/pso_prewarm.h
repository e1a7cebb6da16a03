#pragma once
// The prewarm list: every pipeline built in earlier runs of this build, kept in pso_prewarm.bin
// (a build tag, then records of the seam's pipeline description and both bytecodes) and made
// again by a thread of its own at start, into a table the draws look in by their draw key.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "gpu/gpu.h"
#include "live_draw/pso_desc.h"

constexpr uint32_t LD_PREWARM_SLOTS = 8192;
constexpr uint32_t LD_PREWARM_TAG_BYTES = 8;
constexpr uint32_t LD_PREWARM_MAX_BYTECODE = 0x400000;

// One record's fixed part; the vertex and then the pixel bytecode follow it.
struct PsoPrewarmRecord {
    char magic[4];  // "PWR1"
    uint32_t total; // this header + both bytecodes
    uint64_t draw_key;
    uint64_t key_lo, key_hi;
    uint32_t vs_length, ps_length;
    LdPipelineWords words;
};
static_assert(sizeof(PsoPrewarmRecord) == 40 + sizeof(LdPipelineWords));

// Slots: key 0 empty; value 0 claimed and empty, 1 recorded in this run, else a pipeline made ahead.
// Keys and values are stored with release and loaded with acquire, so a draw looking while the
// prewarm thread works sees nothing or a whole pipeline.
struct LdPrewarmSlot {
    std::atomic<uint64_t> key{0}, value{0};
};
struct LdPrewarmTable {
    LdPrewarmSlot slots[LD_PREWARM_SLOTS];
};
constexpr uint64_t LD_PREWARM_RECORDED = 1;

// The slot holding `key`, claimed when absent and `claim`; null when absent (or the table is full).
LdPrewarmSlot* ld_prewarm_find(LdPrewarmTable* table, uint64_t key, bool claim);

struct LdPrewarmCounts {
    uint32_t records, created, failed, skipped;
};

// What the replay does with one good record: true when the pipeline was made.
struct LdPrewarmRecordView {
    const PsoPrewarmRecord* header;
    const uint8_t* vs;
    const uint8_t* ps;
};
using LdPrewarmMake = GpuPipeline* (*)(void* context, const LdPrewarmRecordView& record);

struct LdPrewarm {
    std::string path;
    uint8_t tag[LD_PREWARM_TAG_BYTES] = {};
    LdPrewarmTable* table = nullptr;
    std::atomic<bool> active{false}, finished{false};
    LdPrewarmCounts counts{};
    std::thread thread;
};

// This build's tag: from the program file's size and modification time, so another build (or the
// same sources built again) reads as another.
void ld_prewarm_build_tag(uint8_t out[LD_PREWARM_TAG_BYTES]);
// The header of a record and its checks: 0 when `h` is no good record's header, else its size.
uint64_t ld_prewarm_record_ok(const PsoPrewarmRecord& h);
std::vector<uint8_t> ld_prewarm_record(uint64_t draw_key, const LdLibraryKey& key,
                                       const LdPipelineWords& words, const void* vs, uint32_t vs_length,
                                       const void* ps, uint32_t ps_length);

// Replays the file: a missing file does nothing; another build's file is deleted; each good record
// whose draw key has no slot value is handed to `make`; the first bad record ends the replay and
// the file is cut there, so what is appended later is read again. Marks the prewarm finished and
// prints its line.
void ld_prewarm_run(LdPrewarm* p, LdPrewarmMake make, void* context);
// The draw side: the pipeline made ahead for `key`, null when none or prewarm is not active.
GpuPipeline* ld_prewarm_lookup(LdPrewarm* p, uint64_t key);
// After a build: appends the record once per draw key and run (only after the prewarm finished);
// false when nothing was recorded.
bool ld_prewarm_append(LdPrewarm* p, uint64_t draw_key, const LdLibraryKey& key, const LdPipelineWords& words,
                       const void* vs, uint32_t vs_length, const void* ps, uint32_t ps_length);
