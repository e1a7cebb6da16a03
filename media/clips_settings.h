#pragma once
// The clip recorder's switches, read from their texts (null: unset).
#include <cstdint>

constexpr int64_t CLIP_SECONDS_DEFAULT = 30;
constexpr int64_t CLIP_SECONDS_MIN = 5;
constexpr int64_t CLIP_SECONDS_MAX = 120;

struct ClipSettings {
    bool on;         // PS3_CLIPS is exactly "1" and PS3_TEST_NO_MEDIA_FOUNDATION is unset
    int64_t seconds; // kept, 5..120
};

ClipSettings clip_settings_parse(const char* clips, const char* seconds, const char* no_media_foundation);
// From the environment.
ClipSettings clip_settings_read();
