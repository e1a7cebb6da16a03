#pragma once
// Diagnostics of the fragment-program pipeline cache: reports of its misses and copies of the
// translations it makes.
#include <cstdint>

#include "display/renderer/state.h"

// HASHDBG and PSOMISSDBG, on a miss of `key` in `cache`.
void d3d12_pso_miss_diag(const D3d12PsoCache& cache, const D3d12PsoKey& key);
// FP_LIST, FP_DUMP and FP_PICK, after a translation of program `fp` (at guest `address`, whose
// first `bytes` bytes are `program`) into `text` of `instructions` instructions.
void d3d12_fp_text_diag(uint32_t fp, uint32_t address, const uint8_t* program, uint32_t bytes, const char* text,
                        uint32_t instructions);
