/*
 * Rewrites known pointer words of a big-endian state region in place, so that both editions end up
 * with the US values, and returns how many words it could not map. The walk takes one word at a
 * time and picks the rule by the word's US address. Typed pointer fields are looked up in a table
 * sorted at compile time and their values go through rb_resolve_pointer. The result is a count of
 * failures, not a hash.
 */
#include "rollback/cross_hash.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "src/core/pending.h"
#include "src/core/process/env.h"
#include "src/platform/qv_addr.h"

namespace {

constexpr uint32_t kRootField = 0x1008EBA0, kEditionField = 0x1008EB90;
constexpr uint32_t kEditionUs = 0x003C7100, kEditionEu = 0x003D7884;
constexpr uint32_t kRootLow = 0x40000000, kRootHigh = 0x45EFFFD8, kRootAlign = 16;
constexpr uint32_t kHeapFieldA = 0x10090BCC, kHeapFieldB = 0x100902FC;
constexpr uint32_t kLowTableUs = 0x10001030, kLowTableUsEnd = 0x100010FF, kLowTableShift = 16;

struct PointerPair {
    uint32_t us, eu;
};
constexpr PointerPair kPairs[] = {
    {0x1041C170, 0x1041CB50}, {0x1041C174, 0x1041CB54}, {0x1007BEBC, 0x1007C348}, {0x1007BFB8, 0x1007C44C},
    {0x1009258C, 0x10092D9C}, {0x100504D4, 0x100504EC}, {0x100506F8, 0x10050724}, {0x10050878, 0x100508B4},
    {0x100227C8, 0x10022D30}, {0x10000BD8, 0x10000BE8}, {0x10000BC0, 0x10000BD0}, {0x10000C90, 0x10000CA0},
    {0x10000C80, 0x10000C90}, {0x10000CA0, 0x10000CB0}, {0x10000B80, 0x10000B90}, {0x10000B28, 0x10000B38},
    {0x10000B30, 0x10000B40}, {0x10000B38, 0x10000B48}, {0x10000B40, 0x10000B50}, {0x10000B48, 0x10000B58},
    {0x10000B50, 0x10000B60}, {0x10000B58, 0x10000B68}, {0x10000B60, 0x10000B70}, {0x10000B68, 0x10000B78},
    {0x10000B70, 0x10000B80}, {0x10000B78, 0x10000B88}, {0x10000B88, 0x10000B98},
};

constexpr uint32_t kSingles[] = {
    0x1009009C, 0x100900A0, 0x100900A4, 0x10090174, 0x100902FC, 0x10090570, 0x100905C0, 0x10090610,
    0x100908E0, 0x1009096C, 0x10090970, 0x10090974, 0x10090A44, 0x10090BCC, 0x10090E40, 0x10090E90,
    0x10090EE0, 0x100911B0, 0x10091AB0, 0x10091AB4, 0x10091CFC, 0x10091D1C, 0x10091D24, 0x10091E20,
    0x10091E40, 0x10091E48, 0x10091E50, 0x10091E58, 0x10091E5C, 0x10091F38,
};
struct FieldRun {
    // `last` is inclusive.
    uint32_t first, last, step;
};
constexpr FieldRun kRuns[] = {
    {0x10091DD8, 0x10091E08, 4}, {0x10091E7C, 0x10091F34, 8}, {0x10091F58, 0x10091FF8, 8}};

// The 30 single fields and the runs of 13, 24 and 21 make the 88 entries. A write past the array
// would not be a constant expression, so one field too many stops the build.
constexpr std::array<uint32_t, RB_TYPED_POINTER_FIELDS> make_fields() {
    std::array<uint32_t, RB_TYPED_POINTER_FIELDS> out{};
    size_t n = 0;
    for (uint32_t f : kSingles)
        out[n++] = f;
    for (const FieldRun& r : kRuns)
        for (uint32_t f = r.first; f <= r.last; f += r.step)
            out[n++] = f;
    // rb_is_typed_pointer_field uses a binary search, which needs ascending order.
    std::sort(out.begin(), out.end());
    return out;
}
constexpr std::array<uint32_t, RB_TYPED_POINTER_FIELDS> kFields = make_fields();
static_assert(kFields[RB_TYPED_POINTER_FIELDS - 1] == 0x10091FF8, "the fields fill the table");

uint32_t be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
void put_be32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}

bool dump_on() {
    // The setting is read at the first call and kept from then on.
    static const bool on = env_int("QV_NET_DESYNC_DUMP", 0) > 0;
    return on;
}

} // namespace

bool rb_is_typed_pointer_field(uint32_t field) {
    return std::binary_search(kFields.begin(), kFields.end(), field);
}

// Tries null, the low table, the exact pairs and then the address map, and the first match wins.
// On false `*us` is left unwritten.
bool rb_resolve_pointer(uint32_t v, bool eu, uint32_t* us) {
    if (v == 0) {
        *us = 0;
        return true;
    }
    uint32_t low = eu ? kLowTableUs + kLowTableShift : kLowTableUs,
             high = eu ? kLowTableUsEnd + kLowTableShift : kLowTableUsEnd;
    // The EU low table sits 16 bytes higher, so EU 0x10001040 becomes US 0x10001030. Odd values
    // are not accepted here.
    if (v % 2 == 0 && v >= low && v <= high) {
        *us = eu ? v - kLowTableShift : v;
        return true;
    }
    // Only the column of the given edition may be compared: 0x10000C90 is the US side of one pair
    // and the EU side of another.
    for (const PointerPair& p : kPairs)
        if ((eu ? p.eu : p.us) == v) {
            *us = p.us;
            return true;
        }
    // A match in a range keeps its offset: 0x20 past eu_start becomes 0x20 past us_start.
    for (const GameAddrRow& row : game_addr_map) {
        uint32_t start = eu ? row.eu_start : row.us_start;
        if (v >= start && v - start < row.length) {
            *us = v - start + row.us_start;
            return true;
        }
    }
    return false;
}

uint32_t cross_hash(uint32_t us_base, uint8_t* data, uint32_t length, bool eu) {
    uint32_t unresolved = 0;
    // A tail of one to three bytes is left as it is.
    for (uint32_t k = 0; k + 4 <= length; k += 4) {
        uint32_t field = us_base + k, v = be32(data + k);
        // The root pointer is reduced to 0 or 1 in both editions, so different valid addresses
        // give the same word.
        if (field == kRootField) {
            if (v == 0)
                put_be32(data + k, 0);
            else if (v % kRootAlign == 0 && v >= kRootLow && v <= kRootHigh)
                put_be32(data + k, 1);
            else
                unresolved++;
        } else if (rb_is_typed_pointer_field(field)) {
            // These two fields also accept an even address in 0x4xxxxxxx unchanged; 0x40001230,
            // for example, stays and is not counted.
            if ((field == kHeapFieldA || field == kHeapFieldB) && (v >> 28) == 4 && (v & 1) == 0) continue;
            uint32_t us = 0;
            if (!rb_resolve_pointer(v, eu, &us)) {
                unresolved++;
                if (dump_on())
                    std::fprintf(stderr, "[cross_hash] unresolved typed pointer field %08X value %08X (%s)\n",
                                 field, v, eu ? "EU" : "US");
            } else if (eu) {
                // For the US edition the resolved value equals the one already there, so no write
                // is needed.
                put_be32(data + k, us);
            }
        } else if (field == kEditionField) {
            if (v == (eu ? kEditionEu : kEditionUs))
                put_be32(data + k, kEditionUs);
            else
                unresolved++;
        }
    }
    return unresolved;
}
