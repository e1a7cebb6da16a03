#pragma once
// What the library-call entry and the main thread's start take from the kernel's PRX modules,
// which define them.
#include <cstdint>

// The guest descriptor a started module exports for the NID, 0 when none. Lock-free: any thread.
uint32_t lv2_prx_export_lookup(uint32_t nid);
// Starts a translated liblv2 with the process; its start descriptor, or 0 when there is none.
uint32_t lv2_prx_load_liblv2();
