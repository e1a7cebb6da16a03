#pragma once
// The response head of cellHttp as a server sends it: where it ends, its status line and its
// Content-Length. Pure functions over received bytes, which are never trusted to hold a NUL.
#include <cstdint>

// The offset just past the first CR LF CR LF of `data`, 0 when there is none.
uint32_t http_head_end(const uint8_t* data, uint32_t length);
// "HTTP/<major>.<minor> <status>" at the start of the head; false with fewer than three numbers.
bool http_status_line(const uint8_t* head, uint32_t length, int32_t* status);
// The value of the first header line named Content-Length (any case) at a line start, spaces
// after the colon skipped; false when there is none or its value is no decimal number that fits.
bool http_content_length(const uint8_t* head, uint32_t length, uint64_t* out);
