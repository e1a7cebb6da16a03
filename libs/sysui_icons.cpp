// The panels' icons: PNG or BMP through stb_image, capped at 2048 pixels a side.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "host/fs.h"
#include "libs/sysui_draw.h"

// PNG and BMP only: the other decoders of this stb_image (JPEG's Huffman tables among them) write
// past their buffers on damaged files, and an icon is any file a save folder holds.
#define STBI_NO_JPEG
#define STBI_NO_GIF
#define STBI_NO_PNM
#define STBI_NO_PSD
#define STBI_NO_PIC
#define STBI_NO_TGA
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_MAX_DIMENSIONS SYSUI_ICON_MAX_SIDE
#include <stb_image.h>

namespace {

constexpr size_t kIconFileMax = 64u << 20;

struct Entry {
    std::string path;
    uint32_t background;
    bool ok;
    SysuiIcon icon;
};
std::vector<Entry> g_cache;
std::mutex g_icons_lock;

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr size_t kChunkHead = 8, kChunkCrc = 4; // length and type, then the data and its CRC

// stb_image grows its PNG data buffer by what a chunk claims before reading it, and copies an
// empty data chunk into no buffer at all: a chunk longer than the rest of the file, or an empty
// IDAT, is refused here.
bool png_chunks_fit(const uint8_t* data, size_t size) {
    if (size < sizeof kPngSignature || std::memcmp(data, kPngSignature, sizeof kPngSignature) != 0)
        return true;
    size_t at = sizeof kPngSignature;
    while (size - at >= kChunkHead) {
        uint64_t length = uint32_t{data[at]} << 24 | data[at + 1] << 16 | data[at + 2] << 8 | data[at + 3];
        if (length > size - at - kChunkHead) return false;
        if (length == 0 && std::memcmp(data + at + 4, "IDAT", 4) == 0) return false;
        if (size - at - kChunkHead - length < kChunkCrc) break;
        at += kChunkHead + static_cast<size_t>(length) + kChunkCrc;
    }
    return true;
}

} // namespace

bool sysui_icon_decode(const uint8_t* data, size_t size, uint32_t background, SysuiIcon* out) {
    if (!data || !size || size > static_cast<size_t>(INT32_MAX) || !png_chunks_fit(data, size)) return false;
    int w = 0, h = 0, n = 0;
    if (!stbi_info_from_memory(data, static_cast<int>(size), &w, &h, &n)) return false;
    if (w < 1 || h < 1 || w > SYSUI_ICON_MAX_SIDE || h > SYSUI_ICON_MAX_SIDE) return false;
    unsigned char* rgba = stbi_load_from_memory(data, static_cast<int>(size), &w, &h, &n, 4);
    if (!rgba) return false;
    out->width = w;
    out->height = h;
    out->pixels.resize(static_cast<size_t>(w) * h);
    for (size_t i = 0; i < out->pixels.size(); i++) {
        const unsigned char* p = rgba + 4 * i;
        uint32_t a = p[3], rgb = 0;
        for (int c = 0; c < 3; c++) {
            uint32_t bg = background >> (16 - 8 * c) & 0xFF;
            uint32_t v = p[c] * a / 255 + bg * (255 - a) / 255; // premultiplied, then over the background
            rgb |= (v > 255 ? 255 : v) << (16 - 8 * c);
        }
        out->pixels[i] = 0xFF000000u | rgb;
    }
    stbi_image_free(rgba);
    return true;
}

const SysuiIcon* sysui_icon_cached(const char* path, uint32_t background) {
    if (!path || !*path) return nullptr;
    std::lock_guard<std::mutex> hold(g_icons_lock);
    for (const Entry& e : g_cache)
        if (e.background == background && e.path == path) return e.ok ? &e.icon : nullptr;
    if (g_cache.size() >= SYSUI_ICON_CACHE) return nullptr;
    g_cache.reserve(SYSUI_ICON_CACHE); // entries never move while a panel draws
    Entry e{path, background, false, {}};
    if (std::FILE* f = host_fs_open(path, "rb")) {
        std::vector<uint8_t> bytes;
        uint8_t chunk[65536];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0 && bytes.size() < kIconFileMax)
            bytes.insert(bytes.end(), chunk, chunk + n);
        std::fclose(f);
        e.ok = sysui_icon_decode(bytes.data(), bytes.size(), background, &e.icon);
    }
    g_cache.push_back(std::move(e));
    return g_cache.back().ok ? &g_cache.back().icon : nullptr;
}

void sysui_icon_cache_clear() {
    std::lock_guard<std::mutex> hold(g_icons_lock);
    g_cache.clear();
}
