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
// The same without the check: `adler` is the stream's trailer, for a caller that sums the bytes
// while it reads them anyway (stb's decoder does not check it).
bool zlib_inflate_bounded_unchecked(const uint8_t* stream, size_t size, size_t limit, ZlibBuffer* out,
                                    uint32_t* adler);

// Adler-32 in pieces: a running sum over bytes in order, and the sum of two pieces joined.
struct ZlibAdler {
    uint32_t a = 1, b = 0;
    uint32_t value() const { return b << 16 | a; }
};
void zlib_adler32_update(ZlibAdler* sum, const uint8_t* p, size_t n);
uint32_t zlib_adler32(const uint8_t* p, size_t n);
uint32_t zlib_adler32_combine(uint32_t first, uint32_t second, uint64_t second_bytes);
