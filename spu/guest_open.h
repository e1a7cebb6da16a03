#pragma once
// Whether host code may read a range of guest memory: the test the MFC makes before a transfer.
// Guest stacks open and close guard pages as threads come and go, so it is asked afresh each time.
#include <cstdint>

// True when [addr, addr + bytes) lies in the guest space and every 64 KB granule it touches is
// open (committed, or committed now where the host needs that); an empty range is open.
bool spu_guest_open(uint32_t addr, uint64_t bytes);
