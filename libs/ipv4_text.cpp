/*
 * Converts IPv4 addresses and port numbers between text and integers. The parsers store a result
 * only once the whole text has passed, so a failed call leaves the caller's value alone. The guest
 * variant works out how many bytes remain in guest space and leaves the parsing to the host one.
 */
#include "libs/ipv4_text.h"

#include <cstdio>

#include "src/core/memory/vm.h"

namespace {
constexpr uint32_t kParts = 4;
constexpr uint32_t kPartMax = 255;
constexpr uint32_t kPortDigits = 5;
constexpr uint32_t kPortMax = 65535;
} // namespace

bool ipv4_parse_text(const char* text, size_t max, uint32_t* out) {
    if (!text) return false;
    if (max > IPV4_TEXT_MAX) max = IPV4_TEXT_MAX;
    uint32_t part[kParts] = {}, index = 0;
    bool digit = false;
    for (size_t i = 0;; i++) {
        char c = i < max ? text[i] : 1;  // running out of characters fails like any other
        if (c == 0) break;
        if (c >= '0' && c <= '9') {
            part[index] = part[index] * 10 + static_cast<uint32_t>(c - '0');
            // Checking after each digit keeps the value below 2560, so it cannot overflow. "256"
            // fails at its last digit.
            if (part[index] > kPartMax) return false;
            digit = true;
        } else if (c == '.' && digit && index < kParts - 1) {
            index++;
            // The next part needs a digit of its own, which refuses "1..2.3" and a trailing dot.
            digit = false;
        } else {
            return false;
        }
    }
    if (!digit || index != kParts - 1) return false;
    *out = part[0] << 24 | part[1] << 16 | part[2] << 8 | part[3];
    return true;
}

bool ipv4_parse_dotted(uint32_t text_address, uint32_t* out) {
    if (!text_address) return false;
    uint64_t room = VM_GUEST_SPACE - text_address;
    return ipv4_parse_text(reinterpret_cast<const char*>(vm_base + text_address),
                           room < IPV4_TEXT_MAX ? static_cast<size_t>(room) : IPV4_TEXT_MAX, out);
}

void ipv4_format(uint32_t ip, char (&out)[16]) {
    std::snprintf(out, sizeof out, "%u.%u.%u.%u", ip >> 24, ip >> 16 & 0xFF, ip >> 8 & 0xFF, ip & 0xFF);
}

bool ipv4_parse_port(const char* text, size_t length, uint32_t* out) {
    if (!text) return false;
    uint32_t value = 0, digits = 0;
    for (size_t i = 0; i < length && text[i]; i++) {
        char c = text[i];
        // Five digits reach at most 99,999, so the value cannot overflow. "000080" fails on its
        // sixth digit; port 0 passes.
        if (c < '0' || c > '9' || ++digits > kPortDigits) return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (!digits || value > kPortMax) return false;
    *out = value;
    return true;
}
