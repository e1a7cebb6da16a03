/*
 * Turns the text of the debug tools' lists into vectors of plain entries. The parsers walk a
 * cursor through the text: small helpers move it past separators and fields, and a field that
 * fails to read ends the loop, with the entries collected so far as the result. A null text gives
 * an empty list. Entries that read well but point outside guest memory are logged and passed over,
 * and the loop goes on.
 */
#include "control/df_lists.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/fs.h"
#include "src/platform/control_slots.h"

namespace {

bool separator(char c) {
    return c == ' ' || c == ',' || c == '\t' || c == '\n' || c == '\r';
}

void skip_separators(const char*& p) {
    while (*p && separator(*p))
        p++;
}

// A number in `base` at p, at most `max`; false (p unchanged) when there is none or it is too big.
bool number(const char*& p, int base, uint64_t max, uint64_t* out) {
    // strtoull would skip leading blanks and take a sign, turning "-1" into a huge value, so the
    // first character must be a hex digit. A letter gets past this in base 10 too, but then
    // strtoull consumes nothing and `end == p` refuses it.
    if (!std::isxdigit(static_cast<unsigned char>(*p))) return false;
    // strtoull reports overflow through errno and doesn't clear it on success, so a stale ERANGE
    // would refuse a good number.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(p, &end, base);
    if (end == p || errno == ERANGE || v > max) return false;
    p = end;
    *out = v;
    return true;
}

bool u32(const char*& p, int base, uint32_t* out) {
    uint64_t v = 0;
    if (!number(p, base, UINT32_MAX, &v)) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// One optional ':' or blank between the fields of an entry.
void field_gap(const char*& p) {
    if (*p == ':' || *p == ' ') p++;
}

} // namespace

std::vector<DfScriptEntry> fight_parse_script(const char* text) {
    std::vector<DfScriptEntry> out;
    const char* p = text ? text : "";
    for (;;) {
        skip_separators(p);
        if (!*p) break;
        DfScriptEntry e{};
        uint32_t buttons = 0;
        if (!std::isdigit(static_cast<unsigned char>(*p)) || !u32(p, 10, &e.frame)) break;
        field_gap(p);
        if (!std::isdigit(static_cast<unsigned char>(*p)) || !u32(p, 10, &e.count)) break;
        field_gap(p);
        // Buttons are hexadecimal while frame and count are decimal: "60:5:10" presses 0x0010 on
        // frames 60 to 64. A value above 0xFFFF ends the list.
        if (!u32(p, 16, &buttons) || buttons > UINT16_MAX) break;
        e.buttons = static_cast<uint16_t>(buttons);
        out.push_back(e);
    }
    return out;
}

std::vector<DfScriptEntry> fight_load_script(const char* source) {
    if (!source || !*source) return {};
    if (source[0] == '@') return fight_parse_script(source + 1);
    std::FILE* f = host_fs_open(source, "rb");
    if (!f) {
        fight_log("script %s: cannot open", source);
        return {};
    }
    std::string text;
    char line[DF_SCRIPT_LINE_BYTES + 1];
    // Each read takes at most 255 bytes, newline included; the comma added after it separates
    // entries even where a line has no newline.
    while (std::fgets(line, sizeof line, f)) {
        text += line;
        text += ',';
    }
    std::fclose(f);
    return fight_parse_script(text.c_str());
}

uint16_t fight_script_buttons(const std::vector<DfScriptEntry>& script, uint32_t frame) {
    uint16_t buttons = 0;
    // The end is exclusive and summed in 64 bits, so a late entry with a large count doesn't wrap
    // to a small end. A count of 0 covers no frame.
    for (const DfScriptEntry& e : script)
        if (frame >= e.frame && uint64_t{frame} < uint64_t{e.frame} + e.count) buttons |= e.buttons;
    return buttons;
}

std::vector<DfFrame> fight_parse_frames(const char* text) {
    std::vector<DfFrame> out;
    const char* p = text ? text : "";
    for (;;) {
        while (*p == ',' || *p == ' ')
            p++;
        if (!*p) break;
        DfFrame f{DF_FRAME_ABSOLUTE, 0};
        // "++" is tested before "+", or "++30" would be taken as "+" and fail at the second sign.
        if (p[0] == '+' && p[1] == '+') {
            f.kind = DF_FRAME_AFTER_EACH;
            p += 2;
        } else if (p[0] == '+') {
            f.kind = DF_FRAME_AFTER_FIRST;
            p++;
        }
        if (!std::isdigit(static_cast<unsigned char>(*p)) || !u32(p, 10, &f.frame)) break;
        if (*p && *p != ',' && *p != ' ') break;
        out.push_back(f);
    }
    return out;
}

std::vector<DfRange> fight_parse_ranges(const char* text, uint64_t top, const char* what) {
    std::vector<DfRange> out;
    const char* p = text ? text : "";
    for (;;) {
        skip_separators(p);
        if (!*p) break;
        DfRange r{};
        if (!u32(p, 16, &r.start) || *p != ':') break;
        p++;
        if (!u32(p, 16, &r.length)) break;
        if (*p && !separator(*p)) break;
        // A range may end exactly at `top`. In 32 bits F0000000:20000000 would sum to 0x10000000
        // and could pass.
        if (uint64_t{r.start} + r.length > top) {
            fight_log("%s 0x%08X:%X leaves guest memory: dropped", what, r.start, r.length);
            continue;
        }
        out.push_back(r);
    }
    return out;
}

std::vector<DfPoke> fight_parse_pokes(const char* text, uint64_t top) {
    std::vector<DfPoke> out;
    const char* p = text ? text : "";
    for (;;) {
        skip_separators(p);
        if (!*p) break;
        DfPoke k{};
        // `p++` steps on even when the character isn't ':', perhaps past the terminator, but the
        // break comes before p is read again.
        if (!u32(p, 10, &k.frame) || *p++ != ':') break;
        if (!u32(p, 16, &k.address) || *p++ != ':') break;
        if (!u32(p, 10, &k.width) || *p++ != ':') break;
        if (!u32(p, 16, &k.value)) break;
        if (*p && !separator(*p)) break;
        // Any width other than 1 or 2 is checked as 4 bytes; the entry keeps the width as written.
        uint32_t bytes = k.width == 1 ? 1 : k.width == 2 ? 2 : 4;
        if (uint64_t{k.address} + bytes > top) {
            fight_log("poke [0x%08X] w%u leaves guest memory: refused", k.address, k.width);
            continue;
        }
        out.push_back(k);
    }
    return out;
}

std::vector<uint32_t> fight_parse_addresses(const char* text, uint64_t top, uint32_t max, const char* what) {
    std::vector<uint32_t> out;
    const char* p = text ? text : "";
    for (;;) {
        skip_separators(p);
        // Dropped addresses don't count towards `max`.
        if (!*p || out.size() >= max) break;
        uint32_t a = 0;
        if (!u32(p, 16, &a)) break;
        if (*p && !separator(*p)) break;
        if (uint64_t{a} + 4 > top) {
            fight_log("%s 0x%08X leaves guest memory: dropped", what, a);
            continue;
        }
        out.push_back(a);
    }
    return out;
}

int64_t fight_parse_frame_count(const char* text, const char* what) {
    if (!text) return -1;
    const char* p = text;
    while (*p == ' ' || *p == '\t')
        p++;
    const char* digits = p;
    uint64_t n = 0;
    // Stopping once n passes 2^32 - 1 keeps it far from 64-bit overflow however many digits
    // follow; the range test below then refuses it.
    while (std::isdigit(static_cast<unsigned char>(*p)) && n <= UINT32_MAX)
        n = n * 10 + static_cast<uint64_t>(*p++ - '0');
    bool some = p != digits;
    while (*p == ' ' || *p == '\t')
        p++;
    if (some && *p == '\0' && n <= UINT32_MAX) return static_cast<int64_t>(n);
    if (std::strcmp(digits, "-1") != 0) fight_log("%s '%s' is not a number of frames: off", what, text);
    return -1;
}

std::vector<DfFind> fight_parse_finds(const char* text) {
    std::vector<DfFind> out;
    const char* p = text ? text : "";
    while (*p) {
        const char* end = std::strchr(p, ',');
        std::string entry(p, end ? static_cast<size_t>(end - p) : std::strlen(p));
        p = end ? end + 1 : p + entry.size();
        size_t colon = entry.find(':');
        if (colon == std::string::npos) continue;
        const char* q = entry.c_str();
        uint32_t frame = 0;
        if (!std::isdigit(static_cast<unsigned char>(*q)) || !u32(q, 10, &frame) || *q != ':') break;
        // The cut is at the first ':', so the text may hold more of them: "120:a:b" gives frame
        // 120 and "a:b". A comma can't be part of it.
        std::string found = entry.substr(colon + 1);
        if (found.empty()) continue;
        out.push_back({frame, found});
    }
    return out;
}
