// Parsers of the frame replay's diagnostic settings.
#include "display/renderer/replay_settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// Used for each part of RSX_CAP that is missing or zero.
constexpr uint32_t kCapFirst = 200, kCapCount = 1, kCapInterval = 1;

uint32_t saturate(unsigned long long v) {
    return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
}

// One unsigned field at `p` in `base`; false when no digit was read. A leading minus wraps as
// C's conversion does.
bool field(const char*& p, int base, uint32_t* out) {
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // spoil a good number.
    errno = 0;
    long long v = std::strtoll(p, &end, base);
    if (end == p) return false;
    // Values outside INT32_MIN to UINT32_MAX are clamped: "4294967296" gives UINT32_MAX and a
    // number below INT32_MIN gives 0. "-4096" is inside and becomes 0xFFFFF000.
    if (errno == ERANGE || v > static_cast<long long>(UINT32_MAX) || v < INT32_MIN)
        *out = v < 0 ? 0 : UINT32_MAX;
    else
        *out = static_cast<uint32_t>(v);
    // The cursor moves only when a number was read, so a failed field leaves it in place.
    p = end;
    return true;
}

bool separator(const char*& p, char c) {
    if (*p != c) return false;
    p++;
    return true;
}

} // namespace

bool d3d12_parse_guest_fb(const char* text, D3d12GuestFbSetting* out) {
    *out = {};
    if (!text) return false;
    const char* p = text;
    D3d12GuestFbSetting s{};
    // Fields are read into a local, so a failure at any of them leaves the caller's struct all
    // zero. Text after the fourth field is ignored.
    if (!field(p, 0, &s.offset) || !separator(p, ',') || !field(p, 10, &s.width) || !separator(p, ',') ||
        !field(p, 10, &s.height) || !separator(p, ',') || !field(p, 10, &s.pitch))
        return false;
    if (!s.width || !s.height) return false;
    *out = s;
    return true;
}

D3d12CapSetting d3d12_parse_cap(const char* text) {
    D3d12CapSetting s{kCapFirst, kCapCount, kCapInterval};
    if (!text) return s;
    const char* p = text;
    uint32_t v[3] = {0, 0, 0};
    for (uint32_t i = 0; i < 3; i++) {
        if (i && !separator(p, ':')) break;
        // A leading minus ends the parse instead of wrapping. An empty field ends it too: "300::5"
        // gives 300, 1, 1, while "300:0:5" gives 300, 1, 5.
        if (*p == '-' || !field(p, 10, &v[i])) break;
    }
    if (v[0]) s.first = v[0];
    if (v[1]) s.count = v[1];
    if (v[2]) s.interval = v[2];
    return s;
}

bool d3d12_parse_mempeek(const char* text, uint32_t* addr, int32_t* count) {
    *addr = 0, *count = 0;
    if (!text) return false;
    const char* p = text;
    if (!field(p, 16, addr)) return false;
    uint32_t n = 0;
    // A missing count stays 0, and so does one above INT32_MAX: "-1" wraps to 0xFFFFFFFF and gives
    // 0.
    if (separator(p, ':') && field(p, 10, &n)) *count = n > INT32_MAX ? 0 : static_cast<int32_t>(n);
    return true;
}

uint32_t d3d12_parse_number(const char* text, uint32_t unset) {
    if (!text) return unset;
    char* end = nullptr;
    // A minus wraps in 64 bits here, so "-1" ends up saturated to UINT32_MAX.
    unsigned long long v = std::strtoull(text, &end, 0);
    return end == text ? unset : saturate(v);
}

bool d3d12_parse_hex(const char* text, uint32_t* out) {
    *out = 0;
    if (!text) return false;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 16);
    if (end == text) return false;
    *out = saturate(v);
    return true;
}
