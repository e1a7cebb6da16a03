// Compares the live-draw renderer's picture (a binary PPM at `scale` times the guest size) with the
// default renderer's (a 24-bit BMP at the guest size): every given point ("x,y,RRGGBB" in guest
// pixels) must hold its colour in the first, and every pixel must lie within `tolerance` per
// channel of the second's pixel it covers. Exit 0 when both hold.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Picture {
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> rgb; // rows top first
    const uint8_t* at(uint32_t x, uint32_t y) const { return &rgb[3 * (static_cast<size_t>(y) * w + x)]; }
};

std::vector<uint8_t> read_all(const char* path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

bool read_ppm(const char* path, Picture* p) {
    std::vector<uint8_t> d = read_all(path);
    uint32_t maxval = 0;
    int used = 0;
    std::string head(d.begin(), d.begin() + (d.size() < 64 ? d.size() : 64));
    if (std::sscanf(head.c_str(), "P6 %u %u %u%n", &p->w, &p->h, &maxval, &used) != 3 || maxval != 255)
        return false;
    size_t start = static_cast<size_t>(used) + 1, bytes = 3ull * p->w * p->h;
    if (d.size() < start + bytes) return false;
    p->rgb.assign(d.begin() + static_cast<long>(start), d.begin() + static_cast<long>(start + bytes));
    return true;
}

uint32_t le32(const std::vector<uint8_t>& d, size_t at) {
    return d[at] | d[at + 1] << 8 | d[at + 2] << 16 | static_cast<uint32_t>(d[at + 3]) << 24;
}

constexpr size_t kBmpPixels = 54;

bool read_bmp(const char* path, Picture* p) {
    std::vector<uint8_t> d = read_all(path);
    if (d.size() < kBmpPixels) return false;
    p->w = le32(d, 18), p->h = le32(d, 22);
    size_t row = (p->w * 3 + 3) / 4 * 4;
    if (d.size() < kBmpPixels + row * p->h) return false;
    p->rgb.resize(3ull * p->w * p->h);
    for (uint32_t y = 0; y < p->h; y++)
        for (uint32_t x = 0; x < p->w; x++) {
            const uint8_t* s = &d[kBmpPixels + (p->h - 1 - y) * row + 3 * x];
            uint8_t* o = &p->rgb[3 * (static_cast<size_t>(y) * p->w + x)];
            o[0] = s[2], o[1] = s[1], o[2] = s[0];
        }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr,
                     "usage: picture_compare live.ppm reference.bmp scale tolerance [x,y,RRGGBB ...]\n");
        return 2;
    }
    Picture live, ref;
    if (!read_ppm(argv[1], &live) || !read_bmp(argv[2], &ref)) {
        std::fprintf(stderr, "cannot read %s or %s\n", argv[1], argv[2]);
        return 1;
    }
    uint32_t scale = static_cast<uint32_t>(std::atoi(argv[3]));
    int tolerance = std::atoi(argv[4]);
    if (!scale || live.w != ref.w * scale || live.h != ref.h * scale) {
        std::fprintf(stderr, "live %ux%u is not %u x reference %ux%u\n", live.w, live.h, scale, ref.w, ref.h);
        return 1;
    }
    int failed = 0;
    for (int i = 5; i < argc; i++) {
        uint32_t x = 0, y = 0, want = 0;
        if (std::sscanf(argv[i], "%u,%u,%x", &x, &y, &want) != 3 || x >= ref.w || y >= ref.h) return 2;
        const uint8_t* p = live.at(x * scale, y * scale);
        uint32_t got = static_cast<uint32_t>(p[0] << 16 | p[1] << 8 | p[2]);
        if (got != want) {
            std::printf("(%u, %u) is %06X, expected %06X\n", x * scale, y * scale, got, want);
            failed++;
        }
    }
    uint64_t off = 0;
    int worst = 0;
    for (uint32_t y = 0; y < live.h; y++)
        for (uint32_t x = 0; x < live.w; x++) {
            const uint8_t *a = live.at(x, y), *b = ref.at(x / scale, y / scale);
            for (int c = 0; c < 3; c++) {
                int d = std::abs(a[c] - b[c]);
                if (d > worst) worst = d;
                if (d > tolerance) off++;
            }
        }
    std::printf("%llu channel(s) beyond %d, largest difference %d\n", static_cast<unsigned long long>(off),
                tolerance, worst);
    return failed || off ? 1 : 0;
}
