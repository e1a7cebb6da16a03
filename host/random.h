#pragma once
// Random bytes from the operating system's preferred generator.
#include <cstddef>

// Fills `size` bytes at `out`; false when the generator failed, and the bytes are then not to be used.
bool host_random_bytes(void* out, size_t size);
