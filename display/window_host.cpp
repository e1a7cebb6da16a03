/*
 * Defines the host-lost hook, which starts out null.
 */
#include "display/window_host.h"

void (*display_host_lost)() = nullptr;
