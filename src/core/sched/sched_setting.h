#pragma once
// Scheduling settings as the environment gives them. Every text is outside input: anything that
// does not parse gives a defined answer, never an error.
#include <cstdint>

// The integer rule: unset or empty gives `fallback`; a first character X or x gives 99; otherwise
// the usual base prefixes (0x hexadecimal, a leading 0 octal, else decimal), clamped to 32 bits.
int32_t sched_setting_int(const char* text, int32_t fallback);
// A switch is on when its integer is nonzero: unset, empty and X are on.
bool sched_setting_switch(const char* text);
// A decimal count where 0, negative, garbage or unset mean none (0); at most SCHED_CPUS_MAX.
constexpr int32_t SCHED_CPUS_MAX = 4096;
int32_t sched_setting_cpus(const char* text);
// Copies at most `cap - 1` bytes of a setting (null reads as empty).
void sched_setting_copy(char* out, unsigned cap, const char* text);
