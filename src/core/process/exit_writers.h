#pragma once
// The one orderly way a layer ends the process at once (the control channel's quit, the stuck
// detectors): the writers that registered here flush what they hold (logs, answer files, replays),
// within a common bound, before the process ends with its code.
#include <cstdint>

constexpr int kExitWritersMax = 8;
constexpr uint32_t kExitFlushBoundMs = 2000;

// A writer's flush (it must not end the process). At most kExitWritersMax; one more is refused
// with a line. The same function twice is kept once.
bool exit_writer_register(const char* name, void (*flush)());
// Runs the registered flushes, oldest first, on a helper thread; returns once they are done or
// after `bound_ms` (a writer stuck in a full disk does not hold the exit). True when all finished.
bool exit_writers_flush(uint32_t bound_ms);
// Flushes the writers, standard output and standard error, then ends the process with `code`
// (the host's end runs the boot's quiesce first).
[[noreturn]] void exit_flushed(int code);
// Tests: the table back to empty.
void exit_writers_reset();
