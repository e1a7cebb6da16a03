/*
 * Turns the text of the bring-up variables, with a few facts about the device, into the values
 * live-draw starts with. The functions work from their arguments alone and keep no state, so they
 * need no order of calls. Absent or unreadable text generally gives a default; the constant-mode
 * and vertex-mode functions also raise an unknown flag, and the size parser returns false.
 */
#include "live_draw/bring_up_settings.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "live_draw/text_match.h"

namespace {

struct VertexRow {
    char letter;
    uint32_t features;
    const char* label;
};
// kCompact and kLegacy take their rows by index, so reordering the table changes both defaults.
// The feature bits are 1 hoist, 2 mask and 4 compact: 'c' with 7 has all three.
constexpr VertexRow kVertexModes[] = {
    {'c', 7, "C-compact"},
    {'h', 1, "H-hoist"},
    {'l', 0, "L-legacy"},
    {'m', 3, "M-mask"},
};
constexpr VertexRow kCompact = kVertexModes[0];
constexpr VertexRow kLegacy = kVertexModes[2];

constexpr uint32_t kDefaultLatency = 1;

LdVertexMode vertex_of(const VertexRow& r, bool unknown) {
    return {static_cast<char>(r.letter - 'a' + 'A'), r.features, r.label, unknown};
}

// A whole decimal number in [lo, hi] and nothing after it.
bool whole_in(const char* text, long lo, long hi, long* out) {
    // Without this test an empty text would parse as 0, since strtol then stops at the terminator.
    if (!text || !*text) return false;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    // An overflowing number saturates in strtol and fails the range test.
    if (*end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

} // namespace

const char* ld_fp_constant_mode(const char* value, bool* unknown) {
    *unknown = false;
    if (!value || !*value || ld_text_is(value, "b") || ld_text_is(value, "buffered")) return "buffered";
    if (ld_text_is(value, "l") || ld_text_is(value, "literal")) return "literal";
    *unknown = true;
    return "buffered";
}

LdVertexMode ld_vertex_mode(const char* mode, const char* path) {
    if (mode) {
        // A mode that is set decides alone, whatever the path says. Text of any length but one
        // gives compact without raising unknown.
        if (std::strlen(mode) != 1) return vertex_of(kCompact, false);
        for (const VertexRow& r : kVertexModes)
            if (ld_fold(mode[0]) == r.letter) return vertex_of(r, false);
        return vertex_of(kCompact, true);
    }
    if (path && std::strcmp(path, "compact") != 0) return vertex_of(kLegacy, false);
    return vertex_of(kCompact, false);
}

LdPresentMode ld_present_mode(const LdPresentInputs& in) {
    LdPresentMode m{};
    m.waitable = !in.no_waitable;
    m.chain_tearing = in.tearing_supported;
    m.interval = 1;
    if (ld_text_is(in.present_mode, "tearing")) {
        m.interval = 0;
        m.tearing_flag = in.tearing_supported;
    } else if (ld_text_is(in.present_mode, "novsync")) {
        m.interval = 0;
    }
    // Vsync off overrides the present mode, so even "novsync" then gains the tearing flag where
    // tearing is supported.
    if (!in.vsync) {
        m.interval = 0;
        m.tearing_flag = in.tearing_supported;
    }
    const char* pi = in.present_interval;
    // Tested after mode and vsync, so a leading digit from 0 to 4 overrides both: "2" gives
    // interval 2 even with vsync off.
    if (pi && pi[0] >= '0' && pi[0] <= static_cast<char>('0' + LD_MAX_PRESENT_INTERVAL)) {
        m.interval = static_cast<uint32_t>(pi[0] - '0');
        m.interval_chosen = true;
    }
    if (in.test_display_hz && *in.test_display_hz) {
        double hz = std::strtod(in.test_display_hz, nullptr);
        if (std::isfinite(hz) && hz >= 1) m.test_hz = hz;
    }
    m.configured = m.interval;
    long latency = 0;
    m.max_latency = whole_in(in.frame_latency, 1, LD_MAX_FRAME_LATENCY, &latency)
                        ? static_cast<uint32_t>(latency)
                        : kDefaultLatency;
    return m;
}

bool ld_fullscreen_exclusive(const char* fullscreen, const char* ctl_dir, const char* net_mode) {
    if (ctl_dir && *ctl_dir) return false;
    if (ld_text_is(net_mode, "host") || ld_text_is(net_mode, "join")) return false;
    return ld_text_is(fullscreen, "exclusive") || (fullscreen && std::strcmp(fullscreen, "2") == 0);
}

LdFramesInFlight ld_frames_in_flight(const char* frames, const char* async_present, int32_t integrated) {
    LdFramesInFlight f{2, "a dedicated graphics card"};
    // An explicit 1 or 2 beats the adapter's kind; an undecided adapter (-1) counts as integrated
    // and gets 1. RSX_ASYNC_PRESENT=0 is applied afterwards and forces 1 over everything.
    if (frames && (frames[0] == '1' || frames[0] == '2'))
        f = {static_cast<uint32_t>(frames[0] - '0'), "RSX_FRAMES_IN_FLIGHT"};
    else if (integrated != 0)
        f = {1, integrated == 1 ? "integrated graphics" : "graphics not known yet"};
    if (ld_starts_0(async_present)) f = {1, "RSX_ASYNC_PRESENT=0"};
    return f;
}

bool ld_scene_switch(const char* value) {
    if (!value) return true;
    return !(ld_starts_0(value) || ld_text_is(value, "off") || ld_text_is(value, "false") ||
             ld_text_is(value, "no"));
}

bool ld_parse_client_size(const char* text, uint32_t* width, uint32_t* height) {
    if (!text) return false;
    int w = 0, h = 0;
    // Text after the second number is ignored, and the outputs stay untouched on failure.
    if (std::sscanf(text, "%dx%d", &w, &h) != 2 || w <= 0 || h <= 0) return false;
    *width = static_cast<uint32_t>(w);
    *height = static_cast<uint32_t>(h);
    return true;
}

uint32_t ld_scaled_size(uint32_t guest, float scale) {
    // Scales below 1, and NaN, which fails the comparison, count as 1: 720 at 1.5 gives 1080, at
    // 0.5 it stays 720.
    double s = scale > 1 ? scale : 1.0;
    auto v = static_cast<uint32_t>(std::lround(guest * s));
    return v == 0 && guest != 0 ? 1 : v;
}
