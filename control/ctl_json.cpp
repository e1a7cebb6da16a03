/*
 * Reads one command from JSON text and escapes strings for JSON output. A Reader cursor is handed
 * down through the read functions; a syntax error clears its ok flag and stops them, while a bad
 * character in a string is only noted, so a syntax error further on is still found and reported
 * first. Values come back as text, and unknown keys are read and dropped. After that
 * ctl_read_command checks the seq, the env names and the paths, and answers with a command, a
 * refusal and its reason, or silence when seq is 0 or cmd is empty.
 */
#include "control/ctl_json.h"

#include <cstdint>
#include <cstdio>

#include "netplay/command_paths.h"

namespace {

constexpr uint32_t kSurrogateFirst = 0xD800, kLowSurrogateFirst = 0xDC00, kSurrogateEnd = 0xE000;
constexpr uint64_t kSeqMax = 0xFFFFFFFFull;

// A cursor over the text with an ok flag; the first fault of any string is kept with its offset.
struct Reader {
    // Only a view, so the text must outlive the reader.
    std::string_view t;
    size_t at = 0;
    bool ok = true;
    size_t error_at = 0;
    const char* error = nullptr;
    const char* string_fault = nullptr;
    size_t string_fault_at = 0;

    void fail(const char* why) {
        // The first error stays, so the reported offset is where reading broke and not where a
        // caller noticed it.
        if (!ok) return;
        ok = false;
        error = why;
        error_at = at;
    }
    void fault(const char* why, size_t where) {
        if (string_fault) return;
        string_fault = why;
        string_fault_at = where;
    }
    bool end() const { return at >= t.size(); }
    // The end reads as '\0', and so does a NUL byte in the text; code that must tell them apart
    // asks end().
    char peek() const { return end() ? '\0' : t[at]; }
    void skip_ws() {
        while (!end() && (t[at] == ' ' || t[at] == '\t' || t[at] == '\r' || t[at] == '\n'))
            at++;
    }
};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void append_utf8(std::string* out, uint32_t cp) {
    // 0x20AC takes the three-byte branch and gives E2 82 AC. Surrogates and 0 do not arrive here,
    // as unicode_escape returns before the call.
    if (cp < 0x80) {
        *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out += static_cast<char>(0xC0 | (cp >> 6));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out += static_cast<char>(0xE0 | (cp >> 12));
        *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *out += static_cast<char>(0xF0 | (cp >> 18));
        *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Four characters after "\u": the number their leading hex digits make (a bad digit ends it).
bool hex4(Reader& r, uint32_t* cp) {
    // The cursor never passes the end of the text, so this difference cannot wrap below zero.
    if (r.t.size() - r.at < 4) {
        r.fail("a \\u escape without four characters");
        return false;
    }
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
        int d = hex_digit(r.t[r.at + static_cast<size_t>(i)]);
        if (d < 0) break;
        v = v * 16 + static_cast<uint32_t>(d);
    }
    r.at += 4;
    *cp = v;
    return true;
}

// A \u escape: a high surrogate takes a following \u low one as its pair; code point 0 and a
// surrogate without its partner are faults of the string.
void unicode_escape(Reader& r, std::string* out, size_t escape_at) {
    uint32_t cp;
    if (!hex4(r, &cp)) return;
    if (cp >= kSurrogateFirst && cp < kLowSurrogateFirst) {
        uint32_t low = 0;
        // Six characters are needed: the backslash, the "u" and four digits.
        bool paired = r.t.size() - r.at >= 6 && r.t[r.at] == '\\' && r.t[r.at + 1] == 'u';
        if (paired) {
            size_t save = r.at;
            r.at += 2;
            if (!hex4(r, &low)) return;
            paired = low >= kLowSurrogateFirst && low < kSurrogateEnd;
            // Steps back so the second escape is read again on its own; the fault recorded next
            // does not stop the string.
            if (!paired) r.at = save;
        }
        if (!paired) return r.fault("an unpaired surrogate", escape_at);
        // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
        cp = 0x10000 + ((cp - kSurrogateFirst) << 10) + (low - kLowSurrogateFirst);
    } else if (cp >= kLowSurrogateFirst && cp < kSurrogateEnd) {
        return r.fault("an unpaired surrogate", escape_at);
    } else if (cp == 0) {
        return r.fault("a NUL character", escape_at);
    }
    append_utf8(out, cp);
}

bool read_string(Reader& r, std::string* out) {
    r.skip_ws();
    if (r.peek() != '"') {
        r.fail("a string expected");
        return false;
    }
    r.at++;
    while (r.ok) {
        if (r.end()) {
            r.fail("the text ends inside a string");
            return false;
        }
        char c = r.t[r.at++];
        if (c == '"') return true;
        // Noted with its offset but still added to the text; the refusal comes from the noted
        // fault once the whole text is read.
        if (c == '\0') r.fault("a NUL character", r.at - 1);
        if (c != '\\') {
            *out += c;
            continue;
        }
        if (r.end()) {
            r.fail("the text ends inside a string");
            return false;
        }
        // The cursor is already past the backslash, so this is the offset of the backslash, where
        // a fault of the escape is reported.
        size_t escape_at = r.at - 1;
        char e = r.t[r.at++];
        switch (e) {
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'u': unicode_escape(r, out, escape_at); break;
        // Covers the quote, the backslash and the slash; an unknown escape also keeps its
        // character, so "\q" gives "q".
        default: *out += e; break;
        }
    }
    return false;
}

// An array or object skipped whole: brackets counted, strings inside read and dropped.
void skip_nested(Reader& r) {
    // The cursor must stand on the opening bracket, so that depth is 1 after the first step.
    // Square and curly brackets share one count.
    int depth = 0;
    while (r.ok) {
        if (r.end()) return r.fail("the text ends inside an array or object");
        char c = r.peek();
        // Read as a string so that brackets inside it are not counted, as in ["]"].
        if (c == '"') {
            std::string dropped;
            read_string(r, &dropped);
            continue;
        }
        r.at++;
        if (c == '[' || c == '{') depth++;
        if ((c == ']' || c == '}') && --depth == 0) return;
    }
}

// A member's value as text: a string decoded, an array or object as empty text, anything else its
// raw characters up to a blank, line end, ",", "]" or "}".
bool read_value(Reader& r, std::string* out, bool* is_object) {
    r.skip_ws();
    *is_object = false;
    if (r.end()) {
        r.fail("a value expected");
        return false;
    }
    char c = r.peek();
    // Text is appended to out, so callers pass in an empty string.
    if (c == '"') return read_string(r, out);
    if (c == '[' || c == '{') {
        *is_object = c == '{';
        skip_nested(r);
        return r.ok;
    }
    while (!r.end()) {
        char d = r.peek();
        // Tested before a character is added, so "cmd": , succeeds with empty text. The delimiter
        // is left for read_object.
        if (d == ' ' || d == '\r' || d == '\n' || d == ',' || d == ']' || d == '}') return true;
        *out += d;
        r.at++;
    }
    r.fail("the text ends inside a value");
    return false;
}

// Reads members "key": value up to the closing brace; `member` takes each.
template <typename Member> void read_object(Reader& r, Member member) {
    r.skip_ws();
    if (r.peek() != '{') return r.fail("\"{\" expected");
    r.at++;
    while (r.ok) {
        r.skip_ws();
        // Tested at the start of each round, so it ends an empty object and also one with a comma
        // before the brace.
        if (r.peek() == '}') {
            r.at++;
            return;
        }
        std::string key;
        if (!read_string(r, &key)) return;
        r.skip_ws();
        if (r.peek() != ':') return r.fail("\":\" expected");
        r.at++;
        // The callback must consume the whole value, because the next character read here has to
        // be a comma or the closing brace.
        member(key);
        if (!r.ok) return;
        r.skip_ws();
        if (r.peek() == ',') {
            r.at++;
        } else if (r.peek() == '}') {
            r.at++;
            return;
        } else {
            return r.fail("\",\" or \"}\" expected");
        }
    }
}

// The env object's members as pairs; a value of another type is skipped.
void read_env(Reader& r, ControlCommand* c) {
    r.skip_ws();
    // With "env": null the value is still read, or the cursor would stay in front of it and the
    // enclosing object would fail.
    if (r.peek() != '{') {
        std::string dropped;
        bool object;
        read_value(r, &dropped, &object);
        return;
    }
    read_object(r, [&](const std::string& name) {
        std::string value;
        bool object;
        // Raw values keep their text, so 7000 becomes "7000". A nested array or object comes back
        // as empty text and still makes a pair.
        if (read_value(r, &value, &object)) c->env.emplace_back(name, value);
    });
}

// The number is passed even when the format has no place for it, since printf ignores surplus
// arguments. Text beyond 255 characters is cut off.
std::string printf_text(const char* format, const std::string& a, size_t b = 0) {
    char line[256];
    std::snprintf(line, sizeof line, format, a.c_str(), static_cast<unsigned long long>(b));
    return line;
}

// seq's text as a u32: blanks, then an optional plus sign and the digits up to the first other
// character. A minus sign, no digits or a value beyond u32 is refused (it would lock the channel).
bool read_seq(const std::string& text, uint32_t* seq, std::string* why) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        i++;
    if (i < text.size() && text[i] == '-') {
        *why = printf_text("seq '%s' has a minus sign", text);
        return false;
    }
    if (i < text.size() && text[i] == '+') i++;
    uint64_t v = 0;
    size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++, digits++) {
        v = v * 10 + static_cast<uint64_t>(text[i] - '0');
        // Tested after each digit, so v is at most 4294967295 before the next step and its 64 bits
        // cannot overflow.
        if (v > kSeqMax) {
            *why = printf_text("seq '%s' is above 4294967295", text);
            return false;
        }
    }
    if (digits == 0) {
        *why = printf_text("seq '%s' has no digits", text);
        return false;
    }
    *seq = static_cast<uint32_t>(v);
    return true;
}

CtlRead refused(std::string reason) {
    CtlRead out;
    out.verdict = CTL_READ_REFUSED;
    out.reason = std::move(reason);
    return out;
}

} // namespace

CtlRead ctl_read_command(std::string_view text, const char* ctl_dir) {
    Reader r{text};
    ControlCommand c;
    std::string seq_text;
    bool seq_given = false;
    read_object(r, [&](const std::string& key) {
        std::string value;
        bool object = false;
        // Must come before read_value, because read_env reads the value itself. A repeated "env"
        // adds its pairs, while the other keys keep their last value.
        if (key == "env") return read_env(r, &c);
        if (!read_value(r, &value, &object)) return;
        if (key == "seq") {
            seq_text = value;
            seq_given = true;
        } else if (key == "cmd") {
            c.cmd = value;
        } else if (key == "match") {
            c.match = value == "null" ? "" : value;
        } else if (key == "rematch") {
            // Values arrive as text, so a quoted "true" counts like the bare word, and anything
            // else means false.
            c.rematch = value == "true";
        }
    });
    if (!r.ok) return refused(printf_text("%s at byte %llu", r.error, r.error_at));
    // A NUL byte in a bare value would reach the command word or an env value as well.
    if (size_t nul = text.find('\0'); nul != std::string_view::npos && !r.string_fault)
        return refused(printf_text("%s at byte %llu", "a NUL byte", nul));
    if (r.string_fault) return refused(printf_text("%s in a string at byte %llu", r.string_fault, r.string_fault_at));
    std::string why;
    if (!seq_given) return refused("no seq");
    if (!read_seq(seq_text, &c.seq, &why)) return refused(why);
    // Covers each pair, even one that a later pair of the same name overrides.
    for (const auto& [name, value] : c.env) {
        if (name.empty()) return refused("an env name is empty");
        // Environment entries have the form NAME=value, so a "=" in the name would shift where the
        // value begins.
        if (name.find('=') != std::string::npos) return refused(printf_text("env name '%s' holds \"=\"", name));
        std::string checked;
        // Only the verdict is used: the path put into checked is dropped and the pair keeps its
        // value as given.
        if (ctl_path_from_command(ctl_dir, name.c_str(), value.c_str(), &checked) == CTL_PATH_REFUSED)
            return refused(printf_text("%s names a file outside the control directory", name));
    }
    CtlRead out;
    // A seq of 0 could never be taken, since the channel starts at last_seq 0 and wants a higher
    // one. The checks above come first, so a bad env is refused even then.
    out.verdict = c.seq == 0 || c.cmd.empty() ? CTL_READ_SILENT : CTL_READ_COMMAND;
    out.command = std::move(c);
    return out;
}

std::string ctl_json_escape(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass the test for
        // control characters; as unsigned they are copied unchanged.
        auto b = static_cast<unsigned char>(ch);
        if (b < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", b);
            out += esc;
        } else {
            if (ch == '"' || ch == '\\') out += '\\';
            out += ch;
        }
    }
    out += '"';
    return out;
}
