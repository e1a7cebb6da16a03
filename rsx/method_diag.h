#pragma once
// Diagnostic logs of the method processor, each switched by its own environment variable (read
// once). The processor asks one cached question per method and hands the rest over here.
#include <cstdint>

#include "rsx/method_state.h"

// True when any of the processor's diagnostic switches is set.
bool rsx_method_diag_on();
// Logs what the switches ask about `method` (value `value`), which `state` has just applied.
void rsx_method_diag_note(const RsxMethodState* state, uint32_t method, uint32_t value);
