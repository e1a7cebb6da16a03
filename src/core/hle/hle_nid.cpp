/*
 * Derives a function's 32-bit NID by hashing its name, without the terminator, and then a fixed
 * suffix with SHA-1.
 */
#include "src/core/hle/hle_nid.h"

#include <cstring>

#include "src/core/hle/sha1.h"

uint32_t lv2_nid_from_name(const char* name) {
    static const uint8_t kSuffix[16] = {0x67, 0x59, 0x65, 0x99, 0x04, 0x25, 0x04, 0x90,
                                        0x56, 0x64, 0x27, 0x49, 0x94, 0x89, 0x74, 0x1A};
    Sha1 s;
    sha1_init(&s);
    sha1_update(&s, name, std::strlen(name));
    sha1_update(&s, kSuffix, sizeof kSuffix);
    uint8_t d[SHA1_DIGEST_BYTES];
    sha1_final(&s, d);
    // The first digest byte is the lowest: 12 34 56 78 gives 0x78563412.
    return uint32_t{d[0]} | uint32_t{d[1]} << 8 | uint32_t{d[2]} << 16 | uint32_t{d[3]} << 24;
}
