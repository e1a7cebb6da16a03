#pragma once
// The practice folder's two kinds of files: settings.txt with the menu settings and one
// recordings file a practice character with its eight slots.
#include <string>

#include "control/practice_types.h"

constexpr size_t PR_FILE_CHUNK = 4096, PR_FILE_LIMIT = 0xFFFFF;
constexpr int PR_FRAMES_PER_LINE = 20;
constexpr size_t PR_TOKEN_MAX = 31;

// folder + "/" + name, or "" without a folder.
std::string practice_path(const std::string& folder, const std::string& name);
// The file whole ("" for an empty path or a file that does not open), cut once past 0xFFFFF bytes.
std::string practice_read_file(const std::string& path);

// Parses over `s`; a text without the first line leaves it as it was. False then.
bool practice_settings_read(const std::string& text, PracticeSettings* s);
std::string practice_settings_text(const PracticeSettings& s);
// Parses into `r`; false (nothing changed) without the first line.
bool practice_recordings_read(const std::string& text, PracticeRecordings* r);
std::string practice_recordings_text(const PracticeRecordings& r);
// Writes `content` to folder/name through a temporary file; false when it was not written.
bool practice_write(const std::string& folder, const std::string& name, const std::string& content);
std::string practice_character_file(int32_t id);
