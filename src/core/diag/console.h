#pragma once
// The debug console: watches a command file, runs the first line written into it and appends the
// answer to "<file>.out" (and standard error).
#include <cstdint>

void debug_console_thread(void* command_path);
// Runs one command line (the console's step, and tests').
void debug_console_run(const char* line);
// Answers one command line as the console thread does: the echo and the answer written whole,
// appended to the reply file at `reply_path` and to standard error.
void debug_console_answer(const char* line, const char* reply_path);
void debug_console_prof(uint64_t tid, unsigned seconds);
// The console's open-page test over [addr, addr + bytes), the end taken in 64 bits: false when a
// page there is closed (a stack's guard) or the range crosses the top of guest memory. The
// environment's pokes test their targets with it too.
bool debug_console_open(uint32_t addr, uint32_t bytes);
// The console's thread id: "prof" refuses to sample it.
extern uint64_t debug_console_tid;
