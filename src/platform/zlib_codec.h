#pragma once
// zlib streams for the replay checkpoints and the game's data pack: stb's coder and decoder.
#include <cstddef>
#include <cstdint>
#include <vector>

// The zlib stream of `size` bytes; false when the coder gave nothing.
bool zlib_deflate(const uint8_t* data, size_t size, std::vector<uint8_t>* out);
// Inflates a zlib stream (header required) into exactly `raw` bytes; false for a damaged stream or
// one that gives any other size.
bool zlib_inflate_exact(const uint8_t* stream, size_t size, uint32_t raw, std::vector<uint8_t>* out);
