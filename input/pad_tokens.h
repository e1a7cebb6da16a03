#pragma once
// Tokens of the small text files the back end re-reads (scripted pads, keys, ignore lists): split at
// blanks, tabs, CR, LF and commas.
#include <cstring>

constexpr int PAD_TOKEN_MAX = 63;

inline bool pad_token_separator(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',';
}

// Calls take(token) with each token of the text as a terminated string; longer ones are skipped.
template <typename Take> void pad_each_token(const char* text, int len, Take take) {
    int i = 0;
    while (i < len) {
        while (i < len && pad_token_separator(text[i]))
            i++;
        int start = i;
        while (i < len && !pad_token_separator(text[i]))
            i++;
        int n = i - start;
        if (n == 0 || n > PAD_TOKEN_MAX) continue;
        char token[PAD_TOKEN_MAX + 1];
        std::memcpy(token, text + start, static_cast<size_t>(n));
        token[n] = 0;
        take(static_cast<const char*>(token));
    }
}
