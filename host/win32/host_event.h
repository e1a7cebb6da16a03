#pragma once
// The Win32 form of a host event, for the seam's units that hand its handle to the system.
#include <windows.h>

struct HostEvent {
    HANDLE handle;
};
