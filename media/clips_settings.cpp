/*
 * Turns the recorder's switches into a ClipSettings; the parser works on plain texts and the
 * reader supplies them from the environment.
 */
#include "media/clips_settings.h"

#include <cstdlib>
#include <cstring>

#include "src/core/process/env.h"

ClipSettings clip_settings_parse(const char* clips, const char* seconds, const char* no_media_foundation) {
    ClipSettings s{};
    s.on = clips && !std::strcmp(clips, "1") && !no_media_foundation;
    s.seconds = CLIP_SECONDS_DEFAULT;
    if (seconds) {
        long long v = std::strtoll(seconds, nullptr, 10);
        // Text without a number parses as 0 and becomes 5; a number too large saturates and
        // becomes 120.
        s.seconds = v >= CLIP_SECONDS_MAX ? CLIP_SECONDS_MAX : v <= CLIP_SECONDS_MIN ? CLIP_SECONDS_MIN : v;
    }
    return s;
}

ClipSettings clip_settings_read() {
    return clip_settings_parse(env_get("PS3_CLIPS"), env_get("PS3_CLIPS_SECONDS"),
                               env_get("PS3_TEST_NO_MEDIA_FOUNDATION"));
}
