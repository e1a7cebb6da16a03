/*
 * Turns environment variables into one TrainingConfig. Unset variables read as empty text, so
 * missing and empty mean the same, and a number that is malformed or out of range leaves the
 * default in place.
 */
#include "control/training_config.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "host/locale.h"
#include "host/process.h"

namespace {

const char* value_of(const char* name) {
    const char* v = host_getenv(name);
    return v ? v : "";
}

// Setting bit 0x20 folds ASCII letter case. The last comparison holds only when both texts end
// together, so "in" does not match "input".
bool same(const char* a, const char* b) {
    for (; *a && *b; a++, b++)
        if ((*a | 0x20) != (*b | 0x20)) return false;
    return *a == *b;
}

} // namespace

int32_t training_mode_from_text(const char* v) {
    for (const char* w : {"frames", "framedata", "all", "2"})
        if (same(v, w)) return 2;
    for (const char* w : {"inputs", "input", "1", "on"})
        if (same(v, w)) return 1;
    return 0;
}

TrainingConfig training_config_from_env() {
    TrainingConfig c;
    c.read = true;
    c.mode = training_mode_from_text(value_of("QV_TRAINING"));
    c.all = value_of("QV_TRAINING_ALL")[0] == '1';
    c.online = value_of("QV_TRAINING_ONLINE")[0] == '1';
    const char* vs = value_of("QV_VS_OVERLAY");
    c.versus = vs[0] == '1' || same(vs, "on") || same(vs, "inputs");
    const char* lang = value_of("QV_TRAINING_LANG");
    c.german = *lang ? host_locale_text_german(lang) : host_ui_language_german();
    const char* rows = value_of("QV_TRAINING_ROWS");
    if (*rows) {
        char* end = nullptr;
        long n = std::strtol(rows, &end, 10);
        if (end != rows && n >= TRAINING_ROWS_MIN && n <= TRAINING_ROWS_MAX) c.rows = static_cast<int32_t>(n);
    }
    c.stats = value_of("QV_TRAINING_STATS")[0] == '1';
    c.adv_compare = std::strcmp(value_of("QV_TRAINING_ADV_COMPARE"), "1") == 0;
    c.bottom = same(value_of("QV_TRAINING_POS"), "bottom");
    const char* ab = value_of("QV_TRAINING_AB");
    if (*ab) {
        char* end = nullptr;
        unsigned long n = std::strtoul(ab, &end, 10);
        // strtoul accepts a minus sign and wraps the number, so a leading one is rejected
        // separately.
        if (end != ab && *ab != '-' && n >= 1 && n <= UINT32_MAX) c.ab = static_cast<uint32_t>(n);
    }
    const char* net = value_of("QV_NET_MODE");
    const char* ctl = value_of("QV_CTL_DIR");
    // Setting any of the three variables ends offline, even QV_NET_MODE as local. A control
    // directory also counts as networked beside local play.
    c.offline = !*net && !*ctl && !*value_of("QV_REPLAY_FILE");
    c.local = same(net, "local");
    c.networked = (*net && !c.local) || *ctl;
    c.replay = *value_of("QV_REPLAY_FILE") || same(net, "replay");
    // Replay overrides the versus setting read above.
    if (c.replay) c.versus = false;
    return c;
}
