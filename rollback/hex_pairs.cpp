/*
 * Turns a settings string into address and length pairs, with rb_parse_hex moving one shared
 * cursor number by number.
 */
#include "rollback/hex_pairs.h"

bool rb_parse_hex(const char** p, uint32_t* out) {
    constexpr int kMaxDigits = 8;
    uint32_t v = 0;
    int digits = 0;
    for (;; (*p)++, digits++) {
        char c = **p;
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0) break;
        // A ninth digit fails before it could shift the first one out, and `*out` stays unwritten.
        if (digits == kMaxDigits) return false;
        v = v << 4 | static_cast<uint32_t>(d);
    }
    *out = v;
    return digits > 0;
}

std::vector<RbRange> rb_parse_hex_pairs(const char* text, size_t max) {
    std::vector<RbRange> out;
    const char* p = text;
    while (p && out.size() < max) {
        while (*p == ',')
            p++;
        if (!*p) break;
        RbRange r{};
        // A pair counts only when a comma or the end follows: "10:20,30:4x" yields just the first.
        if (!rb_parse_hex(&p, &r.address) || *p++ != ':' || !rb_parse_hex(&p, &r.length) || (*p && *p != ','))
            break;
        out.push_back(r);
    }
    return out;
}
