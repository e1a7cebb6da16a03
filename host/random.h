#pragma once
// Random bytes from the operating system's preferred generator.
#include <cstddef>

// Fills `size` bytes at `out`; false when the generator failed (the bytes are then unspecified).
bool host_random_bytes(void* out, size_t size);
