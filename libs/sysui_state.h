#pragma once
// The system-UI panels' shared state: whether a panel is up, and which pad ports are kept from the
// game until the buttons held when it closed are let go. Read by other threads without a lock.
#include <cstdint>

constexpr uint32_t SYSUI_LAST_PORT = 30;
constexpr uint32_t SYSUI_ALL_PORTS = 0x7FFFFFFF;

int32_t sysui_panel_active();
// 1 when cellPadGetData must report `port` neutral: while a panel runs, and after it until a read
// with no button held (that read is neutral too and clears the port's bit).
int32_t sysui_pad_swallowed(uint32_t port, uint16_t buttons);
// 1 unless PS3_SYSUI begins with '0'; read once.
int32_t sysui_enabled();
// A panel starts (every port swallowed, the flag set) or ends (the flag clear, the mask kept).
void sysui_state_begin();
void sysui_state_end();
