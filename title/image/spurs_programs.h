#pragma once
// The stand-in's SPURS programs: two policy modules of one algorithm (each with a line buffer of
// its own, so each has a fingerprint of its own) and the two tasks of its taskset.
#include <cstdint>
#include <vector>

namespace title {

// A turn: polls through the kernel's select entry and checks that the answer is its own workload;
// takes its ready count back by GETLLAR/PUTLLC on the instance's first line; adds 1 to the turn
// word whose address is its data; leaves through its link (the kernel's exit). The bytes the
// kernel copies (a multiple of 16).
std::vector<uint8_t> spurs_module(uint32_t scratch);
std::vector<uint8_t> spurs_lifted_module(); // with kSpursModuleScratchLifted
std::vector<uint8_t> spurs_plain_module();  // with kSpursModuleScratchPlain
// Task 0: waits for its signal; reads {quit, a, b} by GET; puts {a + b, turns} by PUT; sets task
// 1's signal bit by lock-line store; exits (after that last signal) once quit is set. Its argument
// words: the frame line, its answer line.
std::vector<uint8_t> spurs_task0_elf();
// Task 1: waits for its signal; reads the frame line and task 0's answer by GET, checks the
// answer and adds it up; puts {sum} and {failed checks}; sets event bit 0 of the flag by
// lock-line store; exits once quit is set. Its argument words: the frame line, task 0's answer
// line, its own line, the event flag.
std::vector<uint8_t> spurs_task1_elf();
// Task 2, the jobs' queue task: only its translation runs (registered by this image's
// fingerprint), so its code here is its frame of calls: it waits for its signal once and exits.
std::vector<uint8_t> spurs_task2_elf();

} // namespace title
