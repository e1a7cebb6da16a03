/*
 * Numbers go out low byte first by shifts and come back the same way, so the layout does not
 * depend on the host's byte order or alignment. ReplayCursor puts a length test in front of the
 * raw getters, which have none of their own. Its methods set short_read but never clear it, so a
 * caller can make a whole run of reads and test the flag once before using the values.
 */
#pragma once
// Little-endian byte vectors and a bounded read cursor for the replay formats.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

inline void replay_put_u32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i)
        v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
inline void replay_put_u64le(std::vector<uint8_t>& v, uint64_t x) {
    for (int i = 0; i < 8; ++i)
        v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
inline void replay_put_u16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}
inline void replay_put_bytes(std::vector<uint8_t>& v, const void* p, size_t n) {
    // Leaves before the memcpy, which does not allow a null p even for zero bytes.
    if (n == 0) return;
    size_t at = v.size();
    v.resize(at + n);
    std::memcpy(v.data() + at, p, n);
}
// A u16 length cut at 64, then that many bytes.
void replay_put_short_string(std::vector<uint8_t>& v, const std::string& s);

inline uint32_t replay_get_u32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint64_t replay_get_u64(const uint8_t* p) {
    return uint64_t{replay_get_u32(p)} | uint64_t{replay_get_u32(p + 4)} << 32;
}

// A read that does not fit sets `short_read`, yields 0 (an empty string, no bytes) and consumes
// nothing; no read ever passes `size`.
struct ReplayCursor {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    bool short_read = false;

    bool fits(size_t n) {
        // pos never passes size, so this subtraction cannot wrap, while pos + n could overflow for
        // a huge n.
        if (size - pos >= n) return true;
        short_read = true;
        return false;
    }
    uint32_t u32() {
        if (!fits(4)) return 0;
        uint32_t x = replay_get_u32(data + pos);
        pos += 4;
        return x;
    }
    int32_t i32() { return static_cast<int32_t>(u32()); }
    uint64_t u64() {
        if (!fits(8)) return 0;
        uint64_t x = replay_get_u64(data + pos);
        pos += 8;
        return x;
    }
    bool bytes(void* out, size_t n) {
        if (!fits(n)) return false;
        std::memcpy(out, data + pos, n);
        pos += n;
        return true;
    }
    std::string str() {
        if (!fits(2)) return {};
        size_t n = size_t{data[pos]} | size_t{data[pos + 1]} << 8;
        // The body is tested before pos moves, so a cut string leaves its length unread too: with
        // 6 bytes left and a length of 5, 4 < 5 fails and pos stays.
        if (size - pos - 2 < n) {
            short_read = true;
            return {};
        }
        std::string s(reinterpret_cast<const char*>(data + pos + 2), n);
        pos += 2 + n;
        return s;
    }
    size_t left() const { return size - pos; }
};
