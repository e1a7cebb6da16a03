#pragma once
// The live-draw renderer's internal render scale: how many times the guest resolution its
// full-screen 3D targets are drawn at, decided once from the settings, the screen and the adapter.
#include <cstdint>

constexpr float LD_RES_SCALE_MIN = 0.25f;
constexpr float LD_RES_SCALE_MAX = 4.0f;

// A preset name ("1080p"), a line count (>= 100, over 720 lines) or a positive number; 1 with
// *understood false for anything else.
float ld_parse_res_scale(const char* text, bool* understood);

// What the decision reads, gathered so that tests can give it.
struct LdResInputs {
    const char* internal_res; // PS3_INTERNAL_RES
    const char* res_scale;    // PS3_RES_SCALE
    const char* render_scale; // PS3_RENDER_SCALE
    bool monitor_known;
    int32_t monitor_w, monitor_h;
    int32_t integrated; // -1 undecided, 0 dedicated, 1 integrated or software
    float boost;        // the video-out mode's factor
};
struct LdResDecision {
    float scale;
    bool final; // false while "auto" waits for the adapter: ask again later
    char source[160];
};
void ld_decide_res_scale(const LdResInputs& in, LdResDecision* out);

// The label of `scale` (without the video-out boost), e.g. "1080p (1.5x)".
void ld_res_label(float scale, char* out, uint32_t size);

// The cached forms the renderer and the window title read.
float ld_internal_res_scale();
const char* ld_internal_res_source();
const char* ld_internal_res_label();
// Forgets the cached scale (tests).
void ld_internal_res_reset();
