#pragma once
// RSX_TEST_GPU_HOLD_MS: every submitted list waits that long in the queue, behind a fence that a
// thread of its own sets once each list's time is up, so that the frame end's waits for the GPU
// see a slow graphics card.
#include <cstdint>

struct LiveDrawContext;
// Once, at bring-up: a positive number of milliseconds turns the hold on (the line says so);
// anything else, or a fence or thread that cannot be made, leaves it off.
void ld_gpu_hold_init(LiveDrawContext* c);
// Before a list is executed: the queue waits for its hold, when fewer than 60 are outstanding.
void ld_gpu_hold_submit(LiveDrawContext* c);
// Holds issued and released so far.
uint64_t ld_gpu_holds_issued();
uint64_t ld_gpu_holds_released();
