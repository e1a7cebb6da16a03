#pragma once
// Numeric settings of the command front's switches. Each call site reads its setting once and
// keeps it (a function-local static).
#include <cstdint>

// The variable as a number in `base` (0: C prefixes), or `fallback` when it is unset or empty.
int64_t gcm_env_number(const char* name, int64_t fallback, int base = 10);
