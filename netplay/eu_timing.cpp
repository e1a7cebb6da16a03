/*
 * Switches timing words inside the loaded EU game's memory between two sets of values and
 * remembers which set is in place. The periodic check works out the wanted set from the session,
 * and the step verifies the game library where needed, patches the memory and records the new set.
 * The whole image is compared with the expected words before the first write, so a mismatch
 * changes nothing. The remembered set and the memory must stay in agreement, because the next
 * switch expects to find exactly the recorded words.
 */
#include "netplay/eu_timing.h"

#include <cstdlib>
#include <cstring>

#include "host/module.h"
#include "netplay/eu_timing_manifest.h"
#include "netplay/session.h"
#include "src/core/calls/game_library.h"
#include "src/core/memory/vm.h"
#include "src/platform/game_build.h"

// Each row holds an address and the full word for either set, indexed by set number. The two words
// of a row differ only in their low 16 bits.
const NetEuImmediate net_eu_immediates[NET_EU_IMMEDIATES] = {
    {0x00042464, {0x2F80006E, 0x2F800082}}, {0x000425E4, {0x2F800162, 0x2F800176}},
    {0x00042AC4, {0x38000064, 0x38000078}}, {0x000439CC, {0x2F800063, 0x2F800077}},
    {0x00043B94, {0x2F80005A, 0x2F80006E}}, {0x00043F48, {0x2F8B0018, 0x2F8B001D}},
    {0x00043F60, {0x2F800018, 0x2F80001D}}, {0x00044238, {0x2F80006E, 0x2F800082}},
    {0x00044CF0, {0x2B8005DC, 0x2B800708}},
};

// A row's position selects the record in memory, so rows must not be reordered; the last column is
// not the index, as the final row's 32 shows. Only the duration is written, and the other words
// serve to recognise the record.
const NetEuVoiceRecord net_eu_voice_records[NET_EU_VOICE_RECORDS] = {
    {14, 21, {55, 66}, 0},  {16, 13, {61, 73}, 1},  {15, 15, {55, 66}, 2},  {14, 11, {28, 33}, 3},
    {25, 26, {44, 53}, 4},  {18, 19, {62, 74}, 5},  {13, 6, {55, 66}, 6},   {19, 25, {53, 64}, 7},
    {18, 0, {61, 73}, 8},   {17, 8, {52, 63}, 9},   {16, 9, {55, 66}, 10},  {15, 12, {26, 32}, 11},
    {11, 20, {31, 37}, 12}, {22, 31, {59, 71}, 13}, {20, 5, {68, 82}, 14},  {13, 10, {63, 76}, 15},
    {16, 14, {56, 67}, 16}, {23, 23, {59, 71}, 17}, {17, 16, {56, 67}, 18}, {5, 17, {44, 53}, 19},
    {18, 2, {53, 63}, 20},  {21, 7, {56, 67}, 21},  {6, 36, {55, 66}, 22},  {18, 27, {55, 66}, 23},
    {14, 24, {56, 67}, 24}, {19, 4, {51, 62}, 25},  {23, 28, {63, 75}, 26}, {18, 30, {50, 61}, 27},
    {13, 29, {54, 65}, 28}, {18, 1, {49, 59}, 29},  {22, 18, {42, 51}, 30}, {17, 3, {52, 62}, 31},
    {14, 35, {51, 62}, 33}, {20, 33, {28, 34}, 34}, {22, 34, {74, 89}, 35}, {16, 32, {75, 90}, 32},
};

namespace {

// Assumes that a newly loaded image holds the original words, and moves on only after a successful
// patch.
uint32_t g_set = NET_EU_SET_ORIGINAL;

// The game's memory is big-endian, so words are swapped on the way in and, in `store`, on the way
// out. `memcpy` avoids any alignment demand on the address.
uint32_t load(const uint8_t* base, uint32_t address) {
    uint32_t be;
    std::memcpy(&be, base + address, sizeof be);
    return __builtin_bswap32(be);
}

void store(uint8_t* base, uint32_t address, uint32_t value) {
    uint32_t be = __builtin_bswap32(value);
    std::memcpy(base + address, &be, sizeof be);
}

uint32_t voice_address(size_t i, uint32_t word) {
    return NET_EU_VOICE_BASE + NET_EU_VOICE_STRIDE * static_cast<uint32_t>(i) + 4 * word;
}

// Checks the unchanging words of the voice records along with the durations, so a shifted or
// different table is noticed even if some durations happen to match.
bool image_holds(const uint8_t* base, uint32_t set) {
    for (const NetEuImmediate& w : net_eu_immediates)
        if (load(base, w.address) != w.word[set]) return false;
    for (size_t i = 0; i < NET_EU_VOICE_RECORDS; i++) {
        const NetEuVoiceRecord& r = net_eu_voice_records[i];
        const uint32_t want[4] = {r.word0, r.word1, r.duration[set], r.word3};
        for (uint32_t k = 0; k < 4; k++)
            if (load(base, voice_address(i, k)) != want[k]) return false;
    }
    return true;
}

const char* set_name(uint32_t set) {
    return set == NET_EU_SET_MIXED ? "mixed-program US deadlines" : "original same-program deadlines";
}

} // namespace

bool net_patch_eu_timing(uint8_t* base, uint32_t from, uint32_t to) {
    // The range tests come before the image check because both numbers index two-element arrays.
    if (!base || from > NET_EU_SET_MIXED || to > NET_EU_SET_MIXED || !image_holds(base, from)) return false;
    for (const NetEuImmediate& w : net_eu_immediates)
        store(base, w.address, w.word[to]);
    for (size_t i = 0; i < NET_EU_VOICE_RECORDS; i++)
        store(base, voice_address(i, 2), net_eu_voice_records[i].duration[to]);
    return true;
}

bool net_eu_library_ok(const int32_t* abi, const char* manifest) {
    if (!abi || !manifest || *abi != NET_EU_TIMING_ABI) return false;
    // Character by character, so a shorter text stops at its NUL and is never read past.
    for (uint32_t i = 0; i < NET_EU_TIMING_MANIFEST_CHARS; i++)
        if (manifest[i] != NET_EU_TIMING_MANIFEST[i]) return false;
    // The text must also end here, so a longer manifest that merely begins the same way is
    // refused.
    return manifest[NET_EU_TIMING_MANIFEST_CHARS] == '\0';
}

bool net_eu_module_ok(HostModule* module) {
    if (!module) return false;
    // The symbol lookups are not tested here, since the callee refuses a null pointer for either.
    return net_eu_library_ok(
        static_cast<const int32_t*>(host_module_symbol(module, "qvra_game_live_immediate_abi")),
        static_cast<const char*>(host_module_symbol(module, "qvra_game_live_immediate_manifest")));
}

NetEuOutcome net_eu_timing_step(uint32_t build, uint32_t wanted, HostModule* module, uint8_t* base) {
    if (build != GAME_BUILD_EU_ONLINE || wanted == g_set) return NET_EU_UNCHANGED;
    // Only the move to the mixed set needs the library's manifest; going back to the original
    // relies on the image check alone.
    if (wanted == NET_EU_SET_MIXED && !net_eu_module_ok(module)) {
        net_log("FATAL: this EU game DLL lacks the exact mixed-timing manifest; rebuild it with the current "
                "tools");
        return NET_EU_FATAL_LIBRARY;
    }
    if (!net_patch_eu_timing(base, g_set, wanted)) {
        net_log("FATAL: EU timing instruction or voice-duration record differs from the reviewed image; "
                "refusing a "
                "partial timing change");
        return NET_EU_FATAL_IMAGE;
    }
    // Reached only after every word was written. On a failure the old set stays recorded, which
    // still describes the untouched memory.
    g_set = wanted;
    net_log("EU timing: %s (%u reviewed live immediates, %u voice durations)", set_name(wanted),
            static_cast<unsigned>(NET_EU_IMMEDIATES), static_cast<unsigned>(NET_EU_VOICE_RECORDS));
    return NET_EU_SWITCHED;
}

uint32_t net_eu_timing_set() {
    return g_set;
}

// Resets the record alone and writes nothing to memory, so the image used next must hold the
// original words.
void net_eu_timing_test_reset() {
    g_set = NET_EU_SET_ORIGINAL;
}

void net_check_eu_timing_impl() {
    uint32_t build = game_program_id();
    if (build != GAME_BUILD_EU_ONLINE) return;
    // Once the session is no longer active the original set is wanted again, so the next check
    // puts the old words back. While the wanted set is already in place, the step returns without
    // touching memory.
    uint32_t wanted = net_active() && net_cross_program_match() ? NET_EU_SET_MIXED : NET_EU_SET_ORIGINAL;
    NetEuOutcome outcome =
        net_eu_timing_step(build, wanted, static_cast<HostModule*>(ppu_game.module), vm_base);
    // Either fatal outcome ends the process, so play does not go on with a timing set other than
    // the wanted one.
    if (outcome == NET_EU_FATAL_LIBRARY || outcome == NET_EU_FATAL_IMAGE) std::abort();
}
