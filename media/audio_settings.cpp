/*
 * Turns environment text into bounded numbers and sorted time lists, falling back or skipping on
 * bad input instead of failing. audio_hooks_read fills the global hooks from these parsers and
 * prints those that are set. A list is then used up from the front: audio_time_pending peeks at
 * the next time and audio_time_due steps past it once it is reached.
 */
#include "media/audio_settings.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "src/core/process/env.h"

AudioHooks audio_hooks;

namespace {

constexpr double kHookSecondsMax = 1e7;

void print_list(const char* name, const char* what, const AudioTimeList& list) {
    if (!list.count) return;
    char line[512];
    int n = std::snprintf(line, sizeof line, "[cellAudio] test hook %s: %s at", name, what);
    // snprintf returns the length it wanted, so n can pass the buffer's size; the loop condition
    // stops before the subtraction could wrap.
    for (uint32_t i = 0; i < list.count && n > 0 && n < static_cast<int>(sizeof line); i++)
        n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), " %.1f", list.times[i]);
    std::fprintf(stderr, "%s s\n", line);
}

} // namespace

int64_t audio_setting_number(const char* text, int64_t lo, int64_t hi, int64_t fallback) {
    if (!text || !text[0]) return fallback;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // reject a good number. Trailing text is accepted: "12ms" gives 12.
    errno = 0;
    long long v = std::strtoll(text, &end, 10);
    if (end == text || errno == ERANGE || v < lo || v > hi) return fallback;
    return v;
}

double audio_setting_seconds(const char* text, double hi, double fallback) {
    if (!text || !text[0]) return fallback;
    char* end = nullptr;
    double v = std::strtod(text, &end);
    // strtod also reads "nan" and "inf". A NaN would pass both range comparisons, so it needs its
    // own test.
    if (end == text || !std::isfinite(v) || v < 0 || v > hi) return fallback;
    return v;
}

void audio_parse_times(const char* text, AudioTimeList* out) {
    *out = {};
    if (!text) return;
    const char* p = text;
    while (*p && out->count < AUDIO_HOOK_TIMES) {
        char* end = nullptr;
        double v = std::strtod(p, &end);
        if (end == p) {
            // Stepping one character skips separators and guarantees progress; "1,x2" yields 1 and
            // 2.
            p++;
            continue;
        }
        p = end;
        if (!std::isfinite(v) || std::fabs(v) > kHookSecondsMax) continue;
        uint32_t at = out->count;
        // Later times move up one place to make room. The comparison is strict, so equal times are
        // both kept: "5 2 5" becomes 2, 5, 5.
        while (at > 0 && out->times[at - 1] > v) {
            out->times[at] = out->times[at - 1];
            at--;
        }
        out->times[at] = v;
        out->count++;
    }
}

bool audio_time_due(AudioTimeList* list, double now_s) {
    // One call uses up one entry: with times 1 and 2 at now_s 3, two calls return true and the
    // third false.
    if (list->next >= list->count || list->times[list->next] > now_s) return false;
    list->next++;
    return true;
}

double audio_time_pending(const AudioTimeList* list) {
    return list->next < list->count ? list->times[list->next] : -1.0;
}

void audio_hooks_read() {
    // The reset also rewinds the lists and clears the stall and change flags, so a new read starts
    // the hooks afresh.
    audio_hooks = {};
    audio_hooks.no_device_until =
        audio_setting_seconds(env_get("PS3_AUDIO_FAKE_NODEVICE"), kHookSecondsMax, 0);
    if (audio_hooks.no_device_until > 0)
        std::fprintf(stderr,
                     "[cellAudio] test hook PS3_AUDIO_FAKE_NODEVICE: no device for the first %.1f s\n",
                     audio_hooks.no_device_until);
    struct Hook {
        const char* name;
        const char* what;
        AudioTimeList* list;
    };
    const Hook hooks[] = {
        {"PS3_AUDIO_FAKE_LOSS", "simulated device loss", &audio_hooks.loss},
        {"PS3_AUDIO_FAKE_CHANGE", "simulated default-device change", &audio_hooks.change},
        {"PS3_AUDIO_FAKE_STALL", "simulated stalled device", &audio_hooks.stall},
    };
    for (const Hook& h : hooks) {
        audio_parse_times(env_get(h.name), h.list);
        print_list(h.name, h.what, *h.list);
    }
}
