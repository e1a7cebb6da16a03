// Building a binding set: its preset, macros and the lines of up to three controls.ini sections.
#include <cstdio>
#include <cstring>

#include "input/pad_bindings.h"
#include "input/pad_ini.h"

namespace {

constexpr int kLineInputs = 16;
// Equal to PAD_INI_VALUE_MAX, so a value from the file is not cut when it is copied.
constexpr int kValueMax = 199;

// apply_lines copies lines into a buffer that holds 511 characters, so a longer preset would lose
// its end.
struct Preset {
    const char* name;
    int32_t kind;
    const char* lines; // key=value, separated by ';'
};

constexpr const char* kOstrak = "UP=W;LEFT=A;DOWN=S;RIGHT=D;1=U;2=I;3=J;4=K;1+2=O;3+4=L;L1=Y;R1=P;L2=H;R2="
                                "SEMICOLON;START=ENTER;SELECT=BACKSPACE";

// Names are matched together with the kind, so "ps" asked of an XInput pad is unknown. Presets are
// applied without override: an input named on two lines presses the buttons of both.
constexpr Preset kPresets[] = {
    {"classic", PAD_BIND_KEYS,
     "UP=UP;DOWN=DOWN;LEFT=LEFT;RIGHT=RIGHT;SQUARE=A;TRIANGLE=S;CROSS=Z;CIRCLE=X;L1=Q;R1=W;L2=1;R2=2;START="
     "ENTER;"
     "SELECT=TAB"},
    {"ostrak", PAD_BIND_KEYS, kOstrak},
    {"wasd", PAD_BIND_KEYS, kOstrak},
    {"numpad", PAD_BIND_KEYS,
     "UP=UP;DOWN=DOWN;LEFT=LEFT;RIGHT=RIGHT;1=NUM4;2=NUM5;3=NUM1;4=NUM2;1+2=NUM6;3+4=NUM3;L1=NUM7;R1=NUM8;L2="
     "NUM9;"
     "R2=NUM0;START=NUMADD;SELECT=NUMSUB"},
    {"standard", PAD_BIND_XINPUT,
     "UP=DUP;DOWN=DDOWN;LEFT=DLEFT;RIGHT=DRIGHT;CROSS=A;CIRCLE=B;SQUARE=X;TRIANGLE=Y;L1=LB;R1=RB;L2=LT;R2=RT;"
     "L3=LS;"
     "R3=RS;START=START;SELECT=BACK;LX=LX;LY=LY;RX=RX;RY=RY"},
    {"ps", PAD_BIND_DINPUT,
     "SQUARE=B1;CROSS=B2;CIRCLE=B3;TRIANGLE=B4;L1=B5;R1=B6;L2=B7;R2=B8;SELECT=B9;START=B10;L3=B11;R3=B12;"
     "UP=HAT_UP;DOWN=HAT_DOWN;LEFT=HAT_LEFT;RIGHT=HAT_RIGHT;LX=X;LY=Y;RX=Z;RY=RZ"},
    {"switch", PAD_BIND_DINPUT,
     "CROSS=B1;CIRCLE=B2;SQUARE=B3;TRIANGLE=B4;L1=B5;R1=B6;L2=B7;R2=B8;SELECT=B9;START=B10;L3=B11;R3=B12;"
     "UP=HAT_UP;DOWN=HAT_DOWN;LEFT=HAT_LEFT;RIGHT=HAT_RIGHT;LX=X;LY=Y;RX=RX;RY=RY"},
    {"xbox", PAD_BIND_DINPUT,
     "CROSS=B1;CIRCLE=B2;SQUARE=B3;TRIANGLE=B4;L1=B5;R1=B6;SELECT=B7;START=B8;L3=B9;R3=B10;L2=Z+;R2=Z-;"
     "UP=HAT_UP;DOWN=HAT_DOWN;LEFT=HAT_LEFT;RIGHT=HAT_RIGHT;LX=X;LY=Y;RX=RX;RY=RY"},
};

// Applied with override, so each line takes its input from the preset: after "standard", 1+2=RB
// ends RB's use as R1.
constexpr const char* kMacrosXInput = "1+2=RB;3+4=RT;1+3=LB;2+4=LT";
constexpr const char* kMacrosDInput = "1+2=B6;3+4=B8;1+3=B5;2+4=B7";

// Indexed by the kind, so the order must follow the PAD_BIND_ values. The names also build section
// names such as port1.xinput.
const char* const kKindNames[] = {"keys", "xinput", "dinput"};

bool is_axis_key(const char* key) {
    return pad_ini_same(key, "LX") || pad_ini_same(key, "LY") || pad_ini_same(key, "RX") ||
           pad_ini_same(key, "RY");
}

// Anything but the first three gives 3, so the name must have passed is_axis_key.
int axis_slot(const char* key) {
    return pad_ini_same(key, "LX") ? 0 : pad_ini_same(key, "LY") ? 1 : pad_ini_same(key, "RX") ? 2 : 3;
}

bool separator(char c) {
    return c == ' ' || c == ',' || c == '\t';
}

void trim_copy(char* dst, int cap, const char* src) {
    while (*src == ' ' || *src == '\t')
        src++;
    int n = static_cast<int>(std::strlen(src));
    while (n > 0 && (src[n - 1] == ' ' || src[n - 1] == '\t'))
        n--;
    if (n > cap - 1) n = cap - 1;
    std::memcpy(dst, src, static_cast<size_t>(n));
    dst[n] = 0;
}

void append_layout(PadBindingSet* set, const char* part) {
    size_t n = std::strlen(set->layout);
    // The room left shrinks by n, so a part that does not fit is cut and the text still ends with
    // a 0.
    std::snprintf(set->layout + n, sizeof set->layout - n, "%s%s", n ? " + " : "", part);
}

// Applies "key=value;key=value" lines.
void apply_lines(PadBindingSet* set, int32_t kind, const char* lines, bool override_, const char* section) {
    char buf[512];
    // strtok writes into the text, so it works on a copy. It also keeps its place in hidden state,
    // so nothing pad_bind calls may use strtok.
    std::snprintf(buf, sizeof buf, "%s", lines);
    for (char* line = std::strtok(buf, ";"); line; line = std::strtok(nullptr, ";")) {
        char* eq = std::strchr(line, '=');
        if (!eq) continue;
        *eq = 0;
        pad_bind(set, kind, line, eq + 1, override_, section);
    }
}

// The last value of key in the first of the sections that has it.
const char* first_of(const int* sections, int count, const char* key) {
    // The order of the array is the priority, and a missing section (-1) is passed over.
    for (int i = 0; i < count; i++) {
        const char* v = pad_ini_value(&pad_ini, sections[i], key);
        if (v) return v;
    }
    return nullptr;
}

// The caller leaves an unused name empty; it must not match a "[]" header, which the parser
// accepts.
int section_named(const char* name) {
    return name[0] ? pad_ini_section(&pad_ini, name) : -1;
}

} // namespace

// An axis key sets one slot, replacing what was there whatever override_ says. Any other key names
// a button mask, and the inputs listed in the value are bound to it.
void pad_bind(PadBindingSet* set, int32_t kind, const char* key, const char* value, bool override_,
              const char* section) {
    if (is_axis_key(key)) {
        if (kind == PAD_BIND_KEYS) return;
        char v[kValueMax + 1];
        trim_copy(v, sizeof v, value);
        int slot = axis_slot(key);
        if (!v[0] || pad_ini_same(v, "none")) {
            set->axis[slot] = 255;
            set->invert[slot] = 0;
            return;
        }
        bool invert = false;
        int axis = pad_axis_index(kind, v, &invert);
        if (axis < 0) {
            std::printf("[pad] %s: unknown axis '%s' for %s\n", section, v, key);
            return;
        }
        set->axis[slot] = static_cast<uint8_t>(axis);
        set->invert[slot] = invert ? 1 : 0;
        return;
    }
    PadButtons mask = pad_ps3_buttons(key);
    if (!mask) {
        std::printf("[pad] %s: unknown PS3 button '%s'\n", section, key);
        return;
    }
    char v[kValueMax + 1];
    // The tokens below are ended by writing 0s, so the value is copied first.
    std::snprintf(v, sizeof v, "%s", value);
    int inputs[kLineInputs];
    int count = 0;
    bool rest_skipped = false;
    for (char* p = v; *p;) {
        while (*p && separator(*p))
            p++;
        char* start = p;
        while (*p && !separator(*p))
            p++;
        if (p == start) break;
        // Kept because the 0 written over it hides whether the string ended here; p steps past it
        // only when it did not.
        char end = *p;
        *p = 0;
        if (!pad_ini_same(start, "none")) {
            int code = pad_input_code(kind, start);
            if (code < 0) {
                std::printf("[pad] %s: unknown %s input '%s' (for %s)\n", section, kKindNames[kind], start,
                            key);
            } else if (set->ps_rest_rule && (pad_ini_same(start, "RX-") || pad_ini_same(start, "RY-"))) {
                std::printf(
                    "[pad] %s: %s is where %s rests on a PlayStation pad, never a press: ignored (for %s)\n",
                    section, start, pad_ini_same(start, "RX-") ? "L2" : "R2", key);
                rest_skipped = true;
            } else if (count < kLineInputs) {
                inputs[count++] = code;
            }
        }
        if (end) p++;
    }
    // A line with nothing but rest positions changes nothing; going on with count 0 would remove
    // the button's bindings, which is how "none" unbinds it.
    if (rest_skipped && count == 0) return;
    if (override_) {
        int kept = 0;
        for (int i = 0; i < set->count; i++) {
            const PadBinding& b = set->binding[i];
            // A binding goes for either of two reasons: its mask is exactly this one, or it uses
            // an input this line claims. With L1=B5 and CROSS=B2 set, CROSS=B5 removes both. A
            // combined mask that merely contains the button stays.
            bool drop = b.mask == mask;
            for (int j = 0; j < count && !drop; j++)
                drop = b.input == inputs[j];
            if (!drop) set->binding[kept++] = b;
        }
        set->count = kept;
    }
    for (int j = 0; j < count; j++) {
        bool merged = false;
        for (int i = 0; i < set->count && !merged; i++)
            if (set->binding[i].input == inputs[j]) {
                // An input has a single entry, so a second button joins its mask: CROSS=B1 and
                // CIRCLE=B1 in one preset make B1 press both.
                set->binding[i].mask |= mask;
                merged = true;
            }
        if (!merged && set->count < PAD_BINDINGS_MAX)
            set->binding[set->count++] = {static_cast<uint16_t>(inputs[j]), mask};
    }
}

void pad_load_bindings(PadBindingSet* set, int32_t kind, int port, uint16_t vid, uint16_t pid,
                       const char* name) {
    pad_binding_set_clear(set);
    // Set after the clear and before any line is applied, as pad_bind reads it.
    if (kind == PAD_BIND_DINPUT) set->ps_rest_rule = pad_is_sony_pad(vid, pid) ? 1 : 0;
    char kind_name[16], device_name[32] = "", port_name[32] = "";
    // For the keyboard, name is itself the section and the other two names stay empty, so port and
    // device sections play no part.
    if (kind == PAD_BIND_KEYS) {
        std::snprintf(kind_name, sizeof kind_name, "%s", name);
    } else {
        std::snprintf(kind_name, sizeof kind_name, "%s", kKindNames[kind]);
        if (kind == PAD_BIND_DINPUT)
            std::snprintf(device_name, sizeof device_name, "dinput.%04X:%04X", vid, pid);
        // Ports count from 0 here and from 1 in the file: port 0 reads [port1.xinput]. A negative
        // port has no section.
        if (port >= 0) std::snprintf(port_name, sizeof port_name, "port%d.%s", port + 1, kKindNames[kind]);
    }
    // Port section first, then the device's, then the kind's: the most particular wins.
    int sections[3] = {section_named(port_name), section_named(device_name), section_named(kind_name)};
    const char* preset = first_of(sections, 3, "preset");
    if (!preset)
        preset = kind == PAD_BIND_KEYS     ? (pad_ini_same(name, "keys1") ? "classic" : "none")
                 : kind == PAD_BIND_XINPUT ? "standard"
                 : vid == 0x057E           ? "switch"
                 : vid == 0x045E           ? "xbox"
                                           : "ps";
    if (!pad_ini_same(preset, "none")) {
        const Preset* found = nullptr;
        for (const Preset& p : kPresets)
            if (p.kind == kind && pad_ini_same(p.name, preset)) found = &p;
        if (found) {
            apply_lines(set, kind, found->lines, false, found->name);
            append_layout(set, found->name);
        } else {
            std::printf("[pad] unknown %s preset '%s'\n", kKindNames[kind], preset);
        }
    }
    const char* macros = first_of(sections, 3, "macros");
    // The plain port section is asked last, so a macros key in any of the three sections, even one
    // set to none, wins over it.
    if (!macros && port >= 0) {
        char plain[16];
        std::snprintf(plain, sizeof plain, "port%d", port + 1);
        macros = pad_ini_value(&pad_ini, pad_ini_section(&pad_ini, plain), "macros");
    }
    if (macros && pad_ini_same(macros, "ostrak") && kind != PAD_BIND_KEYS) {
        apply_lines(set, kind, kind == PAD_BIND_XINPUT ? kMacrosXInput : kMacrosDInput, true,
                    "ostrak macros");
        append_layout(set, "ostrak macros");
    }
    // Walked from the general to the particular. As each line overrides, CROSS=B1 in [dinput]
    // gives way to CROSS=B3 in [port1.dinput], while buttons the port section does not touch keep
    // their bindings.
    for (int i = 2; i >= 0; i--) {
        int s = sections[i];
        if (s < 0) continue;
        const PadIniSection& sec = pad_ini.section[s];
        for (int k = 0; k < sec.key_count; k++) {
            const PadIniKey& key = pad_ini.key[sec.first_key + k];
            // Already used above; pad_bind would take them for button names.
            if (pad_ini_same(key.name, "preset") || pad_ini_same(key.name, "macros")) continue;
            pad_bind(set, kind, key.name, key.value, true, sec.name);
        }
        if (sec.key_count > 0) append_layout(set, sec.name);
    }
}
