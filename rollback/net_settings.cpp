/*
 * Turns the text of the rollback settings into one RbNetSettings, asking the caller's getter for
 * each value and keeping no state of its own. An unset value leaves the default in place. Whole
 * numbers are mostly read as 64-bit values and narrowed by clamping, so negative or oversized text
 * lands on a limit instead of wrapping. The order of reads matters for the intro rule, which has
 * to be settled before the warmup default that depends on it.
 */
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rollback/net_loop.h"

namespace {

constexpr uint32_t kMaxPredMin = 1, kMaxPredMax = 16, kFightLockMax = 60;
constexpr uint32_t kForceLengthMax = 8;
constexpr uint32_t kTsWindowMin = 5, kTsWindowMax = 60, kTsCapMin = 1, kTsCapMax = 8;
constexpr double kTsMinLow = 0.5, kTsMinHigh = 8.0;
constexpr uint32_t kWarmupFrames = 420;

// Only the first character counts, and anything unclear keeps the default: "yes" leaves an
// off-by-default flag off, and "no" leaves an on-by-default flag on.
bool flag_on(const char* v, bool default_on) {
    if (!v || !v[0]) return default_on;
    return default_on ? v[0] != '0' : v[0] == '1';
}

uint32_t clamp_u32(int64_t v, uint32_t lo, uint32_t hi) {
    return static_cast<uint32_t>(std::clamp<int64_t>(v, lo, hi));
}

uint32_t non_negative(int64_t v) {
    return clamp_u32(v, 0, UINT32_MAX);
}

// "%u:%u": how many of the two numbers were read.
int read_pair(const char* v, uint32_t* a, uint32_t* b) {
    if (!v) return 0;
    // An output that is not reached keeps the caller's value, and empty text gives a negative
    // result, which is why callers test for more than 0.
    return std::sscanf(v, "%u:%u", a, b);
}

} // namespace

bool rb_net_parse_frame_count(const char* text, uint32_t* frame, uint32_t* count) {
    *frame = 0;
    *count = 1;
    // The cap on the frame below leaves room for a count of at least 1, so the clamp's bounds stay
    // in order. Frame 4294967290 with count 100 becomes count 5.
    bool given = read_pair(text, frame, count) > 0;
    // A window of at least one frame whose end does not wrap past the last frame.
    *frame = std::min<uint32_t>(*frame, UINT32_MAX - 1);
    *count = std::clamp<uint32_t>(*count, 1, UINT32_MAX - *frame);
    return given;
}

int64_t rb_net_number(const char* text) {
    if (!text) return 0;
    const char* p = text;
    while (*p == ' ' || *p == '\t')
        p++;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') p++;
    int64_t v = 0;
    // Digits past the cap are skipped without being added, so a long run of them cannot overflow.
    // The cap is far above 32 bits, so the callers' clamps still see such a value as too large.
    constexpr int64_t kCap = int64_t{1} << 40;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        if (v < kCap) v = v * 10 + (*p - '0');
        p++;
    }
    return negative ? -v : v;
}

double rb_net_real(const char* text) {
    if (!text) return 0;
    char* end = nullptr;
    double v = std::strtod(text, &end);
    return end == text ? 0.0 : v;
}

RbNetSettings rb_net_parse_settings(RbNetEnvGet get, bool intro_default) {
    RbNetSettings s;
    if (const char* v = get("QV_RB_NET_START")) {
        if (std::strncmp(v, "frame:", 6) == 0) v += 6;
        s.start_frame = non_negative(rb_net_number(v));
    }
    if (const char* v = get("QV_RB_NET_MAXPRED"))
        s.max_pred = clamp_u32(rb_net_number(v), kMaxPredMin, kMaxPredMax);
    if (const char* v = get("QV_RB_NET_PHASE_LOCK")) s.phase_lock = non_negative(rb_net_number(v));
    if (const char* v = get("QV_RB_NET_FIGHT_LOCK"))
        s.fight_lock = clamp_u32(rb_net_number(v), 0, kFightLockMax);
    if (const char* v = get("QV_RB_NET_LOAD_LOCK")) s.load_lock = non_negative(rb_net_number(v));
    // The intro rule can only be switched off here.
    s.intro = intro_default && flag_on(get("QV_RB_NET_INTRO"), true);
    s.postmatch = flag_on(get("QV_RB_NET_POSTMATCH"), true);
    s.select_lock = flag_on(get("QV_RB_NET_SELECT_LOCK"), true);
    // Must follow the intro rule: with it on there is no default warmup, and an explicit setting
    // overrides either default.
    s.warmup = s.intro ? 0 : kWarmupFrames;
    if (const char* v = get("QV_RB_NET_WARMUP")) s.warmup = non_negative(rb_net_number(v));
    s.desync_dump = flag_on(get("QV_NET_DESYNC_DUMP"), false);
    uint32_t a = 0, b = 0;
    // Both numbers are required, in ascending order; otherwise the dump stays off.
    if (read_pair(get("QV_RB_DUMP_AT"), &a, &b) == 2 && a <= b) {
        s.dump_at = true;
        s.dump_first = a;
        s.dump_last = b;
    }
    s.log = flag_on(get("QV_RB_NET_LOG"), false);
    if (const char* v = get("QV_RB_NET_SAMPLE")) s.sample = non_negative(rb_net_number(v));
    s.early = flag_on(get("QV_RB_NET_EARLY"), true);
    s.lazy = flag_on(get("QV_RB_NET_LAZY"), true);
    s.wft_given = rb_net_parse_frame_count(get("QV_RB_WFT_NET"), &s.wft_frame, &s.wft_count);
    if (read_pair(get("QV_RB_NET_FORCE"), &s.force_every, &s.force_length) > 0) {
        s.force_length = std::clamp<uint32_t>(s.force_length, 1, kForceLengthMax);
        // Keeps the interval longer than the forced length: "3:6" becomes every 7 frames, and "2"
        // alone, with the default length 4, becomes every 5. Zero is left as it is.
        if (s.force_every >= 1 && s.force_every <= s.force_length) s.force_every = s.force_length + 1;
    }
    s.skip_sound = flag_on(get("QV_RB_NET_SKIPSOUND"), true);
    s.timesync = flag_on(get("QV_RB_NET_TIMESYNC"), true);
    s.ts_flip = flag_on(get("QV_RB_NET_TS_FLIP"), false);
    int window = 0, gap = 0, cap = 0;
    // All three numbers must be present, or the defaults stay for all of them. The window's upper
    // limit of 60 equals RB_NET_TS_RING, the size of the sample rings.
    if (const char* v = get("QV_RB_NET_TS"); v && std::sscanf(v, "%d,%d,%d", &window, &gap, &cap) == 3) {
        s.ts_window = clamp_u32(window, kTsWindowMin, kTsWindowMax);
        s.ts_gap = clamp_u32(gap, 1, UINT32_MAX);
        s.ts_sleep_cap = s.ts_drop_cap = clamp_u32(cap, kTsCapMin, kTsCapMax);
    }
    if (const char* v = get("QV_RB_NET_TS_MODE")) {
        // Matches "sleep" in any letter case. The length is checked first, so the loop stays
        // inside the text.
        s.ts_sleep = std::strlen(v) == 5;
        for (int i = 0; s.ts_sleep && i < 5; i++)
            s.ts_sleep = std::tolower(static_cast<unsigned char>(v[i])) == "sleep"[i];
    }
    if (const char* v = get("QV_RB_NET_TS_MIN")) s.ts_min = std::clamp(rb_net_real(v), kTsMinLow, kTsMinHigh);
    if (const char* v = get("QV_RB_NET_DISPLAY_MARGIN")) s.display_margin = rb_net_real(v);
    return s;
}
