#pragma once
// The in-game prompt on screen: once a game frame it takes the newest prompt from the UI file
// thread, draws it on overlay layer 1, turns one new face-button press into an answer and holds
// the game's pads while a challenger prompt is live. Main guest thread only.
#include <cstdint>
#include <string>

#include "control/ui_prompt.h"
#include "libs/cellPad_types.h"

constexpr uint16_t UI_CIRCLE = 0x2000, UI_CROSS = 0x4000, UI_SQUARE = 0x8000, UI_FACE = 0xE000;
constexpr uint64_t UI_ARM_MS = 700;
constexpr uint32_t UI_LAYER = 1;
constexpr uint64_t UI_NO_DRAW_KEY = ~uint64_t{0};

struct UiPromptState {
    UiPrompt prompt;
    UiAction pending;
    uint64_t answer_counter = 0, shown_tick = 0;
    bool armed = false, pad_seen = false;
    uint16_t prev_face = 0;
    // The frame's further values.
    bool hold = false, layer_shown = false, texts_ready = false;
    uint64_t checked_rev = 0, last_draw_key = UI_NO_DRAW_KEY;
    uint64_t copied_seq = 0; // the pending answer's seq last copied into the channel's slot
    std::string last_logged_prompt;
    uint64_t logged_rev = 0; // the rev whose prompt text was last held against last_logged_prompt
};
extern UiPromptState ui_state;

// What the on-screen side reads of its neighbours (tests put doubles here).
struct UiOnscreenPorts {
    bool (*overlay_usable)();
    bool (*text_ready)(const char* utf8);
    int32_t (*read_pad)(PadData* out);
};
extern UiOnscreenPorts ui_ports;

void ui_onscreen_frame();
bool ui_onscreen_holds_pads();
void ui_adopt_prompt(UiPromptState& s, const UiPrompt& slot, uint64_t received_tick);
bool ui_handle_buttons(UiPromptState& s, uint16_t buttons, bool pad_ok, uint64_t now);
const char* ui_action_for_button(const UiPromptState& s, uint16_t button);
bool ui_prompt_live(const UiPrompt& p, uint64_t now);
// The layer's draw key for the prompt at `now`.
uint64_t ui_draw_key(const UiPromptState& s, uint64_t now, uint32_t* seconds, float* bar);
void ui_draw_text_line(const std::string& text, float x, float y, float scale, uint32_t colour,
                       float max_width, bool shadow = false);
float ui_draw_button_hint(float x, bool primary, const std::string& key_text, const std::string& label,
                          bool dim);
// A text with a character the overlay's font lacks (anything beyond ASCII and the German letters).
bool ui_text_needs_large(const std::string& text);
// Tests: the on-screen side back to its start.
void ui_onscreen_reset();
