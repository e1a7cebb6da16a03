#pragma once
// Dotted-quad IPv4 text: four decimal parts of 0 to 255, nothing else. One parser for guest texts,
// host settings and both socket layers, so that every target accepts the same texts.
#include <cstddef>
#include <cstdint>

// The longest text the parser reads.
constexpr uint32_t IPV4_TEXT_MAX = 64;

// Parses at most `max` characters of `text` (and at most IPV4_TEXT_MAX); the text ends at its zero.
// Leading zeros read as decimal. False for anything but four parts.
bool ipv4_parse_text(const char* text, size_t max, uint32_t* out);
// The same for a guest text: a null address fails; the text may not run past the guest space.
bool ipv4_parse_dotted(uint32_t text_address, uint32_t* out);
// A port number: one to five decimal digits of at most 65,535, ending at the text's zero or at
// `length` characters. False for anything else (a sign, a blank, a sixth digit).
bool ipv4_parse_port(const char* text, size_t length, uint32_t* out);
// "a.b.c.d" with the high byte first, zero-terminated in 16 bytes.
void ipv4_format(uint32_t ip, char (&out)[16]);
