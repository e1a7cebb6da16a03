#pragma once
// The European online program's frame-count deadlines: rewritten to the US program's for a
// mixed-program match and back afterwards, all or nothing.
#include <cstddef>
#include <cstdint>

struct HostModule;

enum NetEuTimingSet : uint32_t { NET_EU_SET_ORIGINAL = 0, NET_EU_SET_MIXED = 1 };
constexpr size_t NET_EU_IMMEDIATES = 9, NET_EU_VOICE_RECORDS = 36;
constexpr uint32_t NET_EU_VOICE_BASE = 0x1000587C, NET_EU_VOICE_STRIDE = 16;

struct NetEuImmediate {
    uint32_t address;
    uint32_t word[2]; // by set
};
struct NetEuVoiceRecord {
    uint32_t word0, word1, duration[2], word3;
};
extern const NetEuImmediate net_eu_immediates[NET_EU_IMMEDIATES];
extern const NetEuVoiceRecord net_eu_voice_records[NET_EU_VOICE_RECORDS];

// Writes set `to` over set `from` at `base`; false (nothing written) when any compared value
// differs or the base is null.
bool net_patch_eu_timing(uint8_t* base, uint32_t from, uint32_t to);
// The library's interface version and manifest text are exactly the expected ones.
bool net_eu_library_ok(const int32_t* abi, const char* manifest);
bool net_eu_module_ok(HostModule* module);

enum NetEuOutcome { NET_EU_UNCHANGED, NET_EU_SWITCHED, NET_EU_FATAL_LIBRARY, NET_EU_FATAL_IMAGE };
// One boundary's check for a program of `build` wanting `wanted`, with the set in memory kept
// here; logs the change or the fatal line and leaves ending the process to the caller.
NetEuOutcome net_eu_timing_step(uint32_t build, uint32_t wanted, HostModule* module, uint8_t* base);
uint32_t net_eu_timing_set();
void net_eu_timing_test_reset();
void net_check_eu_timing_impl();
