#pragma once
// The fingerprint of an SPU program's bytes: 64-bit FNV-1a from this system's own offset basis.
// Header-only: the runtime and the stand-in title's generator compute it from this one routine,
// so the fingerprints the game library registers are the ones the runtime finds.
#include <cstddef>
#include <cstdint>

constexpr uint64_t SPU_FINGERPRINT_BASIS = 0x51C0DE5BA5E5EED5ull;
constexpr uint64_t SPU_FINGERPRINT_PRIME = 0x100000001B3ull;

inline uint64_t spu_fnv1a64(const void* bytes, uint64_t size, uint64_t basis) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    uint64_t h = basis;
    for (uint64_t i = 0; i < size; i++) h = (h ^ p[i]) * SPU_FINGERPRINT_PRIME;
    return h;
}

inline uint64_t spu_image_fingerprint(const void* bytes, uint64_t size) {
    return spu_fnv1a64(bytes, size, SPU_FINGERPRINT_BASIS);
}
