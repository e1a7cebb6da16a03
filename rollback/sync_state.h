#pragma once
// The sync state the two PCs compare every frame: thirteen chosen ranges of game memory with the
// hash-skip bytes zeroed, hashed with FNV-1a 64. In mixed-program mode (the peer runs the other
// edition) pointers are brought to the reference build's values, the prefix block is replaced by
// its "CRT1" summary and what cannot be made canonical is counted as unresolved.
#include <cstdint>
#include <string>

#include "rollback/state_regions.h"

constexpr uint32_t RB_SYNC_REGIONS = 13;
constexpr uint32_t RB_SYNC_SKIPS = 25;
constexpr uint32_t RB_SYNC_BUFFER = 0x6000;
constexpr uint32_t RB_SYNC_PREFIX_REGION = 7;
constexpr uint32_t RB_SYNC_OBJECT_ROOT_US = 0x1008EBA0;
constexpr uint32_t RB_SYNC_OBJECT_OFFSET = 24;
constexpr uint32_t RB_SYNC_OBJECT_BYTES = 16;

struct RbSyncRegion {
    uint32_t us_address;
    uint32_t address; // in the running build
    uint32_t length;
};
struct RbSyncTables {
    RbSyncRegion regions[RB_SYNC_REGIONS];
    RbRange skips[RB_SYNC_SKIPS]; // running build's addresses
    uint32_t root_address;
    bool eu_online;
};
extern RbSyncTables rb_sync_tables;

// Builds the tables for `build` (start-up list; tests for another build).
void rb_sync_tables_build(uint32_t build);

struct RbPrefixReference;
// What one gather takes besides guest memory.
struct RbSyncGather {
    const uint8_t* memory; // guest base
    bool mixed;
    bool hash_full;                     // QV_RB_HASH_FULL: the skips keep their bytes
    const RbPrefixReference* reference; // null: the executable's, built once
};
// Gathers into `out` (capacity bytes); returns the bytes written and the unresolved items.
uint32_t rb_sync_gather_with(const RbSyncGather& g, uint8_t* out, uint32_t capacity, uint32_t* unresolved);

uint32_t rb_sync_gather(uint8_t* out, uint32_t capacity);
uint64_t rb_sync_hash();
uint32_t rb_sync_unresolved();
void rb_sync_set_mixed(bool mixed);
bool rb_sync_mixed();
// The layout of a gathered sync state as one JSON line.
std::string rb_sync_regions_json_with(const RbSyncGather& g, uint32_t bytes, uint64_t hash,
                                      uint32_t unresolved);
std::string rb_sync_regions_json(uint32_t bytes, uint64_t hash);
