/*
 * Reads one line from a kernel text file and parses numbers, sizes and processor lists out of such
 * text. The parsers share parse_number, which returns the place after the digits, or null when
 * there are none, so suffixes and lists can be read on from there.
 */
#include "host/posix/sched_sysfs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// The cap keeps v * 10 + 9, and the later * 1024 for megabytes, within 64 bits.
constexpr uint64_t kNumberMax = uint64_t{1} << 53;  // far above any count or frequency the files give

const char* parse_number(const char* p, uint64_t* out) {
    if (*p < '0' || *p > '9') return nullptr;
    uint64_t v = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        if ((v = v * 10 + static_cast<uint64_t>(*p - '0')) > kNumberMax) v = kNumberMax;
    *out = v;
    return p;
}
} // namespace

bool sysfs_read_line(const char* path, char* out, size_t cap) {
    FILE* f = std::fopen(path, "r");
    if (!f) return false;
    bool ok = std::fgets(out, static_cast<int>(cap), f) != nullptr;
    std::fclose(f);
    if (!ok) return false;
    out[std::strcspn(out, "\n")] = 0;
    // A blank first line counts as no answer.
    return out[0] != 0;
}

bool sysfs_parse_u64(const char* text, uint64_t* out) {
    while (*text == ' ' || *text == '\t') ++text;
    return parse_number(text, out) != nullptr;
}

bool sysfs_parse_size_kb(const char* text, uint64_t* out) {
    uint64_t v;
    const char* p = parse_number(text, &v);
    if (!p) return false;
    if (*p == 'M' || *p == 'm') v *= 1024;
    else if (*p != 'K' && *p != 'k') v /= 1024;  // plain bytes
    *out = v;
    return true;
}

bool sysfs_parse_cpu_list(const char* text, SysfsCpuSet* set) {
    *set = {};
    const char* p = text;
    while (*p) {
        uint64_t first, last;
        p = parse_number(p, &first);
        if (!p) return false;
        last = first;
        if (*p == '-' && !(p = parse_number(p + 1, &last))) return false;
        if (last < first) return false;
        // 0-3,8 sets bits 0 to 3 and 8, so word[0] becomes 271; numbers from 256 up are ignored.
        for (uint64_t n = first; n <= last && n < SYSFS_CPUS; ++n) set->word[n / 64] |= uint64_t{1} << (n % 64);
        if (*p == ',') ++p;
        else if (*p && *p != '\n' && *p != ' ') return false;
        else break;
    }
    return true;
}
