#pragma once
// The frame replay's diagnostic settings as the user types them: each parser takes any text and
// gives a value in range or says it does not parse.
#include <cstdint>

// GCM_GUEST_FB: "offset,width,height,pitch" (the offset in any C base, may be negative).
struct D3d12GuestFbSetting {
    uint32_t offset, width, height, pitch;
};
// False (the feature off) unless four fields were read and both sides are non-zero.
bool d3d12_parse_guest_fb(const char* text, D3d12GuestFbSetting* out);

// RSX_CAP: "first:count:interval"; missing or zero fields take 200, 1 and 1.
struct D3d12CapSetting {
    uint32_t first, count, interval;
};
D3d12CapSetting d3d12_parse_cap(const char* text);

// MEMPEEK: "address:count", the address hexadecimal; false when the address is missing.
bool d3d12_parse_mempeek(const char* text, uint32_t* addr, int32_t* count);

// A number in decimal, octal (leading 0) or hexadecimal (leading 0x); `unset` for null or no digits,
// saturated at 32 bits.
uint32_t d3d12_parse_number(const char* text, uint32_t unset);
// A hexadecimal value (an optional 0x); false for null or no digits; saturated at 32 bits.
bool d3d12_parse_hex(const char* text, uint32_t* out);
