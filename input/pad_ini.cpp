// The controls.ini reader: whole lines, names and values never cut, each line that is none of a
// comment, a header or key = value said once.
#include "input/pad_ini.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/fs.h"

PadIni pad_ini;

namespace {

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// [b, e) trimmed.
void trim(const char** b, const char** e) {
    // The first loop stops at the end of the range, so an all-blank range comes out empty and the
    // second loop reads nothing before b.
    while (*b < *e && blank(**b))
        (*b)++;
    while (*e > *b && blank((*e)[-1]))
        (*e)--;
}

void copy(char* dst, const char* b, const char* e) {
    std::memcpy(dst, b, static_cast<size_t>(e - b));
    dst[e - b] = 0;
}

// True means the line is to be dropped. The limit itself passes: a value of 199 characters is
// kept, one of 200 is refused. Passing here is what makes copy fit, since the name and value
// arrays hold the limit plus the final 0.
bool too_long(const char* path, int line, const char* what, const char* b, const char* e, int max) {
    if (e - b <= max) return false;
    std::printf("[pad] %s: line %d: %s is longer than %d characters -- ignored\n", path, line, what, max);
    return true;
}

void not_a_line(const char* path, int line) {
    std::printf("[pad] %s: line %d is not a [section] or key = value -- ignored\n", path, line);
}

// Fills ini one line at a time. Keys are only appended for the newest section, so the keys of a
// section lie together, and first_key with key_count is enough to find them.
struct Parser {
    PadIni* ini;
    const char* path;
    int current = -1; // the section keys go to; -1 none (before the first, or after a bad header)

    void header(const char* b, const char* e, int line) {
        // Reset before the checks, so a refused header leaves its keys without a section rather
        // than in the one above.
        current = -1;
        // The first ']' ends the name and the text after it is ignored: "[ port1 ] x" gives
        // "port1".
        const char* close = static_cast<const char*>(std::memchr(b, ']', static_cast<size_t>(e - b)));
        if (!close) {
            not_a_line(path, line);
            return;
        }
        const char* nb = b + 1;
        const char* ne = close;
        trim(&nb, &ne);
        if (too_long(path, line, "section name", nb, ne, PAD_INI_SECTION_MAX)) return;
        if (ini->section_count >= PAD_INI_SECTIONS) return;
        char name[PAD_INI_SECTION_MAX + 1];
        copy(name, nb, ne);
        // Looked up before the new entry is counted, so it can only find an earlier section. The
        // repeated one still gets its own slot: its keys stay apart, and pad_ini_section, which
        // returns the first match, never reaches them.
        int first = pad_ini_section(ini, name);
        if (first >= 0)
            std::printf(
                "[pad] %s: [%s] appears twice (lines %d and %d) -- the second one is not used; put its "
                "lines into the first\n",
                path, name, ini->section[first].line, line);
        PadIniSection& s = ini->section[ini->section_count];
        std::memcpy(s.name, name, sizeof name);
        s.first_key = ini->key_count;
        s.key_count = 0;
        s.line = line;
        current = ini->section_count++;
    }

    void key_line(const char* b, const char* e, int line, bool any_section) {
        const char* eq = static_cast<const char*>(std::memchr(b, '=', static_cast<size_t>(e - b)));
        const char* kb = b;
        const char* ke = eq ? eq : e;
        if (eq) trim(&kb, &ke);
        // Checked before current, so a malformed line is reported even under a refused header,
        // while a well-formed one there is dropped without a message.
        if (!eq || kb == ke || !any_section) {
            not_a_line(path, line);
            return;
        }
        if (current < 0) return; // under a header that was refused
        const char* vb = eq + 1;
        const char* ve = e;
        // A comment mark counts only after a blank, and the search begins one past the character
        // after '=': "A ;x" gives "A", but "A;x" stays whole, as does a '#' right after the '='.
        for (const char* p = vb + 1; p < ve; p++)
            if ((*p == '#' || *p == ';') && blank(p[-1])) {
                ve = p;
                break;
            }
        trim(&vb, &ve);
        if (too_long(path, line, "key", kb, ke, PAD_INI_KEY_MAX)) return;
        if (too_long(path, line, "value", vb, ve, PAD_INI_VALUE_MAX)) return;
        if (ini->key_count >= PAD_INI_KEYS) return;
        PadIniKey& k = ini->key[ini->key_count++];
        copy(k.name, kb, ke);
        copy(k.value, vb, ve);
        k.line = line;
        ini->section[current].key_count++;
    }

    // Runs once all lines are in, and reports a repeated name from its first occurrence only. With
    // the same key at 0, 2 and 5, i = 0 prints with last = 5, i = 2 sees an earlier one, and i = 5
    // has none after it.
    void repeats() {
        for (int s = 0; s < ini->section_count; s++) {
            const PadIniSection& sec = ini->section[s];
            for (int i = 0; i < sec.key_count; i++) {
                const PadIniKey& k = ini->key[sec.first_key + i];
                bool earlier = false;
                int last = -1;
                for (int j = 0; j < sec.key_count; j++) {
                    if (!pad_ini_same(ini->key[sec.first_key + j].name, k.name)) continue;
                    if (j < i) earlier = true;
                    if (j > i) last = j;
                }
                if (earlier || last < 0) continue;
                const PadIniKey& l = ini->key[sec.first_key + last];
                std::printf("[pad] %s: [%s] %s is given more than once (line %d: \"%s\", line %d: \"%s\") -- "
                            "the last "
                            "one is used: %s = %s\n",
                            path, sec.name, k.name, k.line, k.value, l.line, l.value, l.name, l.value);
            }
        }
    }
};

} // namespace

bool pad_ini_same(const char* a, const char* b) {
    for (; *a && *b; a++, b++)
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b)))
            return false;
    // At least one string has ended here; they are equal only if both have, so "port1" does not
    // match "port10".
    return *a == *b;
}

int pad_ini_section(const PadIni* ini, const char* name) {
    for (int s = 0; s < ini->section_count; s++)
        if (pad_ini_same(ini->section[s].name, name)) return s;
    return -1;
}

const char* pad_ini_value(const PadIni* ini, int section, const char* key) {
    if (section < 0) return nullptr;
    const PadIniSection& s = ini->section[section];
    for (int i = s.key_count - 1; i >= 0; i--)
        if (pad_ini_same(ini->key[s.first_key + i].name, key)) return ini->key[s.first_key + i].value;
    return nullptr;
}

void pad_ini_parse(PadIni* ini, const char* path, const char* text, int64_t len) {
    // Only the counts are reset; entries beyond them keep old data and must not be read.
    ini->section_count = ini->key_count = 0;
    Parser parser{ini, path};
    bool any_section = false;
    int line = 0;
    const char* end = text + len;
    for (const char* p = text; p < end;) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* b = p;
        const char* e = nl ? nl : end;
        p = nl ? nl + 1 : end;
        line++;
        // Dropped before the length check, so a CR LF ending does not count towards the limit.
        if (e > b && e[-1] == '\r') e--;
        if (e - b > PAD_INI_LINE_MAX) {
            std::printf("[pad] %s: line %d is longer than %d characters -- ignored\n", path, line,
                        PAD_INI_LINE_MAX);
            continue;
        }
        trim(&b, &e);
        if (b == e || *b == '#' || *b == ';') continue;
        if (*b == '[') {
            parser.header(b, e, line);
            // Set even for a refused header: the keys below it are then skipped through current,
            // not reported as lines outside a section.
            any_section = true;
        } else {
            parser.key_line(b, e, line, any_section);
        }
    }
    parser.repeats();
}

bool pad_ini_read_file(const char* path) {
    pad_ini.section_count = pad_ini.key_count = 0;
    std::FILE* f = host_fs_open(path, "rb");
    if (!f) return false;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    std::fclose(f);
    pad_ini_parse(&pad_ini, path, text.data(), static_cast<int64_t>(text.size()));
    return true;
}
