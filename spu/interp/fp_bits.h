#pragma once
// Bit patterns of host doubles, and the highest set bit of a 128-bit integer.
#include <cstdint>
#include <cstring>

inline uint64_t fp_bits(double d) {
    uint64_t b;
    std::memcpy(&b, &d, 8);
    return b;
}
inline double fp_double(uint64_t b) {
    double d;
    std::memcpy(&d, &b, 8);
    return d;
}
// `v` not 0.
inline int fp_top_bit(unsigned __int128 v) {
    uint64_t hi = static_cast<uint64_t>(v >> 64);
    return hi ? 127 - __builtin_clzll(hi) : 63 - __builtin_clzll(static_cast<uint64_t>(v));
}
