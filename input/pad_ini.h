#pragma once
// controls.ini: the parsed file, kept for the life of the process. Lookups ignore letter case; a
// value is looked up in the first section of its name, the last occurrence of a key winning.
#include <cstdint>

constexpr int PAD_INI_SECTIONS = 96, PAD_INI_KEYS = 768;
constexpr int PAD_INI_LINE_MAX = 511, PAD_INI_SECTION_MAX = 47, PAD_INI_KEY_MAX = 39, PAD_INI_VALUE_MAX = 199;

struct PadIniSection {
    char name[PAD_INI_SECTION_MAX + 1];
    int32_t first_key, key_count;
    int32_t line;
};

struct PadIniKey {
    char name[PAD_INI_KEY_MAX + 1];
    char value[PAD_INI_VALUE_MAX + 1];
    int32_t line;
};

struct PadIni {
    PadIniSection section[PAD_INI_SECTIONS];
    int32_t section_count;
    PadIniKey key[PAD_INI_KEYS];
    int32_t key_count;
};
extern PadIni pad_ini;

// Parses the text of a file into `ini` (path names it in messages), then reports repeated keys.
void pad_ini_parse(PadIni* ini, const char* path, const char* text, int64_t len);
// Reads the file at path into pad_ini; false when it cannot be opened (pad_ini then empty).
bool pad_ini_read_file(const char* path);

// The first section of that name, -1 when none.
int pad_ini_section(const PadIni* ini, const char* name);
// The value of the last such key of a section; null when the section or the key is missing.
const char* pad_ini_value(const PadIni* ini, int section, const char* key);
// Case-insensitive equality, as every name and keyword comparison of controls.ini.
bool pad_ini_same(const char* a, const char* b);
