/*
 * Turns the menu settings and the recorded slots into text and back, and moves that text to and
 * from disk. Both formats open with a fixed head line, and a reader refuses a text without it
 * before touching its output. On the way in, practice_read_file gives the bytes and a reader picks
 * out words or hex frames. On the way out, a text function builds the whole content and
 * practice_write stores it. No state is kept between calls.
 */
#include "control/practice_files.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "control/fight_files.h"
#include "host/fs.h"

namespace {

constexpr const char* kSettingsHead = "QVRA practice settings 1";
constexpr const char* kRecordingsHead = "QVRA practice recordings 1";
// The index is the number held in PracticeSettings and the word is what the file holds, so
// reordering the words changes what saved files mean.
constexpr const char* const kCounterWords[PR_COUNTERS] = {"off", "block", "hit", "either"};
constexpr const char* const kRestartWords[PR_RESTARTS] = {"start",           "remembered", "dummy_wall_front",
                                                          "dummy_wall_back", "wall_front", "wall_back"};

// Only the start is compared, so a carriage return after the head does not matter. A text shorter
// than the head fails.
bool starts_with(const std::string& text, const char* head) {
    return text.compare(0, std::strlen(head), head) == 0;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// The first two blank-separated words of a line, each cut to 31 characters.
bool key_value(const std::string& line, std::string* key, std::string* value) {
    size_t i = 0;
    std::string* out[2] = {key, value};
    // i walks past the whole word before the cut, so the tail of an overlong key is never taken
    // for the value.
    for (std::string* o : out) {
        while (i < line.size() && is_blank(line[i]))
            i++;
        size_t start = i;
        while (i < line.size() && !is_blank(line[i]))
            i++;
        if (i == start) return false;
        *o = line.substr(start, std::min(i - start, PR_TOKEN_MAX));
    }
    return true;
}

// Leading decimal digits, optionally signed; false when there are none.
bool leading_number(const std::string& v, int64_t* out) {
    size_t i = 0;
    bool negative = false;
    if (i < v.size() && (v[i] == '-' || v[i] == '+')) negative = v[i++] == '-';
    if (i >= v.size() || v[i] < '0' || v[i] > '9') return false;
    // The cap after each digit keeps n * 10 far from the int64_t limit, however many digits
    // follow. "12abc" gives 12 and "-5" gives -5.
    int64_t n = 0;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; i++)
        n = std::min<int64_t>(n * 10 + (v[i] - '0'), INT32_MAX);
    *out = negative ? -n : n;
    return true;
}

template <size_t N> int word_index(const char* const (&words)[N], const std::string& v) {
    for (size_t i = 0; i < N; i++)
        if (v == words[i]) return static_cast<int>(i);
    return -1;
}

// A value out of range is ignored, not clamped: with lo 1 and hi 5, a 9 leaves the field as it
// was.
void set_ranged(int32_t* field, const std::string& v, int32_t lo, int32_t hi) {
    int64_t n;
    if (leading_number(v, &n) && n >= lo && n <= hi) *field = static_cast<int32_t>(n);
}

// Any number but 1 clears the flag; a text without a number leaves it.
void set_flag(uint8_t* field, const std::string& v) {
    int64_t n;
    if (leading_number(v, &n)) *field = n == 1;
}

// Unknown keys are skipped. The behaviour setting has no key here or in practice_settings_text, so
// it is not stored.
void apply_setting(PracticeSettings* s, const std::string& key, const std::string& v) {
    if (key == "counter") {
        int i = word_index(kCounterWords, v);
        if (i >= 0) s->counter = static_cast<uint8_t>(i);
    } else if (key == "counter_every")
        set_ranged(&s->counter_every, v, 1, PR_COUNTER_EVERY_MAX);
    else if (key == "counter_slot")
        set_ranged(&s->counter_slot, v, 0, PR_COUNTER_SLOT_MAX);
    else if (key == "random_play")
        set_flag(&s->random_play, v);
    else if (key == "restart") {
        int i = word_index(kRestartWords, v);
        if (i >= 0) s->restart = static_cast<uint8_t>(i);
    } else if (key == "switched")
        set_flag(&s->switched, v);
    else if (key == "back_turned")
        set_flag(&s->back_turned, v);
    else if (key == "delay")
        set_ranged(&s->delay, v, 0, PR_DELAY_MAX);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool frame_separator(char c) {
    return c == ' ' || c == '\r' || c == '\n';
}

// Reads "%d %d" at `at` as sscanf would (white space before each number).
bool two_numbers(const std::string& text, size_t at, long long* n, long long* c) {
    const char* p = text.c_str() + at;
    char* end = nullptr;
    *n = std::strtoll(p, &end, 10);
    if (end == p) return false;
    const char* q = end;
    *c = std::strtoll(q, &end, 10);
    return end != q;
}

} // namespace

std::string practice_path(const std::string& folder, const std::string& name) {
    return folder.empty() ? std::string() : folder + "/" + name;
}

// The id gets at least two digits: 7 gives char07.txt and 123 gives char123.txt.
std::string practice_character_file(int32_t id) {
    char name[32];
    std::snprintf(name, sizeof name, "char%02d.txt", static_cast<int>(id));
    return name;
}

std::string practice_read_file(const std::string& path) {
    std::string text;
    if (path.empty()) return text;
    std::FILE* f = host_fs_open(path.c_str(), "rb");
    if (!f) return text;
    char chunk[PR_FILE_CHUNK];
    size_t n;
    // The size is tested before each read, so the result can pass the limit slightly: 256 full
    // chunks make 1048576 bytes, one more than 0xFFFFF, and the loop ends. A read error ends it
    // too, keeping what was read so far.
    while (text.size() <= PR_FILE_LIMIT && (n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        text.append(chunk, n);
    std::fclose(f);
    return text;
}

bool practice_settings_read(const std::string& text, PracticeSettings* s) {
    if (!starts_with(text, kSettingsHead)) return false;
    // at stands on the newline before the line to parse, which skips the head. Keys missing from
    // the text keep the value s came with, and of a repeated key the last valid value counts.
    size_t at = text.find('\n');
    while (at != std::string::npos) {
        size_t end = text.find('\n', at + 1);
        std::string line = text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        std::string key, value;
        if (key_value(line, &key, &value)) apply_setting(s, key, value);
        at = end;
    }
    return true;
}

std::string practice_settings_text(const PracticeSettings& s) {
    // An index outside the table would read past its end, so such a value is written as the first
    // word.
    const char* counter = s.counter < PR_COUNTERS ? kCounterWords[s.counter] : "off";
    const char* restart = s.restart < PR_RESTARTS ? kRestartWords[s.restart] : "start";
    char body[512];
    std::snprintf(body, sizeof body,
                  "%s\ncounter %s\ncounter_every %d\ncounter_slot %d\nrandom_play %d\nrestart %s\nswitched "
                  "%d\nback_turned %d\ndelay %d\n",
                  kSettingsHead, counter, static_cast<int>(s.counter_every), static_cast<int>(s.counter_slot),
                  s.random_play, restart, s.switched, s.back_turned, static_cast<int>(s.delay));
    return body;
}

bool practice_recordings_read(const std::string& text, PracticeRecordings* r) {
    if (!starts_with(text, kRecordingsHead)) return false;
    // A count of 0 is what marks a slot empty, so old frames may stay behind it. Recording or
    // playback ends here, because its position belongs to the old frames.
    for (int32_t& c : r->counts)
        c = 0;
    r->recorder = PREC_IDLE;
    r->position = 0;
    const std::string entry = "\nslot ";
    size_t at = 0;
    while ((at = text.find(entry, at)) != std::string::npos) {
        at += entry.size();
        long long n, c;
        if (!two_numbers(text, at, &n, &c) || c < 0 || n < 1 || n > PR_SLOTS) continue;
        size_t p = text.find('\n', at);
        if (p == std::string::npos) break;
        p++;
        uint16_t* slot = r->slots[n - 1];
        int32_t got = 0;
        long long want = std::min<long long>(c, PR_SLOT_FRAMES);
        while (got < want) {
            while (p < text.size() && frame_separator(text[p]))
                p++;
            uint32_t value = 0;
            size_t digits = 0;
            // Stopping once value passes 0xFFFF keeps it from overflowing. "12345" passes it at
            // the fifth digit and ends the slot, with the frames before it kept.
            for (; p < text.size() && hex_digit(text[p]) >= 0 && value <= 0xFFFF; p++, digits++)
                value = value << 4 | static_cast<uint32_t>(hex_digit(text[p]));
            bool token_ends = p >= text.size() || frame_separator(text[p]);
            if (digits == 0 || value > 0xFFFF || !token_ends) break;
            slot[got++] = static_cast<uint16_t>(value) & PR_SLOT_MASK;
        }
        r->counts[n - 1] = got;
        // After a full slot p rests on the newline behind the last frame, which the next match of
        // entry needs.
        at = p;
    }
    return true;
}

std::string practice_recordings_text(const PracticeRecordings& r) {
    std::string out = kRecordingsHead;
    out += '\n';
    char item[32];
    for (int s = 0; s < PR_SLOTS; s++) {
        int32_t n = std::min(r.counts[s], PR_SLOT_FRAMES);
        if (n <= 0) continue;
        std::snprintf(item, sizeof item, "slot %d %d\n", s + 1, static_cast<int>(n));
        out += item;
        for (int32_t i = 0; i < n; i++) {
            std::snprintf(item, sizeof item, "%04X", r.slots[s][i]);
            out += item;
            // The last frame ends its line too, so that the next slot head begins a line as the
            // reader expects: 41 frames give lines of 20, 20 and 1.
            bool line_end = (i + 1) % PR_FRAMES_PER_LINE == 0 || i + 1 == n;
            out += line_end ? '\n' : ' ';
        }
    }
    return out;
}

bool practice_write(const std::string& folder, const std::string& name, const std::string& content) {
    if (folder.empty() || name.empty()) return false;
    host_fs_mkdir(folder.c_str());
    return fight_write_file_atomic(practice_path(folder, name).c_str(), content);
}
