#pragma once
// The RSX vertex program run on the processor for one vertex, as the translated shader would run it
// on the GPU: straight-line programs only. Anything the interpreter does not model (the address
// register, flow control, texture fetch, relative constants, conditional writes) makes the run
// unsupported rather than a guess.
#include <cstdint>

#include "rsx/rsx_state.h"

constexpr uint32_t LD_VP_INPUTS = 16, LD_VP_OUTPUTS = 16, LD_VP_TEMPS = 32;
constexpr uint32_t LD_VP_RUN_LIMIT = 512; // instructions of one run at most

enum LdVpRun : uint32_t {
    LD_VP_RAN = 0,
    LD_VP_UNSUPPORTED = 1, // an opcode or form not modelled, or no end bit within the limit
};

// Runs the program of `ucode` (the 544-instruction store, words in host order) from `start` over
// at most min(543 - start, 511) + 1 instructions. `constants` is the 512-entry store (float bits).
// Outputs start at (0, 0, 0, 1), temporaries at 0. `start` must be below RSX_VP_INSTRUCTIONS.
LdVpRun ld_vp_interpret(const uint32_t (*ucode)[4], uint32_t start, const float (*inputs)[4],
                        const uint32_t (*constants)[4], float (*outputs)[4]);
