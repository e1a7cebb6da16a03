// The monitor option's switch and its commands in the title's command ring.
#include "title/game/gcm_monitor.h"

#include "title/game/gcm.h"
#include "title/game/gcm_monitor_scene.h"

namespace title {

namespace {

bool g_enabled;

} // namespace

void gcm_monitor_enable() {
    g_enabled = true;
}
bool gcm_monitor_enabled() {
    return g_enabled;
}

void gcm_monitor_commands(GcmCommands& c, uint32_t buffer) {
    monitor_commands(c, buffer);
}

} // namespace title
