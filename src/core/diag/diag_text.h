#pragma once
// Report lines built in fixed buffers: each report has its own cap, and a line that reaches it is
// cut there (snprintf truncation), never overrun.
#include <cstdarg>
#include <cstddef>
#include <cstdio>

struct DiagText {
    char* buf;
    size_t cap;
    size_t len;
    DiagText(char* b, size_t c) : buf(b), cap(c), len(0) { buf[0] = 0; }
    void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (len + 1 >= cap) return;
        va_list ap;
        va_start(ap, format);
        int n = std::vsnprintf(buf + len, cap - len, format, ap);
        va_end(ap);
        if (n > 0) len = len + static_cast<size_t>(n) >= cap ? cap - 1 : len + static_cast<size_t>(n);
    }
};
