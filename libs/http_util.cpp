/*
 * Parses and builds URIs and converts text to and from percent escapes, form pairs and Base64, on
 * buffers the caller owns. The parser moves one pointer from left to right through scheme, user,
 * host, port, path, query and fragment, so the order of its steps matters. The URI builder and the
 * escape writers advance an output position through shared helpers, which report whether the bytes
 * fitted. No state outlives a call.
 */
#include "libs/http_util.h"

#include <cstdio>
#include <cstring>

#include "libs/ipv4_text.h"

namespace {

constexpr char kHex[] = "0123456789ABCDEF";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint32_t kPortHttp = 80, kPortHttps = 443;
constexpr int kInvalid = -1;

// Keeps at most cap - 1 characters so that the NUL fits. cap must be at least 1, or cap - 1 wraps.
void copy_cut(char* out, size_t cap, const char* from, size_t n) {
    if (n >= cap) n = cap - 1;
    std::memcpy(out, from, n);
    out[n] = 0;
}

bool unreserved(uint8_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return kInvalid;
}

int base64_value(char c) {
    // strchr also matches the terminating NUL, so a zero character is ruled out first. '=' is not
    // in the alphabet and comes back as kInvalid.
    const char* p = c ? std::strchr(kBase64, c) : nullptr;
    return p ? static_cast<int>(p - kBase64) : kInvalid;
}

// Escapes onto `out` from `*at`; false when a byte does not fit.
bool escape_onto(const uint8_t* in, size_t length, char* out, size_t size, size_t* at) {
    for (size_t i = 0; i < length; i++) {
        if (unreserved(in[i])) {
            // *at starts within size and advances only after a room check, so this subtraction
            // cannot wrap.
            if (size - *at < 1) return false;
            out[(*at)++] = static_cast<char>(in[i]);
        } else {
            if (size - *at < 3) return false;
            out[(*at)++] = '%';
            out[(*at)++] = kHex[in[i] >> 4];
            out[(*at)++] = kHex[in[i] & 0xF];
        }
    }
    return true;
}

// A text appended within `size` (NUL kept inside it); false when it was cut.
bool append(char* out, size_t size, size_t* at, const char* text, size_t n) {
    // The strict comparison reserves the NUL: four characters at position 0 need a size of 5. *at
    // grows by the full n even after a cut, which is how the builder learns the uncut length.
    bool whole = *at + n < size;
    if (*at + 1 < size) {
        size_t room = size - 1 - *at;
        std::memcpy(out + *at, text, n < room ? n : room);
        out[*at + (n < room ? n : room)] = 0;
    }
    *at += n;
    return whole;
}

} // namespace

uint32_t http_uri_parse(const char* text, size_t length, HttpUri* out) {
    if (!text || !out) return HTTP_UTIL_E_NULL;
    *out = {};
    // Bounds the scan by both the NUL and length; everything below compares with end and needs no
    // terminator.
    size_t n = strnlen(text, length);
    const char* end = text + n;
    const char* p = text;
    // Without "://" the scheme stays empty and p stays at the start of the text.
    for (const char* s = p; s + 3 <= end; s++)
        if (std::memcmp(s, "://", 3) == 0) {
            copy_cut(out->scheme, sizeof out->scheme, p, static_cast<size_t>(s - p));
            p = s + 3;
            break;
        }
    const char* at = static_cast<const char*>(std::memchr(p, '@', static_cast<size_t>(end - p)));
    const char* slash = static_cast<const char*>(std::memchr(p, '/', static_cast<size_t>(end - p)));
    // An '@' counts as the end of the user part only before the first slash; one inside the path
    // is left alone.
    if (at && (!slash || at < slash)) {
        const char* colon = static_cast<const char*>(std::memchr(p, ':', static_cast<size_t>(at - p)));
        if (colon) {
            copy_cut(out->user, sizeof out->user, p, static_cast<size_t>(colon - p));
            copy_cut(out->password, sizeof out->password, colon + 1, static_cast<size_t>(at - colon - 1));
        } else {
            copy_cut(out->user, sizeof out->user, p, static_cast<size_t>(at - p));
        }
        p = at + 1;
    }
    const char* authority_end = p;
    while (authority_end < end && *authority_end != '#' && *authority_end != '/' && *authority_end != '?')
        authority_end++;
    // The last colon splits host from port, so "a:b:80" gives host "a:b" and port 80.
    const char* last_colon = nullptr;
    for (const char* s = p; s < authority_end; s++)
        if (*s == ':') last_colon = s;
    if (last_colon) {
        copy_cut(out->host, sizeof out->host, p, static_cast<size_t>(last_colon - p));
        size_t digits = static_cast<size_t>(authority_end - last_colon - 1);
        // "host:" is port 0; any other text must be a port.
        if (digits && !ipv4_parse_port(last_colon + 1, digits, &out->port)) return HTTP_UTIL_E_BAD_PORT;
    } else {
        copy_cut(out->host, sizeof out->host, p, static_cast<size_t>(authority_end - p));
        // The comparison is case-sensitive, and a scheme that is neither of the two, or is empty,
        // leaves port 0.
        out->port = std::strcmp(out->scheme, "https") == 0  ? kPortHttps
                    : std::strcmp(out->scheme, "http") == 0 ? kPortHttp
                                                            : 0;
    }
    p = authority_end;
    // The path keeps its leading slash, while query and fragment are stored without their '?' and
    // '#'. http_uri_build relies on this when it puts the marks back.
    if (p < end && *p == '/') {
        const char* e = p;
        while (e < end && *e != '?' && *e != '#')
            e++;
        copy_cut(out->path, sizeof out->path, p, static_cast<size_t>(e - p));
        p = e;
    } else {
        copy_cut(out->path, sizeof out->path, "/", 1);
    }
    if (p < end && *p == '?') {
        const char* e = p + 1;
        while (e < end && *e != '#')
            e++;
        copy_cut(out->query, sizeof out->query, p + 1, static_cast<size_t>(e - p - 1));
        p = e;
    }
    if (p < end && *p == '#')
        copy_cut(out->fragment, sizeof out->fragment, p + 1, static_cast<size_t>(end - p - 1));
    return 0;
}

uint32_t http_uri_build(const HttpUri& uri, char* out, size_t size, uint32_t* written) {
    if (!out) return HTTP_UTIL_E_NULL;
    size_t at = 0;
    bool whole = true;
    auto piece = [&](const char* text) {
        // append stands before && so that it still runs after an earlier piece was cut; otherwise
        // the total length would be too small.
        whole = append(out, size, &at, text, strnlen(text, HTTP_URI_PATH_BYTES)) && whole;
    };
    if (size) out[0] = 0;
    piece(uri.scheme[0] ? uri.scheme : "http");
    piece("://");
    piece(uri.host);
    // An empty scheme is written as "http", so anything but "https" defaults to 80. Port 443 with
    // "https" is left out, while 8080 is written as ":8080".
    uint32_t default_port = std::strcmp(uri.scheme, "https") == 0 ? kPortHttps : kPortHttp;
    if (uri.port && uri.port != default_port) {
        char port[16];
        std::snprintf(port, sizeof port, ":%u", uri.port);
        piece(port);
    }
    piece(uri.path[0] ? uri.path : "/");
    if (uri.query[0]) {
        piece("?");
        piece(uri.query);
    }
    if (uri.fragment[0]) {
        piece("#");
        piece(uri.fragment);
    }
    if (written) *written = static_cast<uint32_t>(at);
    return whole ? 0 : HTTP_UTIL_E_SPACE;
}

uint32_t http_escape(const uint8_t* in, size_t length, char* out, size_t size, uint32_t* written) {
    if (!in || !out) return HTTP_UTIL_E_NULL;
    size_t at = 0;
    if (!escape_onto(in, length, out, size, &at)) return HTTP_UTIL_E_SPACE;
    // An exact fit succeeds without a NUL, so callers need the written count. "a b" becomes
    // "a%20b", and a size of 5 is enough for it.
    if (at < size) out[at] = 0;
    if (written) *written = static_cast<uint32_t>(at);
    return 0;
}

uint32_t http_unescape(const char* in, size_t length, uint8_t* out, size_t size, uint32_t* written) {
    if (!in || (!out && !written)) return HTTP_UTIL_E_NULL;
    size_t n = strnlen(in, length), at = 0;
    for (size_t i = 0; i < n; i++) {
        uint8_t byte = static_cast<uint8_t>(in[i]);
        // An escape needs two hex digits inside the input: "%41" gives 4 << 4 | 1 = 0x41, while
        // "%4" at the end or "%zz" is copied unchanged.
        if (in[i] == '%' && i + 2 < n) {
            int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
            if (hi != kInvalid && lo != kInvalid) {
                byte = static_cast<uint8_t>(hi << 4 | lo);
                i += 2;
            }
        }
        if (out) {
            if (at >= size) return HTTP_UTIL_E_SPACE;
            out[at] = byte;
        }
        at++;
    }
    if (written) *written = static_cast<uint32_t>(at);
    return 0;
}

uint32_t http_form_encode(const char* name, size_t name_length, const char* value, size_t value_length,
                          char* out, size_t size, uint32_t* written) {
    if (!name || !value || !out) return HTTP_UTIL_E_NULL;
    size_t at = 0;
    if (!escape_onto(reinterpret_cast<const uint8_t*>(name), strnlen(name, name_length), out, size, &at))
        return HTTP_UTIL_E_SPACE;
    // The '=' between name and value is written raw; one inside either text is escaped to "%3D",
    // so the separator stays unambiguous.
    if (size - at < 1) return HTTP_UTIL_E_SPACE;
    out[at++] = '=';
    if (!escape_onto(reinterpret_cast<const uint8_t*>(value), strnlen(value, value_length), out, size, &at))
        return HTTP_UTIL_E_SPACE;
    if (at < size) out[at] = 0;
    if (written) *written = static_cast<uint32_t>(at);
    return 0;
}

uint32_t http_base64_encode(const uint8_t* in, size_t length, char* out, size_t size, uint32_t* written) {
    if (!in || !out) return HTTP_UTIL_E_NULL;
    // Four characters for each started group of three bytes: 4 input bytes give 4 * (6 / 3) = 8.
    // Equality with size fails too, because the NUL needs one more.
    size_t need = 4 * ((length + 2) / 3);
    if (need >= size) return HTTP_UTIL_E_SPACE;
    size_t at = 0;
    for (size_t i = 0; i < length; i += 3) {
        uint32_t left = static_cast<uint32_t>(length - i);
        // Packs up to three bytes into 24 bits, with zeros for those past the end, then cuts them
        // into four 6-bit indices.
        uint32_t v =
            uint32_t{in[i]} << 16 | (left > 1 ? uint32_t{in[i + 1]} << 8 : 0) | (left > 2 ? in[i + 2] : 0);
        out[at++] = kBase64[v >> 18 & 63];
        out[at++] = kBase64[v >> 12 & 63];
        out[at++] = left > 1 ? kBase64[v >> 6 & 63] : '=';
        out[at++] = left > 2 ? kBase64[v & 63] : '=';
    }
    out[at] = 0;
    if (written) *written = static_cast<uint32_t>(at);
    return 0;
}

uint32_t http_base64_decode(const char* in, size_t length, uint8_t* out, size_t size, uint32_t* written) {
    if (!in || !out) return HTTP_UTIL_E_NULL;
    size_t at = 0;
    for (size_t i = 0; i < length; i += 4) {
        int v[4];
        for (size_t k = 0; k < 4; k++) {
            if (i + k < length)
                v[k] = base64_value(in[i + k]);
            else
                v[k] = k == 1 ? 0 : kInvalid; // a missing second character reads as 'A'
        }
        if (v[0] == kInvalid || v[1] == kInvalid) return HTTP_UTIL_E_BASE64;
        if (at >= size) return HTTP_UTIL_E_SPACE;
        // "TWE=" has the values 19, 22, 4 and invalid: 19 << 2 | 22 >> 4 = 77 and (22 & 15) << 4 |
        // 4 >> 2 = 97, which is "Ma". The padding suppresses the third byte.
        out[at++] = static_cast<uint8_t>(v[0] << 2 | v[1] >> 4);
        if (v[2] != kInvalid && at < size) out[at++] = static_cast<uint8_t>((v[1] & 15) << 4 | v[2] >> 2);
        if (v[2] != kInvalid && v[3] != kInvalid && at < size)
            out[at++] = static_cast<uint8_t>((v[2] & 3) << 6 | v[3]);
    }
    if (written) *written = static_cast<uint32_t>(at);
    return 0;
}
