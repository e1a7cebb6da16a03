#pragma once
// What the panels' loop reads from outside: the held buttons of the pads and the keyboard, the
// millisecond clock and the step's pause. Tests drive a panel through their own.
#include <cstdint>

#include "libs/sysui.h"

struct SysuiLoopHooks {
    uint16_t (*held)();
    uint64_t (*now)();
    void (*sleep)();
};
const SysuiLoopHooks& sysui_default_hooks();
bool sysui_panel_loop(SysuiPanel* panel, uint32_t timeout_ms, const SysuiLoopHooks& hooks);
