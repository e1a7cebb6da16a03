// The parsers of cellPad's test injections: the event list of PAD_SCRIPT, the sticks and times of
// PAD_STICK and the first line of a PAD_FILE. The input is cut at NUL bytes into those texts (the
// file's line at most 63 characters, as the read takes it); each parse stays inside its text and
// gives at most its table of events, and a file press is never 0 or held for no reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libs/cellPad_inject.h"

namespace {

constexpr int kTexts = 3;

void check_script(const char* text) {
    PadScriptEvent events[PAD_SCRIPT_EVENTS];
    int n = pad_script_parse(text, events);
    if (n < 0 || n > PAD_SCRIPT_EVENTS) std::abort();
    for (int i = 0; i < n; i++)
        if (events[i].started || events[i].reads_left || events[i].printed) std::abort();
}

void check_stick(const char* text) {
    PadStickSetting s = pad_stick_parse(text);
    (void)s;
}

void check_file_line(const char* text) {
    char line[PAD_FILE_LINE + 1] = {};
    std::strncpy(line, text, PAD_FILE_LINE);
    uint16_t mask = 0;
    uint32_t hold = 0;
    if (!pad_file_parse(line, &mask, &hold)) return;
    if (mask == 0 || hold == 0) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string texts[kTexts];
    int t = 0;
    for (size_t i = 0; i < size; i++) {
        if (data[i] == 0) {
            if (++t == kTexts) break;
            continue;
        }
        texts[t].push_back(static_cast<char>(data[i]));
    }
    check_script(texts[0].c_str());
    check_stick(texts[1].c_str());
    check_file_line(texts[2].c_str());
    pad_sweep_parse(texts[1].c_str());
    return 0;
}
