/*
 * Reads an HTTP response head from raw received bytes, with explicit lengths in place of a
 * terminator. A caller finds the end of the head first, then hands that many bytes to the status
 * line and Content-Length readers. No state is kept between calls, and a false result leaves the
 * output value as it was.
 */
#include "libs/http_response.h"

#include <cctype>
#include <cstring>

namespace {

constexpr char kName[] = "content-length:";
constexpr uint32_t kNameLength = sizeof kName - 1;
constexpr uint32_t kLengthDigitsMax = 19; // every 19-digit number fits 64 bits

// A decimal number with an optional sign at `at`, as a scanf of %d takes it; false when none.
bool read_int(const uint8_t* p, uint32_t length, uint32_t* at, int32_t* out) {
    while (*at < length && (p[*at] == ' ' || p[*at] == '\t'))
        (*at)++;
    bool minus = false;
    if (*at < length && (p[*at] == '-' || p[*at] == '+')) minus = p[(*at)++] == '-';
    uint32_t start = *at;
    int64_t v = 0;
    while (*at < length && std::isdigit(p[*at])) {
        // Once v reaches INT32_MAX, further digits are consumed but not added, so v stays far
        // inside 64 bits and is clamped below.
        if (v < INT32_MAX) v = v * 10 + (p[*at] - '0');
        (*at)++;
    }
    if (*at == start) return false;
    if (v > INT32_MAX) v = INT32_MAX;
    *out = static_cast<int32_t>(minus ? -v : v);
    return true;
}

} // namespace

uint32_t http_head_end(const uint8_t* data, uint32_t length) {
    // Adding to i instead of subtracting from length keeps data shorter than four bytes from
    // wrapping the bound.
    for (uint32_t i = 0; i + 4 <= length; i++)
        if (std::memcmp(data + i, "\r\n\r\n", 4) == 0) return i + 4;
    return 0;
}

bool http_status_line(const uint8_t* head, uint32_t length, int32_t* status) {
    if (length < 5 || std::memcmp(head, "HTTP/", 5) != 0) return false;
    uint32_t at = 5;
    int32_t major, minor;
    // For "HTTP/1.1 200" major stops at the dot and minor at the blank, which the next read_int
    // skips before it takes 200.
    if (!read_int(head, length, &at, &major) || at >= length || head[at++] != '.') return false;
    if (!read_int(head, length, &at, &minor)) return false;
    return read_int(head, length, &at, status);
}

bool http_content_length(const uint8_t* head, uint32_t length, uint64_t* out) {
    // A header name starts a line: the text "content-length:" inside another header's value is no
    // length of this response.
    for (uint32_t line = 0; line < length;) {
        if (length - line >= kNameLength) {
            bool same = true;
            for (uint32_t k = 0; k < kNameLength && same; k++)
                same = std::tolower(head[line + k]) == kName[k];
            if (same) {
                uint32_t at = line + kNameLength;
                while (at < length && head[at] == ' ')
                    at++;
                uint64_t v = 0;
                uint32_t digits = 0;
                while (at < length && std::isdigit(head[at]) && digits < kLengthDigitsMax) {
                    v = v * 10 + (head[at++] - '0');
                    digits++;
                }
                // No digit at all, or a twentieth one, fails the whole call; later lines are not
                // searched.
                if (!digits || (at < length && std::isdigit(head[at]))) return false;
                *out = v;
                return true;
            }
        }
        const uint8_t* lf = static_cast<const uint8_t*>(std::memchr(head + line, '\n', length - line));
        if (!lf) break;
        line = static_cast<uint32_t>(lf - head) + 1;
    }
    return false;
}
