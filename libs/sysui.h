#pragma once
// The runtime's own modal panels, shown where the console would show its system screen: a list
// picker, a yes/no question and a notice. Each runs on the calling thread until the player
// confirms or backs out; the display keeps presenting meanwhile.
#include <cstdint>

#include "libs/sysui_state.h"

enum SysuiKind : int32_t { SYSUI_LIST = 0, SYSUI_QUESTION = 1, SYSUI_NOTICE = 2 };

// One row of a list, or the item a question shows (UTF-8, NUL-terminated).
struct SysuiItem {
    char title[128];
    char subtitle[128];
    char info[160];
    char icon_path[260]; // a host path of an image file; empty for none
};
static_assert(sizeof(SysuiItem) == 676);

struct SysuiPanel {
    int32_t kind;
    const char* title;
    const char* text;
    const char* select_label; // list only; null: "Select"
    const SysuiItem* items;
    int32_t count;
    int32_t selection; // list: the index; question: 0 Yes, 1 No
};

// The picked index, or -1 when the player backed out.
int32_t sysui_list(const char* title, const char* select_label, const SysuiItem* items, int32_t count,
                   int32_t focus);
// 1 when the player confirmed with Yes selected.
int32_t sysui_question(const char* title, const char* text, const SysuiItem* item, int32_t default_yes);
void sysui_notice(const char* title, const char* text, uint32_t timeout_ms);
// Runs one panel: true when confirmed, false when backed out or timed out.
bool sysui_panel_run(SysuiPanel* panel, uint32_t timeout_ms);
