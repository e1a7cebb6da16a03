// The game content's PARAM.SFO fed any bytes, as an image exactly as long as the input (so a read
// past it is caught): every key the boot asks for either reads as missing or as a value of at most
// 255 bytes that the image holds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_require.h"
#include "libs/param_sfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > PARAM_SFO_MAX_BYTES) return 0;
    std::vector<uint8_t> image(data, data + size);
    for (const char* key : {"TITLE_ID", "TITLE", "VERSION", "PS3_SYSTEM_VER", "APP_VER", ""}) {
        char out[PARAM_SFO_VALUE_MAX + 2];
        out[PARAM_SFO_VALUE_MAX + 1] = 0x5A;
        if (paramsfo_find(image.data(), image.size(), key, out) != 0) continue;
        size_t n = std::strlen(out);
        require(n <= PARAM_SFO_VALUE_MAX && out[PARAM_SFO_VALUE_MAX + 1] == 0x5A);
        const auto* value = reinterpret_cast<const uint8_t*>(out);
        require(n == 0 || std::search(image.begin(), image.end(), value, value + n) != image.end());
    }
    return 0;
}
