#pragma once
// The stand-in's data pack: an 86-entry directory whose costume entries are PAC lists of parts by
// part slot and a colour block, scrambled with a key that restarts every 2048 bytes. Header-only:
// the image generator and the tests build the same pack.
#include <cstdint>
#include <cstring>
#include <vector>

namespace title_pack {

constexpr uint32_t kEntries = 86, kSector = 2048, kColourEntry = 36;

struct Costume {
    uint32_t model;                      // directory index
    std::vector<uint16_t> slot_items[4]; // item ids wearable in each part slot
    uint8_t colour_slots = 0;
    uint8_t colours[3] = {};
    bool scrambled_lists = false; // the part lists with the byte transformation
};

inline void put32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; i++)
        v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
inline void set32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; i++)
        v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}

// A PAC block of fixed 8-byte records.
inline std::vector<uint8_t> pac(const std::vector<std::pair<uint32_t, uint32_t>>& pairs,
                                bool scrambled = false) {
    std::vector<uint8_t> b = {'P', 'A', 'C', 1};
    put32(b, scrambled ? 2u : 0u);
    put32(b, 16 + 8 * static_cast<uint32_t>(pairs.size()));
    put32(b, static_cast<uint32_t>(pairs.size()));
    for (const auto& p : pairs) {
        size_t at = b.size();
        put32(b, p.first);
        put32(b, p.second);
        if (scrambled)
            for (size_t g = at; g < at + 8; g += 4) {
                b[g] = static_cast<uint8_t>(~b[g]);
                b[g + 1] ^= 0xF0;
                b[g + 3] = static_cast<uint8_t>(~b[g + 3]);
            }
    }
    return b;
}

inline void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& b) {
    to.insert(to.end(), b.begin(), b.end());
}

// One costume's data, offsets from its own start: L1, the parts list, the four item lists with
// their item records, then the colour block (offsets in the pack only point forward).
inline std::vector<uint8_t> costume_data(const Costume& c) {
    constexpr uint32_t kL1 = 16 + 4 * 8, kL2 = 16 + 4 * 8;
    std::vector<uint8_t> lists;
    uint32_t item_list_at[4];
    for (int s = 0; s < 4; s++) {
        std::vector<std::pair<uint32_t, uint32_t>> pairs;
        uint32_t header = 16 + 8 * static_cast<uint32_t>(c.slot_items[s].size());
        for (size_t i = 0; i < c.slot_items[s].size(); i++)
            pairs.push_back({header + 12 * static_cast<uint32_t>(i), 0});
        item_list_at[s] = kL2 + static_cast<uint32_t>(lists.size());
        append(lists, pac(pairs, c.scrambled_lists));
        for (uint16_t id : c.slot_items[s]) {
            put32(lists, 0);
            put32(lists, 0);
            put32(lists, id);
        }
    }
    std::vector<std::pair<uint32_t, uint32_t>> l2;
    for (int s = 0; s < 4; s++)
        l2.push_back({item_list_at[s], 0});
    uint32_t colour_at = kL1 + kL2 + static_cast<uint32_t>(lists.size());
    std::vector<uint8_t> out = pac({{0, 0}, {0, 0}, {kL1, 0}, {colour_at, 0}});
    append(out, pac(l2));
    append(out, lists);
    out.push_back(3);
    out.push_back(1);
    out.push_back(0);
    out.push_back(c.colour_slots);
    for (int q = 0; q < c.colour_slots; q++) {
        put32(out, 0);
        put32(out, c.colours[q]);
        out.insert(out.end(), size_t{kColourEntry} * c.colours[q], 0x5A);
    }
    return out;
}

// The unpacked pack: count, directory, then each costume's data.
inline std::vector<uint8_t> pack(const std::vector<Costume>& costumes) {
    std::vector<uint8_t> p;
    put32(p, kEntries);
    for (uint32_t i = 0; i < kEntries; i++) {
        put32(p, 0);
        put32(p, 0);
    }
    for (const Costume& c : costumes) {
        set32(p, 4 + 8 * size_t{c.model}, static_cast<uint32_t>(p.size()));
        append(p, costume_data(c));
    }
    return p;
}

// Scrambles the stored bytes in place; the checksum is the sum of the unscrambled whole words.
inline uint32_t scramble(std::vector<uint8_t>& data, uint32_t key) {
    uint32_t k = key, sum = 0;
    for (size_t o = 0; o < data.size(); o += 4) {
        if (o % kSector == 0) k = key;
        size_t n = data.size() - o < 4 ? data.size() - o : 4;
        if (n == 4) {
            uint32_t w;
            std::memcpy(&w, &data[o], 4);
            sum += w; // the host is little-endian, as the pack is
        }
        for (size_t i = 0; i < n; i++)
            data[o + i] ^= static_cast<uint8_t>(k >> (8 * i));
        k = k * 5 + 3;
    }
    return sum;
}

} // namespace title_pack
