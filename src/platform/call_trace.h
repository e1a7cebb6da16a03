#pragma once
// The call tracer (QV_RB_CALLTRACE): up to 192 translated game functions detoured, one line per
// completed call in rb_calls.log with the rollback frame, the re-simulation flag, the thread,
// the function, its first six argument registers and its result.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "src/core/calls/game_library.h"

constexpr uint32_t HOOK_CALLTRACE_SLOTS = 192;

// The addresses of a list: every run that begins with a hexadecimal digit is one address in base
// 16 (optional 0x prefix; beyond 32 bits 0xFFFFFFFF), anything else separates them. At most `max`.
std::vector<uint32_t> hook_calltrace_parse(const char* text, size_t max);
// The list of a QV_RB_CALLTRACE value: the value itself, or with "@" the named file's bytes
// (empty when it cannot be read).
std::string hook_calltrace_list(const char* value);
// Reads QV_RB_CALLTRACE, opens rb_calls.log and detours the listed functions. Runs once per process.
void hook_calltrace_init();
// Whether a traced call writes its line (the trace file could be created).
bool hook_calltrace_writing();
