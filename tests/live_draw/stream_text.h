#pragma once
// What a report wrote into a temporary stream, for the report tests.
#include <cstdio>
#include <string>

// The stream's whole text; the stream is closed.
inline std::string text_of(FILE* f) {
    std::rewind(f);
    std::string s;
    for (int ch; (ch = std::fgetc(f)) != EOF;)
        s += static_cast<char>(ch);
    std::fclose(f);
    return s;
}

// Occurrences of `what` in `s`.
inline size_t count(const std::string& s, const char* what) {
    size_t n = 0;
    for (size_t at = 0; (at = s.find(what, at)) != std::string::npos; at++)
        n++;
    return n;
}
