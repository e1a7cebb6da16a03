/*
 * Reads the overlay's button labels and toggle combination from a parsed pad ini.
 * training_labels_read fills in the default keys, then applies names1 and names2 to one player
 * each, and last names to both, except where a player's own label stands. Labels from the file
 * pass through training_label_clean, whose length limit makes the later copies fit. from_file
 * records the source: 0 default, 1 shared, 2 own.
 */
#include "control/training_controls.h"

#include <cstring>
#include <initializer_list>

#include "input/pad_ini.h"

const char* const training_label_keys[TRAINING_LABELS] = {"1",  "2",  "3",  "4",  "L1",    "R1",
                                                          "L2", "R2", "L3", "R3", "START", "SELECT"};

namespace {

// Row order must match the first four label keys, because label_index returns the row number as
// the label index.
const char* const kAliases[4][2] = {{"LP", "SQUARE"}, {"RP", "TRIANGLE"}, {"LK", "CROSS"}, {"RK", "CIRCLE"}};

struct ToggleName {
    const char* name;
    uint16_t mask;
};
constexpr ToggleName kToggleNames[] = {{"L1", 0x0004}, {"L2", 0x0001}, {"L3", 0x0200},    {"R1", 0x0008},
                                       {"R2", 0x0002}, {"R3", 0x0400}, {"START", 0x0800}, {"SELECT", 0x0100}};

int label_index(const char* key) {
    for (int i = 0; i < TRAINING_LABELS; i++)
        if (pad_ini_same(key, training_label_keys[i])) return i;
    for (int i = 0; i < 4; i++)
        if (pad_ini_same(key, kAliases[i][0]) || pad_ini_same(key, kAliases[i][1])) return i;
    return -1;
}

// The length of the well-formed UTF-8 sequence at p, 0 when it is broken or cut short.
int utf8_length(const unsigned char* p, const unsigned char* end) {
    if (*p < 0x80) return 1;
    // The lead byte's top bits give the length, and the limits 0xC2 and 0xF4 exclude bytes that
    // can start no valid sequence. 0xC3 0xA4 gives 2; 0xC3 at the end of the text gives 0.
    int n = (*p >> 5) == 6 ? 2 : (*p >> 4) == 14 ? 3 : (*p >> 3) == 30 ? 4 : 0;
    if (n == 0 || *p < 0xC2 || *p > 0xF4 || end - p < n) return 0;
    for (int i = 1; i < n; i++)
        if ((p[i] & 0xC0) != 0x80) return 0;
    return n;
}

void read_section(const PadIni& ini, const char* name, int player, bool own, TrainingLabels* out) {
    int s = pad_ini_section(&ini, name);
    if (s < 0) return;
    const PadIniSection& sec = ini.section[s];
    for (int k = sec.first_key; k < sec.first_key + sec.key_count && k < ini.key_count; k++) {
        int i = label_index(ini.key[k].name);
        if (i < 0) continue;
        for (int p = 0; p < 2; p++) {
            if (player >= 0 && p != player) continue;
            // A label of names1 or names2 stands over one of names, wherever each stands.
            if (!own && out->from_file[p][i] == 2) continue;
            char label[TRAINING_LABEL_CHARS * 4 + 1];
            training_label_clean(ini.key[k].value, label);
            // An empty label restores the default and clears the mark, so an empty entry in names1
            // still lets names supply one.
            if (!label[0]) {
                std::strcpy(out->text[p][i], training_label_keys[i]);
                out->from_file[p][i] = false;
                continue;
            }
            std::strcpy(out->text[p][i], label);
            out->from_file[p][i] = own ? 2 : 1;
        }
    }
}

} // namespace

// Strips one pair of enclosing quotes, control bytes, broken UTF-8 and trailing blanks. The limit
// counts characters, not bytes: at four bytes each plus the terminator they fill out at most
// exactly.
void training_label_clean(const char* value, char (&out)[TRAINING_LABEL_CHARS * 4 + 1]) {
    size_t len = std::strlen(value);
    const char* v = value;
    if (len >= 2 && v[0] == '"' && v[len - 1] == '"') {
        v++;
        len -= 2;
    }
    size_t n = 0;
    int chars = 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(v);
    const unsigned char* end = p + len;
    while (p < end && chars < TRAINING_LABEL_CHARS) {
        if (*p < 0x20 || *p == 0x7F) {
            p++;
            continue;
        }
        int l = utf8_length(p, end);
        if (l == 0) {
            p++;
            continue;
        }
        std::memcpy(out + n, p, static_cast<size_t>(l));
        n += static_cast<size_t>(l);
        p += l;
        chars++;
    }
    while (n > 0 && (out[n - 1] == ' ' || out[n - 1] == '\t'))
        n--;
    out[n] = 0;
}

// Null or empty text selects the default and an off word gives mask 0, both as success. "L1 +
// START" gives 0x0004 | 0x0800 = 0x0804. On failure the mask stays 0.
bool training_toggle_parse(const char* value, uint16_t* mask) {
    *mask = 0;
    if (!value || !*value) {
        *mask = TRAINING_TOGGLE_DEFAULT;
        return true;
    }
    for (const char* off : {"0", "NO", "NONE", "OFF"})
        if (pad_ini_same(value, off)) return true;
    uint16_t m = 0;
    const char* p = value;
    while (true) {
        const char* plus = std::strchr(p, '+');
        size_t len = plus ? static_cast<size_t>(plus - p) : std::strlen(p);
        while (len && (*p == ' ' || *p == '\t')) {
            p++;
            len--;
        }
        while (len && (p[len - 1] == ' ' || p[len - 1] == '\t'))
            len--;
        char name[16];
        // An empty part, as in "L1+", or a name of 16 or more characters makes the whole value
        // invalid.
        if (len == 0 || len >= sizeof name) return false;
        std::memcpy(name, p, len);
        name[len] = 0;
        bool known = false;
        for (const ToggleName& t : kToggleNames)
            if (pad_ini_same(name, t.name)) {
                m |= t.mask;
                known = true;
            }
        if (!known) return false;
        if (!plus) break;
        p = plus + 1;
    }
    *mask = m;
    return true;
}

void training_labels_read(const PadIni& ini, TrainingLabels* out) {
    for (int p = 0; p < 2; p++)
        for (int i = 0; i < TRAINING_LABELS; i++) {
            std::strcpy(out->text[p][i], training_label_keys[i]);
            out->from_file[p][i] = false;
        }
    read_section(ini, "names1", 0, true, out);
    read_section(ini, "names2", 1, true, out);
    read_section(ini, "names", -1, false, out);
    out->toggle = TRAINING_TOGGLE_DEFAULT;
    out->toggle_unknown = false;
    int s = pad_ini_section(&ini, "overlay");
    // An unknown button name leaves the toggle at 0, not at the default, and sets toggle_unknown;
    // without an overlay section the default stays.
    if (s >= 0) out->toggle_unknown = !training_toggle_parse(pad_ini_value(&ini, s, "toggle"), &out->toggle);
}

// The low bit picks the player, so the index stays inside the two-player table.
bool training_labels_any(const TrainingLabels& l, int player) {
    for (int i = 0; i < TRAINING_LABELS; i++)
        if (l.from_file[player & 1][i]) return true;
    return false;
}
