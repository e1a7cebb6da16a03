/*
 * Formats twice onto the string's end: the first vsnprintf only measures, the second writes.
 */
#include "display/text_append.h"

#include <cstdarg>
#include <cstdio>

void text_appendf(std::string* out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    // The measuring call uses up args, so the writing call needs its own copy.
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (n > 0) {
        size_t at = out->size();
        // One byte more for vsnprintf's terminator, which the last resize cuts off again.
        out->resize(at + static_cast<size_t>(n) + 1);
        std::vsnprintf(&(*out)[at], static_cast<size_t>(n) + 1, format, again);
        out->resize(at + static_cast<size_t>(n));
    }
    va_end(again);
}
