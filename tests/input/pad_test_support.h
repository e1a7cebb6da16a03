#pragma once
// The pad back end in tests: started once per process with no devices, no threads and no file, then
// each case puts the settings, ports and device table it needs in place.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "host/process.h"
#include "input/pad_backend.h"
#include "input/pad_device.h"
#include "input/pad_settings.h"
#include "input/pad_state.h"

// A device whose readings the case sets; it counts reads and keeps the motor speeds it was sent.
struct FakePad {
    PadDeviceInput input{};
    bool fail = false;
    int reads = 0;
    std::vector<std::pair<uint16_t, uint16_t>> rumbles;
};

inline bool fake_read(PadDevice* d, PadDeviceInput* out) {
    auto* f = static_cast<FakePad*>(d->handle);
    f->reads++;
    if (f->fail) return false;
    *out = f->input;
    return true;
}
inline void fake_rumble(PadDevice* d, uint16_t low, uint16_t high) {
    static_cast<FakePad*>(d->handle)->rumbles.push_back({low, high});
}
inline void fake_close(PadDevice*) {}
inline const PadDeviceOps fake_ops = {fake_read, fake_rumble, fake_close};

// The environment the back end starts with in tests: no file, a scripted port (so no device is
// looked for and no watcher starts), no sampler thread, no keyboard.
inline void pad_test_restore_env() {
    host_setenv("PS3_CONTROLS", "/nonexistent/qvra-test-controls.ini");
    host_setenv("PS3_PAD_FILE", "/nonexistent/qvra-test-pad.txt");
    host_setenv("PAD_TAP_LATCH", "0");
    host_setenv("PAD_NO_KEYBOARD", "1");
}

inline void pad_test_start() {
    static std::once_flag once;
    std::call_once(once, [] {
        pad_test_restore_env();
        pad_backend_start();
    });
}

// Every port, the table and the settings back to a known state: devices read, tap latch on, no
// keyboard players, no files.
inline void pad_test_reset() {
    pad_test_start();
    std::unique_lock lock(pad_devices.lock);
    pad_devices_clear();
    for (PadBackendPort& p : pad_ports)
        pad_port_clear(&p);
    pad_settings_reset(&pad_settings);
    pad_settings.keyboard_port = pad_settings.keyboard2_port = -1;
    pad_keyboard_sets[0].count = pad_keyboard_sets[1].count = 0;
}

// Puts a fake device on a port with a binding set of (code, mask) pairs and the given axes.
inline PadDevice* pad_test_device(FakePad* fake, int32_t kind, int port,
                                  std::initializer_list<std::pair<int, PadButtons>> bindings = {}) {
    std::unique_lock lock(pad_devices.lock);
    PadDevice* d = pad_device_add(kind, &fake_ops);
    d->handle = fake;
    d->port = port;
    std::snprintf(d->name, sizeof d->name, "fake");
    for (auto [code, mask] : bindings)
        d->bindings.binding[d->bindings.count++] = {static_cast<uint16_t>(code), mask};
    return d;
}
