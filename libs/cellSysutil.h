#pragma once
// cellSysutil: the channel through which the system talks back to the game. Four callback slots,
// a ring of system events for them and a queue of guest calls that host code asks for; the game's
// cellSysutilCheckCallback delivers both on its own thread.
#include <cstdint>

#include "src/core/hle/hle_registry.h"

constexpr uint32_t SYSUTIL_SLOTS = 4;
constexpr uint32_t SYSUTIL_RING = 32; // holds 31 undelivered events
constexpr uint32_t SYSUTIL_CALL_ARGS = 8;

enum CellSysutilError : uint32_t {
    SYSUTIL_E_VALUE = 0x8002B002,
    SYSUTIL_E_SLOT = 0x8002B004,
    SYSUTIL_E_NOMEM = 0x80010004,
    SYSUTIL_E_PARAM = 0x80010002,
    SYSUTIL_E_NOT_DISCBOOT = 0x8002BD02,
};

// Host side, callable from any host thread: a guest call with r3, r4 (the rest 0) or with all
// eight argument registers, made at the game's next cellSysutilCheckCallback; 0, or
// SYSUTIL_E_NOMEM. Function 0 queues nothing.
uint32_t cellSysutilQueueGuestCallback(uint32_t opd, uint64_t a3, uint64_t a4);
uint32_t cellSysutilQueueGuestCallbackArgs(uint32_t opd, const uint64_t* args);
// A system event for the registered slots; dropped with a line when 31 wait already. Any number
// of host threads may queue at once.
void cellSysutilQueueEvent(uint32_t slot, uint32_t status, uint32_t param);
int32_t cellSysutil_pump_seen();
// The delivery itself: the dialog tick, the NP pump, the queued guest calls (unless this thread
// is already delivering them), then the events.
void sysutil_check_callback();

uint64_t cellSysutilRegisterCallback(HLE_ARGS);   // r3 slot, r4 function, r5 user data
uint64_t cellSysutilUnregisterCallback(HLE_ARGS); // r3 slot
uint64_t cellSysutilCheckCallback(HLE_ARGS);
uint64_t cellSysutilGetSystemParamInt(HLE_ARGS);    // r3 id, r4 value*
uint64_t cellSysutilGetSystemParamString(HLE_ARGS); // r3 id, r4 buf*, r5 bufsize
uint64_t cellSysCacheMount(HLE_ARGS);               // r3 param*
uint64_t cellDiscGameGetBootDiscInfo(HLE_ARGS);     // r3 param*
