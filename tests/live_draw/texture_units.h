#pragma once
// Texture units as the cases write their methods: each unit's words lie 32 bytes after the last's.
#include <cstdint>

inline constexpr uint32_t kTextureOffset = 0x1A00, kTextureFormat = 0x1A04, kTextureControl0 = 0x1A0C;
inline constexpr uint32_t kVertexTextureOffset = 0x900;
inline constexpr uint32_t kUnitStride = 32;
inline constexpr uint32_t kEnabled = 0x80000000; // control 0: the unit is on
inline constexpr uint32_t kInMain = 2;           // format: the texture lies in main memory
