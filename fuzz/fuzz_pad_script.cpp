// Scripted pad files and keys files as another program writes them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_pad_quiet.h"
#include "input/pad_keys.h"
#include "input/pad_script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    PadScript s;
    pad_script_parse(text, static_cast<int>(size), &s);
    for (int32_t v : s.stick)
        require(v >= -32768 && v <= 32767);
    uint32_t held[8] = {};
    pad_keys_parse(text, static_cast<int>(size), held);
    require((held[0] & 1) == 0); // no key 0
    return 0;
}
