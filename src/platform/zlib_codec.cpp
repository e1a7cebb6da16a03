#include "src/platform/zlib_codec.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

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
constexpr size_t kAdlerVector = 16;
constexpr size_t kAdlerWideVector = 32;
constexpr size_t kAdlerRun =
    5552 / kAdlerWideVector * kAdlerWideVector; // bytes summed before the sums can pass 32 bits

// Sixteen bytes at a time: a gains their sum; b gains 16a for each block before it in the run
// (kept as a running sum of a) and the bytes weighted 16 down to 1.
#if defined(__SSE2__)
// The sum of a vector's four 32-bit words.
uint32_t lane_total(__m128i x) {
    x = _mm_add_epi32(x, _mm_shuffle_epi32(x, _MM_SHUFFLE(1, 0, 3, 2)));
    x = _mm_add_epi32(x, _mm_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(x));
}

void adler32_blocks(const uint8_t* p, size_t blocks, uint32_t* a, uint32_t* b) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i weights_hi = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
    const __m128i weights_lo = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
    __m128i sum = zero, prefix = zero, weighted = zero;
    for (size_t i = 0; i < blocks; ++i, p += kAdlerVector) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        prefix = _mm_add_epi32(prefix, sum);
        sum = _mm_add_epi32(sum, _mm_sad_epu8(v, zero));
        weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpacklo_epi8(v, zero), weights_hi));
        weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), weights_lo));
    }
    // The byte sums sit in the low halves of two 64-bit lanes; the other words are zero.
    *b += static_cast<uint32_t>(blocks * kAdlerVector) * *a + kAdlerVector * lane_total(prefix) +
          lane_total(weighted);
    *a += lane_total(sum);
}
#endif

// The same over 32 bytes at a time, the weights 32 down to 1 applied by one multiply-add of
// bytes: about three times the 16-byte form's speed where the processor has AVX2.
#if defined(__x86_64__)
[[gnu::target("avx2")]] uint32_t wide_total(__m256i y) {
    return lane_total(_mm_add_epi32(_mm256_castsi256_si128(y), _mm256_extracti128_si256(y, 1)));
}
[[gnu::target("avx2")]] void adler32_wide_blocks(const uint8_t* p, size_t blocks, uint32_t* a, uint32_t* b) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17,
                                             16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    const __m256i ones = _mm256_set1_epi16(1);
    __m256i sum = zero, prefix = zero, weighted = zero;
    for (size_t i = 0; i < blocks; ++i, p += kAdlerWideVector) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        prefix = _mm256_add_epi32(prefix, sum);
        sum = _mm256_add_epi32(sum, _mm256_sad_epu8(v, zero));
        weighted = _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(v, weights), ones));
    }
    *b += static_cast<uint32_t>(blocks * kAdlerWideVector) * *a + kAdlerWideVector * wide_total(prefix) +
          wide_total(weighted);
    *a += wide_total(sum);
}
const bool adler_wide = __builtin_cpu_supports("avx2");
#endif

uint32_t trailer_of(const uint8_t* stream, size_t size) {
    return uint32_t{stream[size - 4]} << 24 | uint32_t{stream[size - 3]} << 16 |
           uint32_t{stream[size - 2]} << 8 | stream[size - 1];
}
} // namespace

void zlib_adler32_update(ZlibAdler* sum, const uint8_t* p, size_t n) {
    uint32_t a = sum->a, b = sum->b;
    while (n) {
        size_t run = n < kAdlerRun ? n : kAdlerRun;
        n -= run;
#if defined(__x86_64__)
        if (adler_wide) {
            const size_t wide = run / kAdlerWideVector;
            adler32_wide_blocks(p, wide, &a, &b);
            p += wide * kAdlerWideVector;
            run -= wide * kAdlerWideVector;
        }
#endif
#if defined(__SSE2__)
        const size_t blocks = run / kAdlerVector;
        adler32_blocks(p, blocks, &a, &b);
        p += blocks * kAdlerVector;
        run -= blocks * kAdlerVector;
#endif
        for (; run; --run) {
            a += *p++;
            b += a;
        }
        a %= kAdlerBase;
        b %= kAdlerBase;
    }
    sum->a = a;
    sum->b = b;
}

uint32_t zlib_adler32(const uint8_t* p, size_t n) {
    ZlibAdler sum;
    zlib_adler32_update(&sum, p, n);
    return sum.value();
}

// Over X then Y: a = a(X) + a(Y) - 1, b = b(X) + b(Y) + |Y| (a(X) - 1), both modulo the base.
uint32_t zlib_adler32_combine(uint32_t first, uint32_t second, uint64_t second_bytes) {
    const uint64_t a1 = first & 0xFFFF, b1 = first >> 16, a2 = second & 0xFFFF, b2 = second >> 16;
    const uint64_t a = (a1 + a2 + kAdlerBase - 1) % kAdlerBase;
    const uint64_t b =
        (b1 + b2 + second_bytes % kAdlerBase * ((a1 + kAdlerBase - 1) % kAdlerBase)) % kAdlerBase;
    return static_cast<uint32_t>(b << 16 | a);
}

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

bool zlib_inflate_bounded_unchecked(const uint8_t* stream, size_t size, size_t limit, ZlibBuffer* out,
                                    uint32_t* adler) {
    std::free(out->data);
    out->data = nullptr;
    out->size = 0;
    if (size > INT_MAX || size < kAdlerBytes || limit >= kInflateMax) return false;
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
    if (got < 0 || static_cast<size_t>(got) > limit) {
        std::free(p);
        return false;
    }
    out->data = reinterpret_cast<uint8_t*>(p);
    out->size = static_cast<size_t>(got);
    *adler = trailer_of(stream, size);
    return true;
}

bool zlib_inflate_bounded(const uint8_t* stream, size_t size, size_t limit, ZlibBuffer* out) {
    uint32_t adler = 0;
    if (!zlib_inflate_bounded_unchecked(stream, size, limit, out, &adler)) return false;
    if (zlib_adler32(out->data, out->size) == adler) return true;
    std::free(out->data);
    out->data = nullptr;
    out->size = 0;
    return false;
}
