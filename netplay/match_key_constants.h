#pragma once
// The match key's derivation constants: two 128-bit keys and the label texts. Every build that must
// play with another uses these same values.
#include <cstdint>

constexpr uint64_t NET_KEY_DERIVE_A[2] = {0x71766E7031A2B3C4ull, 0x5D6E7F8091A2B3C5ull};
constexpr uint64_t NET_KEY_DERIVE_B[2] = {0x0F1E2D3C4B5A6978ull, 0x8796A5B4C3D2E1F1ull};
constexpr const char* NET_KEY_PREFIX_SHARED = "qvra-netplay-key:";
constexpr const char* NET_KEY_PREFIX_MATCH = "qvra-netplay-match:";
constexpr char NET_KEY_SEPARATOR = '/';
