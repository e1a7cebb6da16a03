// cellAdecAtrac3p and cellAdecCelp8: eight silent slots each.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "libs/cellAdec.h"
#include "src/core/memory/hle_store.h"
#include "src/core/memory/vm.h"

namespace {

constexpr uint32_t kSlots = 8;
constexpr uint32_t kA3pArg = 0x80612103, kA3pBusy = 0x80612104;
constexpr uint32_t kCelpArg = 0x80612203, kCelpBusy = 0x80612204;
// 2048 samples of 16 bits make the 4096 bytes per channel.
constexpr uint32_t kA3pBytesPerChannel = 4096, kA3pSamples = 2048, kA3pBits = 16;
// 160 samples of two bytes each make the 320 bytes.
constexpr uint32_t kCelpBytes = 320, kCelpSamples = 160, kCelpDefaultRate = 6200;

struct A3pSlot {
    bool open;
    uint32_t channels, rate;
};
struct CelpSlot {
    bool open;
    uint32_t bit_rate;
};

// Guards both slot tables. The handle a guest receives is the index of its slot.
std::mutex g_lock;
A3pSlot g_a3p[kSlots];
CelpSlot g_celp[kSlots];

// Takes 64-bit values so that an address near the top of the 32-bit range can't wrap past the
// test.
bool direct_in_guest(uint64_t a, uint64_t n) {
    return a != 0 && a + n <= vm_guest_top();
}
// For optional results: an address that is null or out of range is skipped without an error.
void out_word(uint32_t a, uint32_t v) {
    if (direct_in_guest(a, 4)) hle_store_be32(a, v);
}
// Does no range check; callers must have tested the whole span first.
void zero_guest(uint32_t a, uint32_t n) {
    std::memset(vm_base + a, 0, n);
}

} // namespace

uint32_t adec_atrac3p_open(uint32_t param, uint32_t handle_out) {
    std::printf("[cellAdecAtrac3p] Open()\n");
    if (!direct_in_guest(handle_out, 4)) return kA3pArg;
    std::lock_guard<std::mutex> hold(g_lock);
    for (uint32_t i = 0; i < kSlots; i++)
        if (!g_a3p[i].open) {
            // An unreadable parameter block is not an error: the slot falls back to 2 channels at
            // 48000 Hz.
            bool have = direct_in_guest(param, 8);
            g_a3p[i] = {true, have ? vm_read32(param) : 2, have ? vm_read32(param + 4) : 48000};
            hle_store_be32(handle_out, i);
            return 0;
        }
    return kA3pBusy;
}

uint32_t adec_atrac3p_close(uint32_t slot) {
    std::printf("[cellAdecAtrac3p] Close(%u)\n", slot);
    std::lock_guard<std::mutex> hold(g_lock);
    if (slot >= kSlots || !g_a3p[slot].open) return kA3pArg;
    // Clearing the slot also resets open, so the next Open can reuse it.
    g_a3p[slot] = {};
    return 0;
}

uint32_t adec_atrac3p_decode(uint32_t slot, uint32_t pcm, uint32_t pcm_size, uint32_t info_out) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (slot >= kSlots || !pcm || !g_a3p[slot].open) return kA3pArg;
    const A3pSlot& s = g_a3p[slot];
    // The channel count comes from the guest unchecked. In 32 bits 0x100000 channels * 4096 would
    // wrap to 0 and pass the size test below.
    uint64_t bytes = uint64_t(s.channels) * kA3pBytesPerChannel;
    // A buffer that is too small is refused whole, with nothing written.
    if (pcm_size < bytes || !direct_in_guest(pcm, bytes)) return kA3pArg;
    zero_guest(pcm, static_cast<uint32_t>(bytes));
    // The info block is optional; the decode succeeds without it.
    if (direct_in_guest(info_out, 16)) {
        hle_store_be32(info_out, s.channels);
        hle_store_be32(info_out + 4, s.rate);
        hle_store_be32(info_out + 8, kA3pSamples);
        hle_store_be32(info_out + 12, kA3pBits);
    }
    return 0;
}

uint32_t adec_atrac3p_reset(uint32_t slot) {
    std::lock_guard<std::mutex> hold(g_lock);
    // Silence carries no decoder state, so a reset only confirms that the slot is open.
    return slot < kSlots && g_a3p[slot].open ? 0 : kA3pArg;
}

uint32_t adec_atrac3p_get_pcm_info(uint32_t slot, uint32_t out) {
    std::lock_guard<std::mutex> hold(g_lock);
    // Here the output block is the whole point of the call, so a bad address is an error, unlike
    // in the decode.
    if (slot >= kSlots || !direct_in_guest(out, 16) || !g_a3p[slot].open) return kA3pArg;
    const A3pSlot& s = g_a3p[slot];
    hle_store_be32(out, s.channels);
    hle_store_be32(out + 4, s.rate);
    hle_store_be32(out + 8, kA3pSamples);
    hle_store_be32(out + 12, kA3pBits);
    return 0;
}

uint32_t adec_celp8_open(uint32_t param, uint32_t handle_out) {
    std::printf("[cellAdecCelp8] Open()\n");
    if (!direct_in_guest(handle_out, 4)) return kCelpArg;
    std::lock_guard<std::mutex> hold(g_lock);
    for (uint32_t i = 0; i < kSlots; i++)
        if (!g_celp[i].open) {
            // Without a readable parameter the bit rate defaults to 6200. It is stored but has no
            // effect on the decode, whose output size is fixed.
            g_celp[i] = {true, direct_in_guest(param, 4) ? vm_read32(param) : kCelpDefaultRate};
            hle_store_be32(handle_out, i);
            return 0;
        }
    return kCelpBusy;
}

uint32_t adec_celp8_close(uint32_t slot) {
    std::printf("[cellAdecCelp8] Close(%u)\n", slot);
    std::lock_guard<std::mutex> hold(g_lock);
    if (slot >= kSlots || !g_celp[slot].open) return kCelpArg;
    g_celp[slot] = {};
    return 0;
}

uint32_t adec_celp8_decode(uint32_t slot, uint32_t pcm, uint32_t count_out) {
    std::lock_guard<std::mutex> hold(g_lock);
    // There is no size argument, so the guest buffer must have room for the full 320 bytes.
    if (slot >= kSlots || !pcm || !g_celp[slot].open || !direct_in_guest(pcm, kCelpBytes)) return kCelpArg;
    zero_guest(pcm, kCelpBytes);
    // The count is in samples, not bytes.
    out_word(count_out, kCelpSamples);
    return 0;
}

uint32_t adec_celp8_reset(uint32_t slot) {
    std::lock_guard<std::mutex> hold(g_lock);
    // As with the ATRAC3plus slots, only the slot's validity is checked.
    return slot < kSlots && g_celp[slot].open ? 0 : kCelpArg;
}
