/*
 * Parses the hook unit's range, id and frame lists and moves the built-in ranges to the running
 * build. The list parsers share read_unsigned, which saturates large numbers and leaves its cursor
 * alone when it finds no digit, so bad text ends a list and keeps what came before. Built-in lists
 * hold US addresses and go through hook_builtin_ranges, while user lists are used as parsed. The
 * drain table is filled from such a list and later drives the semaphore report.
 */
#include "src/platform/hook_ranges.h"

#include <cstdio>

#include "src/kernel/lv2_handler.h"
#include "src/kernel/lv2_semaphore.h"
#include "src/platform/game_build.h"
#include "src/platform/qv_addr.h"

// 1008E000:B80 must keep exactly this address and length, because kRewrites matches both; split or
// resized, it would go through the general address translation instead.
const char* const HOOK_HASH_RANGES =
    "10099F24:70,104CCDFC:40,106D4D88:8,10095168:9C0,10053578:4,10076920:4,1074F218:10C,1008E000:B80,"
    "1008EB80:550,1008F0D0:2F30,10099600:600,100A0900:200,100A3B00:300";
const char* const HOOK_HASH_RANGES_CROSS =
    "10099F24:70,104CCDFC:40,106D4D88:8,10095168:9C0,10053578:4,10076920:4,1074F218:10C,1008EB80:550,"
    "1008F0D0:2F30,10099600:600,100A0900:200,100A3B00:300";
const char* const HOOK_HASH_SKIPS =
    "1074F218:4,1008F088:4,10090030:4,10090900:4,100911D0:4,10091AA0:4,10091AB8:50,100A0A00:80,1008F0D0:4,"
    "1008FF00:C,1008FFB0:C,1008FFF0:C,100901B4:4,100901E0:4,10090314:4,10090870:8,10090A84:4,10090AB0:4,"
    "10090BE4:4,10091140:8,10099730:1F0,10099920:1F0,10090708:8,10090FD8:8,100996B4:24";
const char* const HOOK_DUMP_RANGES = "10000000:760000";

namespace {

constexpr uint64_t kGuestSpace = 0x100000000ull;
constexpr uint32_t kSaturated = 0xFFFFFFFF;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
bool is_separator(char c) {
    return c == ',' || c == ' ';
}
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// One unsigned number at `*p` in base 16 or 10; false when no digit was read. Moves `*p` past it.
bool read_unsigned(const char** p, int base, uint32_t* out) {
    const char* s = *p;
    while (is_blank(*s))
        s++;
    if (*s == '+') s++;
    // The prefix is skipped only when a hex digit follows; a bare "0x" reads as 0 and leaves the
    // cursor on the 'x'.
    if (base == 16 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && hex_digit(s[2]) >= 0) s += 2;
    uint64_t v = 0;
    const char* digits = s;
    // The value never exceeds 0xFFFFFFFF between steps, so the next multiplication by 16 cannot
    // overflow 64 bits.
    for (int d; (d = hex_digit(*s)) >= 0 && d < base; s++)
        v = v * base + d < kSaturated ? v * base + d : kSaturated;
    if (s == digits) return false;
    *out = static_cast<uint32_t>(v);
    *p = s;
    return true;
}

// Calls `take` with each number of a decimal list (runs of ',' and ' ' between them) until the
// first text that is no number.
template <typename Take> void for_each_decimal(const char* text, Take take) {
    if (!text) return;
    // Each turn consumes at least one digit or returns, so the loop ends: "8,10;12" gives 8 and 10
    // and stops at the ';'.
    for (const char* p = text;;) {
        while (is_separator(*p))
            p++;
        uint32_t v;
        if (!read_unsigned(&p, 10, &v)) return;
        take(v);
    }
}

// The three ranges whose EU Online layout differs from a plain translation.
struct RangeRewrite {
    HashRange us, eu;
};
constexpr RangeRewrite kRewrites[] = {
    {{0x1008E000, 0xB80}, {0x1008E840, 0xB48}},
    {{0x1008E000, 0x17000}, {0x1008E840, 0x171A0}},
    {{0x106D4520, 0xF0}, {0x106DC500, 0x100}},
};

} // namespace

std::vector<HashRange> hook_parse_ranges(const char* text, uint32_t* dropped) {
    std::vector<HashRange> out;
    if (dropped) *dropped = 0;
    if (!text) return out;
    const char* p = text;
    while (*p) {
        uint32_t address, length;
        if (!read_unsigned(&p, 16, &address) || *p != ':') break;
        p++;
        if (!read_unsigned(&p, 16, &length)) break;
        // The sum is taken in 64 bits so it cannot wrap: FFFFFFF0:10 ends exactly at the top and
        // is kept, FFFFFFF0:11 is dropped.
        if (uint64_t{address} + length <= kGuestSpace)
            out.push_back({address, length});
        else if (dropped)
            (*dropped)++;
        while (is_separator(*p))
            p++;
    }
    return out;
}

HashRange hook_hash_range_map_for(uint32_t build, uint32_t address, uint32_t length) {
    if (build == GAME_BUILD_NONE || build == GAME_BUILD_US) return {address, length};
    // Checked before the general translation because these ranges may change length as well, such
    // as B80 to B48, which translating an address alone cannot express.
    for (const RangeRewrite& r : kRewrites)
        if (r.us.address == address && r.us.length == length) return r.eu;
    uint32_t mapped;
    // mapped holds a value only after a successful translation, so the return below relies on
    // game_addr_fatal not coming back.
    if (!game_addr_translate(build, address, length, &mapped)) game_addr_fatal(address, length);
    return {mapped, length};
}

HashRange hook_hash_range_map(uint32_t address, uint32_t length) {
    // The build is asked for once, at the first call, and kept for the rest of the process.
    static const uint32_t build = game_program_id();
    return hook_hash_range_map_for(build, address, length);
}

std::vector<HashRange> hook_builtin_ranges(const char* list) {
    std::vector<HashRange> out;
    for (const HashRange& r : hook_parse_ranges(list))
        out.push_back(hook_hash_range_map(r.address, r.length));
    return out;
}

std::vector<uint32_t> hook_parse_decimal_list(const char* text, size_t max, uint32_t* dropped) {
    std::vector<uint32_t> out;
    if (dropped) *dropped = 0;
    for_each_decimal(text, [&](uint32_t v) {
        // Parsing goes on after the list is full so that dropped counts the whole surplus: five
        // numbers with a max of 3 keep three and report 2.
        if (out.size() < max)
            out.push_back(v);
        else if (dropped)
            (*dropped)++;
    });
    return out;
}

int hook_scan_fields(const char* text, char separator, uint32_t* out, int max) {
    if (!text) return 0;
    const char* p = text;
    int n = 0;
    // Entries past the returned count keep the caller's values, which lets callers preload
    // defaults. "50:" gives 1, as no digit follows the colon.
    while (n < max && read_unsigned(&p, 10, &out[n])) {
        n++;
        if (*p != separator) break;
        p++;
    }
    return n;
}

void hook_parse_drain(const char* text, uint8_t (&table)[HOOK_DRAIN_SLOTS]) {
    // Clearing comes first, so a null or unreadable text leaves no id marked.
    for (uint8_t& marked : table)
        marked = 0;
    for_each_decimal(text, [&](uint32_t id) {
        if (id >= 1 && id < HOOK_DRAIN_SLOTS) table[id] = 1;
    });
}

std::string hook_drain_sem_list(const uint8_t (&table)[HOOK_DRAIN_SLOTS]) {
    std::string text;
    for (uint32_t id = 1; id < HOOK_DRAIN_SLOTS; id++) {
        if (!table[id]) continue;
        // Ids start at 1 while the semaphore table starts at 0; slot 0 of the drain table is
        // unused.
        const Lv2Semaphore& s = lv2_semaphore_table[id - 1];
        char item[64];
        // The waiter count is read under the semaphore's guard, which a report can afford.
        std::snprintf(item, sizeof item, " sem%u:value%d/waiters%d", id,
                      s.value.load(std::memory_order_relaxed), lv2_waiters_of(lv2_semaphore_table, id));
        text += item;
    }
    return text;
}
