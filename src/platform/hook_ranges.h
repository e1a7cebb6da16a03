#pragma once
// The hook unit's byte-range lists (state hash, hash skips, dumps, page hash) and the settings'
// list grammars: hexadecimal address:length pairs, decimal id and frame lists, colon fields.
#include <cstdint>
#include <string>
#include <vector>

// A guest byte range, one 64-bit word with the address in its low half.
struct HashRange {
    uint32_t address;
    uint32_t length;
};
static_assert(sizeof(HashRange) == 8);

extern const char* const HOOK_HASH_RANGES;       // the 13 built-in state-hash ranges (US)
extern const char* const HOOK_HASH_RANGES_CROSS; // the same without the eighth: two editions
extern const char* const HOOK_HASH_SKIPS;        // the 25 built-in hash-skip ranges (US)
extern const char* const HOOK_DUMP_RANGES;       // memory-dump ranges when none are set

// "address:length" pairs in hexadecimal (leading blanks, a '+' and a 0x prefix accepted), runs of
// ',' and ' ' between them; parsing stops at the first incomplete pair. Values read unsigned and
// stop at 0xFFFFFFFF; a range that leaves the 32-bit guest space is dropped. Null gives nothing.
std::vector<HashRange> hook_parse_ranges(const char* text, uint32_t* dropped = nullptr);
// The range in the running build: unchanged on the reference build, through the edition map
// otherwise (three ranges whose layout differs are given whole).
HashRange hook_hash_range_map(uint32_t address, uint32_t length);
HashRange hook_hash_range_map_for(uint32_t build, uint32_t address, uint32_t length);
// A built-in list translated range by range.
std::vector<HashRange> hook_builtin_ranges(const char* list);

// Decimal numbers with runs of ',' and ' ' between them; stops at the first text that is no
// number. Values stop at 0xFFFFFFFF. At most `max` are kept; `*dropped` counts the rest.
std::vector<uint32_t> hook_parse_decimal_list(const char* text, size_t max, uint32_t* dropped);
// Up to `max` unsigned decimal fields separated by `separator` ("%u:%u:%u"): the count read.
// A sign or another character ends the scan; a field without a digit is not counted.
int hook_scan_fields(const char* text, char separator, uint32_t* out, int max);

// The loader-drain table: ids 1 to 63.
constexpr uint32_t HOOK_DRAIN_SLOTS = 64;
// Marks the ids of `text` that lie in 1..63 (others are ignored); the table is cleared first.
void hook_parse_drain(const char* text, uint8_t (&table)[HOOK_DRAIN_SLOTS]);
// " sem%d:value%d/waiters%d" for each marked id, in increasing order.
std::string hook_drain_sem_list(const uint8_t (&table)[HOOK_DRAIN_SLOTS]);
