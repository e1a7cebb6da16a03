/*
 * Turns the text settings supplied by the caller's lookup function into one RbTestSettings.
 * Numbers go through a strict parser that leaves the default in place on failure, flags look at
 * the text itself, and the values that must not be zero are corrected at the end.
 */
#include <cstdlib>
#include <cstring>

#include "rollback/test_harness.h"

namespace {

bool decimal(const char* text, uint32_t* out) {
    if (!text || !*text) return false;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 10);
    // Rejects trailing text such as "12x", a leading minus, which strtoull would wrap to a large
    // value, and anything above 32 bits. The output is written only on success, so callers can
    // ignore the result.
    if (*end || text[0] == '-' || v > 0xFFFFFFFFull) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// Only the first character counts: "10" is on, "true" is off.
bool first_is_one(const char* text) {
    return text && text[0] == '1';
}

} // namespace

RbTestSettings rb_test_settings(const char* (*get)(const char* name)) {
    RbTestSettings s;
    const char* start = get("QV_RB_START");
    if (start && !std::strcmp(start, "auto"))
        s.start_auto = true;
    else
        decimal(start, &s.start);
    decimal(get("QV_RB_START_DELAY"), &s.start_delay);
    decimal(get("QV_RB_SAVE_EVERY"), &s.save_every);
    decimal(get("QV_RB_RESIM"), &s.resim);
    decimal(get("QV_RB_ROLLBACKS"), &s.rollbacks);
    s.paddbg = first_is_one(get("QV_RB_PADDBG"));
    decimal(get("QV_RB_SAMPLE"), &s.sample);
    decimal(get("QV_RB_SAMPLE_N"), &s.sample_n);
    decimal(get("QV_RB_CUT_TAIL"), &s.cut_tail);
    s.skipsound = first_is_one(get("QV_RB_SKIPSOUND"));
    if (const char* stage = get("QV_RB_STAGE")) {
        uint32_t v;
        if (stage[0] == '-' && decimal(stage + 1, &v))
            s.stage = -1; // any negative stage: not forced
        else if (decimal(stage, &v) && v <= 0x7FFFFFFF)
            s.stage = static_cast<int32_t>(v);
    }
    uint32_t frames = 1;
    if (decimal(get("QV_RB_WFT_FRAMES"), &frames)) s.wft_frames = frames < 2 ? 1 : frames;
    decimal(get("QV_RB_WFT_AT"), &s.wft_at);
    s.trace = first_is_one(get("QV_RB_TRACE"));
    if (const char* ex = get("QV_RB_HASH_EXCLUDE")) s.hash_exclude = ex;
    const char* training = get("QV_TRAINING_TRACE");
    // Any text that is not empty turns this on, even "0".
    s.training_trace = training && *training;
    // A point every 0 frames would divide by zero, and 0 frames re-simulated would leave the
    // re-simulation flag set for good.
    if (s.save_every == 0) s.save_every = 1;
    if (s.resim == 0) s.resim = 1;
    return s;
}
