#pragma once
// The two host threads of cellAudio, started by cellAudioInit and ended by cellAudioQuit within a
// bound. A thread that overruns its bound is left running and said so; the next start waits for it.
#include <cstdint>

constexpr uint32_t AUDIO_MIX_STOP_MS = 2000;
constexpr uint32_t AUDIO_DEVICE_STOP_MS = 3000;

// Waits for threads left running by an earlier end.
void audio_threads_wait_left();
bool audio_mix_thread_start();
bool audio_device_thread_start(uint32_t generation);
// Each waits for its thread (when one runs) up to its bound; false when it was left running.
bool audio_mix_thread_join();
bool audio_device_thread_join();

// Lowers the bounds the joins wait for (tests); 0 puts the constant back.
void audio_threads_set_stop_ms(uint32_t mix_ms, uint32_t device_ms);
// How many times a start found a thread left running and waited for it.
uint32_t audio_threads_waits();
