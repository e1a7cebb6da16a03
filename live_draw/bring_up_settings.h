#pragma once
// The settings live-draw bring-up reads, each decided by a function of the variables' values so
// that tests can give them; bring-up reads every variable once.
#include <cstdint>

constexpr uint32_t LD_MAX_FRAME_LATENCY = 16;
constexpr uint32_t LD_MAX_PRESENT_INTERVAL = 4;

// RSX_FP_CONSTANT_MODE: "buffered" or "literal"; *unknown for a value that is neither.
const char* ld_fp_constant_mode(const char* value, bool* unknown);

struct LdVertexMode {
    char letter;
    uint32_t features;
    const char* label;
    bool unknown; // a single letter not in the table
};
// RSX_VERTEX_MODE, else RSX_VERTEX_PATH.
LdVertexMode ld_vertex_mode(const char* mode, const char* path);

struct LdPresentInputs {
    const char* present_mode;     // RSX_PRESENT_MODE
    const char* present_interval; // RSX_PRESENT_INTERVAL
    const char* test_display_hz;  // RSX_TEST_DISPLAY_HZ
    const char* frame_latency;    // RSX_FRAME_LATENCY
    bool vsync;                   // PS3_VSYNC not beginning with 0
    bool tearing_supported;
    bool no_waitable; // RSX_NO_WAITABLE_SWAPCHAIN set
};
struct LdPresentMode {
    uint32_t interval;    // the current interval: pacing may change it
    uint32_t configured;  // the interval bring-up chose
    bool tearing_flag;    // presents pass allow-tearing
    bool interval_chosen; // RSX_PRESENT_INTERVAL gave it
    bool waitable;        // the swap chain has a frame-latency wait
    bool chain_tearing;   // the swap chain allows tearing
    double test_hz;       // 0: none
    uint32_t max_latency;
};
LdPresentMode ld_present_mode(const LdPresentInputs& in);

// Exclusive fullscreen: PS3_FULLSCREEN "exclusive" or "2", never under match control or online play.
bool ld_fullscreen_exclusive(const char* fullscreen, const char* ctl_dir, const char* net_mode);

struct LdFramesInFlight {
    uint32_t count;
    const char* reason;
};
// RSX_FRAMES_IN_FLIGHT, RSX_ASYNC_PRESENT and the integrated flag (-1 undecided, 0, 1).
LdFramesInFlight ld_frames_in_flight(const char* frames, const char* async_present, int32_t integrated);

// PS3_STAGE_BLUR, PS3_SHADOWS, PS3_EFFECTS: on unless "0...", "off", "false" or "no".
bool ld_scene_switch(const char* value);

// "%dx%d" with both positive.
bool ld_parse_client_size(const char* text, uint32_t* width, uint32_t* height);

// A guest size times max(1, scale), rounded; a non-zero size never becomes 0.
uint32_t ld_scaled_size(uint32_t guest, float scale);
