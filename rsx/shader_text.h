// Bounded text output for the shader translators and patches: a line either fits whole or
// the output is marked failed, so callers never see a half-written line.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

// Copies the short texts of the translators without a library call per piece.
inline void shader_copy(char* d, const char* s, size_t n) {
    for (; n >= 8; n -= 8, d += 8, s += 8)
        std::memcpy(d, s, 8);
    if (n >= 4) {
        std::memcpy(d, s, 4);
        d += 4, s += 4, n -= 4;
    }
    if (n >= 2) {
        std::memcpy(d, s, 2);
        d += 2, s += 2, n -= 2;
    }
    if (n) *d = *s;
}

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
    shader_copy(t.buf + t.len, s, n);
    t.len += n;
    t.buf[t.len] = 0;
}

inline void shader_text_str(ShaderText& t, const char* s) {
    shader_text_put(t, s, uint32_t(std::strlen(s)));
}

void shader_text_fmt(ShaderText& t, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Appends a form whose "%s" stand for args[0], args[1], ... in turn ("%%" for a percent sign).
void shader_text_form(ShaderText& t, const char* form, const std::string_view* args);

// The HLSL of an opcode for shader_text_form: `order` names the operand of each "%s", one digit
// each, from a list the translator keeps.
struct ShaderForm {
    const char* form;
    const char* order;
};

// One piece of a line for shader_text_cat: a text, a character or a decimal number.
struct ShaderPiece {
    const char* s;
    uint32_t n;
    char digits[12];
    ShaderPiece(const char* text) : s(text), n(uint32_t(std::strlen(text))) {}
    ShaderPiece(std::string_view text) : s(text.data()), n(uint32_t(text.size())) {}
    ShaderPiece(char c) : s(digits), n(1) { digits[0] = c; }
    ShaderPiece(uint32_t v);
    ShaderPiece(int v);
    ShaderPiece(const ShaderPiece&) = delete;
};

// Appends the pieces as one line: all of them or, when they do not fit, none. Inlined, so that
// the lengths of literal pieces are known when compiling.
template <typename... Parts>
[[gnu::always_inline]] inline void shader_text_cat(ShaderText& t, const Parts&... parts) {
    const ShaderPiece pieces[] = {ShaderPiece(parts)...};
    uint64_t n = 0;
    for (const ShaderPiece& p : pieces)
        n += p.n;
    if (!t.ok || uint64_t(t.len) + n + 1 > t.cap) {
        t.ok = false;
        return;
    }
    for (const ShaderPiece& p : pieces) {
        shader_copy(t.buf + t.len, p.s, p.n);
        t.len += p.n;
    }
    t.buf[t.len] = 0;
}

// snprintf with a fast path for formats of only %s, %u, %d and %c; other formats go to
// vsnprintf.
int shader_format(char* buf, size_t cap, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int shader_vformat(char* buf, size_t cap, const char* fmt, va_list ap);

// Unbounded appends for short texts whose size is bounded by construction (operand names);
// each returns the new end and leaves the text NUL-terminated.
inline char* shader_cat(char* d, const char* s) {
    const size_t n = std::strlen(s);
    shader_copy(d, s, n + 1);
    return d + n;
}

// Writes v as "%g" writes it (six significant digits, fixed or exponent form, no trailing
// zeros) when six digits read back as v; otherwise with the fewest digits that do, laid out the
// same way. The text always reads back as exactly v. At most 16 bytes and the NUL.
char* shader_cat_float(char* d, float v);
constexpr size_t kShaderFloatChars = 16;

inline char* shader_cat_u(char* d, uint32_t v) {
    if (v < 10) { // register and unit numbers, mostly
        *d++ = char('0' + v);
    } else if (v < 100) {
        *d++ = char('0' + v / 10);
        *d++ = char('0' + v % 10);
    } else {
        char tmp[10];
        int i = 10;
        do {
            tmp[--i] = char('0' + v % 10);
            v /= 10;
        } while (v);
        std::memcpy(d, tmp + i, size_t(10 - i));
        d += 10 - i;
    }
    *d = 0;
    return d;
}
