/*
 * Defines the single per-host-thread runtime state that `thread_state()` hands out.
 */
#include "src/core/calls/ppu_context.h"

constinit thread_local ThreadRuntimeState t_ppu_thread_state;
