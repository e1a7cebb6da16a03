#pragma once
// Test seams of cellVdec, for the test programs only: the watchdog's stall limit in place of
// PS3_VDEC_STALL_MS (0 turns it off; set before the first Open for the watchdog to start), and the
// pictures a handle holds.
#include <cstdint>

void vdec_test_set_stall_ms(int ms);
uint32_t vdec_test_queued_pictures(uint32_t handle);
