#pragma once
// Settings from controls.ini's [general] and [portN] sections and their environment overrides.
#include <cstdint>

#include "input/pad_settings.h"

// A [general] integer or flag: missing or empty gives def; on/yes/true 1, off/no/false 0; else the
// leading decimal integer (0 without one).
int pad_config_int(const char* key, int def);
// The SOCD mode of a value; none or empty gives def; an unknown word is said and gives def.
int pad_parse_socd(const char* text, int def);
// A value read by the file's rule into *out; false (and *out kept) when it is neither a number nor
// a flag word.
bool pad_parse_flag_or_int(const char* text, int* out);
// Replaces value by an overriding variable's, read by the file's rule; a value that is neither is
// said and the file's value kept.
int pad_override(const char* variable, int value);
// A keyboard player's port: -1 none.
int pad_parse_keyboard_port(const char* text, int def);
// A [portN] device value into the port's mode, index, VID, PID and name; unknown values are said.
void pad_parse_device(const char* text, PadPortConfig* port);
// A path setting of at most PAD_PATH_MAX characters into out; longer ones are said and refused.
bool pad_keep_path(const char* what, const char* value, char* out);

// Reads every setting of start-up steps 3 to 7 into pad_settings.
void pad_config_load();
