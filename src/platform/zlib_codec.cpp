#include "src/platform/zlib_codec.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace {
// The largest block the decoder may hold on this thread (0: no bound); see zlib_inflate_bounded.
thread_local size_t t_inflate_cap = 0;
void* stb_realloc_capped(void* p, size_t size) {
    if (t_inflate_cap && size > t_inflate_cap) return nullptr;
    return std::realloc(p, size);
}
} // namespace

#define STBI_MALLOC(sz) std::malloc(sz)
#define STBI_REALLOC(p, sz) stb_realloc_capped(p, sz)
#define STBI_FREE(p) std::free(p)
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#endif
#include <stb_image.h>
#include <stb_image_write.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace {
constexpr size_t kInflateFirstBlock = 64 * 1024;
// A replay's payload is mostly runs of zeros: a first block this many times the stream's size
// usually holds it whole (untouched pages of a larger block cost nothing).
constexpr size_t kInflateGuessRatio = 64;
constexpr size_t kInflateMax = INT_MAX / 2; // the decoder's sizes are ints and it doubles them
constexpr size_t kAdlerBytes = 4;
constexpr uint32_t kAdlerBase = 65521;
constexpr size_t kAdlerBlock = 8;
constexpr size_t kAdlerRun =
    5552 / kAdlerBlock * kAdlerBlock; // bytes summed before the sums can pass 32 bits

// stb's decoder does not check the stream's trailer: a flipped bit in the data would pass.
uint32_t adler32(const uint8_t* p, size_t n) {
    uint32_t a = 1, b = 0;
    while (n) {
        size_t run = n < kAdlerRun ? n : kAdlerRun;
        n -= run;
        // Eight bytes at a time: b gains 8a plus the bytes weighted by their distance from the end.
        for (; run >= kAdlerBlock; run -= kAdlerBlock, p += kAdlerBlock) {
            b += 8 * a + 8u * p[0] + 7u * p[1] + 6u * p[2] + 5u * p[3] + 4u * p[4] + 3u * p[5] + 2u * p[6] +
                 p[7];
            a += uint32_t{p[0]} + p[1] + p[2] + p[3] + p[4] + p[5] + p[6] + p[7];
        }
        for (; run; --run) {
            a += *p++;
            b += a;
        }
        a %= kAdlerBase;
        b %= kAdlerBase;
    }
    return b << 16 | a;
}
} // namespace

bool zlib_deflate(const uint8_t* data, size_t size, std::vector<uint8_t>* out, int quality) {
    out->clear();
    if (size > INT_MAX) return false;
    int n = 0;
    unsigned char* z =
        stbi_zlib_compress(const_cast<unsigned char*>(data), static_cast<int>(size), &n, quality);
    if (!z) return false;
    out->assign(z, z + n);
    STBIW_FREE(z);
    return n > 0;
}

bool zlib_inflate_exact(const uint8_t* stream, size_t size, uint32_t raw, std::vector<uint8_t>* out) {
    out->clear();
    if (size > INT_MAX || raw > INT_MAX) return false;
    // One byte of room beyond `raw`: a stream that gives more fills it and is refused.
    out->resize(size_t{raw} + 1);
    int got = stbi_zlib_decode_buffer(reinterpret_cast<char*>(out->data()), static_cast<int>(raw) + 1,
                                      reinterpret_cast<const char*>(stream), static_cast<int>(size));
    if (got < 0 || static_cast<uint32_t>(got) != raw) {
        out->clear();
        return false;
    }
    out->resize(raw);
    return true;
}

ZlibBuffer::~ZlibBuffer() {
    std::free(data);
}

bool zlib_inflate_bounded(const uint8_t* stream, size_t size, size_t limit, ZlibBuffer* out) {
    std::free(out->data);
    out->data = nullptr;
    out->size = 0;
    if (size > INT_MAX || limit >= kInflateMax) return false;
    // The decoder doubles its block: a first block of ceil((limit + 1) / 2^k) reaches exactly the
    // cap after k doublings, so a stream is refused one byte past `limit` and never holds much more.
    size_t cap = limit + 1;
    size_t first = cap;
    size_t want = std::max(kInflateFirstBlock, size * kInflateGuessRatio);
    while (first / 2 >= want)
        first = (first + 1) / 2;
    size_t reach = first;
    while (reach < cap)
        reach *= 2;
    t_inflate_cap = reach;
    int got = 0;
    char* p = stbi_zlib_decode_malloc_guesssize_headerflag(
        reinterpret_cast<const char*>(stream), static_cast<int>(size), static_cast<int>(first), &got, 1);
    t_inflate_cap = 0;
    if (!p) return false;
    bool ok = got >= 0 && static_cast<size_t>(got) <= limit && size >= kAdlerBytes &&
              adler32(reinterpret_cast<const uint8_t*>(p), static_cast<size_t>(got)) ==
                  (uint32_t{stream[size - 4]} << 24 | uint32_t{stream[size - 3]} << 16 |
                   uint32_t{stream[size - 2]} << 8 | stream[size - 1]);
    if (!ok) {
        std::free(p);
        return false;
    }
    out->data = reinterpret_cast<uint8_t*>(p);
    out->size = static_cast<size_t>(got);
    return true;
}
