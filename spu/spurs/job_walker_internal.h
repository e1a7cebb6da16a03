#pragma once
// What the walker's units share.
#include <cstdint>

#include "spu/spurs/job_walker.h"

struct SpursJobList {
    uint32_t n, size, first;
};
// Reads the list descriptor at `d`: true for a valid list (n = 0 included).
bool spurs_read_job_list(uint32_t d, SpursJobList* out);
void spurs_build_binary_cache(const SpursJobList& list, SpursBinaryCache* cache);
// Whether a job the walk reaches from `at` is known to signal the PPU itself.
uint32_t spurs_walk_prescan(uint32_t at);
// Sends chain `chain`'s completion event to every attached queue.
void spurs_walk_completion(uint32_t chain);
void spurs_walk_count_listed(uint32_t n);
uint64_t spurs_walk_count();
// One job with its index given (the jobs of a shared list), counted by spurs_job_count_run: the
// runners of a list add their jobs in batches instead of meeting on one counter for each.
void spurs_job_run_at(SpursWalkContext* walk, uint32_t index, uint32_t desc, uint32_t size,
                      const SpursBinaryCache* cache);
void spurs_job_count_run(SpursWalkContext* walk, uint32_t n);
