#pragma once
// The interpreter's cells of the calling host thread.
#include <cstdint>

struct SpuInterpThread {
    uint32_t current_pc;  // the instruction being interpreted
    uint64_t last_steps;  // steps of the last run that returned
};
extern thread_local SpuInterpThread t_spu_interp;
