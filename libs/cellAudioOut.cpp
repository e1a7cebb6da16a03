/*
 * Answers guest audio-output queries with fixed values and stores one gamma value for the guest to
 * read back. The cell* handlers at the end pick their arguments out of the guest registers and
 * call the plain functions above them, which check a guest address before writing a record there.
 * The only state is the gamma word and a flag for a one-time log line; both are atomic, so calls
 * may come from several threads in whatever order.
 */
#include "libs/cellAudioOut.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "src/core/calls/game_library.h"
#include "src/core/memory/hle_store.h"
#include "src/core/memory/vm.h"
#include "libs/hle_args.h"

namespace {

constexpr uint32_t kMostChannels = 6, kStereo = 2;
constexpr uint32_t kDeviceModes = 3, kDeviceState = 2;
constexpr uint32_t kTypeAc3 = 4, kTypeDts = 8;
constexpr uint32_t kFloatArgument = 1; // f1

// Kept as the float's bit pattern, so a get can store the word in guest memory without converting
// it.
std::atomic<uint32_t> g_gamma_bits{0x3F800000}; // 1.0
std::atomic<bool> g_gamma_unreadable_said;

bool audio_out_ok(uint32_t at, uint32_t bytes) {
    return at && vm_in_guest_space(at, bytes);
}

float gamma_now() {
    uint32_t bits = g_gamma_bits.load();
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

} // namespace

uint32_t audio_out_sound_availability(uint32_t type, uint32_t rates) {
    // The mask test binds before the conditional: rates 0x4 gives 6 channels, rates 0x1 gives 2.
    if (type == AUDIO_OUT_CODING_LPCM) return rates & AUDIO_OUT_RATE_48K ? kMostChannels : kStereo;
    return type == kTypeAc3 || type == kTypeDts ? kMostChannels : 0;
}

// Unlike the first form this gives 1 or 0, not a channel count.
uint32_t audio_out_sound_availability2(uint32_t type, uint32_t rates, uint32_t channels) {
    return type == AUDIO_OUT_CODING_LPCM && (rates & AUDIO_OUT_RATE_48K) &&
           (channels == 2 || channels == 6 || channels == 8);
}

uint32_t audio_out_get_device_info(uint32_t out, uint32_t device, uint32_t info) {
    std::printf("[cellAvconfExt] AudioOutGetDeviceInfo(out=%u, dev=%u)\n", out, device);
    if (!audio_out_ok(info, AUDIO_OUT_DEVICE_INFO_BYTES)) return AUDIO_OUT_E_PARAM;
    // Built on the host from single bytes, so no byte order is involved, and copied out in one
    // piece.
    uint8_t record[AUDIO_OUT_DEVICE_INFO_BYTES] = {};
    record[1] = kDeviceModes;
    record[2] = kDeviceState;
    const uint8_t channels[kDeviceModes] = {2, 6, 8};
    for (uint32_t m = 0; m < kDeviceModes; m++) {
        // Each mode takes four bytes: mode 0 fills offsets 7 and 8, mode 2 fills 15 and 16, far
        // inside the 70. The bytes between stay zero.
        record[7 + 4 * m] = channels[m];
        record[8 + 4 * m] = AUDIO_OUT_RATE_48K;
    }
    std::memcpy(vm_base + info, record, sizeof record);
    return 0;
}

uint32_t audio_out_get_configuration(uint32_t config) {
    std::printf("[cellAvconfExt] AudioOutGetConfiguration()\n");
    if (!audio_out_ok(config, AUDIO_OUT_CONFIG_BYTES)) return AUDIO_OUT_E_PARAM;
    std::memset(vm_base + config, 0, AUDIO_OUT_CONFIG_BYTES);
    vm_base[config] = kStereo;
    return 0;
}

uint32_t audio_out_get_state(uint32_t out, uint32_t state) {
    std::printf("[cellAvconfExt] AudioOutGetState(audioOut=%u)\n", out);
    if (!audio_out_ok(state, AUDIO_OUT_STATE_BYTES)) return AUDIO_OUT_E_PARAM;
    // The stores from here on cover offsets 0 to 15 without a gap, so the record needs no clearing
    // first.
    const uint8_t bytes[] = {0, 0, 0, 0};
    for (uint32_t i = 0; i < 4; i++)
        hle_store_u8(state + i, bytes[i]);
    hle_store_be32(state + 4, 0);
    hle_store_u8(state + 8, AUDIO_OUT_CODING_LPCM);
    hle_store_u8(state + 9, kStereo);
    hle_store_u8(state + 10, AUDIO_OUT_RATE_48K);
    hle_store_u8(state + 11, 0);
    hle_store_be32(state + 12, 0);
    return 0;
}

uint32_t video_out_get_gamma(uint32_t gamma_out) {
    if (!audio_out_ok(gamma_out, 4)) return AUDIO_OUT_E_PARAM;
    hle_store_be32(gamma_out, g_gamma_bits.load());
    return 0;
}

void video_out_set_gamma(float gamma) {
    uint32_t bits;
    std::memcpy(&bits, &gamma, 4);
    g_gamma_bits.store(bits);
    std::printf("[cellAvconfExt] VideoOutSetGamma(%.2f)\n", static_cast<double>(gamma));
}

// On false *out is left unset, so the caller must not read it.
bool video_out_gamma_argument(float* out) {
    const PpuContext* ctx = ppu_current_context();
    // The game library may supply no register reader, and the calling thread may have no guest
    // context.
    if (!ppu_game.fpr || !ctx) return false;
    *out = static_cast<float>(ppu_game.fpr(ctx, kFloatArgument));
    return true;
}

uint64_t cellAudioOutGetSoundAvailability(HLE_ARGS) {
    return audio_out_sound_availability(hle_u32(r4), hle_u32(r5));
}
uint64_t cellAudioOutGetSoundAvailability2(HLE_ARGS) {
    return audio_out_sound_availability2(hle_u32(r4), hle_u32(r5), hle_u32(r6));
}
uint64_t cellAudioOutGetDeviceInfo(HLE_ARGS) {
    return audio_out_get_device_info(hle_u32(r3), hle_u32(r4), hle_u32(r5));
}
uint64_t cellAudioOutGetConfiguration(HLE_ARGS) {
    return audio_out_get_configuration(hle_u32(r4));
}
uint64_t cellAudioOutGetState(HLE_ARGS) {
    return audio_out_get_state(hle_u32(r3), hle_u32(r5));
}
// Accepts the request and changes nothing: a later configuration query still reports stereo.
uint64_t cellAudioOutConfigure(HLE_ARGS) {
    std::printf("[cellAvconfExt] AudioOutConfigure(audioOut=%u) -> ok\n", hle_u32(r3));
    return 0;
}
uint64_t cellAudioOutSetCopyControl(HLE_ARGS) {
    std::printf("[cellAvconfExt] AudioOutSetCopyControl(control=%u)\n", hle_u32(r4));
    return 0;
}
uint64_t cellAudioOutGetNumberOfDevice(HLE_ARGS) {
    return 1;
}
uint64_t cellVideoOutGetGamma(HLE_ARGS) {
    return video_out_get_gamma(hle_u32(r4));
}
uint64_t cellVideoOutSetGamma(HLE_ARGS) {
    float gamma;
    if (video_out_gamma_argument(&gamma)) {
        video_out_set_gamma(gamma);
    } else if (!g_gamma_unreadable_said.exchange(true)) {
        std::printf(
            "[cellAvconfExt] VideoOutSetGamma: the float argument cannot be read -- gamma kept at %.2f\n",
            static_cast<double>(gamma_now()));
    }
    return 0;
}
