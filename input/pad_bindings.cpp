// The three input vocabularies (keys, XInput, DirectInput), button expressions and axis names.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "input/pad_bindings.h"
#include "input/pad_device.h"

namespace {

struct NamedMask {
    const char* name;
    PadButtons mask;
};
// Several names share one mask: SQUARE, SQR, 1 and LP all stand for PAD_SQUARE. An entry needs a
// nonzero mask, because pad_ps3_buttons takes 0 as an unknown name.
constexpr NamedMask kButtons[] = {
    {"SELECT", PAD_SELECT},
    {"L3", PAD_L3},
    {"R3", PAD_R3},
    {"START", PAD_START},
    {"UP", PAD_UP},
    {"RIGHT", PAD_RIGHT},
    {"DOWN", PAD_DOWN},
    {"LEFT", PAD_LEFT},
    {"L2", PAD_L2},
    {"R2", PAD_R2},
    {"L1", PAD_L1},
    {"R1", PAD_R1},
    {"TRIANGLE", PAD_TRIANGLE},
    {"CIRCLE", PAD_CIRCLE},
    {"CROSS", PAD_CROSS},
    {"SQUARE", PAD_SQUARE},
    {"1", PAD_SQUARE},
    {"LP", PAD_SQUARE},
    {"SQR", PAD_SQUARE},
    {"2", PAD_TRIANGLE},
    {"RP", PAD_TRIANGLE},
    {"TRI", PAD_TRIANGLE},
    {"3", PAD_CROSS},
    {"LK", PAD_CROSS},
    {"4", PAD_CIRCLE},
    {"RK", PAD_CIRCLE},
};

struct NamedCode {
    const char* name;
    int code;
};
// The values are Windows virtual-key codes. Single letters, digits and F1 to F24 are absent
// because pad_key_code works them out from the text.
constexpr NamedCode kKeys[] = {
    {"UP", 0x26},        {"DOWN", 0x28},     {"LEFT", 0x25},       {"RIGHT", 0x27},  {"SPACE", 0x20},
    {"ENTER", 0x0D},     {"RETURN", 0x0D},   {"TAB", 0x09},        {"ESC", 0x1B},    {"ESCAPE", 0x1B},
    {"BACKSPACE", 0x08}, {"LSHIFT", 0xA0},   {"RSHIFT", 0xA1},     {"SHIFT", 0x10},  {"LCTRL", 0xA2},
    {"RCTRL", 0xA3},     {"CTRL", 0x11},     {"LALT", 0xA4},       {"RALT", 0xA5},   {"ALT", 0x12},
    {"CAPSLOCK", 0x14},  {"INSERT", 0x2D},   {"DELETE", 0x2E},     {"HOME", 0x24},   {"END", 0x23},
    {"PGUP", 0x21},      {"PGDN", 0x22},     {"NUM0", 0x60},       {"NUM1", 0x61},   {"NUM2", 0x62},
    {"NUM3", 0x63},      {"NUM4", 0x64},     {"NUM5", 0x65},       {"NUM6", 0x66},   {"NUM7", 0x67},
    {"NUM8", 0x68},      {"NUM9", 0x69},     {"NUMADD", 0x6B},     {"NUMSUB", 0x6D}, {"NUMMUL", 0x6A},
    {"NUMDIV", 0x6F},    {"NUMDEC", 0x6E},   {"SEMICOLON", 0xBA},  {"EQUALS", 0xBB}, {"COMMA", 0xBC},
    {"MINUS", 0xBD},     {"PERIOD", 0xBE},   {"SLASH", 0xBF},      {"GRAVE", 0xC0},  {"LBRACKET", 0xDB},
    {"BACKSLASH", 0xDC}, {"RBRACKET", 0xDD}, {"APOSTROPHE", 0xDE},
};
static_assert(sizeof kKeys / sizeof kKeys[0] == 53, "the named keys");

// Codes 0 to 15 are bit numbers in XInput's button word, hence the gap at 10 and 11. In each stick
// pair, right or down has the even code and left or up the odd one.
constexpr NamedCode kXInput[] = {
    {"DUP", 0},     {"DDOWN", 1}, {"DLEFT", 2},    {"DRIGHT", 3},  {"START", 4},    {"BACK", 5},
    {"LS", 6},      {"RS", 7},    {"LB", 8},       {"RB", 9},      {"A", 12},       {"B", 13},
    {"X", 14},      {"Y", 15},    {"LT", 16},      {"RT", 17},     {"LRIGHT", 144}, {"LLEFT", 145},
    {"LDOWN", 146}, {"LUP", 147}, {"RRIGHT", 148}, {"RLEFT", 149}, {"RDOWN", 150},  {"RUP", 151},
};

// The position in these two arrays is the axis number pad_axis_index returns. The null entries pad
// this one to eight and must be tested before a name is compared.
const char* const kXInputAxes[8] = {"LX", "LY", "RX", "RY", "LT", "RT", nullptr, nullptr};
const char* const kDInputAxes[8] = {"X", "Y", "Z", "RX", "RY", "RZ", "S0", "S1"};
// The order is part of the hat codes: dinput_code adds the index and pad_input_name recovers it
// with % 4.
const char* const kDirections[4] = {"UP", "RIGHT", "DOWN", "LEFT"};

constexpr int kNameMax = 31;
constexpr int kHats = 4, kButtonsMax = 128, kVkMax = 254, kFunctionKeys = 24, kVkF1 = 0x70;

bool same(const char* a, const char* b) {
    for (; *a && *b; a++, b++)
        if (std::toupper(static_cast<unsigned char>(*a)) != std::toupper(static_cast<unsigned char>(*b)))
            return false;
    // The loop also ends when just one text runs out, so a mere prefix fails here: "UP" against
    // "UPX" compares the terminator with X.
    return *a == *b;
}

bool same_n(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
        // Both texts ended together before n characters; going on would read past their
        // terminators.
        if (!a[i]) return true;
    }
    return true;
}

// A whole decimal number in range; -1 otherwise.
int whole_decimal(const char* s, int lo, int hi) {
    if (!*s) return -1;
    long v = 0;
    for (const char* p = s; *p; p++) {
        // Testing v before it grows stops a long number before it can overflow. With hi 128,
        // "999999" reaches 999 and is refused at the next digit.
        if (*p < '0' || *p > '9' || v > hi) return -1;
        v = v * 10 + (*p - '0');
    }
    return v >= lo && v <= hi ? static_cast<int>(v) : -1;
}

// A whole hexadecimal number in range; -1 otherwise.
int whole_hex(const char* s, int lo, int hi) {
    if (!*s) return -1;
    long v = 0;
    for (const char* p = s; *p; p++) {
        if (!std::isxdigit(static_cast<unsigned char>(*p)) || v > hi) return -1;
        v = v * 16 + (std::isdigit(static_cast<unsigned char>(*p)) ? *p - '0' : std::toupper(*p) - 'A' + 10);
    }
    return v >= lo && v <= hi ? static_cast<int>(v) : -1;
}

// Numbers count from 1 in the text and from 0 in the code: B1 gives 0 and B128 gives 127.
// HAT2_LEFT gives PAD_CODE_HAT + 4 * 1 + 3, and RZ- gives PAD_CODE_AXIS + 2 * 5 + 1.
int dinput_code(const char* t) {
    if ((t[0] == 'B' || t[0] == 'b') && t[1] >= '0' && t[1] <= '9') {
        int n = whole_decimal(t + 1, 1, kButtonsMax);
        return n < 0 ? -1 : n - 1;
    }
    if (same_n(t, "HAT", 3)) {
        const char* p = t + 3;
        int hat = 1;
        // The hat number and the underscore are both optional, so HATUP, HAT_UP and HAT1_UP give
        // the same code.
        if (*p >= '0' && *p <= '9') {
            hat = *p - '0';
            p++;
            if (hat < 1 || hat > kHats) return -1;
        }
        if (*p == '_') p++;
        for (int d = 0; d < 4; d++)
            if (same(p, kDirections[d])) return PAD_CODE_HAT + 4 * (hat - 1) + d;
        return -1;
    }
    size_t n = std::strlen(t);
    // The upper limit protects the buffer: eight characters less the sign leave seven and the
    // terminator.
    if (n < 2 || n > 8 || (t[n - 1] != '+' && t[n - 1] != '-')) return -1;
    char axis[8];
    std::memcpy(axis, t, n - 1);
    axis[n - 1] = 0;
    for (int i = 0; i < 8; i++)
        if (same(axis, kDInputAxes[i])) return PAD_CODE_AXIS + 2 * i + (t[n - 1] == '-' ? 1 : 0);
    return -1;
}

} // namespace

bool pad_is_sony_pad(uint16_t vid, uint16_t pid) {
    return vid == 0x054C && (pid == 0x05C4 || pid == 0x09CC || pid == 0x0CE6 || pid == 0x0DF2);
}

// Old entries stay in the binding array; only the count is reset, so readers must stop at count.
void pad_binding_set_clear(PadBindingSet* set) {
    set->count = 0;
    for (int i = 0; i < 4; i++) {
        set->axis[i] = PAD_AXIS_NONE;
        set->invert[i] = 0;
    }
    set->layout[0] = 0;
    set->ps_rest_rule = 0;
}

// Splits the text at each '+' and joins the masks, so "1+2" gives PAD_SQUARE | PAD_TRIANGLE. One
// unknown part makes the whole result 0. Spaces are not trimmed.
PadButtons pad_ps3_buttons(const char* text) {
    PadButtons mask = 0;
    const char* p = text;
    for (;;) {
        const char* plus = std::strchr(p, '+');
        size_t n = plus ? static_cast<size_t>(plus - p) : std::strlen(p);
        // An empty part, from empty text or a leading, doubled or trailing '+', refuses the
        // expression. The upper limit keeps the copy within part.
        if (n < 1 || n > kNameMax) return 0;
        char part[kNameMax + 1];
        std::memcpy(part, p, n);
        part[n] = 0;
        PadButtons m = 0;
        for (const NamedMask& b : kButtons)
            if (same(part, b.name)) m = b.mask;
        if (!m) return 0;
        mask |= m;
        if (!plus) return mask;
        p = plus + 1;
    }
}

int pad_key_code(const char* t) {
    size_t n = std::strlen(t);
    // An uppercase letter or a digit has its ASCII code as its virtual-key code. This test comes
    // before the function keys, so a lone F is the letter key.
    if (n == 1 && std::isalnum(static_cast<unsigned char>(t[0])))
        return std::toupper(static_cast<unsigned char>(t[0]));
    if (t[0] == 'F' || t[0] == 'f') {
        // F5 gives 0x70 + 5 - 1 = 0x74. A word that only starts with F, or a number above 24, goes
        // on to the tests below.
        int f = whole_decimal(t + 1, 1, kFunctionKeys);
        if (f > 0) return kVkF1 + f - 1;
    }
    for (const NamedCode& k : kKeys)
        if (same(t, k.name)) return k.code;
    // Both prefixes are followed by hexadecimal digits: VK_41 and 0x41 both give 65. Zero is out
    // of range because it means unknown here.
    if (same_n(t, "VK_", 3) || (t[0] == '0' && (t[1] == 'x' || t[1] == 'X'))) {
        int v = whole_hex(t + (t[0] == '0' ? 2 : 3), 1, kVkMax);
        if (v > 0) return v;
    }
    return 0;
}

int pad_input_code(int32_t kind, const char* token) {
    if (kind == PAD_BIND_KEYS) {
        int vk = pad_key_code(token);
        // Unknown becomes -1 because 0 is a valid code for the device kinds, such as DUP or B1.
        return vk ? vk : -1;
    }
    if (kind == PAD_BIND_XINPUT) {
        for (const NamedCode& x : kXInput)
            if (same(token, x.name)) return x.code;
        return -1;
    }
    return dinput_code(token);
}

int pad_axis_index(int32_t kind, const char* text, bool* invert) {
    *invert = false;
    if (*text == '~' || *text == '-') {
        *invert = true;
        text++;
    }
    // Every kind but PAD_BIND_XINPUT is looked up among the DirectInput names.
    const char* const* names = kind == PAD_BIND_XINPUT ? kXInputAxes : kDInputAxes;
    for (int i = 0; i < 8; i++)
        if (names[i] && same(text, names[i])) return i;
    return -1;
}

// The kind is a device kind, not a PadBindKind, so HID devices get the DirectInput names too. For
// those it reverses dinput_code: PAD_CODE_HAT + 7 prints as HAT2_LEFT.
void pad_input_name(int32_t kind, int code, char* out, int cap) {
    if (kind == PAD_KIND_XINPUT) {
        for (const NamedCode& x : kXInput)
            if (x.code == code) {
                std::snprintf(out, cap, "%s", x.name);
                return;
            }
        std::snprintf(out, cap, "xi%d", code);
    } else if (code < PAD_CODE_HAT) {
        std::snprintf(out, cap, "B%d", code + 1);
    } else if (code < PAD_CODE_AXIS) {
        std::snprintf(out, cap, "HAT%d_%s", (code - PAD_CODE_HAT) / 4 + 1,
                      kDirections[(code - PAD_CODE_HAT) % 4]);
    } else {
        // The sign is taken from the lowest bit of the code itself, which needs PAD_CODE_AXIS to
        // be even.
        std::snprintf(out, cap, "%s%c", kDInputAxes[(code - PAD_CODE_AXIS) / 2], (code & 1) ? '-' : '+');
    }
}
