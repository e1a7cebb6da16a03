#include "src/platform/hook_startup.h"

#include "display/perf_log.h"
#include "src/core/platform_slots.h"
#include "src/core/process/env.h"
#include "src/platform/aspect_camera.h"
#include "src/platform/control_slots.h"
#include "src/platform/costumes.h"
#include "src/platform/game_build.h"
#include "src/platform/hook_net.h"
#include "src/platform/qv_addr.h"
#include "src/platform/rb_mode.h"
#include "src/platform/rollback_slots.h"
#include "src/platform/throw_break.h"
#include "src/platform/unlocks.h"

void hook_startup(int argc, char** argv) {
    // The executable is named first: identification reads it on the first mapping below.
    game_note_argv(argc, argv);
    // The first mapping identifies the build; an edition without counterparts stops here, before
    // any layer touches game memory at the wrong place.
    game_frame_sem_id_addr = game_addr(GAME_FRAME_SEM_ID_US, 1);
    game_clock_addr = game_addr(GAME_CLOCK_US, 1);
    // The rollback modes choose before anything reserves guest memory (a forced write watch must
    // precede the reservation) and register their overrides ahead of boot's own.
    hook_rb_startup();
    // The state store's tables name game addresses of the running build.
    if (platform_rollback_slots.startup) platform_rollback_slots.startup();
    // The match driver maps its addresses once the build is known; its overrides (the frame
    // detector's cellSysutilRegisterCallback, its pad reads) come ahead of every other registration
    // of those NIDs, the hook unit's included.
    if (platform_control_slots.startup) platform_control_slots.startup();
    // The hook unit maps its addresses once the build is known, and its pad overrides must be
    // registered before boot registers the ordinary cellPad functions.
    hook_net_init();
    // The patch units map their game addresses once the build is known; they install lazily.
    game_throw_break_init();
    game_aspect_camera_init();
    game_costume_init();
    // The content unlocks come after the match-control initialisers.
    game_unlock_init();
    // Frame timing maps its addresses and asks its gate, so it follows the mappings; its overrides
    // must come ahead of the system library's own registrations at boot.
    perf_log_start(env_get("QV_PERF_LOG"));
}

void hook_syscalls_filled() {
    if (platform_rollback_slots.syscalls_filled) platform_rollback_slots.syscalls_filled();
}

constinit const CorePlatformSlots core_platform_slots = {
    .startup = hook_startup,
    .syscalls_filled = hook_syscalls_filled,
};
