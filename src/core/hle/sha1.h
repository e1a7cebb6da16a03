#pragma once
// SHA-1 (FIPS 180-4), for the NIDs of system-library function names. Small and unhurried: NIDs are
// computed at build time and for a few run-time registrations by name.
#include <cstddef>
#include <cstdint>

constexpr int SHA1_DIGEST_BYTES = 20;

struct Sha1 {
    uint32_t state[5];
    uint64_t total_bytes;
    uint8_t block[64];
    uint32_t block_used;
};

void sha1_init(Sha1* s);
void sha1_update(Sha1* s, const void* data, size_t len);
void sha1_final(Sha1* s, uint8_t digest[SHA1_DIGEST_BYTES]);
