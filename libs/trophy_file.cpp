/*
 * Saves and loads unlocked trophies as JSON by plain text search, not a parser. The writer puts
 * each entry on a line of its own and the reader looks for the keys line by line, so the two must
 * keep to that layout. Reading adds marks to the set passed in and clears none.
 */
#include "libs/trophy_file.h"

#include <cstring>
#include <string>

#include "host/fs.h"

namespace {

// Digits after the key and any blanks; false on no digits or a value past 64 bits.
bool number_after(const char* at, const char* key, uint64_t* value) {
    const char* p = std::strstr(at, key);
    if (!p) return false;
    p += std::strlen(key);
    while (*p == ' ' || *p == '\t')
        p++;
    if (*p < '0' || *p > '9') return false;
    uint64_t v = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        uint64_t digit = static_cast<uint64_t>(*p - '0');
        // Tested before multiplying, which would wrap: after 1844674407370955161 a 5 still fits, a
        // 6 is refused.
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
    }
    *value = v;
    return true;
}

} // namespace

void trophy_line_read(const char* line, TrophySet* set) {
    const char* at = std::strstr(line, "\"id\":");
    uint64_t id = 0, stamp = 0;
    // An id of 128 or more would write past the arrays.
    if (!at || !number_after(at, "\"id\":", &id) || id >= TROPHY_IDS) return;
    if (!number_after(line, "\"timestamp\":", &stamp)) stamp = 0;
    set->unlocked[id] = 1;
    set->timestamps[id] = stamp;
}

void trophy_stream_read(std::FILE* f, TrophySet* set) {
    char line[TROPHY_LINE_MAX + 1];
    while (std::fgets(line, sizeof line, f))
        trophy_line_read(line, set);
}

void trophy_stream_write(std::FILE* f, const TrophySet& set) {
    std::fputs("{\n  \"trophies\": [", f);
    bool first = true;
    for (uint32_t id = 0; id < TROPHY_IDS; id++) {
        if (!set.unlocked[id]) continue;
        std::fprintf(f, "%s\n    { \"id\": %u, \"timestamp\": %llu }", first ? "" : ",", id,
                     static_cast<unsigned long long>(set.timestamps[id]));
        first = false;
    }
    std::fputs("\n  ]\n}\n", f);
}

bool trophy_file_path(char* out, size_t cap, const char* dir, const char* comm_id) {
    int n = std::snprintf(out, cap, "%s/%s.json", dir, comm_id);
    // snprintf's count leaves out the terminator, so a count equal to cap is already cut short.
    return n >= 0 && static_cast<size_t>(n) < cap;
}

bool trophy_file_write(const char* dir, const char* path, const TrophySet& set) {
    std::string prefix;
    for (const char* p = dir; *p; p++) {
        // For "a/b" this makes "a" here and "a/b" after the loop; a leading slash has no name
        // before it. A folder that could not be made shows up when the open fails.
        if ((*p == '/' || *p == '\\') && !prefix.empty()) host_fs_mkdir(prefix.c_str());
        prefix += *p;
    }
    if (!prefix.empty()) host_fs_mkdir(prefix.c_str());
    std::FILE* f = host_fs_open(path, "w");
    if (!f) return false;
    trophy_stream_write(f, set);
    return std::fclose(f) == 0;
}

bool trophy_file_read(const char* path, TrophySet* set) {
    std::FILE* f = host_fs_open(path, "r");
    if (!f) return false;
    trophy_stream_read(f, set);
    std::fclose(f);
    return true;
}
