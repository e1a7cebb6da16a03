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
constexpr int kSamples = 4;       // per axis, for smooth edges
constexpr uint8_t kFilterSub = 1; // each byte less the one a pixel before
constexpr size_t kBytesPerPixel = 4;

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

// Deflate's bits, first bit lowest; Huffman codes go highest bit first.
struct Bits {
    Bytes out;
    uint32_t acc = 0;
    int count = 0;
    void put(uint32_t v, int n) {
        acc |= v << count;
        for (count += n; count >= 8; count -= 8, acc >>= 8)
            out.push_back(static_cast<uint8_t>(acc));
    }
    void code(uint32_t c, int n) {
        uint32_t reversed = 0;
        for (int i = 0; i < n; ++i)
            reversed |= ((c >> i) & 1) << (n - 1 - i);
        put(reversed, n);
    }
    void flush() {
        if (count) out.push_back(static_cast<uint8_t>(acc));
        acc = 0;
        count = 0;
    }
};

// A symbol of deflate's fixed code.
void symbol(Bits& b, int v) {
    if (v < 144)
        b.code(0x30 + v, 8);
    else if (v < 256)
        b.code(0x190 + v - 144, 9);
    else if (v < 280)
        b.code(v - 256, 7);
    else
        b.code(0xC0 + v - 280, 8);
}

constexpr int kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr int kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr size_t kRunMin = 3, kRunMax = 258;

// A zlib stream of one fixed-code block whose only matches repeat the byte before: after the
// Sub filter the artwork's flat areas are runs of zeros.
Bytes zlib_runs(const Bytes& raw) {
    Bits b;
    b.out = {0x78, 0x01};
    b.put(1, 1); // the last block
    b.put(1, 2); // fixed code
    for (size_t i = 0; i < raw.size();) {
        size_t run = 0;
        while (i > 0 && run < kRunMax && i + run < raw.size() && raw[i + run] == raw[i - 1])
            ++run;
        if (run < kRunMin) {
            symbol(b, raw[i++]);
            continue;
        }
        int k = 28;
        while (kLengthBase[k] > static_cast<int>(run))
            --k;
        symbol(b, 257 + k);
        b.put(static_cast<uint32_t>(run - kLengthBase[k]), kLengthExtra[k]);
        b.code(0, 5); // distance 1
        i += run;
    }
    symbol(b, 256);
    b.flush();
    uint32_t s1 = 1, s2 = 0;
    for (uint8_t v : raw) {
        s1 = (s1 + v) % 65521;
        s2 = (s2 + s1) % 65521;
    }
    put32be(b.out, (s2 << 16) | s1);
    return b.out;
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
        raw.push_back(kFilterSub);
        size_t row = raw.size();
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
        for (size_t i = raw.size() - 1; i >= row + kBytesPerPixel; --i)
            raw[i] -= raw[i - kBytesPerPixel];
    }
    Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes header;
    put32be(header, size);
    put32be(header, size);
    header.insert(header.end(), {8, 6, 0, 0, 0}); // 8 bits, RGBA
    chunk(png, "IHDR", header);
    chunk(png, "IDAT", zlib_runs(raw));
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
