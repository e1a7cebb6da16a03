/*
 * Turns setting texts into integers, switches, counts and bounded copies, clamping numbers that
 * are out of range.
 */
#include "src/core/sched/sched_setting.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {
constexpr int32_t kXValue = 99;

int32_t clamp32(long long v) {
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}
} // namespace

int32_t sched_setting_int(const char* text, int32_t fallback) {
    if (!text || !*text) return fallback;
    if (*text == 'X' || *text == 'x') return kXValue;
    // Parsing stops at the first unusable character: "12abc" gives 12, and "abc" gives 0, not the
    // fallback.
    return clamp32(std::strtoll(text, nullptr, 0));
}

bool sched_setting_switch(const char* text) { return sched_setting_int(text, 1) != 0; }

int32_t sched_setting_cpus(const char* text) {
    if (!text) return 0;
    // Always decimal, so "010" is 10 here but 8 in sched_setting_int.
    long long v = std::strtoll(text, nullptr, 10);
    if (v <= 0) return 0;
    return v > SCHED_CPUS_MAX ? SCHED_CPUS_MAX : static_cast<int32_t>(v);
}

void sched_setting_copy(char* out, unsigned cap, const char* text) {
    if (!cap) return;
    size_t n = text ? strnlen(text, cap - 1) : 0;
    std::memcpy(out, text ? text : "", n);
    out[n] = 0;
}
