#include "src/core/pending.h"

int32_t sysui_panel_active() { return 0; }
int32_t sysui_pad_swallowed(uint32_t port, uint16_t) {
    constexpr uint32_t kLastSwallowPort = 30;
    return port > kLastSwallowPort ? 0 : sysui_panel_active();
}
const char* cellGame_get_title() { return nullptr; }

bool clip_enabled() {
    return false;
}
int64_t clip_clock_100ns() {
    return 0;
}
void clip_push_audio(const float*, uint32_t, int64_t) {}
