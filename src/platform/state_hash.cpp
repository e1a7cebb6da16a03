/*
 * Hashes chosen ranges of guest memory into one running 64-bit value per frame, writes a short
 * fold of each item to a text line, and on request keeps the hashed bytes in a dump slot. Each
 * range is copied to a shared buffer, has its skip bytes zeroed, goes through cross_hash in a
 * cross-program match, and only then enters the hash. Item order is part of the result, since the
 * running value carries over from item to item. The page hashes are separate and read guest memory
 * directly, with no skips applied.
 */
#include "src/platform/state_hash.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "src/core/memory/vm.h"
#include "src/core/pending.h"
#include "src/platform/game_build.h"
#include "src/platform/guest_diag.h"
#include "src/platform/hook_state.h"
#include "src/platform/replay_steps.h"
#include "src/platform/result_files.h"

namespace {

// The dynamic object's 16 bytes the cross-program hash takes, and where such an object may lie.
constexpr uint32_t kObjectBytesOffset = 24, kObjectBytes = 16, kObjectAlign = 16;
// An object at the upper bound still has its 16 bytes inside the area: 0x45EFFFD8 + 24 + 16 =
// 0x45F00000.
constexpr uint32_t kObjectLow = 0x40000000, kObjectHigh = 0x45EFFFD8;

// Shared scratch space for every call of hook_state_hash, so two threads must not hash at the same
// time.
std::vector<uint8_t> g_buffer; // grown, never shrunk

void append_fold(std::string* line, uint64_t h) {
    char text[16];
    std::snprintf(text, sizeof text, " %08x", hook_fold(h));
    *line += text;
}

// One item: H continued over it, dumped when asked, its own fold on the line.
void hash_item(const uint8_t* bytes, size_t count, uint64_t* h, HookHashSlot* dump, std::string* line) {
    // The running value covers everything so far, while own restarts at the basis, so comparing
    // two lines shows which item differs.
    uint64_t own = hook_fnv1a64_pair(bytes, count, h);
    if (dump) dump->bytes.insert(dump->bytes.end(), bytes, bytes + count);
    append_fold(line, own);
}

} // namespace

uint64_t hook_fnv1a64(const uint8_t* bytes, size_t count, uint64_t h) {
    for (size_t i = 0; i < count; i++)
        h = (h ^ bytes[i]) * HOOK_FNV_PRIME;
    return h;
}

uint64_t hook_fnv1a64_pair(const uint8_t* bytes, size_t count, uint64_t* running) {
    uint64_t h = *running, own = HOOK_FNV_BASIS;
    for (size_t i = 0; i < count; i++) {
        h = (h ^ bytes[i]) * HOOK_FNV_PRIME;
        own = (own ^ bytes[i]) * HOOK_FNV_PRIME;
    }
    *running = h;
    return own;
}

void hook_zero_skips(uint8_t* bytes, uint32_t address, uint32_t length, const std::vector<HashRange>& skips) {
    // Ends are computed in 64 bits so that a range reaching the top of the address space does not
    // wrap. For a copy of 0x1000, length 0x100, a skip at 0x10F0 of length 0x20 is clipped to
    // 0x10F0..0x1100 and zeroes 16 bytes at offset 0xF0.
    uint64_t end = uint64_t{address} + length;
    for (const HashRange& s : skips) {
        uint64_t from = std::max<uint64_t>(address, s.address);
        uint64_t to = std::min<uint64_t>(end, uint64_t{s.address} + s.length);
        if (from < to) std::memset(bytes + (from - address), 0, to - from);
    }
}

void hook_state_hash_choose() {
    if (hook_settings.hash_set) return;
    bool cross = net_cross_program_match();
    if (cross == hook_fbc.cross_program) return;
    hook_fbc.cross_program = cross;
    hook_settings.hash = hook_builtin_ranges(cross ? HOOK_HASH_RANGES_CROSS : HOOK_HASH_RANGES);
    if (!net_getenv("QV_NET_HASH_SKIP")) hook_settings.skips = hook_builtin_ranges(HOOK_HASH_SKIPS);
    net_log("state hash: %s",
            cross ? "cross-program (the US program's layout, docs/EU.md)" : "this program's own");
}

uint64_t hook_state_hash(uint32_t frame, std::string* line) {
    FrameBoundaryContext& f = hook_fbc;
    const NetHookSettings& s = hook_settings;
    bool dumping = s.desync_dump || (frame >= s.hash_dump_from && frame <= s.hash_dump_to);
    HookHashSlot* dump = nullptr;
    if (dumping) {
        dump = &f.hash_ring[frame % HOOK_HASH_RING];
        dump->bytes.clear();
        dump->regions_json.clear();
        dump->tag = frame + 1;
    }
    // Has to come before the reads below: it can change cross_program and replace the lists that s
    // refers to.
    hook_state_hash_choose();
    bool cross = f.cross_program && !s.hash_set;
    bool eu_online = game_program_id() == GAME_BUILD_EU_ONLINE;
    uint32_t object = cross ? game_peek32(hook_addrs.object_ptr) : 0;
    f.unresolved_items = 0;
    std::vector<HashRange> us_list;
    // Paired by index with s.hash: entry i supplies the address passed to cross_hash for item i,
    // so both lists must keep the same order.
    if (cross) us_list = hook_parse_ranges(HOOK_HASH_RANGES_CROSS);
    uint64_t h = HOOK_FNV_BASIS;
    line->assign(1, 'H');
    for (size_t i = 0; i < s.hash.size(); i++) {
        const HashRange& r = s.hash[i];
        if (g_buffer.size() < r.length) g_buffer.resize(r.length);
        uint8_t* bytes = g_buffer.data();
        std::memcpy(bytes, vm_base + r.address, r.length);
        hook_zero_skips(bytes, r.address, r.length, s.skips);
        if (cross && i < us_list.size())
            f.unresolved_items += cross_hash(us_list[i].address, bytes, r.length, eu_online);
        hash_item(bytes, r.length, &h, dump, line);
    }
    if (cross) {
        // Stays zero when the pointer fails the checks, and is hashed all the same, so the number
        // of items does not depend on the object.
        uint8_t tail[kObjectBytes] = {};
        if (object != 0 && object % kObjectAlign == 0 && object >= kObjectLow && object <= kObjectHigh)
            std::memcpy(tail, vm_base + object + kObjectBytesOffset, sizeof tail);
        hash_item(tail, sizeof tail, &h, dump, line);
        uint8_t guard[RB_PREFIX_GUARD_BYTES];
        f.unresolved_items += rb_prefix_guard(guard);
        hash_item(guard, sizeof guard, &h, dump, line);
    }
    if (dump) dump->regions_json = hook_state_regions_json(h);
    return h;
}

std::string hook_page_hash_line(uint32_t frame) {
    const NetHookSettings& s = hook_settings;
    if (s.page_hash.length == 0 || s.page_hash_interval == 0 || frame % s.page_hash_interval != 0) return {};
    char text[16];
    std::snprintf(text, sizeof text, "P %08X", s.page_hash.address);
    std::string line = text;
    uint64_t end = uint64_t{s.page_hash.address} + s.page_hash.length;
    for (uint64_t page = s.page_hash.address; page < end; page += HOOK_PAGE_BYTES) {
        // Only the 4 GiB limit shortens a page, not the end of the range: a length of 5,000 hashes
        // two full pages, 8,192 bytes.
        size_t count = static_cast<size_t>(std::min<uint64_t>(HOOK_PAGE_BYTES, (uint64_t{1} << 32) - page));
        append_fold(&line, hook_fnv1a64(vm_base + page, count));
    }
    return line;
}
