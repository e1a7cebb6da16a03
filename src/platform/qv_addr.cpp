#include "src/platform/qv_addr.h"

#include <cstdio>
#include <cstdlib>

#include "src/core/process/boot.h"
#include "src/platform/game_build.h"

uint32_t game_frame_sem_id_addr = GAME_FRAME_SEM_ID_US;
uint32_t game_clock_addr = GAME_CLOCK_US;

bool game_addr_translate(uint32_t build, uint32_t address, uint32_t length, uint32_t* out) {
    if (build == GAME_BUILD_NONE || build == GAME_BUILD_US) {
        *out = address;
        return true;
    }
    if (build != GAME_BUILD_EU_ONLINE) return false;
    uint32_t k = game_addr_rows_at_or_below(address);
    if (length == 0 || k == 0) return false;
    const GameAddrRow& row = game_addr_map[k - 1];
    // Computed in 64 bits: the whole access must lie inside one row, with no wrap at 4 GB.
    if (uint64_t{address} + length > uint64_t{row.us_start} + row.length) return false;
    *out = address - row.us_start + row.eu_start;
    return true;
}

uint32_t game_addr(uint32_t address, uint32_t length) {
    static const uint32_t build = game_program_id();
    uint32_t out;
    if (!game_addr_translate(build, address, length, &out)) game_addr_fatal(address, length);
    return out;
}

void game_addr_fatal(uint32_t address, uint32_t length) {
    std::fflush(stdout);
    std::fprintf(
        stderr,
        "[qv] FATAL: no %s address for the US address 0x%08X (+0x%X): src/platform/qv_addr_eu_online "
        "does not have it; stopping rather than touching another variable (docs/EU.md)\n",
        game_program_label(), address, length);
    std::fflush(stderr);
    // No abort handler is installed this early, and a bare abort would end with the signal's status.
    std::_Exit(BOOT_EXIT_BIND);
}

bool hook_feature_gate_for(uint32_t build, const char* label, const char* feature) {
    if (build == GAME_BUILD_NONE || build == GAME_BUILD_US) return true;
    std::fprintf(stderr, "[qv] %s: on -- this game is %s, its addresses from src/platform/qv_addr\n", feature,
                 label);
    std::fflush(stderr);
    return true;
}

bool hook_feature_gate_us_for(uint32_t build, const char* label, const char* feature) {
    if (build == GAME_BUILD_NONE || build == GAME_BUILD_US) return true;
    std::fprintf(
        stderr,
        "[qv] %s: off -- this game is %s; this module knows the addresses of NPQZ70412 v01.00 (US) only "
        "(docs/EU.md)\n",
        feature, label);
    std::fflush(stderr);
    return false;
}

bool hook_feature_gate(const char* feature) {
    return hook_feature_gate_for(game_program_id(), game_program_label(), feature);
}

bool hook_feature_gate_us(const char* feature) {
    return hook_feature_gate_us_for(game_program_id(), game_program_label(), feature);
}
