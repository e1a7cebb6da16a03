/*
 * Holds a copy of chosen guest memory areas and later writes it back over them. Configuration
 * fills two lists, ranges to restore and ranges only to compare and log; the keep step copies the
 * bytes of both once, and the restore step does nothing until that has happened. The lists must
 * stay as they are in between, since each saved copy is indexed by the address and length of its
 * own range. All steps share fight_boot_state, and configuring again discards a copy already held.
 */
#include "control/boot_state.h"

#include <cstring>

#include "control/df_addrs.h"
#include "control/df_unit.h"
#include "control/game_probes.h"
#include "host/process.h"
#include "src/core/memory/vm.h"
#include "src/platform/control_slots.h"
#include "src/platform/hook_ranges.h"

BootState fight_boot_state;

namespace {

constexpr const char* kDefaultRanges = "1008E000:17000";
constexpr uint32_t kWord = 4;

const uint8_t* guest(uint32_t a) {
    return vm_base + a;
}

uint32_t word_at(const uint8_t* p) {
    // Big-endian on any host: the bytes 12 34 56 78 give 0x12345678.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

size_t total_bytes(const std::vector<FreshRange>& ranges) {
    size_t n = 0;
    for (const FreshRange& r : ranges)
        n += r.length;
    return n;
}

// The runs of differing words in one scan range: a run takes in further differences until three
// equal words in a row.
void log_scan(uint32_t frame, const FreshRange& r) {
    // Whole words only, so up to three bytes at the end of an uneven length are not compared. The
    // limit on runs counts for each range separately.
    uint32_t words = r.length / kWord, runs = 0;
    for (uint32_t i = 0; i < words && runs < BOOT_STATE_SCAN_RUNS;) {
        const uint8_t* now = guest(r.address) + i * kWord;
        const uint8_t* boot = r.saved.data() + i * kWord;
        if (std::memcmp(now, boot, kWord) == 0) {
            i++;
            continue;
        }
        uint32_t first = i, last = i, count = 0, equal = 0;
        // If words 5, 6 and 8 differ and 9 to 11 are equal, the single equal word 7 does not end
        // the run: first is 5, last is 8, count is 3, and the line shows the span from word 5 up
        // to the start of word 9.
        for (uint32_t j = i; j < words && equal < BOOT_STATE_RUN_GAP; j++) {
            if (std::memcmp(guest(r.address) + j * kWord, r.saved.data() + j * kWord, kWord) == 0) {
                equal++;
                continue;
            }
            equal = 0;
            count++;
            last = j;
        }
        runs++;
        fight_log("frame %u: scan 0x%08X..0x%08X (%u words) now %08X boot %08X", frame, r.address + first * kWord,
                  r.address + (last + 1) * kWord, count, word_at(now), word_at(boot));
        i = last + 1;
    }
}

} // namespace

std::vector<FreshRange> fight_parse_fresh_ranges(const char* text, const char* variable) {
    uint32_t dropped = 0;
    std::vector<FreshRange> out;
    for (const HashRange& h : hook_parse_ranges(text, &dropped)) {
        FreshRange r;
        r.address = h.address;
        r.length = h.length;
        out.push_back(r);
    }
    if (dropped)
        fight_log("%s: %u range(s) leaving guest memory dropped", variable, dropped);
    return out;
}

std::vector<FreshRange> fight_cut_area(const std::vector<FreshRange>& ranges, uint32_t from, uint32_t to) {
    std::vector<FreshRange> out;
    for (const FreshRange& r : ranges) {
        // 64-bit sums, so a range that reaches the top of the 32-bit space does not wrap to a
        // small end.
        uint64_t start = r.address, end = start + r.length;
        if (end <= from || start >= to) {
            out.push_back(r);
            continue;
        }
        // Cutting 0x1100..0x1200 out of address 0x1000, length 0x500 leaves 0x1000 with length
        // 0x100 and 0x1200 with length 0x300. The pieces carry no saved bytes, so a cut belongs
        // before the keep step.
        FreshRange before, after;
        before.address = r.address;
        before.length = static_cast<uint32_t>(start < from ? from - start : 0);
        after.address = to;
        after.length = static_cast<uint32_t>(end > to ? end - to : 0);
        if (before.length) out.push_back(before);
        if (after.length) out.push_back(after);
    }
    return out;
}

void fight_boot_ranges_config() {
    BootState& b = fight_boot_state;
    b = BootState{};
    const char* given = host_getenv("QV_DF_FRESH_RANGES");
    if (given && *given) {
        b.boot = fight_parse_fresh_ranges(given, "QV_DF_FRESH_RANGES");
    } else {
        // Only the built-in ranges are mapped; ranges from the environment are used at the
        // addresses given.
        for (FreshRange& r : fight_parse_fresh_ranges(kDefaultRanges, "QV_DF_FRESH_RANGES")) {
            HashRange m = hook_hash_range_map(r.address, r.length);
            r.address = m.address;
            r.length = m.length;
            b.boot.push_back(r);
        }
    }
    // Comes after both branches, so ranges given by hand are cut too. The scan list stays whole
    // because the restore only reads those areas.
    if (df_config.reader_guard) b.boot = fight_cut_area(b.boot, df_addrs.reader_area_from, df_addrs.reader_area_to);
    b.scan = fight_parse_fresh_ranges(host_getenv("QV_DF_FRESH_SCAN"), "QV_DF_FRESH_SCAN");
}

void fight_boot_state_keep(uint32_t frame) {
    BootState& b = fight_boot_state;
    // Only the first call that gets past this copies; a later one would replace the boot bytes
    // with memory a match has changed.
    if (!df_unit.persistent || !df_config.fresh || b.kept) return;
    for (auto* list : {&b.boot, &b.scan})
        for (FreshRange& r : *list)
            r.saved.assign(guest(r.address), guest(r.address) + r.length);
    b.kept = true;
    fight_log("frame %u: boot state of %llu area(s), %llu bytes, kept for later opponents (%s)", frame,
              static_cast<unsigned long long>(b.boot.size()), static_cast<unsigned long long>(total_bytes(b.boot)),
              fight_reader_status().c_str());
}

void fight_boot_state_restore(uint32_t frame) {
    BootState& b = fight_boot_state;
    if (!b.kept) return;
    fight_log("frame %u: before the restore: %s", frame, fight_reader_status().c_str());
    size_t differed = 0;
    uint32_t lines = 0;
    for (FreshRange& r : b.boot) {
        uint8_t* now = vm_base + r.address;
        // Counted before the copy below makes both sides equal, and over the whole range, while
        // the logged lines stop at a limit shared by all ranges.
        for (uint32_t i = 0; i < r.length; i++)
            differed += now[i] != r.saved[i];
        for (uint32_t i = 0; df_config.fresh_log && i + kWord <= r.length && lines < BOOT_STATE_LOG_LINES; i += kWord) {
            const uint8_t* was = r.saved.data() + i;
            if (std::memcmp(now + i, was, kWord) == 0) continue;
            lines++;
            fight_log("frame %u: restore 0x%08X: %02X%02X%02X%02X -> %02X%02X%02X%02X", frame, r.address + i,
                      now[i], now[i + 1], now[i + 2], now[i + 3], was[0], was[1], was[2], was[3]);
        }
        std::memcpy(now, r.saved.data(), r.length);
    }
    // Runs after the copies, so a word that lies in both lists is already equal again and does not
    // show up as a difference.
    for (const FreshRange& r : b.scan)
        log_scan(frame, r);
    fight_log("frame %u: the match state areas are back as at boot (%llu bytes differed; %s)", frame,
              static_cast<unsigned long long>(differed),
              fight_reader_status().c_str());
}
