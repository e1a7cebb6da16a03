#pragma once
// The in-game prompt's records and the strict reader of ui.json.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

constexpr size_t UI_FILE_MAX = 16384, UI_STRING_MAX = 2048, UI_MEMBERS_MAX = 41;
constexpr size_t UI_ALLOWED_MAX = 8, UI_ALLOWED_BYTES = 32, UI_ID_BYTES = 128, UI_KIND_BYTES = 32,
                 UI_KEY_BYTES = 16;
constexpr uint64_t UI_MS_MAX = 120000;

// One parsed ui.json; rev 0 means no prompt.
struct UiPrompt {
    uint64_t rev = 0, remaining_ms = 0, ack_seq = 0, received_tick = 0, countdown_ms = 0, total_ms = 0;
    std::string generation, session, prompt, match, kind, room_mode, policy, title, body, confirm, cancel,
        next, ack_status, opponent, status, opp_state, key_confirm, key_cancel;
    std::vector<std::string> allowed;
};

// One answer of the player; seq 0 means none pending.
struct UiAction {
    uint64_t seq = 0;
    std::string generation, session, prompt, match, action;
};

struct UiJsonReader {
    std::string_view text;
    size_t at = 0;
};

// The strict object parser: false for any deviation.
bool ui_parse_prompt(UiJsonReader& r, UiPrompt* out);
// Parses `text` into a fresh record and copies it into `out` only when the whole object is valid.
bool ui_load_prompt(std::string_view text, UiPrompt* out);
void ui_json_skip_ws(UiJsonReader& r);
bool ui_json_expect(UiJsonReader& r, char c);
bool ui_json_string(UiJsonReader& r, std::string* out);
bool ui_json_number(UiJsonReader& r, uint64_t* out);
bool ui_json_hex4(UiJsonReader& r, uint32_t* out);
void ui_append_utf8(std::string* s, uint32_t code_point);
std::string ui_u64_to_string(uint64_t v);
