#pragma once
// Texture units as the cases write their methods: each unit's words lie 32 bytes after the last's.
#include <cstdint>

#include "display/renderer/guest_formats.h"
#include "live_draw/callbacks.h"

inline constexpr uint32_t kTextureOffset = 0x1A00, kTextureFormat = 0x1A04, kTextureControl0 = 0x1A0C;
inline constexpr uint32_t kVertexTextureOffset = 0x900;
inline constexpr uint32_t kUnitStride = 32;
inline constexpr uint32_t kEnabled = 0x80000000; // control 0: the unit is on
inline constexpr uint32_t kInMain = 2;           // format: the texture lies in main memory
inline constexpr uint32_t kControl3 = 0x1840;

// Unit `u` of the renderer's registers: a 2D texture in local memory at `offset`, enabled.
inline void set_unit(uint32_t u, uint32_t offset, uint32_t format, uint32_t w, uint32_t h, uint32_t pitch = 0) {
    uint32_t base = kTextureOffset + kUnitStride * u;
    ld_feed_method(base, offset);
    ld_feed_method(base + 4, format << 8 | 2u << 4 | 1); // local memory, 2D
    ld_feed_method(base + 0xC, kEnabled);
    ld_feed_method(base + 0x18, w << 16 | h);
    ld_feed_method(base + 0x10, RSX_TEX_REMAP_IDENTITY); // remap
    ld_feed_method(kControl3 + 4 * u, pitch);
}
