#pragma once
// NIDs: the 32-bit numbers by which translated code names system-library functions.
#include <cstdint>

#include "host/export.h"

// The NID the console's libraries give a function name: the first four bytes of
// SHA-1(name + fixed suffix), little-endian. Exported for the game library and the stand-in title.
extern "C" QVRA_EXPORT uint32_t lv2_nid_from_name(const char* name);

// The same rule under the name the HLE override code uses.
inline uint32_t hle_nid_from_name(const char* name) {
    return lv2_nid_from_name(name);
}
