#pragma once
// cellAudioOut's fixed answers (linear PCM at 48 kHz, stereo configured, 2, 6 and 8 channels
// available) and the video gamma, which is kept and read back and changes nothing on screen.
#include <cstdint>

#include "src/core/hle/hle_registry.h"

constexpr uint32_t AUDIO_OUT_E_PARAM = 0x80010002;
constexpr uint32_t AUDIO_OUT_DEVICE_INFO_BYTES = 70;
constexpr uint32_t AUDIO_OUT_CONFIG_BYTES = 16;
constexpr uint32_t AUDIO_OUT_STATE_BYTES = 16;
constexpr uint32_t AUDIO_OUT_CODING_LPCM = 0;
constexpr uint32_t AUDIO_OUT_RATE_48K = 0x4;

uint32_t audio_out_sound_availability(uint32_t type, uint32_t rates);
uint32_t audio_out_sound_availability2(uint32_t type, uint32_t rates, uint32_t channels);
uint32_t audio_out_get_device_info(uint32_t out, uint32_t device, uint32_t info);
uint32_t audio_out_get_configuration(uint32_t config);
uint32_t audio_out_get_state(uint32_t out, uint32_t state);
uint32_t video_out_get_gamma(uint32_t gamma_out);
void video_out_set_gamma(float gamma);
// The gamma's float argument of the calling guest thread, read through the game library; false
// when it cannot be read.
bool video_out_gamma_argument(float* out);

uint64_t cellAudioOutGetSoundAvailability(HLE_ARGS);
uint64_t cellAudioOutGetSoundAvailability2(HLE_ARGS);
uint64_t cellAudioOutGetDeviceInfo(HLE_ARGS);
uint64_t cellAudioOutGetConfiguration(HLE_ARGS);
uint64_t cellAudioOutGetState(HLE_ARGS);
uint64_t cellAudioOutConfigure(HLE_ARGS);
uint64_t cellAudioOutSetCopyControl(HLE_ARGS);
uint64_t cellAudioOutGetNumberOfDevice(HLE_ARGS);
uint64_t cellVideoOutGetGamma(HLE_ARGS);
uint64_t cellVideoOutSetGamma(HLE_ARGS);
