/*
 * Turns the text of a scripted pad file into buttons, stick deflections and a time stamp. Each
 * token is handled alone: buttons add up, the largest deflection of an axis wins and the last
 * readable stamp stands.
 */
#include "input/pad_script.h"

#include <cstdlib>
#include <cstring>

#include "input/pad_bindings.h"
#include "input/pad_tokens.h"

namespace {

// A decimal number of at most 19 digits; false when there is none.
bool read_decimal(const char* s, uint64_t* out) {
    if (*s < '0' || *s > '9') return false;
    uint64_t v = 0;
    // Nineteen digits fit in 64 bits; further digits are ignored.
    for (int i = 0; s[i] >= '0' && s[i] <= '9' && i < 19; i++)
        v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    *out = v;
    return true;
}

} // namespace

void pad_script_parse(const char* text, int len, PadScript* out) {
    *out = PadScript{};
    pad_each_token(text, len, [out](const char* tok) {
        uint64_t v = 0;
        if ((tok[0] == 'L' || tok[0] == 'R') && (tok[1] == 'X' || tok[1] == 'Y') && tok[2] == '=') {
            if (!read_decimal(tok + 3, &v)) return;
            // Maps a byte to the axis range: 0 gives -32768, 128 gives 0 and 255 gives 32512. From
            // 256 on the result is held at 32767, and the cap at 1000 keeps the conversion and
            // product small.
            int64_t axis = static_cast<int64_t>(v > 1000 ? 1000 : v) * 256 - 32768;
            int32_t a = axis > 32767 ? 32767 : static_cast<int32_t>(axis);
            int index = (tok[0] == 'R' ? 2 : 0) + (tok[1] == 'Y' ? 1 : 0);
            if (std::abs(a) > std::abs(out->stick[index])) out->stick[index] = a;
        } else if (tok[0] == 'T' && tok[1] == '=') {
            if (read_decimal(tok + 2, &v)) out->t = v;
        } else {
            out->buttons |= pad_ps3_buttons(tok);
        }
    });
}
