#pragma once
// zlib streams for the replay checkpoints and the game's data pack: stb's coder and decoder.
#include <cstddef>
#include <cstdint>
#include <vector>

constexpr int ZLIB_QUALITY_FAST = 5;    // stb's deflate search depth: cheaper than its default
constexpr int ZLIB_QUALITY_DEFAULT = 8; // stb's own default

// The zlib stream of `size` bytes; false when the coder gave nothing.
bool zlib_deflate(const uint8_t* data, size_t size, std::vector<uint8_t>* out,
                  int quality = ZLIB_QUALITY_FAST);
// Inflates a zlib stream (header required) into exactly `raw` bytes; false for a damaged stream or
// one that gives any other size.
bool zlib_inflate_exact(const uint8_t* stream, size_t size, uint32_t raw, std::vector<uint8_t>* out);
// Inflates a zlib stream (header required) of unknown size that runs to the end of `size`, its
// Adler-32 checked: false for a damaged stream or one that gives more than `limit` bytes, and no
// more than about `limit` bytes are ever allocated.
struct ZlibBuffer {
    uint8_t* data = nullptr;
    size_t size = 0;
    ZlibBuffer() = default;
    ZlibBuffer(const ZlibBuffer&) = delete;
    ZlibBuffer& operator=(const ZlibBuffer&) = delete;
    ~ZlibBuffer();
};
bool zlib_inflate_bounded(const uint8_t* stream, size_t size, size_t limit, ZlibBuffer* out);
