// A ui.json as any program that can write the UI folder leaves it: a text the strict reader takes
// holds strings within their bounds, well-formed UTF-8 without NUL, and the limits of its numbers
// and lists; one it refuses leaves the record as it was.
#include <cstddef>
#include <cstdint>
#include <string>

#include "control/ui_prompt.h"
#include "fuzz/fuzz_require.h"

namespace {

// Well-formed UTF-8 without NUL (what the reader promises of every string).
bool clean_utf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b == 0) return false;
        size_t n = b < 0x80                 ? 1
                   : b >= 0xC2 && b <= 0xDF ? 2
                   : b >= 0xE0 && b <= 0xEF ? 3
                   : b >= 0xF0 && b <= 0xF4 ? 4
                                            : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; k++)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    UiPrompt p;
    p.rev = 7;
    p.title = "kept";
    if (!ui_load_prompt(text, &p)) {
        require(p.rev == 7 && p.title == "kept");
        return 0;
    }
    require(p.rev != 0 && size <= UI_FILE_MAX);
    require(!p.generation.empty() && p.generation.size() <= UI_ID_BYTES);
    require(!p.session.empty() && p.session.size() <= UI_ID_BYTES);
    require(p.prompt.size() <= UI_ID_BYTES && p.match.size() <= UI_ID_BYTES &&
            p.kind.size() <= UI_KIND_BYTES);
    require(p.remaining_ms <= UI_MS_MAX && p.countdown_ms <= UI_MS_MAX && p.total_ms <= UI_MS_MAX);
    require(p.kind == "hidden" || (!p.prompt.empty() && !p.match.empty()));
    require(p.allowed.size() <= UI_ALLOWED_MAX);
    for (const std::string* s : {&p.generation, &p.session, &p.prompt, &p.match, &p.kind, &p.title, &p.body,
                                 &p.confirm, &p.cancel, &p.next, &p.opponent, &p.status, &p.key_confirm,
                                 &p.key_cancel, &p.ack_status, &p.opp_state, &p.room_mode, &p.policy})
        require(s->size() <= UI_STRING_MAX && clean_utf8(*s));
    for (const std::string& a : p.allowed)
        require(a.size() <= UI_ALLOWED_BYTES && clean_utf8(a));
    return 0;
}
