#include "rsx/shader_text.h"

#include <cstdarg>
#include <cstdio>

void shader_text_fmt(ShaderText& t, const char* fmt, ...) {
    if (!t.ok) return;
    va_list ap;
    va_start(ap, fmt);
    uint32_t room = t.cap - t.len;
    int n = std::vsnprintf(t.buf + t.len, room, fmt, ap);
    va_end(ap);
    if (n < 0 || uint32_t(n) >= room) {
        t.buf[t.len] = 0;
        t.ok = false;
        return;
    }
    t.len += uint32_t(n);
}
