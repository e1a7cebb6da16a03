// The sound settings as a user types them: any text gives a time list of at most 16 finite times
// in ascending order, and numbers inside their bounds or the default.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "media/audio_settings.h"
#include "fuzz/fuzz_require.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    const char* t = text.c_str(); // stops at the first NUL, as an environment value does
    AudioTimeList list;
    audio_parse_times(t, &list);
    require(list.count <= AUDIO_HOOK_TIMES && list.next == 0);
    for (uint32_t i = 0; i < list.count; i++) {
        require(std::isfinite(list.times[i]));
        if (i) require(list.times[i - 1] <= list.times[i]);
    }
    uint32_t due = 0;
    while (audio_time_due(&list, 1e9))
        due++;
    require(due == list.count);
    int64_t n = audio_setting_number(t, 0, 1000000, 4000);
    require(n == 4000 || (n >= 0 && n <= 1000000));
    double s = audio_setting_seconds(t, 100, 0);
    require(s >= 0 && s <= 100);
    return 0;
}
