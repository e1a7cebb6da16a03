#pragma once
// Scripted pad files: tokens of button names, stick values "LX=n" and a time stamp "T=n".
#include <cstdint>

#include "input/pad_types.h"

struct PadScript {
    PadButtons buttons;
    int32_t stick[4]; // LX, LY, RX, RY, the largest deflection given; 0 none
    uint64_t t;       // 0 none
};

void pad_script_parse(const char* text, int len, PadScript* out);
