#pragma once
// The game content's PARAM.SFO (binary, little-endian): a key table, a data table and an index of
// 16-byte entries. Only string lookups are needed: every value is taken as bytes.
#include <cstddef>
#include <cstdint>

constexpr size_t PARAM_SFO_MIN_BYTES = 20;
constexpr size_t PARAM_SFO_MAX_BYTES = 0x100000;
constexpr size_t PARAM_SFO_VALUE_MAX = 255; // characters of a value read, out holds one more

// The value of `key` in the file image `data` of `size` bytes into `out` (256 bytes): 0, or -1
// when the image is not a PARAM.SFO, an index entry runs past it, or no entry names the key. The
// first matching entry wins; a key whose offset lies past the image is skipped. Key comparisons
// stop at the image's end and offsets are summed in 64 bits, so no field reaches outside it.
int paramsfo_find(const uint8_t* data, size_t size, const char* key, char* out);
// The same for the file at a host path; -1 also when it cannot be read or its size is out of range.
int paramsfo_read_string(const char* path, const char* key, char* out);
