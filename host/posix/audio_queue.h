#pragma once
// The consumer side of the SDL device's own queue, as SDL's callback calls it: a benchmark drains
// the queue through it to see the write path as a running device leaves it.
#include <cstdint>

#include "host/audio.h"

// Moves up to `frames` queued frames into `out`, oldest first, and fills the rest with silence.
void host_audio_queue_take(HostAudioClient* client, float* out, uint32_t frames);
