// Bounded text output for the shader translators and patches: a line either fits whole or
// the output is marked failed, so callers never see a half-written line.
#pragma once

#include <cstdint>
#include <cstring>

struct ShaderText {
    char* buf;
    uint32_t cap;  // bytes available including the terminating NUL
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

inline void shader_text_str(ShaderText& t, const char* s) { shader_text_put(t, s, uint32_t(std::strlen(s))); }

void shader_text_fmt(ShaderText& t, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
