#include "rollback/rng.h"
#include "rollback/sound_heap.h"
#include "rollback/state_store.h"
#include "src/platform/rollback_slots.h"

namespace {

// The engine's start-up, once the running build is known.
void rb_startup() {
    // The store's tables first: the random layer's words lie in the regions they describe.
    rb_state_startup();
    // Maps the random layer's addresses; installs its detours once the library is bound.
    rb_rand_static_init();
}

} // namespace

constinit const PlatformRollbackSlots platform_rollback_slots = {
    .startup = rb_startup,
    .rand_init = rb_rand_init,
    .rand_reseed = rb_rand_reseed,
    .sound_heap_init = rb_sound_heap_init,
};
