#pragma once
// SPURS jobs on the calling host thread: the job's code is found among the lifted workloads by
// its fingerprint and run on a context whose local store is laid out as the job manager lays it
// out. Code without a lifted entry is counted, logged and optionally dumped.
#include <cstdint>

#include "spu/context.h"

constexpr uint32_t SPURS_JOB_DESC_DEFAULT = 256;
constexpr uint32_t SPURS_JOB_DESC_MAX = 1024;
constexpr uint32_t SPURS_JOB_BINARY_UNITS_MAX = 0x4000; // in 16-byte units: the whole local store
constexpr uint32_t SPURS_JOB_CONTEXT_LS = 0x3FBC0;
constexpr uint32_t SPURS_JOB_DESC_LS = 0x3FC00;
constexpr uint32_t SPURS_JOB_RETURN_LS = 0x3FF00;
constexpr uint32_t SPURS_JOB_CACHE_MAX = 4;
constexpr uint32_t SPURS_JOB_DUMPS_MAX = 64;

// Job descriptor fields (big-endian, from the descriptor's guest address).
enum SpursJobDescField : uint32_t {
    JOB_BINARY = 0x00,
    JOB_BINARY_UNITS = 0x08,
    JOB_INPUT_LIST_SIZE = 0x0A,
    JOB_INOUT_FLAG = 0x10,
    JOB_INPUT_SIZE = 0x14,
    JOB_OUTPUT_SIZE = 0x18,
    JOB_STACK_UNITS = 0x1C,
    JOB_SCRATCH_UNITS = 0x1E,
    JOB_CACHE_LIST_SIZE = 0x24,
    JOB_TYPE = 0x2C,
    JOB_INPUT_LIST = 0x30,
    JOB_KIND_ADDRESS = 0x4C,
};

// The local-store layout of one job, every boundary cut at the end of local store.
struct SpursJobLayout {
    uint32_t code_bytes;
    uint32_t io, out, scratch, stack_top;
    uint32_t input_entries; // as the descriptor gives them
    uint32_t input_used;    // bytes copied into the io buffer, sizes rounded up to 16
    uint32_t input_end;     // LS end of the input copies
    uint32_t cache_entries; // entries used, at most four
    uint32_t cache_ls[SPURS_JOB_CACHE_MAX];
    uint32_t cache_copied; // bit k: cache entry k is copied
    uint32_t cache_end;    // LS end of the cache copies
    uint32_t desc_size;    // bytes of the descriptor copy
};

// What the last job on this thread left for the job runner.
struct SpursJobResults {
    uint32_t out_mbox;
    uint32_t out_intr_mbox;
    uint32_t posted; // 1 when either mailbox value is not 0
    uint16_t kind;   // the u16 at the descriptor's kind address (0 without one)
};
SpursJobResults& spurs_job_results();

// Events that SPU code on this thread sent through the lv2 event path (kernel, job and task
// contexts): the job runner compares the count around each job.
void spurs_note_job_event();
uint32_t spurs_job_events_sent();

// The layout of the job at `desc` (guest memory set up). False when the binary size is refused.
bool spurs_job_layout(uint32_t desc, uint32_t desc_size, SpursJobLayout* out);

// 1 when a lifted job ran (or was refused after its entry was found), 0 otherwise.
int spurs_job_run_fingerprinted(const uint8_t* code, uint32_t size, uint32_t desc, uint32_t desc_size);
int spurs_job_run(const uint8_t* code, uint32_t size, uint64_t fingerprint, uint32_t desc,
                  uint32_t desc_size);
// 0 when the job ran, -1 when it was refused.
int spurs_job_exec(SpuLiftedFn entry, int32_t image_id, uint32_t desc, uint32_t desc_size);
// Job contexts waiting on the shelf for the next job: every one not lent to a job that runs.
uint32_t spurs_job_contexts_shelved();

// Jobs whose code had no lifted entry, since start.
uint64_t spurs_job_miss_count();
// Whether the dispatch lines are printed (PS3_VERBOSE; unset: when standard error is no terminal).
bool spurs_job_verbose();
