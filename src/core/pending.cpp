/*
 * Gives callers of the replay seek reset a definition that does nothing.
 */
#include "src/core/pending.h"

#include <cstdlib>

#include "src/core/process/env.h"

void net_replay_seek_reset(uint32_t, uint32_t) {}
