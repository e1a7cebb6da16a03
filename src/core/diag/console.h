#pragma once
// The debug console: watches a command file, runs the first line written into it and appends the
// answer to "<file>.out" (and standard error).
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "src/core/memory/page_close.h"

void debug_console_thread(void* command_path);
// Runs one command line (the console's step, and tests').
void debug_console_run(const char* line);
// Answers one command line as the console thread does: the echo and the answer written whole,
// appended to the reply file at `reply_path` and to standard error.
void debug_console_answer(const char* line, const char* reply_path);
void debug_console_prof(uint64_t tid, unsigned seconds);
// The console's open-page test over [addr, addr + bytes), the end taken in 64 bits: false when a
// page there is closed (a stack's guard) or the range crosses the top of guest memory. The
// environment's pokes test their targets with it too, holding the page-close lock over the test and
// their copy as the console does.
bool debug_console_open(uint32_t addr, uint32_t bytes);
// Runs `copy` with the pages of [addr, addr + bytes) open and none closing meanwhile; false, with
// nothing run, when the test above refuses.
template <typename Copy> bool debug_console_copy_open(uint32_t addr, uint32_t bytes, Copy copy) {
    std::lock_guard<std::mutex> hold(vm_page_close_lock());
    if (!debug_console_open(addr, bytes)) return false;
    copy();
    return true;
}
// Why the test refused the range: "[0x%08X] is closed" or "[0x%08X] runs past the top of guest
// memory (0x%llX)", the console's refusal line without its indent and newline.
constexpr size_t DEBUG_CONSOLE_REFUSAL_BYTES = 96;
const char* debug_console_refusal(uint32_t addr, uint32_t bytes, char* out, size_t out_len);
// The console's thread id: "prof" refuses to sample it.
extern uint64_t debug_console_tid;
