#pragma once
// Device loss: the fence wait that finds a GPU that stopped, the loss handler (exit 12) and the
// test removal.
#include <cstdint>

constexpr uint32_t LD_WAIT_FIRST_MS = 1000;
constexpr uint32_t LD_WAIT_LATER_MS = 2000;
constexpr uint32_t LD_WAIT_REPORTS = 8;
// A fence that has not moved for this long, on a device that reports no loss, counts as lost:
// some drivers (lavapipe) never report one.
constexpr int64_t LD_STALL_LOST_MS = 10000;
// Failed submissions or presents in a row that count as a lost device.
constexpr uint32_t LD_FAILURES_LOST = 60;

struct LiveDrawContext;
// A clock in milliseconds; tests put a fake one in.
using LdClockMs = int64_t (*)();
void ld_set_loss_clock(LdClockMs clock);
int64_t ld_loss_now_ms();

// Blocks until the frame fence has reached `value`.
void ld_wait_fence(LiveDrawContext* c, uint64_t value, const char* where);
[[noreturn]] void ld_on_device_lost(LiveDrawContext* c, const char* where, uint32_t code);
// One line: what the GPU has and has not finished.
void ld_gpu_wait_report(LiveDrawContext* c, const char* where, const char* what, uint64_t value);
// After every Present: at the RSX_TEST_DEVICE_REMOVED-th, the device is lost on purpose.
void ld_test_device_removed(LiveDrawContext* c);
// A submission or present failed without a loss (false) or worked (true): 60 failures in a row
// take the loss path.
void ld_note_gpu_result(LiveDrawContext* c, const char* where, uint32_t code, bool ok);
