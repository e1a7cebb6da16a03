/*
 * Turns the text of the parsed ini file and the environment into the numbers, modes and paths of
 * pad_settings. pad_config_load drives it: for settings with a variable it reads the file's value
 * first and hands it to pad_override as the fallback. The small parsers accept missing text, so an
 * absent key ends in a default. pad_ini must be filled before the load, and the ports come last
 * because they depend on the general SOCD mode and the scripted files.
 */
#include "input/pad_config.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "input/pad_ini.h"
#include "src/core/process/env.h"

namespace {

// The Low constants are the first values kept as they are; anything below them becomes the
// matching Min.
constexpr int kTapPeriodMin = 250, kTapPeriodLow = 251, kTapMax = 10000;
constexpr int kTapAgeMin = 20, kTapAgeLow = 21;
constexpr int kDevicePrefix = 6; // "xinput", "dinput"
constexpr int kIdText = 9;       // "VVVV:PPPP"

bool word(const char* text, const char* w) {
    return pad_ini_same(text, w);
}

// Text after the number is ignored, so "12ms" gives 12. Without a digit it returns false and
// leaves *out untouched, which callers use to keep their own default.
bool leading_int(const char* text, int* out) {
    const char* p = text;
    while (*p == ' ' || *p == '\t')
        p++;
    const char* digits = p + ((*p == '-' || *p == '+') ? 1 : 0);
    if (*digits < '0' || *digits > '9') return false;
    // The base is fixed at 10, so "0x10" reads as 0. Values too large for an int are held at its
    // limits instead of wrapping.
    long long v = std::strtoll(p, nullptr, 10);
    *out = v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int>(v);
    return true;
}

// With 251, 250 and 10000, a value of 100 becomes 250, 251 stays and 20000 becomes 10000.
int clamp(int v, int low_below, int low, int high) {
    return v < low_below ? low : v > high ? high : v;
}

const char* general(const char* key) {
    return pad_ini_value(&pad_ini, pad_ini_section(&pad_ini, "general"), key);
}

} // namespace

bool pad_parse_flag_or_int(const char* text, int* out) {
    if (word(text, "on") || word(text, "yes") || word(text, "true")) return *out = 1, true;
    if (word(text, "off") || word(text, "no") || word(text, "false")) return *out = 0, true;
    return leading_int(text, out);
}

int pad_config_int(const char* key, int def) {
    const char* v = general(key);
    if (!v || !v[0]) return def;
    // Text that is neither a number nor a flag word leaves this 0, so it gives 0 and not def;
    // pad_override keeps its fallback instead.
    int out = 0;
    pad_parse_flag_or_int(v, &out);
    return out;
}

int pad_override(const char* variable, int value) {
    const char* v = env_get(variable);
    // A variable that is set but empty counts as not set.
    if (!v || !v[0]) return value;
    int out = value;
    if (!pad_parse_flag_or_int(v, &out)) {
        std::printf("[pad] %s=%s: not a number or on/off -- ignored\n", variable, v);
        return value;
    }
    return out;
}

int pad_parse_socd(const char* text, int def) {
    if (!text || !text[0]) return def;
    if (word(text, "off") || word(text, "0")) return PAD_SOCD_OFF;
    if (word(text, "neutral")) return PAD_SOCD_NEUTRAL;
    if (word(text, "up")) return PAD_SOCD_UP;
    if (word(text, "last")) return PAD_SOCD_LAST;
    std::printf("[pad] unknown socd mode '%s'\n", text);
    return def;
}

// Ports count from 1 in the text and from 0 in the result: "3" gives 2. Zero or text without a
// number gives -1, while a number outside 1 to PAD_PORTS gives def.
int pad_parse_keyboard_port(const char* text, int def) {
    if (!text || !text[0]) return def;
    if (word(text, "off") || word(text, "none")) return -1;
    int n = 0;
    leading_int(text, &n);
    if (n >= 1 && n <= PAD_PORTS) return n - 1;
    return n == 0 ? -1 : def;
}

// Missing text and "auto" leave the port as it is, so the caller must set its defaults first, as
// pad_config_load does.
void pad_parse_device(const char* text, PadPortConfig* port) {
    if (!text || !text[0] || word(text, "auto")) return;
    if (word(text, "none")) {
        port->mode = PAD_MODE_NONE;
        return;
    }
    // Six letters at most go into eight zeroed bytes, so the prefix is always terminated for the
    // comparisons.
    char lower[8] = {};
    for (int i = 0; i < kDevicePrefix && text[i]; i++)
        lower[i] = static_cast<char>(std::tolower(text[i]));
    // Only text after a colon directly behind the prefix counts as an argument; otherwise rest is
    // null.
    const char* rest =
        std::strlen(text) > kDevicePrefix && text[kDevicePrefix] == ':' ? text + kDevicePrefix + 1 : nullptr;
    if (std::strcmp(lower, "xinput") == 0) {
        port->mode = PAD_MODE_XINPUT;
        port->xinput_index = -1;
        int index = -1;
        if (rest && leading_int(rest, &index)) port->xinput_index = index;
        return;
    }
    if (std::strcmp(lower, "dinput") == 0) {
        port->mode = PAD_MODE_DINPUT;
        if (!rest) return;
        unsigned vid = 0, pid = 0;
        // The exact shape is checked first because sscanf alone would also accept shorter numbers.
        // "054C:0CE6" fills vid and pid, while "054C:0CEG" is taken as a device name.
        bool hex = std::strlen(rest) == kIdText && rest[4] == ':';
        for (int i = 0; hex && i < kIdText; i++)
            hex = i == 4 || std::isxdigit(static_cast<unsigned char>(rest[i]));
        if (hex && std::sscanf(rest, "%4x:%4x", &vid, &pid) == 2) {
            port->vid = static_cast<uint16_t>(vid);
            port->pid = static_cast<uint16_t>(pid);
        } else {
            std::snprintf(port->name, sizeof port->name, "%s", rest);
        }
        return;
    }
    std::printf("[pad] unknown device '%s' (auto | none | xinput[:N] | dinput[:VVVV:PPPP | :name])\n", text);
}

// The output is emptied first, so after a refusal it is an empty string; pad_config_load tests
// that instead of the result. The buffer must hold PAD_PATH_MAX + 1 bytes.
bool pad_keep_path(const char* what, const char* value, char* out) {
    out[0] = 0;
    if (!value || !value[0]) return false;
    if (std::strlen(value) > PAD_PATH_MAX) {
        std::printf("[pad] %s: the path is longer than %d characters -- not used\n", what, PAD_PATH_MAX);
        return false;
    }
    std::memcpy(out, value, std::strlen(value) + 1);
    return true;
}

void pad_config_load() {
    PadSettings& s = pad_settings;
    s.xinput = pad_config_int("xinput", 1);
    s.dinput = pad_config_int("dinput", 1);
    s.dinput_all = pad_override("PS3_PAD_DINPUT_ALL", pad_config_int("dinput_all", 0));
    // Without its own key, hid follows the dinput setting, which must therefore be read before it.
    s.hid = pad_override("PS3_PAD_HID", pad_config_int("hid", s.dinput)) != 0;
    s.steam_input = pad_override("PS3_PAD_STEAM_INPUT", pad_config_int("steam_input", 1)) != 0;
    s.background = pad_config_int("background", 1);
    s.keyboard_port = pad_parse_keyboard_port(general("keyboard"), 0);
    s.keyboard2_port = pad_parse_keyboard_port(general("keyboard2"), 1);
    // The presence of the variable is enough, whatever its value, and it overrides both keyboard
    // keys.
    if (env_get("PAD_NO_KEYBOARD")) s.keyboard_port = s.keyboard2_port = -1;
    s.min_ports = pad_config_int("min_ports", 1);
    const char* mirror = general("mirror_stick");
    // A missing key and an unknown word both give the keyboard mode.
    s.mirror_stick = !mirror                                    ? PAD_MIRROR_KEYBOARD
                     : word(mirror, "all")                      ? PAD_MIRROR_ALL
                     : word(mirror, "off") || word(mirror, "0") ? PAD_MIRROR_OFF
                                                                : PAD_MIRROR_KEYBOARD;
    s.log = pad_override("PS3_PAD_LOG", pad_config_int("log", 0));
    s.latency_log = pad_override("PS3_PAD_LATENCY", pad_config_int("latency_log", 0));
    s.min_interval_us = pad_override("PS3_PAD_MIN_INTERVAL_US", pad_config_int("min_interval_us", 1000));
    s.tap_latch.store(pad_override("PAD_TAP_LATCH", pad_config_int("tap_latch", 1)) != 0);
    s.tap_period_us = clamp(pad_override("PAD_TAP_PERIOD_US", pad_config_int("tap_period_us", 1000)),
                            kTapPeriodLow, kTapPeriodMin, kTapMax);
    s.tap_max_age_ms = clamp(pad_override("PAD_TAP_MAX_AGE_MS", pad_config_int("tap_max_age_ms", 250)),
                             kTapAgeLow, kTapAgeMin, kTapMax);
    s.socd = pad_parse_socd(general("socd"), PAD_SOCD_NEUTRAL);

    pad_keep_path("PS3_KEYS_FAKE", env_get("PS3_KEYS_FAKE"), s.keys_fake_file);
    pad_keep_path("PS3_PAD_FILE", env_get("PS3_PAD_FILE"), s.pad_file[0]);
    pad_keep_path("PS3_PAD_FILE2", env_get("PS3_PAD_FILE2"), s.pad_file[1]);
    // Devices are used by default. With a scripted file they are off, unless PS3_PAD_DEVICES holds
    // a number, which is then taken.
    s.devices_used = 1;
    if (s.pad_file[0][0] || s.pad_file[1][0]) {
        int n = 0;
        const char* d = env_get("PS3_PAD_DEVICES");
        s.devices_used = d && leading_int(d, &n) ? n : 0;
    }
    for (int i = 0; i < PAD_PORTS; i++) {
        PadPortConfig& p = s.port[i];
        // The port is reset before its section is read, because pad_parse_device writes only the
        // fields its text names.
        p = PadPortConfig{};
        p.mode = PAD_MODE_AUTO;
        p.xinput_index = -1;
        char name[16];
        std::snprintf(name, sizeof name, "port%d", i + 1);
        int sec = pad_ini_section(&pad_ini, name);
        pad_parse_device(pad_ini_value(&pad_ini, sec, "device"), &p);
        const char* stick = pad_ini_value(&pad_ini, sec, "stick");
        p.stick_dpad = stick && word(stick, "dpad");
        // A port without its own socd value, or with an unknown one, inherits the general mode.
        p.socd = pad_parse_socd(pad_ini_value(&pad_ini, sec, "socd"), s.socd);
        // A scripted file wins over the port's device line, so this must follow pad_parse_device.
        if (i < 2 && s.pad_file[i][0]) p.mode = PAD_MODE_NONE;
    }
}
