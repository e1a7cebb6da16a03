// Build-machine tool: draws the launcher's icon (our own artwork: an amber ring with a tail on a
// rounded night-blue tile) at each size the icon group holds and writes them, as PNG images, into
// one icon file for the resource compiler.
//   launcher_icon OUT.ico
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr int kSizes[] = {16, 24, 32, 48, 64, 128, 256};
constexpr int kSamples = 4; // per axis, for smooth edges
constexpr size_t kStoredBlockMax = 65535;

using Bytes = std::vector<uint8_t>;

void put32be(Bytes& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(static_cast<uint8_t>(v >> s));
}
void put16le(Bytes& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32le(Bytes& b, uint32_t v) {
    put16le(b, v & 0xFFFF);
    put16le(b, v >> 16);
}

uint32_t crc32(const uint8_t* p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

void chunk(Bytes& png, const char* type, const Bytes& data) {
    put32be(png, static_cast<uint32_t>(data.size()));
    size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    put32be(png, crc32(png.data() + start, png.size() - start));
}

// A zlib stream of stored blocks: the images are small enough not to need compression.
Bytes zlib_stored(const Bytes& raw) {
    Bytes z{0x78, 0x01};
    size_t at = 0;
    do {
        size_t n = raw.size() - at < kStoredBlockMax ? raw.size() - at : kStoredBlockMax;
        z.push_back(at + n == raw.size() ? 1 : 0);
        put16le(z, static_cast<uint32_t>(n));
        put16le(z, static_cast<uint32_t>(~n & 0xFFFF));
        z.insert(z.end(), raw.begin() + at, raw.begin() + at + n);
        at += n;
    } while (at < raw.size());
    uint32_t a = 1, b = 0;
    for (uint8_t v : raw) {
        a = (a + v) % 65521;
        b = (b + a) % 65521;
    }
    put32be(z, (b << 16) | a);
    return z;
}

struct Rgba {
    float r, g, b, a;
};

// The picture in unit coordinates (0..1 across, y down): premultiplied colour of one point.
Rgba paint(float x, float y) {
    // Rounded tile.
    float dx = std::fabs(x - 0.5f) - 0.38f, dy = std::fabs(y - 0.5f) - 0.38f;
    float outside = std::hypot(std::fmax(dx, 0.0f), std::fmax(dy, 0.0f)) - 0.1f;
    if (outside > 0.0f) return {0, 0, 0, 0};
    Rgba c{0.07f + 0.10f * (1 - y), 0.12f + 0.14f * (1 - y), 0.30f + 0.22f * (1 - y), 1};
    // Amber ring with a tail to the lower right.
    float cx = x - 0.47f, cy = y - 0.46f;
    float r = std::hypot(cx, cy);
    bool ring = r > 0.19f && r < 0.29f;
    float tx = x - 0.66f, ty = y - 0.68f;
    float along = (tx + ty) * 0.7071f, across = (tx - ty) * 0.7071f;
    bool tail = along > -0.08f && along < 0.14f && std::fabs(across) < 0.05f;
    if (ring || tail) {
        float glow = 1.0f - std::fmin(1.0f, std::fabs(r - 0.24f) * 8.0f);
        c = {0.96f, 0.62f + 0.25f * glow, 0.16f + 0.2f * glow, 1};
    }
    return c;
}

Bytes png_image(int size) {
    Bytes raw;
    raw.reserve(static_cast<size_t>(size) * (size * 4 + 1));
    for (int y = 0; y < size; ++y) {
        raw.push_back(0); // no filter
        for (int x = 0; x < size; ++x) {
            Rgba sum{0, 0, 0, 0};
            for (int sy = 0; sy < kSamples; ++sy)
                for (int sx = 0; sx < kSamples; ++sx) {
                    Rgba p = paint((x + (sx + 0.5f) / kSamples) / size, (y + (sy + 0.5f) / kSamples) / size);
                    sum = {sum.r + p.r * p.a, sum.g + p.g * p.a, sum.b + p.b * p.a, sum.a + p.a};
                }
            float a = sum.a / (kSamples * kSamples);
            auto byte = [](float v) {
                return static_cast<uint8_t>(std::lround(std::fmin(1.0f, v) * 255.0f));
            };
            float inv = sum.a > 0 ? 1.0f / sum.a : 0.0f;
            raw.push_back(byte(sum.r * inv));
            raw.push_back(byte(sum.g * inv));
            raw.push_back(byte(sum.b * inv));
            raw.push_back(byte(a));
        }
    }
    Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes header;
    put32be(header, size);
    put32be(header, size);
    header.insert(header.end(), {8, 6, 0, 0, 0}); // 8 bits, RGBA
    chunk(png, "IHDR", header);
    chunk(png, "IDAT", zlib_stored(raw));
    chunk(png, "IEND", {});
    return png;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: launcher_icon OUT.ico\n");
        return 2;
    }
    constexpr int count = sizeof(kSizes) / sizeof(kSizes[0]);
    std::vector<Bytes> images;
    for (int size : kSizes)
        images.push_back(png_image(size));
    Bytes ico;
    put16le(ico, 0);
    put16le(ico, 1); // an icon
    put16le(ico, count);
    uint32_t offset = 6 + 16 * count;
    for (int i = 0; i < count; ++i) {
        ico.push_back(static_cast<uint8_t>(kSizes[i] & 0xFF)); // 256 is written as 0
        ico.push_back(static_cast<uint8_t>(kSizes[i] & 0xFF));
        ico.push_back(0);
        ico.push_back(0);
        put16le(ico, 1);  // planes
        put16le(ico, 32); // bits per pixel
        put32le(ico, static_cast<uint32_t>(images[i].size()));
        put32le(ico, offset);
        offset += static_cast<uint32_t>(images[i].size());
    }
    for (const Bytes& image : images)
        ico.insert(ico.end(), image.begin(), image.end());
    FILE* f = std::fopen(argv[1], "wb");
    if (!f || std::fwrite(ico.data(), 1, ico.size(), f) != ico.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "launcher_icon: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
