#pragma once
// Binding sets: which inputs of a device (or keys of a keyboard player) press which buttons, and
// which of its axes are the sticks. Built from a preset, macros and controls.ini's binding sections.
#include <cstdint>

#include "input/pad_types.h"

constexpr int PAD_BINDINGS_MAX = 160;
constexpr int PAD_LAYOUT_MAX = 95;
constexpr uint8_t PAD_AXIS_NONE = 255;

enum PadBindKind : int32_t { PAD_BIND_KEYS, PAD_BIND_XINPUT, PAD_BIND_DINPUT };

struct PadBinding {
    uint16_t input; // virtual-key code, or a device input code 0..159
    PadButtons mask;
};

struct PadBindingSet {
    PadBinding binding[PAD_BINDINGS_MAX];
    int32_t count;
    uint8_t axis[4]; // device axis of LX, LY, RX, RY; PAD_AXIS_NONE
    uint8_t invert[4];
    char layout[PAD_LAYOUT_MAX + 1];
    int32_t ps_rest_rule;
};

// An empty set: no bindings, no axes.
void pad_binding_set_clear(PadBindingSet* set);
// Builds a set from its preset, macros and sections; name is "keys1" or "keys2" for keyboard sets.
void pad_load_bindings(PadBindingSet* set, int32_t kind, int port, uint16_t vid, uint16_t pid,
                       const char* name);
// Applies one binding line; section is the name messages print.
void pad_bind(PadBindingSet* set, int32_t kind, const char* key, const char* value, bool override_,
              const char* section);
// The mask of a button expression ("CROSS", "1+2"), 0 when it is not one.
PadButtons pad_ps3_buttons(const char* text);
// The virtual-key code of a key name, 0 when the name is not known.
int pad_key_code(const char* text);
// The axis number of an axis name, -1 when not known; a leading '~' or '-' sets invert.
int pad_axis_index(int32_t kind, const char* text, bool* invert);
// The device input code of a token of the kind, -1 when not known.
int pad_input_code(int32_t kind, const char* token);
// The press log's name of a device input of a device kind (XInput names, else "B%d", "HAT%d_%s", "X+").
void pad_input_name(int32_t device_kind, int code, char* out, int cap);
// True for Sony's four pads.
bool pad_is_sony_pad(uint16_t vid, uint16_t pid);
