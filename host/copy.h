#pragma once
// Copies for memory that other threads read while it is written: each aligned 8-byte word of the
// destination is written by a single store, with the widest stores the processor has.
#include <cstddef>

// `dst` is 16-byte aligned and `count` a multiple of 16; the ranges do not overlap.
void host_copy_aligned_blocks(void* dst, const void* src, size_t count);
