/*
 * Formats shader text into caller-owned buffers. shader_vformat does the printf-style work: it
 * walks the format, writes through Sink, and hands the whole job to vsnprintf at the first
 * conversion it doesn't handle itself. shader_text_fmt runs it on the free tail of a ShaderText
 * and either advances the length or marks the text failed, while shader_text_form builds on
 * shader_text_put. Floats have their own routine, which works from the shortest digits that read
 * back exactly.
 */
#include "rsx/shader_text.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace {

// `len` counts the bytes asked for, even past `cap`. With cap 8, two puts of six bytes store eight
// and leave len at 12.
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
    // Ten digits for 4294967295, plus the NUL.
    char tmp[11];
    s.put(tmp, size_t(shader_cat_u(tmp, v) - tmp));
}

} // namespace

char* shader_cat_float(char* d, float v) {
    // The shortest digits come in exponent form, "-d.ddde+XX", and are laid out again as "%g"
    // lays out its six.
    char sci[32];
    const char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
    const char* e = static_cast<const char*>(std::memchr(sci, 'e', size_t(end - sci)));
    if (!e) { // inf, nan
        // to_chars writes no NUL, so one is added here.
        std::memcpy(d, sci, size_t(end - sci));
        d[end - sci] = 0;
        return d + (end - sci);
    }
    const char* mantissa = sci + (sci[0] == '-');
    char digits[12];
    int n = 0;
    for (const char* q = mantissa; q < e; q++)
        if (*q != '.') digits[n++] = *q;
    // Six digits or fewer: "%g"'s own text reads back too. Padding the shortest digits gives it,
    // except for subnormals, whose few bits leave room for several six-digit readings.
    if (n <= 6 && std::fabs(v) < FLT_MIN) {
        // The smallest subnormal has the shortest form 1e-45 but "%g" gives 1.4013e-45. Zero takes
        // this path too.
        char* out = std::to_chars(d, d + kShaderFloatChars, v, std::chars_format::general, 6).ptr;
        *out = 0;
        return out;
    }
    int exp = 0;
    // from_chars accepts a minus sign but no plus, so a plus is stepped over.
    std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exp);
    if (sci[0] == '-') *d++ = '-';
    // 16777216 needs eight digits, so exponent 7 stays fixed; 1000000 has one digit and precision
    // 6, so it becomes 1e+06.
    const int precision = n > 6 ? n : 6;
    if (exp < -4 || exp >= precision) {
        std::memcpy(d, mantissa, size_t(end - mantissa));
        d += end - mantissa;
    } else if (exp < 0) {
        *d++ = '0';
        *d++ = '.';
        // For 0.05, digit 5 with exponent -2, this writes one zero.
        for (int i = -1; i > exp; i--)
            *d++ = '0';
        std::memcpy(d, digits, size_t(n));
        d += n;
    } else {
        // Zeros fill in once the digits run out: 15 with exponent 3 gives 1500.
        for (int i = 0; i <= exp; i++)
            *d++ = i < n ? digits[i] : '0';
        if (n > exp + 1) {
            *d++ = '.';
            std::memcpy(d, digits + exp + 1, size_t(n - exp - 1));
            d += n - exp - 1;
        }
    }
    *d = 0;
    return d;
}

int shader_vformat(char* buf, size_t cap, const char* fmt, va_list ap) {
    va_list again;
    // The loop consumes `ap`, so the fallback needs a copy that still starts at the first
    // argument.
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
            // Negating as unsigned avoids overflow for INT_MIN, giving 2147483648.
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
    // Cut text still gets its NUL, and the full length is returned, so a result of `cap` or more
    // means truncation.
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

ShaderPiece::ShaderPiece(uint32_t v) : s(digits), n(uint32_t(shader_cat_u(digits, v) - digits)) {}

// The longest value, -2147483648, fills all 12 bytes with its NUL.
ShaderPiece::ShaderPiece(int v) : s(digits) {
    char* p = digits;
    if (v < 0) *p++ = '-';
    n = uint32_t(shader_cat_u(p, v < 0 ? 0u - uint32_t(v) : uint32_t(v)) - digits);
}

void shader_text_form(ShaderText& t, const char* form, const std::string_view* args) {
    const char* run = form;
    for (const char* f = form;; f++) {
        if (*f && *f != '%') continue;
        shader_text_put(t, run, uint32_t(f - run));
        if (!*f) return;
        // Only "%s" takes an argument, so `args` must hold one for each.
        if (f[1] == 's') {
            shader_text_put(t, args->data(), uint32_t(args->size()));
            args++;
        } else {
            shader_text_put(t, f + 1, 1);
        }
        // Leaves f on the conversion letter; the loop's f++ then brings it level with `run`.
        run = ++f + 1;
    }
}

void shader_text_fmt(ShaderText& t, const char* fmt, ...) {
    if (!t.ok) return;
    va_list ap;
    va_start(ap, fmt);
    const uint32_t room = t.cap - t.len;
    const int n = shader_vformat(t.buf + t.len, room, fmt, ap);
    va_end(ap);
    // A length equal to `room` leaves no space for the NUL. The cut text is already in the buffer,
    // so the NUL at the old end drops it.
    if (n < 0 || uint32_t(n) >= room) {
        t.buf[t.len] = 0;
        t.ok = false;
        return;
    }
    t.len += uint32_t(n);
}
