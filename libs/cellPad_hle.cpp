// The process's cellPad over the pad back end, and the guest functions' thin handlers.
#include <cstring>

#include "input/pad_backend.h"
#include "input/pad_keys.h"
#include "libs/cellPad.h"
#include "libs/hle_args.h"
#include "libs/sysui_state.h"

namespace {

// The host entries take a host record: r4 is its host address, as the runtime's layers call them.
PadData* host_record(uint64_t r) {
    // The whole register is used, as a host pointer may need all 64 bits. A null passes through
    // and the library answers it with PAD_EINVAL.
    return reinterpret_cast<PadData*>(static_cast<uintptr_t>(r));
}

} // namespace

PadBackendCalls pad_backend_calls() {
    // Filled by position, so the order must follow the members of PadBackendCalls.
    return {pad_backend_start, pad_connected, pad_backend_sample,  pad_min_interval_us,
            pad_log_level,     pad_rumble,    pad_rumble_stop_all, pad_latency_note};
}

PadLib& pad_lib() {
    // Built on the first call. The injector is created while the arguments are evaluated, so it is
    // complete before the library and is destroyed after it.
    static PadLib lib({pad_backend_calls(), &pad_injector(), sysui_pad_swallowed});
    return lib;
}

int32_t pad_ui_focused() {
    return pad_focus() ? 1 : 0;
}

uint64_t cellPadInit(HLE_ARGS) {
    // Error codes are unsigned 32-bit values, so they widen to the 64-bit result with zeros above.
    return pad_lib().init(hle_u32(r3));
}
uint64_t cellPadEnd(HLE_ARGS) {
    return pad_lib().end();
}
uint64_t cellPad_poll(HLE_ARGS) {
    pad_lib().poll();
    return 0;
}
uint64_t cellPadGetData(HLE_ARGS) {
    return pad_lib().get_data(hle_u32(r3), hle_u32(r4));
}
uint64_t cellPadGetInfo(HLE_ARGS) {
    return pad_lib().get_info(hle_u32(r3));
}
uint64_t cellPadGetInfo2(HLE_ARGS) {
    return pad_lib().get_info2(hle_u32(r3));
}
uint64_t cellPadPeriphGetInfo(HLE_ARGS) {
    return pad_lib().periph_get_info(hle_u32(r3));
}
uint64_t cellPadSetPortSetting(HLE_ARGS) {
    return pad_lib().set_port_setting(hle_u32(r3), hle_u32(r4));
}
uint64_t cellPadInfoPressMode(HLE_ARGS) {
    return pad_lib().info_press_mode(hle_u32(r3));
}
uint64_t cellPadSetPressMode(HLE_ARGS) {
    return pad_lib().set_press_mode(hle_u32(r3), hle_u32(r4));
}
uint64_t cellPadGetCapabilityInfo(HLE_ARGS) {
    return pad_lib().get_capability_info(hle_u32(r3), hle_u32(r4));
}
uint64_t cellPadSetActDirect(HLE_ARGS) {
    return pad_lib().set_act_direct(hle_u32(r3), hle_u32(r4));
}
uint64_t cellPadClearBuf(HLE_ARGS) {
    return pad_lib().clear_buf(hle_u32(r3));
}
uint64_t cellPad_sample_local(HLE_ARGS) {
    // The signed result goes through uint32_t first; widened directly, 0x80121102 would become
    // 0xFFFFFFFF80121102 and no longer equal PAD_EINVAL.
    return static_cast<uint32_t>(pad_lib().sample_local(hle_u32(r3), host_record(r4)));
}
uint64_t cellPad_peek_local(HLE_ARGS) {
    return static_cast<uint32_t>(pad_lib().peek_local(hle_u32(r3), host_record(r4)));
}
uint64_t cellPad_ui_focused(HLE_ARGS) {
    return static_cast<uint32_t>(pad_ui_focused());
}
uint64_t cellPad_local_connected(HLE_ARGS) {
    // Takes the low 32 bits as signed, so a port of -1 reaches the back end as -1.
    return static_cast<uint32_t>(pad_lib().local_connected(static_cast<int32_t>(r3)));
}
