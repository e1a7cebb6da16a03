#pragma once
// The ticker's diagnostic switches: WYLO_INJECT_Q3 pushes an event to a guest queue every 8th
// pass; WYLO_PACETRACE presents once a pass and reports passes and presents once a second.
#include <cstdint>

// WYLO_INJECT_Q3 as a queue id: values below 2 (and text that is no number) give 3; 0 when unset.
uint32_t ticker_inject_queue(const char* text);
// Step 14 of a pass.
void ticker_diag_inject();
// True when WYLO_PACETRACE replaces the present on a new flip request.
bool ticker_pace_trace_on();
// The traced pass: counts its vblank ticks, presents once (timed) and reports once a second.
void ticker_pace_trace(int ticks, void (*present)());
