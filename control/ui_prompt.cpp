/*
 * Reads one flat JSON object strictly into a UiPrompt, and holds the small JSON primitives this is
 * built from. ui_load_prompt wraps the text in a UiJsonReader; ui_parse_prompt then walks the
 * members and uses number_field and string_field to find where each value goes and which reader
 * takes it. The parsing functions share the reader's cursor `at`, which only moves forward and is
 * not put back on failure, so one bad value ends the whole parse. A record reaches the caller only
 * after the closing brace, the end of the text and the limits in valid have been checked.
 */
#include "control/ui_prompt.h"

#include <algorithm>
#include <cstring>

namespace {

// High surrogates run from kHighFirst up to kLowFirst, low ones from there up to kLowEnd, which is
// exclusive.
constexpr uint32_t kHighFirst = 0xD800, kLowFirst = 0xDC00, kLowEnd = 0xE000, kCodeMax = 0x10FFFF;

bool is_ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A well-formed UTF-8 sequence from a lead byte of 0x80 or above: its length, 0 when malformed.
size_t utf8_length(std::string_view t, size_t at) {
    auto b = [&](size_t i) { return static_cast<unsigned char>(t[at + i]); };
    unsigned char lead = b(0);
    size_t n = lead >= 0xC2 && lead <= 0xDF   ? 2
               : lead >= 0xE0 && lead <= 0xEF ? 3
               : lead >= 0xF0 && lead <= 0xF4 ? 4
                                              : 0;
    // A sequence cut off by the end of the text is refused before a continuation byte is read.
    if (n == 0 || at + n > t.size()) return 0;
    uint32_t cp = lead & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (size_t i = 1; i < n; i++) {
        if ((b(i) & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (b(i) & 0x3F);
    }
    // kLeast is indexed by length and refuses overlong forms: E0 80 80 decodes to 0, below the
    // 0x800 a three-byte sequence needs. The same test drops encoded surrogates and values past
    // kCodeMax, such as F4 90 80 80, which gives 0x110000.
    constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[n] || (cp >= kHighFirst && cp < kLowEnd) || cp > kCodeMax) return 0;
    return n;
}

const char* const kStringKeys[] = {"generation", "session",     "prompt",     "match",    "kind",
                                   "room_mode",  "policy",      "title",      "body",     "confirm",
                                   "cancel",     "next",        "ack_status", "opponent", "status",
                                   "opp_state",  "key_confirm", "key_cancel"};

// fields[i] belongs to kStringKeys[i] by position alone, so a new key must enter both lists at the
// same place. The loop runs to the length of kStringKeys and would read past a shorter fields
// list.
std::string* string_field(UiPrompt& p, const std::string& key) {
    std::string* fields[] = {&p.generation, &p.session,     &p.prompt,     &p.match,    &p.kind,
                             &p.room_mode,  &p.policy,      &p.title,      &p.body,     &p.confirm,
                             &p.cancel,     &p.next,        &p.ack_status, &p.opponent, &p.status,
                             &p.opp_state,  &p.key_confirm, &p.key_cancel};
    for (size_t i = 0; i < sizeof kStringKeys / sizeof kStringKeys[0]; i++)
        if (key == kStringKeys[i]) return fields[i];
    return nullptr;
}

// `v` goes to the parser's local version because the record has no field for it. received_tick is
// not matched, so the text cannot set it.
uint64_t* number_field(UiPrompt& p, const std::string& key, uint64_t* version) {
    if (key == "v") return version;
    if (key == "rev") return &p.rev;
    if (key == "ack_seq") return &p.ack_seq;
    if (key == "remaining_ms") return &p.remaining_ms;
    if (key == "countdown_ms") return &p.countdown_ms;
    if (key == "total_ms") return &p.total_ms;
    return nullptr;
}

bool read_allowed(UiJsonReader& r, std::vector<std::string>* out) {
    ui_json_skip_ws(r);
    if (!ui_json_expect(r, '[')) return false;
    ui_json_skip_ws(r);
    if (ui_json_expect(r, ']')) return true;
    for (;;) {
        std::string entry;
        if (!ui_json_string(r, &entry) || entry.size() > UI_ALLOWED_BYTES) return false;
        // An entry too many or a repeated one fails the whole object instead of being dropped.
        if (out->size() == UI_ALLOWED_MAX || std::find(out->begin(), out->end(), entry) != out->end())
            return false;
        out->push_back(entry);
        ui_json_skip_ws(r);
        if (ui_json_expect(r, ']')) return true;
        // After a comma the loop demands another string, so a trailing comma is refused.
        if (!ui_json_expect(r, ',')) return false;
    }
}

// A key outside the table: a string, or exactly true, false or null.
bool skip_unknown(UiJsonReader& r) {
    ui_json_skip_ws(r);
    if (r.at < r.text.size() && r.text[r.at] == '"') {
        std::string dropped;
        return ui_json_string(r, &dropped);
    }
    // Under an unknown key, [1,2] is cut at the comma to "[1", which matches none of the three
    // words and fails the parse.
    size_t start = r.at;
    while (r.at < r.text.size() && !is_ws(r.text[r.at]) && r.text[r.at] != ',' && r.text[r.at] != '}')
        r.at++;
    std::string_view token = r.text.substr(start, r.at - start);
    return token == "true" || token == "false" || token == "null";
}

// A hidden prompt may leave out prompt and match; any other kind, an empty one included, must name
// both. Strings not tested here, such as title and body, are bounded by UI_STRING_MAX alone.
bool valid(const UiPrompt& p, uint64_t version, bool remaining, bool allowed) {
    if (version != 1 || p.rev == 0 || !remaining || !allowed) return false;
    if (p.generation.empty() || p.generation.size() > UI_ID_BYTES) return false;
    if (p.session.empty() || p.session.size() > UI_ID_BYTES) return false;
    if (p.prompt.size() > UI_ID_BYTES || p.match.size() > UI_ID_BYTES || p.kind.size() > UI_KIND_BYTES)
        return false;
    if (p.remaining_ms > UI_MS_MAX || p.countdown_ms > UI_MS_MAX || p.total_ms > UI_MS_MAX) return false;
    if (p.key_confirm.size() > UI_KEY_BYTES || p.key_cancel.size() > UI_KEY_BYTES) return false;
    return p.kind == "hidden" || (!p.prompt.empty() && !p.match.empty());
}

} // namespace

void ui_json_skip_ws(UiJsonReader& r) {
    while (r.at < r.text.size() && is_ws(r.text[r.at]))
        r.at++;
}

bool ui_json_expect(UiJsonReader& r, char c) {
    if (r.at >= r.text.size() || r.text[r.at] != c) return false;
    r.at++;
    return true;
}

bool ui_json_hex4(UiJsonReader& r, uint32_t* out) {
    // The subtraction cannot wrap, because `at` never passes the end of the text.
    if (r.text.size() - r.at < 4) return false;
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
        int d = hex(r.text[r.at++]);
        if (d < 0) return false;
        v = v << 4 | static_cast<uint32_t>(d);
    }
    *out = v;
    return true;
}

// Encodes without checking, so the caller must filter out surrogates and values past 0x10FFFF, as
// ui_json_string does. Example: 0xE4 takes the two-byte branch and gives C3 A4.
void ui_append_utf8(std::string* s, uint32_t cp) {
    if (cp < 0x80) {
        *s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        *s += static_cast<char>(0xC0 | (cp >> 6));
        *s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *s += static_cast<char>(0xE0 | (cp >> 12));
        *s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *s += static_cast<char>(0xF0 | (cp >> 18));
        *s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *s += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Appends to `out` without clearing it, so callers pass an empty string. UI_STRING_MAX counts
// decoded bytes, not characters or the length of the escapes.
bool ui_json_string(UiJsonReader& r, std::string* out) {
    ui_json_skip_ws(r);
    if (!ui_json_expect(r, '"')) return false;
    const std::string_view t = r.text;
    while (r.at < t.size()) {
        if (out->size() > UI_STRING_MAX) return false;
        auto c = static_cast<unsigned char>(t[r.at]);
        if (c == '"') {
            r.at++;
            return out->size() <= UI_STRING_MAX;
        }
        if (c < 0x20) return false;
        if (c >= 0x80) {
            size_t n = utf8_length(t, r.at);
            if (n == 0) return false;
            out->append(t.substr(r.at, n));
            r.at += n;
            continue;
        }
        r.at++;
        if (c != '\\') {
            *out += static_cast<char>(c);
            continue;
        }
        if (r.at >= t.size()) return false;
        char e = t[r.at++];
        const char* plain = std::strchr("\"/\\", e);
        // strchr also matches the terminating zero, so a zero byte after the backslash has to be
        // ruled out first.
        if (e && plain) {
            *out += e;
            continue;
        }
        constexpr char kFrom[] = "bfnrt", kTo[] = "\b\f\n\r\t";
        if (const char* m = e ? std::strchr(kFrom, e) : nullptr) {
            *out += kTo[m - kFrom];
            continue;
        }
        if (e != 'u') return false;
        uint32_t cp;
        if (!ui_json_hex4(r, &cp)) return false;
        // A low surrogate is valid only straight after a high one, which the next branch reads as
        // a pair.
        if (cp >= kLowFirst && cp < kLowEnd) return false;
        if (cp >= kHighFirst && cp < kLowFirst) {
            uint32_t low;
            if (!ui_json_expect(r, '\\') || !ui_json_expect(r, 'u') || !ui_json_hex4(r, &low)) return false;
            if (low < kLowFirst || low >= kLowEnd) return false;
            // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - kHighFirst) << 10) + (low - kLowFirst);
        }
        // Raw zero bytes already fail the control-character test, so with this no parsed string
        // contains one that would cut it short as a C string.
        if (cp == 0) return false;
        ui_append_utf8(out, cp);
    }
    return false;
}

bool ui_json_number(UiJsonReader& r, uint64_t* out) {
    ui_json_skip_ws(r);
    size_t start = r.at;
    uint64_t v = 0;
    while (r.at < r.text.size() && r.text[r.at] >= '0' && r.text[r.at] <= '9') {
        auto d = static_cast<uint64_t>(r.text[r.at] - '0');
        // Tests for overflow before multiplying: after 1844674407370955161 a digit 5 still fits
        // and gives UINT64_MAX, while a 6 is refused.
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
        r.at++;
    }
    size_t n = r.at - start;
    // 0 passes but 007 does not, and a minus sign leaves no digits. For 1.5 the cursor stops at
    // the dot, where ui_parse_prompt finds neither comma nor brace.
    if (n == 0 || (n > 1 && r.text[start] == '0')) return false;
    *out = v;
    return true;
}

bool ui_parse_prompt(UiJsonReader& r, UiPrompt* out) {
    if (r.text.empty() || r.text.size() > UI_FILE_MAX) return false;
    ui_json_skip_ws(r);
    if (!ui_json_expect(r, '{')) return false;
    UiPrompt p;
    uint64_t version = 0;
    bool remaining = false, allowed = false;
    std::vector<std::string> seen;
    for (;;) {
        if (seen.size() == UI_MEMBERS_MAX) return false;
        std::string key;
        if (!ui_json_string(r, &key)) return false;
        // Keys are compared after unescaping, so two spellings of one key count as duplicates.
        // Refusing them also means the string and list readers, which append, start on empty
        // fields.
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) return false;
        seen.push_back(key);
        ui_json_skip_ws(r);
        if (!ui_json_expect(r, ':')) return false;
        bool ok;
        if (uint64_t* n = number_field(p, key, &version)) {
            ok = ui_json_number(r, n);
            // Zero is a legal remaining time, so presence is tracked apart from the value;
            // `allowed` needs the same because an empty list is legal.
            remaining = remaining || key == "remaining_ms";
        } else if (std::string* s = string_field(p, key)) {
            ok = ui_json_string(r, s);
        } else if (key == "allowed") {
            ok = read_allowed(r, &p.allowed);
            allowed = true;
        } else {
            ok = skip_unknown(r);
        }
        if (!ok) return false;
        ui_json_skip_ws(r);
        if (ui_json_expect(r, '}')) break;
        if (!ui_json_expect(r, ',')) return false;
    }
    ui_json_skip_ws(r);
    // Anything but whitespace after the closing brace fails the parse.
    if (r.at != r.text.size() || !valid(p, version, remaining, allowed)) return false;
    *out = std::move(p);
    return true;
}

bool ui_load_prompt(std::string_view text, UiPrompt* out) {
    UiJsonReader r{text};
    UiPrompt fresh;
    if (!ui_parse_prompt(r, &fresh)) return false;
    *out = std::move(fresh);
    return true;
}

std::string ui_u64_to_string(uint64_t v) {
    return std::to_string(v);
}
