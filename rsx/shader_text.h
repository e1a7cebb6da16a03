// Bounded text output for the shader translators and patches: a line either fits whole or
// the output is marked failed, so callers never see a half-written line.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

struct ShaderText {
    char* buf;
    uint32_t cap; // bytes available including the terminating NUL
    uint32_t len;
    bool ok;
};

inline ShaderText shader_text_begin(char* buf, uint32_t cap) {
    if (buf && cap) buf[0] = 0;
    return ShaderText{buf, cap, 0, buf != nullptr && cap != 0};
}

// Appends n bytes; fails (and writes nothing) when they and the NUL do not fit.
inline void shader_text_put(ShaderText& t, const char* s, uint32_t n) {
    if (!t.ok) return;
    if (uint64_t(t.len) + n + 1 > t.cap) {
        t.ok = false;
        return;
    }
    std::memcpy(t.buf + t.len, s, n);
    t.len += n;
    t.buf[t.len] = 0;
}

inline void shader_text_str(ShaderText& t, const char* s) {
    shader_text_put(t, s, uint32_t(std::strlen(s)));
}

void shader_text_fmt(ShaderText& t, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// snprintf with a fast path for formats of only %s, %u, %d and %c (the translators' hot path);
// other formats go to vsnprintf.
int shader_format(char* buf, size_t cap, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int shader_vformat(char* buf, size_t cap, const char* fmt, va_list ap);

// Unbounded appends for short texts whose size is bounded by construction (operand names);
// each returns the new end and leaves the text NUL-terminated.
inline char* shader_cat(char* d, const char* s) {
    const size_t n = std::strlen(s);
    std::memcpy(d, s, n + 1);
    return d + n;
}

inline char* shader_cat_u(char* d, uint32_t v) {
    char tmp[10];
    int i = 10;
    do {
        tmp[--i] = char('0' + v % 10);
        v /= 10;
    } while (v);
    std::memcpy(d, tmp + i, size_t(10 - i));
    d += 10 - i;
    *d = 0;
    return d;
}
