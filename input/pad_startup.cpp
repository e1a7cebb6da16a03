// The back end's one-time start-up.
#include <cstdio>

#include "input/pad_device.h"
#include "input/pad_settings.h"
#include "input/pad_state.h"
#include "src/kernel/lv2_time.h"

PadBindingSet pad_keyboard_sets[2];

void pad_backend_init() {
    int64_t f = lv2_qpc_frequency();
    pad_qpc_frequency = f ? f : 1;
    for (PadBackendPort& p : pad_ports)
        pad_port_clear(&p);
    pad_settings_reset(&pad_settings);
    std::fflush(stdout);
}
