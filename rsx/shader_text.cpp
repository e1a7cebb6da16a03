#include "rsx/shader_text.h"

#include <cstdio>

namespace {

struct Sink {
    char* buf;
    size_t cap;
    size_t len;
    void put(const char* s, size_t n) {
        if (len < cap) {
            const size_t room = cap - len;
            std::memcpy(buf + len, s, n < room ? n : room);
        }
        len += n;
    }
};

void put_unsigned(Sink& s, uint32_t v) {
    char tmp[11];
    s.put(tmp, size_t(shader_cat_u(tmp, v) - tmp));
}

} // namespace

int shader_vformat(char* buf, size_t cap, const char* fmt, va_list ap) {
    va_list again;
    va_copy(again, ap);
    Sink s{buf, cap, 0};
    for (const char* f = fmt; *f;) {
        const char* pct = std::strchr(f, '%');
        const size_t run = pct ? size_t(pct - f) : std::strlen(f);
        s.put(f, run);
        if (!pct) break;
        switch (pct[1]) {
        case 's': {
            const char* str = va_arg(ap, const char*);
            s.put(str, std::strlen(str));
            break;
        }
        case 'u':
            put_unsigned(s, va_arg(ap, unsigned));
            break;
        case 'd': {
            const int v = va_arg(ap, int);
            if (v < 0) s.put("-", 1);
            put_unsigned(s, v < 0 ? 0u - uint32_t(v) : uint32_t(v));
            break;
        }
        case 'c': {
            const char c = char(va_arg(ap, int));
            s.put(&c, 1);
            break;
        }
        case '%':
            s.put("%", 1);
            break;
        default: {
            // Floating point and precision forms: the C library formats the whole text.
            const int n = std::vsnprintf(buf, cap, fmt, again);
            va_end(again);
            return n;
        }
        }
        f = pct + 2;
    }
    va_end(again);
    if (cap) buf[s.len < cap ? s.len : cap - 1] = 0;
    return int(s.len);
}

int shader_format(char* buf, size_t cap, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = shader_vformat(buf, cap, fmt, ap);
    va_end(ap);
    return n;
}

void shader_text_fmt(ShaderText& t, const char* fmt, ...) {
    if (!t.ok) return;
    va_list ap;
    va_start(ap, fmt);
    const uint32_t room = t.cap - t.len;
    const int n = shader_vformat(t.buf + t.len, room, fmt, ap);
    va_end(ap);
    if (n < 0 || uint32_t(n) >= room) {
        t.buf[t.len] = 0;
        t.ok = false;
        return;
    }
    t.len += uint32_t(n);
}
