#pragma once
// What a game library built for the European program's timing switch exports: the interface
// version and the manifest text its build tools write (shared with those tools' stand-in).
#include <cstdint>

constexpr int32_t NET_EU_TIMING_ABI = 1;
constexpr char NET_EU_TIMING_MANIFEST[] = "c27c066f67db03d889a09f679d3a503e0015c9eadc361828444d5003efcbacd2";
constexpr uint32_t NET_EU_TIMING_MANIFEST_CHARS = sizeof NET_EU_TIMING_MANIFEST - 1;
static_assert(NET_EU_TIMING_MANIFEST_CHARS == 64);
