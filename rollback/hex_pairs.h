#pragma once
// Lists of hexadecimal address:length pairs separated by runs of commas, as the tools' settings
// give them; reading stops at the first malformed pair, keeping those before it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "rollback/state_regions.h"

// At most `max` pairs; a number has at most 8 digits.
std::vector<RbRange> rb_parse_hex_pairs(const char* text, size_t max);
// One hexadecimal number of at most 8 digits at *p, which moves past it; false without a digit.
bool rb_parse_hex(const char** p, uint32_t* out);
