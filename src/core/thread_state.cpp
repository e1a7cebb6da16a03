/*
 * Gives each thread its own runtime state, by reference; the reference ends with the thread.
 */
#include "src/core/ppu_context.h"

namespace {
thread_local ThreadRuntimeState t_state;
}

ThreadRuntimeState& thread_state() { return t_state; }
