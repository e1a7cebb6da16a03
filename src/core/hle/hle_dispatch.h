#pragma once
// System-library calls of translated code: the function is found by NID (a started module's
// export, then a context handler, then a register handler) and run on the calling guest thread.
#include <atomic>
#include <cstdint>

#include "host/export.h"
#include "src/core/calls/ppu_context.h"

// Runs the library function `nid` for the guest thread of `ctx`: the result is in r3, r2 and the
// caller's TOC slot (r1 + 40) are as on entry. A NID with no implementation answers 0.
extern "C" QVRA_EXPORT void ps3_hle_call(uint32_t nid, PpuContext* ctx);

// Boot step: registers the generated table; warns when that registered nothing.
void ppu_hle_init();
// The same with another registration function.
void ppu_hle_init_from(void (*register_all)());

constexpr uint32_t HLE_CURRENT_CALL_THREADS = 64;
// The library function each guest thread (ids below 64) is inside, or null; read by the watchdog.
// Each entry fills a line of its own: every library call writes its thread's entry twice, and
// threads whose entries shared a line would take that line from each other on every call.
struct alignas(64) HleCurrentCall : std::atomic<const char*> {};
static_assert(sizeof(HleCurrentCall) == 64);
extern HleCurrentCall hle_current_call[HLE_CURRENT_CALL_THREADS];
