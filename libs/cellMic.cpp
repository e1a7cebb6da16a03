/*
 * Answers microphone calls as a system with no microphone attached. The one piece of state is an
 * atomic flag set by mic_init and cleared by mic_end; opening, starting and reading report
 * MIC_ENODEVICE, and the type, signal and GUID queries store zeros.
 */
#include <atomic>
#include <cstdio>

#include "libs/cellMouse.h"
#include "libs/hle_args.h"
#include "src/core/memory/hle_store.h"
#include "src/core/memory/vm.h"

namespace {

std::atomic<bool> g_mic_initialised{false};

} // namespace

uint32_t mic_init() {
    std::puts("[cellMic] Init()");
    // exchange returns the old value, so of two threads racing to initialise, just one gets 0.
    return g_mic_initialised.exchange(true) ? MIC_EALREADY : 0;
}

uint32_t mic_end() {
    std::puts("[cellMic] End()");
    // Ending without a prior init also succeeds.
    g_mic_initialised = false;
    return 0;
}

uint32_t mic_open(int32_t device) {
    std::printf("[cellMic] Open(%d) - no device\n", device);
    return MIC_ENODEVICE;
}

uint32_t mic_read(uint32_t out_word) {
    // The output word is optional; the result is the same either way.
    if (hle_record_ok(out_word, 4)) hle_store_be32_zero(out_word);
    return MIC_ENODEVICE;
}

uint32_t mic_get_device_attr(uint32_t attribute) {
    // A null attribute is reported ahead of the missing device.
    return attribute ? MIC_ENODEVICE : MIC_EINVAL;
}

uint32_t mic_zero_word_out(uint32_t out) {
    if (!hle_record_ok(out, 4)) return MIC_EINVAL;
    hle_store_be32_zero(out);
    return 0;
}

uint32_t mic_set_notify_callback() {
    // Of these calls, only this one requires mic_init to have run.
    return g_mic_initialised ? 0 : MIC_ENOINIT;
}

uint32_t mic_get_device_guid(uint32_t out) {
    if (!hle_record_ok(out, 8)) return MIC_EINVAL;
    hle_store_be64(out, 0);
    return 0;
}

uint64_t cellMicInit(HLE_ARGS) {
    return mic_init();
}
uint64_t cellMicEnd(HLE_ARGS) {
    return mic_end();
}
uint64_t cellMicOpen(HLE_ARGS) {
    return mic_open(static_cast<int32_t>(r3));
}
uint64_t cellMicStart(HLE_ARGS) {
    return MIC_ENODEVICE;
}
uint64_t cellMicRead(HLE_ARGS) {
    return mic_read(hle_u32(r6));
}
uint64_t cellMicGetDeviceAttr(HLE_ARGS) {
    return mic_get_device_attr(hle_u32(r4));
}
uint64_t cellMicGetType(HLE_ARGS) {
    return mic_zero_word_out(hle_u32(r4));
}
uint64_t cellMicGetSignalState(HLE_ARGS) {
    return mic_zero_word_out(hle_u32(r4));
}
uint64_t cellMicSetNotifyCallback(HLE_ARGS) {
    return mic_set_notify_callback();
}
uint64_t cellMicGetDeviceGUID(HLE_ARGS) {
    return mic_get_device_guid(hle_u32(r4));
}
