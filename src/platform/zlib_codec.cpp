#include "src/platform/zlib_codec.h"

#include <climits>
#include <cstdlib>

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
constexpr int kQuality = 5; // stb's deflate search depth: cheaper than its default of 8
}

bool zlib_deflate(const uint8_t* data, size_t size, std::vector<uint8_t>* out) {
    out->clear();
    if (size > INT_MAX) return false;
    int n = 0;
    unsigned char* z =
        stbi_zlib_compress(const_cast<unsigned char*>(data), static_cast<int>(size), &n, kQuality);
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
