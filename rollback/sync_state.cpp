/*
 * Copies a set of guest memory ranges into one flat buffer and hashes the bytes, so that two
 * machines can compare a single 64-bit number. rb_sync_tables_build has to run first, because the
 * gather and the JSON description both take their addresses from its tables. The mixed flag and
 * the latest unresolved count are kept for the whole process, while the _with variants take their
 * inputs from the caller. The JSON writer walks the regions in the gather's order, so its offsets
 * point into the gathered bytes.
 */
#include "rollback/sync_state.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "rollback/cross_hash.h"
#include "rollback/prefix_guard.h"
#include "src/core/memory/vm.h"
#include "src/core/process/env.h"
#include "src/platform/game_build.h"
#include "src/platform/hook_ranges.h"
#include "src/platform/qv_addr.h"
#include "src/platform/state_hash.h"

RbSyncTables rb_sync_tables;

namespace {

constexpr size_t kJsonPiece = 384;
uint8_t g_buffer[RB_SYNC_BUFFER];
bool g_mixed = false;
uint32_t g_unresolved = 0;

uint32_t mapped(uint32_t build, uint32_t address) {
    uint32_t out = 0;
    if (!game_addr_translate(build, address, 1, &out)) game_addr_fatal(address, 1);
    return out;
}

// The variable is read once, at the first call, so changing it later has no effect. Only its first
// character counts.
bool hash_full() {
    static const bool on = [] {
        const char* v = env_get("QV_RB_HASH_FULL");
        return v && v[0] == '1';
    }();
    return on;
}

// Reads a big-endian word: the bytes 40 00 12 30 give 0x40001230. Each byte is widened before its
// shift, because a promoted int shifted by 24 could reach the sign bit.
uint32_t sync_be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

RbRange prefix_region(bool eu) {
    const RbPrefixLayout& l = rb_prefix_layout(eu);
    return {l.base, l.length};
}

RbSyncGather process_gather() {
    return {vm_base, g_mixed, hash_full(), nullptr};
}

// The layout text in pieces of at most kJsonPiece characters.
struct JsonText {
    std::string text;
    // A piece that formats to more than kJsonPiece characters is cut off there, so a long line has
    // to be built from several calls.
    [[gnu::format(printf, 2, 3)]] void add(const char* fmt, ...) {
        char piece[kJsonPiece + 1];
        va_list args;
        va_start(args, fmt);
        std::vsnprintf(piece, sizeof piece, fmt, args);
        va_end(args);
        text += piece;
    }
};

} // namespace

// The US address is kept beside the mapped one because cross_hash and the JSON need it. Slots
// beyond the parsed lists are not written; in the zero-initialised table they have length 0 and
// add no bytes.
void rb_sync_tables_build(uint32_t build) {
    RbSyncTables& t = rb_sync_tables;
    t.eu_online = build == GAME_BUILD_EU_ONLINE;
    std::vector<HashRange> regions = hook_parse_ranges(HOOK_HASH_RANGES);
    for (uint32_t i = 0; i < RB_SYNC_REGIONS && i < regions.size(); i++) {
        if (i == RB_SYNC_PREFIX_REGION) {
            // A per-edition choice, not a mapping: the other editions' block has its own layout.
            bool other = build != GAME_BUILD_US && build != GAME_BUILD_NONE;
            RbRange r = prefix_region(other);
            t.regions[i] = {regions[i].address, r.address, r.length};
            continue;
        }
        t.regions[i] = {regions[i].address, mapped(build, regions[i].address), regions[i].length};
    }
    std::vector<HashRange> skips = hook_parse_ranges(HOOK_HASH_SKIPS);
    for (uint32_t i = 0; i < RB_SYNC_SKIPS && i < skips.size(); i++)
        t.skips[i] = {mapped(build, skips[i].address), skips[i].length};
    t.root_address = mapped(build, RB_SYNC_OBJECT_ROOT_US);
}

// Writes the regions back to back. Mixed mode leaves out the prefix region and appends the 16
// object bytes and then the prefix guard's output, so both peers must use the same mode for their
// hashes to agree.
uint32_t rb_sync_gather_with(const RbSyncGather& g, uint8_t* out, uint32_t capacity,
                             uint32_t* unresolved_out) {
    const RbSyncTables& t = rb_sync_tables;
    uint32_t unresolved = 0, offset = 0;
    for (uint32_t i = 0; i < RB_SYNC_REGIONS; i++) {
        const RbSyncRegion& r = t.regions[i];
        if (g.mixed && i == RB_SYNC_PREFIX_REGION) continue;
        // Offset never exceeds capacity, so the subtraction cannot wrap. The first region that
        // does not fit ends the loop, and later, smaller ones are not tried.
        if (capacity - offset < r.length) {
            if (g.mixed) unresolved++;
            break;
        }
        uint8_t* copy = out + offset;
        std::memcpy(copy, g.memory + r.address, r.length);
        if (!g.hash_full)
            for (const RbRange& s : t.skips) {
                // Clips the skip to the region, in 64 bits so that the end addresses cannot wrap.
                // For a region at 0x1000 of length 0x100 and a skip at 0x10F0 of length 0x20, b is
                // 0x10F0 and e is 0x1100, so 16 bytes are zeroed from copy offset 0xF0. Guest
                // memory itself stays untouched.
                uint64_t b = std::max<uint64_t>(s.address, r.address);
                uint64_t e =
                    std::min<uint64_t>(uint64_t{s.address} + s.length, uint64_t{r.address} + r.length);
                if (b < e) std::memset(copy + (b - r.address), 0, e - b);
            }
        if (g.mixed) unresolved += cross_hash(r.us_address, copy, r.length, t.eu_online);
        offset += r.length;
    }
    if (g.mixed) {
        uint32_t root = sync_be32(g.memory + t.root_address);
        // A null root is valid. The upper bound keeps the object bytes below 0x45F00000:
        // 0x45EFFFD8 + 24 + 16 is exactly that address.
        bool bad = root != 0 && (root % 16 != 0 || root < 0x40000000 || root > 0x45EFFFD8);
        if (bad || capacity - offset < RB_SYNC_OBJECT_BYTES) {
            unresolved++;
        } else {
            // The root's own value is not stored, only the bytes it leads to. A null root gives 16
            // zero bytes, so the layout keeps its size.
            if (root)
                std::memcpy(out + offset, g.memory + root + RB_SYNC_OBJECT_OFFSET, RB_SYNC_OBJECT_BYTES);
            else
                std::memset(out + offset, 0, RB_SYNC_OBJECT_BYTES);
            offset += RB_SYNC_OBJECT_BYTES;
        }
        uint64_t guard =
            rb_prefix_guard_with(g.memory, t.eu_online, g.reference ? *g.reference : rb_prefix_reference(),
                                 out + offset, capacity - offset);
        // The guard packs two results: unresolved items in the high 32 bits, bytes written in the
        // low 32. A value of 0x0000000100000040 would add one item and 64 bytes.
        unresolved += static_cast<uint32_t>(guard >> 32);
        offset += static_cast<uint32_t>(guard);
    }
    if (unresolved_out) *unresolved_out = unresolved;
    return offset;
}

uint32_t rb_sync_gather(uint8_t* out, uint32_t capacity) {
    return rb_sync_gather_with(process_gather(), out, capacity, &g_unresolved);
}

// Each call overwrites g_buffer and the count that rb_sync_unresolved returns, with no lock, so
// calls must not overlap.
uint64_t rb_sync_hash() {
    uint32_t n = rb_sync_gather(g_buffer, sizeof g_buffer);
    return hook_fnv1a64(g_buffer, n);
}

uint32_t rb_sync_unresolved() {
    return g_unresolved;
}
void rb_sync_set_mixed(bool mixed) {
    g_mixed = mixed;
}
bool rb_sync_mixed() {
    return g_mixed;
}

std::string rb_sync_regions_json_with(const RbSyncGather& g, uint32_t bytes, uint64_t hash,
                                      uint32_t unresolved) {
    const RbSyncTables& t = rb_sync_tables;
    JsonText j;
    j.add("{\"schema\":1,\"program\":%u,\"mixed\":%s,\"unresolved_state_items\":%u,\"hash\":\"%016llx\","
          "\"ranges\":[",
          game_program_id(), g.mixed ? "true" : "false", unresolved, static_cast<unsigned long long>(hash));
    uint32_t offset = 0;
    bool first = true;
    // The suffix is raw JSON placed before the closing brace, so it must be empty or start with a
    // comma.
    auto entry = [&](uint32_t at, uint32_t address, uint32_t length, uint32_t us_address, uint32_t us_length,
                     const char* suffix) {
        j.add("%s{\"offset\":%u,\"address\":%u,\"length\":%u,\"us_address\":%u,\"us_length\":%u%s}",
              first ? "" : ",", at, address, length, us_address, us_length, suffix);
        first = false;
    };
    for (uint32_t i = 0; i < RB_SYNC_REGIONS; i++) {
        const RbSyncRegion& r = t.regions[i];
        if (g.mixed && i == RB_SYNC_PREFIX_REGION) continue;
        entry(offset, r.address, r.length, r.us_address, r.length, "");
        offset += r.length;
    }
    if (g.mixed) {
        // Without guest memory the root counts as null, and the entry then shows address 0.
        uint32_t root = g.memory ? sync_be32(g.memory + t.root_address) : 0;
        // The literals repeat constants: 269020064 is RB_SYNC_OBJECT_ROOT_US in decimal and 24 is
        // RB_SYNC_OBJECT_OFFSET. They have to change together.
        entry(offset, root ? root + RB_SYNC_OBJECT_OFFSET : 0, RB_SYNC_OBJECT_BYTES, RB_SYNC_OBJECT_ROOT_US,
              RB_SYNC_OBJECT_BYTES, ",\"dynamic\":true,\"root_us\":269020064,\"object_offset\":24");
        // The summary is described only when the byte total shows that exactly RB_CRT1_BYTES
        // followed the object. With any other total these entries are left out.
        if (bytes == offset + RB_SYNC_OBJECT_BYTES + RB_CRT1_BYTES) {
            RbRange block = prefix_region(t.eu_online);
            char suffix[96];
            std::snprintf(suffix, sizeof suffix, ",\"semantic\":\"validated-crt\",\"guard_length\":%u",
                          block.length);
            uint32_t at = offset + RB_SYNC_OBJECT_BYTES;
            // The summary starts with two 4-byte items, for the block and its callback, and the
            // copies follow from byte 8 without gaps.
            entry(at, block.address, 4, RB_PREFIX_US, 4, suffix);
            const RbPrefixLayout& us = rb_prefix_layout(false);
            const RbPrefixLayout& run = rb_prefix_layout(t.eu_online);
            entry(at + 4, run.base + run.callback, 4, us.base + us.callback, 4, "");
            uint32_t copy_at = at + 8;
            for (uint32_t i = 0; i < RB_CRT1_COPIES; i++) {
                entry(copy_at, run.copies[i], RB_CRT1_COPY_BYTES[i], us.copies[i], RB_CRT1_COPY_BYTES[i], "");
                copy_at += RB_CRT1_COPY_BYTES[i];
            }
        }
    }
    j.add("],\"skips\":[");
    // With hash_full the gather zeroes nothing, so the list stays empty.
    if (!g.hash_full)
        for (uint32_t i = 0; i < RB_SYNC_SKIPS; i++)
            j.add("%s{\"address\":%u,\"length\":%u}", i ? "," : "", t.skips[i].address, t.skips[i].length);
    j.add("],\"bytes\":%u}\n", bytes);
    return j.text;
}

std::string rb_sync_regions_json(uint32_t bytes, uint64_t hash) {
    return rb_sync_regions_json_with(process_gather(), bytes, hash, g_unresolved);
}
