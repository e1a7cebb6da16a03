#pragma once
// The training overlay's sections of controls.ini: button labels for each player and the pad
// buttons that switch the overlay.
#include <cstdint>

struct PadIni;

constexpr int TRAINING_LABELS = 12;
constexpr int TRAINING_LABEL_CHARS = 8;
constexpr uint16_t TRAINING_TOGGLE_DEFAULT = 0x0400; // R3

struct TrainingLabels {
    char text[2][TRAINING_LABELS][TRAINING_LABEL_CHARS * 4 + 1];
    uint8_t from_file[2][TRAINING_LABELS]; // 0 default, 1 from names, 2 from names1 or names2
    uint16_t toggle = TRAINING_TOGGLE_DEFAULT;
    bool toggle_unknown = false; // a name the toggle does not know: no button switches the overlay
};

extern const char* const training_label_keys[TRAINING_LABELS];
// The defaults, then sections names, names1, names2 and overlay of `ini` over them.
void training_labels_read(const PadIni& ini, TrainingLabels* out);
// A label as a value gives it: no quotes, no control bytes or broken UTF-8, at most 8 characters.
void training_label_clean(const char* value, char (&out)[TRAINING_LABEL_CHARS * 4 + 1]);
// The toggle's mask for a value; false when a name is unknown (the mask is then 0).
bool training_toggle_parse(const char* value, uint16_t* mask);
bool training_labels_any(const TrainingLabels& l, int player);
