#pragma once
// A trophy set's saved state: one small JSON file per set, written in text mode (the host's line
// ends) and read back line by line, CR LF or LF alike.
#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr uint32_t TROPHY_IDS = 128;
constexpr size_t TROPHY_DIR_MAX = 511;
constexpr size_t TROPHY_LINE_MAX = 255;

struct TrophySet {
    uint8_t unlocked[TROPHY_IDS];
    uint64_t timestamps[TROPHY_IDS];
};

// Marks the entry one line holds, if any: its id (below 128) and timestamp (0 when absent).
void trophy_line_read(const char* line, TrophySet* set);
// Every line of the stream, in pieces of at most 255 characters.
void trophy_stream_read(std::FILE* f, TrophySet* set);
// The file's text, in the order and layout the reader takes back.
void trophy_stream_write(std::FILE* f, const TrophySet& set);
// "<dir>/<comm_id>.json"; false when it does not fit in `cap`.
bool trophy_file_path(char* out, size_t cap, const char* dir, const char* comm_id);
// Every folder of `dir` in turn, then the file, replaced; false when it could not be opened.
bool trophy_file_write(const char* dir, const char* path, const TrophySet& set);
// False when the file is missing or unreadable (the set is left as it was).
bool trophy_file_read(const char* path, TrophySet* set);
