// The back end's one-time start-up: settings, keyboard players, devices and the two threads, in the
// order the settings need (the devices' bindings read the parsed file; the threads read the table).
#include <cstdio>
#include <cstring>
#include <mutex>

#include "host/coarse_clock.h"
#include "host/process.h"
#include "host/tick_clock.h"
#include "input/pad_assign.h"
#include "input/pad_config.h"
#include "input/pad_device.h"
#include "input/pad_hid.h"
#include "input/pad_host.h"
#include "input/pad_ini.h"
#include "input/pad_settings.h"
#include "input/pad_state.h"
#include "input/pad_steam.h"
#include "src/core/process/env.h"

PadBindingSet pad_keyboard_sets[2];

namespace {

constexpr const char* kFileName = "controls.ini";

// Where the file is read from: PS3_CONTROLS alone when set, else beside the program, else the
// working folder. Keeps the path in the settings; false for the built-in defaults.
bool locate_and_read() {
    PadSettings& s = pad_settings;
    const char* named = env_get("PS3_CONTROLS");
    if (named && named[0]) {
        // A named file is final: if its path cannot be kept or the file cannot be read, the
        // defaults apply and the other places are not tried. The path may have been kept before
        // the read failed, so it is emptied again.
        if (pad_keep_path("PS3_CONTROLS", named, s.controls_path) && pad_ini_read_file(named)) return true;
        std::printf("[pad] PS3_CONTROLS=%s: cannot open, using defaults\n", named);
        s.controls_path[0] = 0;
        return false;
    }
    const char* program = host_program_path();
    if (program && std::strlen(program) < PAD_PATH_MAX + 1) {
        const char* slash = std::strrchr(program, '/');
        const char* back = std::strrchr(program, '\\');
        // Either separator may end the folder, and the later one counts. "/opt/game/run" has its
        // last slash at 9, so ten characters are kept and the path is "/opt/game/controls.ini".
        // Without a separator the bare file name remains.
        if (back > slash) slash = back;
        // The spare room lets a path that is too long be written whole and then refused by the
        // length test, instead of being cut to a different name.
        char path[PAD_PATH_MAX + 32];
        int folder = slash ? static_cast<int>(slash - program + 1) : 0;
        std::snprintf(path, sizeof path, "%.*s%s", folder, program, kFileName);
        if (std::strlen(path) <= PAD_PATH_MAX && pad_ini_read_file(path)) {
            std::memcpy(s.controls_path, path, std::strlen(path) + 1);
            return true;
        }
    }
    if (pad_ini_read_file(kFileName)) {
        std::memcpy(s.controls_path, kFileName, std::strlen(kFileName) + 1);
        return true;
    }
    return false;
}

// Loads the key bindings of both players, so the configuration must be loaded first. Both sets are
// cleared even for an absent player, which leaves a count of 0.
void keyboard_players() {
    PadSettings& s = pad_settings;
    int32_t* ports[2] = {&s.keyboard_port, &s.keyboard2_port};
    const char* names[2] = {"keys1", "keys2"};
    for (int i = 0; i < 2; i++) {
        pad_binding_set_clear(&pad_keyboard_sets[i]);
        if (*ports[i] < 0) continue;
        pad_load_bindings(&pad_keyboard_sets[i], PAD_BIND_KEYS, *ports[i], 0, 0, names[i]);
        // A player without bindings is switched off here, so sampling and the start-up messages
        // see one state.
        if (pad_keyboard_sets[i].count == 0) *ports[i] = -1;
    }
}

// Runs the enumerations the host provides, then assigns ports. The exclusive lock covers the
// assignment, because sampling reads each device's port under a shared hold.
void discover() {
    const PadHostOps& h = pad_host_ops;
    if (h.enum_xinput) h.enum_xinput();
    if (h.enum_hid) h.enum_hid();
    if (h.enum_dinput) h.enum_dinput();
    std::unique_lock lock(pad_devices.lock);
    pad_assign_ports();
}

// Printed after the players are loaded, since loading can turn a port to -1 and fills in the
// layout names.
void messages() {
    const PadSettings& s = pad_settings;
    if (s.keyboard_port >= 0)
        std::printf("[pad] keyboard -> port %d, layout %s (only while the game window has focus)\n",
                    s.keyboard_port + 1, pad_keyboard_sets[0].layout);
    if (s.keys_fake_file[0] && (s.keyboard_port >= 0 || s.keyboard2_port >= 0))
        std::printf(
            "[pad] keyboard: the keys held are read from %s (PS3_KEYS_FAKE), with or without the focus\n",
            s.keys_fake_file);
    if (s.keyboard2_port >= 0)
        std::printf("[pad] keyboard player 2 -> port %d, layout %s\n", s.keyboard2_port + 1,
                    pad_keyboard_sets[1].layout);
    for (int i = 0; i < 2; i++)
        if (s.pad_file[i][0]) std::printf("[pad] port %d: scripted from %s\n", i + 1, s.pad_file[i]);
    std::fflush(stdout);
}

} // namespace

void pad_backend_init() {
    // The clock figures come first because the tick conversions below use them.
    pad_qpc_frequency = host_ticks_frequency();
    // Left at 0 unless the division is exact: 10000000 ticks a second gives 10, while 3579545
    // gives 0.
    pad_ticks_per_us = pad_qpc_frequency % 1000000 == 0 ? pad_qpc_frequency / 1000000 : 0;
    pad_coarse_lag_ms = host_coarse_lag_ms();
    for (PadBackendPort& p : pad_ports)
        pad_port_clear(&p);
    // The reset must come before anything is read, or it would wipe the loaded values.
    pad_settings_reset(&pad_settings);
    PadSettings& s = pad_settings;
    bool read = locate_and_read();
    pad_config_load();
    pad_steam_load_lists();
    pad_hid_fake_load();
    // Needs both the frequency and the loaded settings. 250 ms at 10000000 ticks a second is
    // 2500000 ticks.
    pad_tap_max_age_ticks = pad_us_to_ticks(int64_t{s.tap_max_age_ms} * 1000);
    keyboard_players();
    std::printf("[pad] controls: %s\n",
                read ? s.controls_path
                     : "built-in defaults (no controls.ini; PS3_CONTROLS=<file> to choose one)");
    const char* api = pad_host_ops.joystick_api ? pad_host_ops.joystick_api : "DirectInput";
    // If the host's start call fails, DirectInput is turned off and start-up goes on with the
    // other kinds of device.
    if (s.devices_used && pad_host_ops.start && !pad_host_ops.start()) s.dinput = 0;
    if (s.devices_used) {
        pad_steam_start_message();
        if (s.dinput && !s.hid)
            std::printf("[pad] hid = 0: DualShock 4 / DualSense through %s only (no input from a Bluetooth "
                        "pad in its "
                        "extended mode)\n",
                        api);
        // Discovery and assignment run once here, before the threads start, so the first sampling
        // can already find its devices.
        discover();
    } else {
        std::printf(
            "[pad] scripted input (PS3_PAD_FILE*): physical pads ignored (PS3_PAD_DEVICES=1 to use them)\n");
    }
    messages();
    // With physical devices ignored there is nothing to discover, so the watcher is not started.
    // The sampler depends on the tap latch alone and runs for scripted input too.
    if (s.devices_used) pad_watcher_start();
    if (s.tap_latch.load())
        pad_sampler_start();
    else
        std::printf(
            "[pad] tap latch off (PAD_TAP_LATCH=0): devices are read only when the game reads the pad\n");
    std::fflush(stdout);
}
