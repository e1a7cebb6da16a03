// The clip switches as a user types them: clips are on only for exactly "1" (and no test switch),
// the seconds always lie in 5..120.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_require.h"
#include "media/clips_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    const char* t = text.c_str(); // stops at the first NUL, as an environment value does
    ClipSettings s = clip_settings_parse(t, t, nullptr);
    require(s.on == (std::strcmp(t, "1") == 0));
    require(s.seconds >= CLIP_SECONDS_MIN && s.seconds <= CLIP_SECONDS_MAX);
    require(!clip_settings_parse(t, nullptr, t).on);
    require(clip_settings_parse(nullptr, nullptr, nullptr).seconds == CLIP_SECONDS_DEFAULT);
    return 0;
}
