#pragma once
// Hooks the MFC engine calls for other layers. Each is null until its layer installs it.
#include <cstdint>

// After each PUT into guest memory: the guest address and size written.
extern void (*mfc_put_notify_hook)(uint32_t ea, uint32_t size);
