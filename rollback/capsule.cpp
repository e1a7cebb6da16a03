/*
 * Packs the kept pages of guest state into one flat byte image and writes such an image back. The
 * image is a 12-byte header (magic, page count, pair count), then the exclusion pairs, then one
 * record per page, made of its address and contents. Saving and validating walk the pages through
 * the same each_capsule_page, so that walk's order is part of the format. Loading validates first,
 * then takes the GCM hold, and only then writes pages through the store.
 */
#include "rollback/capsule.h"

#include <cstring>

#include "rsx/gcm_pump.h"
#include "src/platform/rb_log.h"

namespace {

constexpr char kMagic[4] = {'Q', 'V', 'S', '2'};
// Equals kMagic read as a little-endian word, so rb_put_u32le writes the same four bytes that the
// validity check compares.
constexpr uint32_t kMagicLe = uint32_t{'Q'} | uint32_t{'V'} << 8 | uint32_t{'S'} << 16 | uint32_t{'2'} << 24;
constexpr uint64_t kGuestSpace = 0x100000000ull;

uint32_t le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Subtracting after the `page >= a` test cannot wrap, whereas a 32-bit `a + n` would become 0 for
// a range ending at 4 GB.
bool in_pairs(const uint8_t* pairs, uint32_t count, uint32_t page) {
    for (uint32_t i = 0; i < count; i++) {
        uint32_t a = le32(pairs + 8 * i), n = le32(pairs + 8 * i + 4);
        if (page >= a && page - a < n) return true;
    }
    return false;
}

// Every page of the regions in order that neither the fixed tier nor `skip` leaves out.
template <typename Skip, typename Each> void each_capsule_page(Skip skip, Each each) {
    // A false from `each` ends the whole walk, not just the current region.
    for (const RbRegion& r : RB_STATE_REGIONS)
        for (uint32_t p = r.address; p - r.address < r.length; p += RB_PAGE)
            if (!rb_ranges_hold(rb_tiers.excluded, p) && !skip(p) && !each(p)) return;
}

// The capsule operations give up where the store's copies would go on without the hold.
struct CapsuleHold {
    int held = 0;
    explicit CapsuleHold(const char* what) {
        rb_gcm_hold(&held);
        if (!held) rb_log("capsule: no %s without the GCM hold", what);
    }
    ~CapsuleHold() {
        // Gives back a hold that was obtained; after a failed one there is nothing to release.
        if (held) cellGcm_pump_hold(0, 0);
    }
};

} // namespace

void rb_put_u32le(std::vector<uint8_t>* out, uint32_t v) {
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    out->insert(out->end(), b, b + 4);
}

bool rb_capsule_valid(const uint8_t* c, size_t size) {
    if (!c || size < RB_CAPSULE_HEADER || std::memcmp(c, kMagic, 4) != 0) return false;
    // The counts are widened to 64 bits because they come from the input, and a large page count
    // times the record size would wrap in 32. With 2 pairs and 3 pages the size must be exactly 12
    // + 16 + 3 * RB_CAPSULE_RECORD.
    uint64_t pages = le32(c + 4), pairs = le32(c + 8);
    if (pairs > RB_CAPSULE_PAIRS_MAX || size != RB_CAPSULE_HEADER + 8 * pairs + RB_CAPSULE_RECORD * pages)
        return false;
    const uint8_t* pair = c + RB_CAPSULE_HEADER;
    for (uint64_t i = 0; i < pairs; i++) {
        uint64_t a = le32(pair + 8 * i), n = le32(pair + 8 * i + 4);
        if (n == 0 || a % RB_PAGE || n % RB_PAGE || a + n > kGuestSpace) return false;
    }
    size_t at = RB_CAPSULE_HEADER + 8 * pairs;
    bool ok = true;
    each_capsule_page([&](uint32_t p) { return in_pairs(pair, static_cast<uint32_t>(pairs), p); },
                      [&](uint32_t p) {
                          // `size - at` cannot go below zero: the size equation above puts the
                          // first `at` within the buffer, and a failed record stops the walk.
                          ok = size - at >= RB_CAPSULE_RECORD && le32(c + at) == p;
                          at += RB_CAPSULE_RECORD;
                          return ok;
                      });
    // The last comparison refuses records left over after the final expected page.
    return ok && at == size;
}

bool rb_store_capsule_save(const RbStore& s, std::vector<uint8_t>* out) {
    if (!out) return false;
    // A capsule with more pairs than a load takes would be refused by every load.
    if (s.exclude_extra.size() > RB_CAPSULE_PAIRS_MAX) {
        rb_log("capsule: %llu run-time exclusions, more than the %u a capsule holds -- not saved",
               static_cast<unsigned long long>(s.exclude_extra.size()), RB_CAPSULE_PAIRS_MAX);
        return false;
    }
    CapsuleHold hold("save");
    if (!hold.held) return false;
    const uint8_t* mem = rb_store_memory(s);
    std::vector<uint8_t> v;
    v.reserve(RB_CAPSULE_HEADER + 8 * s.exclude_extra.size() + size_t{RB_CAPSULE_RECORD} * RB_STATE_PAGES);
    rb_put_u32le(&v, kMagicLe);
    // Holds the place of the page count, which is known after the walk and patched in at offset 4.
    rb_put_u32le(&v, 0);
    rb_put_u32le(&v, static_cast<uint32_t>(s.exclude_extra.size()));
    for (const RbRange& r : s.exclude_extra) {
        rb_put_u32le(&v, r.address);
        rb_put_u32le(&v, r.length);
    }
    uint32_t count = 0;
    each_capsule_page([&](uint32_t p) { return rb_ranges_hold(s.exclude_extra, p); },
                      [&](uint32_t p) {
                          rb_put_u32le(&v, p);
                          v.insert(v.end(), mem + p, mem + p + RB_PAGE);
                          count++;
                          return true;
                      });
    const uint8_t c[4] = {uint8_t(count), uint8_t(count >> 8), uint8_t(count >> 16), uint8_t(count >> 24)};
    std::memcpy(v.data() + 4, c, 4);
    // `out` changes here and nowhere earlier, so a failed save leaves the caller's bytes as they
    // were.
    out->swap(v);
    return true;
}

bool rb_store_capsule_load(RbStore& s, const uint8_t* c, size_t size) {
    if (!rb_capsule_valid(c, size)) return false;
    CapsuleHold hold("load");
    if (!hold.held) return false;
    uint8_t* mem = rb_store_memory(s);
    uint8_t head[RB_LIVE_HEAD_BYTES];
    // Page writes may cover the live head, so its present bytes are set aside and put back after
    // the loop.
    std::memcpy(head, mem + RB_LIVE_HEAD, sizeof head);
    uint32_t pages = le32(c + 4), pairs = le32(c + 8);
    const uint8_t* rec = c + RB_CAPSULE_HEADER + 8 * size_t{pairs};
    for (uint32_t i = 0; i < pages; i++, rec += RB_CAPSULE_RECORD) {
        uint32_t p = le32(rec);
        // Exclusions in force now also apply, even to pages the capsule carries. A page the
        // capsule left out has no record and keeps its present contents.
        if (rb_ranges_hold(rb_tiers.excluded, p) || rb_ranges_hold(s.exclude_extra, p)) continue;
        rb_store_write_page(s, p, rec + 4);
    }
    std::memcpy(mem + RB_LIVE_HEAD, head, sizeof head);
    if (s.initialised) rb_store_restart_history(s);
    return true;
}

bool rb_capsule_save(std::vector<uint8_t>* out) {
    return rb_store_capsule_save(rb_store, out);
}

bool rb_capsule_load(const std::vector<uint8_t>* capsule) {
    return capsule && rb_store_capsule_load(rb_store, capsule->data(), capsule->size());
}
