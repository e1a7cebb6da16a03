#pragma once
// A fuzz input read as big-endian numbers of a few bytes each; past its end every number is 0.
#include <cstddef>
#include <cstdint>

struct FuzzBytes {
    const uint8_t* p;
    size_t left;
    uint32_t take(uint32_t bytes) {
        uint32_t v = 0;
        for (uint32_t i = 0; i < bytes && left; i++, left--)
            v = v << 8 | *p++;
        return v;
    }
};
