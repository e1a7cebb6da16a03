#pragma once
// The debug tools' lists, as the start-up reads them from the environment: pad scripts, frame
// lists, guest ranges, pokes, watched words and finds. Each list ends at its first malformed entry
// (the entries before it stay). Guest ranges and addresses are checked in 64 bits: a range that
// leaves guest memory is dropped and a poke outside it refused, each with a line.
#include <cstdint>
#include <string>
#include <vector>

struct DfScriptEntry {
    uint32_t frame, count;
    uint16_t buttons;
};
struct DfRange {
    uint32_t start, length;
};
struct DfPoke {
    uint32_t frame, address, width, value;
};
struct DfFind {
    uint32_t frame;
    std::string text;
};
// A frame list entry: N (absolute), +N (after the first fight start), ++N (after each one).
enum DfFrameKind : uint8_t { DF_FRAME_ABSOLUTE, DF_FRAME_AFTER_FIRST, DF_FRAME_AFTER_EACH };
struct DfFrame {
    DfFrameKind kind;
    uint32_t frame;
};

constexpr uint32_t DF_SCRIPT_LINE_BYTES = 255;
constexpr uint32_t DF_WATCHPOINTS_MAX = 4;
constexpr char DF_DEFAULT_DUMP_RANGES[] = "10000000:770000,40000000:5F00000";

// Entries of script text ("frame[: ]count[: ]buttons", separated by blanks, commas and line ends).
std::vector<DfScriptEntry> fight_parse_script(const char* text);
// A script value: '@' and the text, or the path of a script file (lines of up to 255 bytes);
// an unreadable file logs "script %s: cannot open" and gives none.
std::vector<DfScriptEntry> fight_load_script(const char* source);
// The OR of the buttons of every entry that covers `frame`.
uint16_t fight_script_buttons(const std::vector<DfScriptEntry>& script, uint32_t frame);

// "N", "+N", "++N" separated by ",".
std::vector<DfFrame> fight_parse_frames(const char* text);
// "start:length" pairs in hexadecimal, separated by blanks or commas; `top` is the top of guest
// memory (a range past it is dropped with a line naming `what`).
std::vector<DfRange> fight_parse_ranges(const char* text, uint64_t top, const char* what);
// "frame:address:width:value" (frame and width decimal), separated by blanks or commas.
std::vector<DfPoke> fight_parse_pokes(const char* text, uint64_t top);
// Hexadecimal guest addresses separated by blanks or commas, at most `max` of them.
std::vector<uint32_t> fight_parse_addresses(const char* text, uint64_t top, uint32_t max, const char* what);
// A decimal count of frames (blanks around it allowed), at most 2^32 - 1; "-1" and anything else
// give -1, off (anything else with a line naming `what`).
int64_t fight_parse_frame_count(const char* text, const char* what);
// "frame:text" separated by ","; entries without ":" are skipped.
std::vector<DfFind> fight_parse_finds(const char* text);
