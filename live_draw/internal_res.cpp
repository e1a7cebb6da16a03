/*
 * Turns environment settings, the screen size and the kind of adapter into one render scale, plus
 * a text saying where it came from. A pure part parses and decides from the inputs it is handed; a
 * cached part gathers the real inputs, calls it and keeps the answer once it is final.
 * PS3_INTERNAL_RES wins when it is set, and the other two variables are read for the scale only
 * without it. The source text describes the latest decision, so it says "default" until the scale
 * has been asked for.
 */
#include "live_draw/internal_res.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "display/window_host.h"
#include "libs/cellVideoOut.h"
#include "live_draw/text_match.h"
#include "src/core/process/env.h"
#include "src/core/sched/sched.h"

namespace {

constexpr float kLinesNative = 720.0f;
constexpr float kLineCountFrom = 100.0f;
// Pixels a screen may fall short of a step and still get it: 1912x1072 still counts as 1920x1080.
constexpr int32_t kMonitorTolerance = 8;
constexpr int32_t kFallbackMonitorW = 1920, kFallbackMonitorH = 1080;
constexpr float kIntegratedCap = 1.5f;

struct Named {
    const char* name;
    float scale;
};
constexpr Named kNames[] = {
    {"lowest", 0.5f}, {"lower", 0.75f}, {"native", 1.0f}, {"original", 1.0f}, {"720p", 1.0f},
    {"1080p", 1.5f},  {"1440p", 2.0f},  {"4k", 3.0f},     {"2160p", 3.0f},
};

struct AutoStep {
    int32_t w, h;
    float scale;
};
// Largest first, because the first step that fits is taken.
constexpr AutoStep kAutoSteps[] = {{3840, 2160, 3.0f}, {2560, 1440, 2.0f}, {1920, 1080, 1.5f}};

struct Labelled {
    float scale;
    const char* label;
};
constexpr Labelled kLabels[] = {
    {0.5f, "Lowest (0.5x)"}, {0.75f, "Lower (0.75x)"}, {1.0f, "Native (720p)"},
    {1.5f, "1080p (1.5x)"},  {2.0f, "1440p (2x)"},     {3.0f, "4K (3x)"},
};

float clamp_scale(float s) {
    return s < LD_RES_SCALE_MIN ? LD_RES_SCALE_MIN : s > LD_RES_SCALE_MAX ? LD_RES_SCALE_MAX : s;
}

// Both sides must reach a step, so a 3440x1440 screen misses the 4K one and gets 2.0. A screen
// below every step stays at 1.0, and an unknown one is treated as 1920x1080, giving 1.5.
void decide_auto(const LdResInputs& in, LdResDecision* out) {
    int32_t w = in.monitor_known ? in.monitor_w : kFallbackMonitorW;
    int32_t h = in.monitor_known ? in.monitor_h : kFallbackMonitorH;
    float s = 1.0f;
    for (const AutoStep& step : kAutoSteps)
        if (w + kMonitorTolerance >= step.w && h + kMonitorTolerance >= step.h) {
            s = step.scale;
            break;
        }
    const char* suffix = "";
    if (in.integrated == 1) {
        // The suffix is chosen before the cap is applied, since it reports whether the cap changed
        // anything: a 4K screen's 3.0 becomes 1.5 and the text says so.
        suffix = s > kIntegratedCap ? ", integrated graphics: at most 1080p" : ", integrated graphics";
        if (s > kIntegratedCap) s = kIntegratedCap;
    }
    std::snprintf(out->source, sizeof out->source, "PS3_INTERNAL_RES=auto (screen %ldx%ld%s)",
                  static_cast<long>(w), static_cast<long>(h), suffix);
    out->scale = s;
    out->final = in.integrated != -1;
}

} // namespace

float ld_parse_res_scale(const char* text, bool* understood) {
    *understood = false;
    if (!text || !*text) return 1.0f;
    // Names are tried before numbers because strtod would read "720p" as 720 and "4k" as 4.
    for (const Named& n : kNames)
        if (ld_text_is(text, n.name)) {
            *understood = true;
            return n.scale;
        }
    char* end = nullptr;
    double v = std::strtod(text, &end);
    // Text without a leading number, infinity and NaN are refused. Whatever follows the number is
    // ignored, so "2x" reads as 2.
    if (end == text || !std::isfinite(v)) return 1.0f;
    // From 100 up the number is a line count: 1080 / 720 gives 1.5. Below that it is the scale
    // itself.
    if (v >= kLineCountFrom) v /= kLinesNative;
    // A value too small for a float is no scale either.
    auto f = static_cast<float>(v);
    // Written as a negated test so that zero and negative values are refused together.
    if (!(f > 0)) return 1.0f;
    *understood = true;
    return f;
}

void ld_decide_res_scale(const LdResInputs& in, LdResDecision* out) {
    out->final = true;
    const char* ir = in.internal_res;
    if (ir && *ir && ld_text_is(ir, "auto")) {
        decide_auto(in, out);
        // Undecided adapter: the value without boost or clamp, to be asked again.
        if (!out->final) return;
    } else if (ir && *ir) {
        bool ok = false;
        out->scale = ld_parse_res_scale(ir, &ok);
        std::snprintf(out->source, sizeof out->source, "%s", "PS3_INTERNAL_RES");
        if (!ok) {
            std::fprintf(stderr, "[display] PS3_INTERNAL_RES=%s not understood; native\n", ir);
            out->scale = 1.0f;
            std::snprintf(out->source, sizeof out->source, "%s", "default (PS3_INTERNAL_RES not understood)");
        }
    } else {
        bool a = false, b = false;
        float sa = ld_parse_res_scale(in.res_scale, &a), sb = ld_parse_res_scale(in.render_scale, &b);
        // The two older settings multiply, 1.5 and 2 giving 3. One that is absent or not
        // understood counts as 1 and is left out of the source text.
        out->scale = (a ? sa : 1.0f) * (b ? sb : 1.0f);
        const char* source = a && b ? "PS3_RES_SCALE x PS3_RENDER_SCALE"
                             : a    ? "PS3_RES_SCALE"
                             : b    ? "PS3_RENDER_SCALE"
                                    : "default";
        std::snprintf(out->source, sizeof out->source, "%s", source);
    }
    // The clamp comes after the boost, so the boosted result also stays within 0.25 to 4: 3.0 with
    // a boost of 2 is 6 and ends at 4.
    out->scale = clamp_scale(out->scale * in.boost);
}

void ld_res_label(float scale, char* out, uint32_t size) {
    // Exact float comparison works here because every listed scale is exact in binary. Anything
    // else is spelled out: 1.25 becomes "900p (1.25x)".
    for (const Labelled& l : kLabels)
        if (scale == l.scale) {
            std::snprintf(out, size, "%s", l.label);
            return;
        }
    std::snprintf(out, size, "%up (%.3gx)", static_cast<unsigned>(std::lround(scale * kLinesNative)), scale);
}

namespace {

// Ticker-thread caches: bring-up, the window title and the slow-frame report all run there.
float g_scale = 0;
LdResDecision g_decision = {0, false, "default"};
char g_label[48] = "";
// The scale g_label was written for; -1 matches no real scale, so the first request formats the
// text.
float g_label_for = -1;

LdResInputs gather() {
    LdResInputs in{};
    in.internal_res = env_get("PS3_INTERNAL_RES");
    in.res_scale = env_get("PS3_RES_SCALE");
    in.render_scale = env_get("PS3_RENDER_SCALE");
    DisplayMonitor m{};
    // A monitor reported with an empty area counts as unknown, which sends "auto" to its fallback
    // size.
    in.monitor_known = display_window_ops.monitor_at && display_window_ops.monitor_at(0, 0, &m) &&
                       m.bounds.w > 0 && m.bounds.h > 0;
    in.monitor_w = in.monitor_known ? static_cast<int32_t>(m.bounds.w) : 0;
    in.monitor_h = in.monitor_known ? static_cast<int32_t>(m.bounds.h) : 0;
    in.integrated = sched_integrated_gpu() ? 1 : 0;
    in.boost = cellVideoOut_res_boost();
    return in;
}

} // namespace

float ld_internal_res_scale() {
    // 0 means nothing is cached; a final scale is at least 0.25 after the clamp, so the two cannot
    // be confused. A decision that is not final is returned but not kept, and the next call
    // decides again.
    if (g_scale > 0) return g_scale;
    ld_decide_res_scale(gather(), &g_decision);
    if (g_decision.final) g_scale = g_decision.scale;
    return g_decision.scale;
}

const char* ld_internal_res_source() {
    return g_decision.source;
}

const char* ld_internal_res_label() {
    float boost = cellVideoOut_res_boost();
    // Divides the boost back out so the label names the chosen setting: a scale of 3 under a boost
    // of 2 is labelled "1080p (1.5x)". A boost of zero or less is taken as 1 to keep the division
    // valid.
    float s = ld_internal_res_scale() / (boost > 0 ? boost : 1.0f);
    if (s != g_label_for) {
        ld_res_label(s, g_label, sizeof g_label);
        g_label_for = s;
    }
    return g_label;
}

void ld_internal_res_reset() {
    g_scale = 0;
    g_decision = {0, false, "default"};
    g_label_for = -1;
}
