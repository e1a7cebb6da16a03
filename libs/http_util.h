#pragma once
// cellHttpUtil's string work on host buffers: URI parsing and building, percent escapes, form
// encoding and Base64. Each answers 0 or its CELL code and never writes past its output's size.
#include <cstddef>
#include <cstdint>

constexpr uint32_t HTTP_UTIL_E_NULL = 0x80711001;
// A port of more than five digits or above 65,535 in the authority.
constexpr uint32_t HTTP_UTIL_E_BAD_PORT = 0x80711002;
constexpr uint32_t HTTP_UTIL_E_SPACE = 0x80711003;
constexpr uint32_t HTTP_UTIL_E_BASE64 = 0x80711004;

// The guest's parsed URI record (2,708 bytes) with its offsets.
constexpr uint32_t HTTP_URI_SCHEME = 0, HTTP_URI_SCHEME_BYTES = 16;
constexpr uint32_t HTTP_URI_HOST = 16, HTTP_URI_HOST_BYTES = 256;
constexpr uint32_t HTTP_URI_PATH = 272, HTTP_URI_PATH_BYTES = 1024;
constexpr uint32_t HTTP_URI_QUERY = 1296, HTTP_URI_QUERY_BYTES = 1024;
constexpr uint32_t HTTP_URI_FRAGMENT = 2320, HTTP_URI_FRAGMENT_BYTES = 256;
constexpr uint32_t HTTP_URI_USER = 2576, HTTP_URI_USER_BYTES = 64;
constexpr uint32_t HTTP_URI_PASSWORD = 2640, HTTP_URI_PASSWORD_BYTES = 64;
constexpr uint32_t HTTP_URI_PORT = 2704;
constexpr uint32_t HTTP_URI_BYTES = 2708;

struct HttpUri {
    char scheme[HTTP_URI_SCHEME_BYTES];
    char host[HTTP_URI_HOST_BYTES];
    char path[HTTP_URI_PATH_BYTES];
    char query[HTTP_URI_QUERY_BYTES];
    char fragment[HTTP_URI_FRAGMENT_BYTES];
    char user[HTTP_URI_USER_BYTES];
    char password[HTTP_URI_PASSWORD_BYTES];
    uint32_t port;
};

// `text` holds `length` characters (it ends earlier at a NUL).
uint32_t http_uri_parse(const char* text, size_t length, HttpUri* out);
// The full length of every piece is stored in `*written` even when the buffer cut the text.
uint32_t http_uri_build(const HttpUri& uri, char* out, size_t size, uint32_t* written);
uint32_t http_escape(const uint8_t* in, size_t length, char* out, size_t size, uint32_t* written);
// With no output the bytes are only counted. The input ends at its NUL or after `length`.
uint32_t http_unescape(const char* in, size_t length, uint8_t* out, size_t size, uint32_t* written);
uint32_t http_form_encode(const char* name, size_t name_length, const char* value, size_t value_length,
                          char* out, size_t size, uint32_t* written);
uint32_t http_base64_encode(const uint8_t* in, size_t length, char* out, size_t size, uint32_t* written);
uint32_t http_base64_decode(const char* in, size_t length, uint8_t* out, size_t size, uint32_t* written);
