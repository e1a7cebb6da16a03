#pragma once
// Setting values as the renderer's switches compare them: ASCII, case folded.
#include <cstddef>

constexpr char ld_fold(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
// `text` is `word` in any case; a null text is no word.
constexpr bool ld_text_is(const char* text, const char* word) {
    if (!text) return false;
    size_t i = 0;
    for (; text[i] && word[i]; ++i)
        if (ld_fold(text[i]) != ld_fold(word[i])) return false;
    return text[i] == word[i];
}
constexpr bool ld_starts_0(const char* text) {
    return text && text[0] == '0';
}
