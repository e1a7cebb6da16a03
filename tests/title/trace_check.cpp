// Reads a scheduling trace back: its header, then one line per kind and tag with the number of
// records, in the order they first appear in the file.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

namespace {
// Builds a little-endian value from the last byte down, whatever the host's byte order: bytes 34
// 12 give 0x12, then 0x1234. More than 8 bytes would push the top ones out.
uint64_t le(const unsigned char* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}
} // namespace

int main(int argc, char** argv) {
    FILE* f = argc > 1 ? std::fopen(argv[1], "rb") : nullptr;
    if (!f) {
        std::printf("cannot open the trace\n");
        return 1;
    }
    unsigned char header[16];
    if (std::fread(header, 1, sizeof header, f) != sizeof header || std::memcmp(header, "HSTR", 4) != 0) {
        std::printf("no trace header\n");
        return 1;
    }
    std::printf("HSTR version %llu frequency %llu\n", static_cast<unsigned long long>(le(header + 4, 4)),
                static_cast<unsigned long long>(le(header + 8, 8)));
    std::map<std::pair<uint64_t, uint64_t>, unsigned> seen;
    std::vector<std::pair<uint64_t, uint64_t>> order;
    unsigned char r[16];
    unsigned records = 0, zero_times = 0;
    size_t n;
    // A short read ends the loop and leaves its size in n for the summary: a 40-byte body gives
    // two records and n = 8, a whole number of records gives 0.
    while ((n = std::fread(r, 1, sizeof r, f)) == sizeof r) {
        ++records;
        if (le(r, 8) == 0) ++zero_times;
        auto key = std::make_pair(le(r + 8, 2), le(r + 10, 2));
        // A new key's count starts at zero, so the test passes on its first record only; the map
        // sorts by key, so the vector keeps the file's order.
        if (!seen[key]++) order.push_back(key);
    }
    std::fclose(f);
    std::printf("records %u, partial bytes %zu, zero times %u\n", records, n, zero_times);
    for (auto& k : order)
        std::printf("kind %llu tag %llu: %u\n", static_cast<unsigned long long>(k.first),
                    static_cast<unsigned long long>(k.second), seen[k]);
    return 0;
}
