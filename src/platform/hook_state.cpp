/*
 * Holds the hook unit's shared objects and the small helpers around them. The address table is all
 * zero until hook_map_addresses fills it, so that call must come before the first read through
 * hook_addrs. Player inputs are packed into one 64-bit word so that an atomic can hold them, and
 * the test stall's generator is seeded by hook_read_hitch and then stepped by hook_stall_next.
 */
#include "src/platform/hook_state.h"

#include <cstring>

#include "src/platform/qv_addr.h"

HookAddrs hook_addrs;
FrameBoundaryContext hook_fbc;
HookMatchState hook_match;
HookCheckpointCache replay_checkpoint_cache;
NetHookSettings hook_settings;
uint8_t hook_start_ring[HOOK_START_RING_BYTES];
uint8_t hook_health_ring[HOOK_HEALTH_RING_BYTES];

namespace {
constexpr uint64_t kStallSeed = 0x9E3779B97F4A7C15ull;
constexpr int kHitchFields = 3;
} // namespace

void HookAutoEvent::signal() {
    {
        std::lock_guard<std::mutex> hold(lock);
        set = true;
    }
    // Notified after the lock is released, so the woken waiter does not run straight into a held
    // mutex.
    cv.notify_one();
}

bool HookAutoEvent::wait_for(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(lock);
    // The flag keeps a signal sent before the wait and hides spurious wake-ups. Two signals before
    // one wait still let only one waiter through.
    if (!cv.wait_for(hold, limit, [this] { return set; })) return false;
    set = false;
    return true;
}

void HookAutoEvent::clear() {
    std::lock_guard<std::mutex> hold(lock);
    set = false;
}

void hook_map_addresses() {
    using namespace hook_us;
    auto at = [](uint32_t us) { return game_addr(us, 1); };
    // Filled by position: the order must match the fields of HookAddrs, and as all are uint32_t a
    // swapped pair would still compile.
    hook_addrs = {
        at(KEYREAD_SEM),   at(KEYREAD_REQUEST), at(FRAME_SEM),  at(SCENE_CHANGE), at(COUNTER_S),
        at(COUNTER_R),     at(CLOCKS),          at(TOC),        at(SEED_A),       at(SEED_B),
        at(MATCH_DECIDED), at(ROUNDS_P1),       at(ROUNDS_P2),  at(MATCH_RULE),   at(ROUNDS_TO_WIN),
        at(ROUND_STATE),   at(LOADER),          at(DRAW),       at(KEY_BLOCK),    at(PAD_RINGS),
        at(WINNER),        at(FRAME_LOCK),      at(LOCK_TAKE),  at(LOCK_RELEASE), at(FIGHTER_WORD),
        at(MATCH_WORD),    at(STEP_A),          at(STEP_B),     at(STEP_SCENE),   at(STEP_PAD),
        at(STEP_ADVANCE),  at(STEP_COUNT),      at(GAME_FRAME), at(PHASE),        at(SEED_WORD),
        at(OBJECT_PTR),    at(CLOCK_V),         at(START_B),    at(START_C),
    };
}

uint64_t hook_input_word(const NetInput& in) {
    uint64_t word = 0;
    // NetInput must fit in eight bytes; those it does not fill stay zero.
    std::memcpy(&word, &in, sizeof in);
    return word;
}

NetInput hook_input_of(uint64_t word) {
    NetInput in;
    std::memcpy(&in, &word, sizeof in);
    return in;
}

NetInput hook_neutral_input() {
    return {0, NET_AXIS_NEUTRAL, NET_AXIS_NEUTRAL, NET_AXIS_NEUTRAL, NET_AXIS_NEUTRAL};
}

void hook_clear_policy_buffers() {
    std::memset(hook_start_ring, 0, sizeof hook_start_ring);
    std::memset(hook_health_ring, 0, sizeof hook_health_ring);
}

uint64_t hook_stall_next(FrameBoundaryContext* fbc) {
    uint64_t x = fbc->stall_rng;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    fbc->stall_rng = x;
    // Both ends are included: with 120 and 600, x % 481 gives 0 to 480, so the countdown is 120 to
    // 600. The 64-bit sum keeps the divisor from wrapping to 0 over the full 32-bit range.
    fbc->stall_countdown =
        fbc->stall_min + static_cast<uint32_t>(x % (uint64_t{fbc->stall_max} - fbc->stall_min + 1));
    return x;
}

void hook_read_hitch(const char* text, FrameBoundaryContext* fbc) {
    // The seed is fixed and not 0, a state xorshift could never leave, so equal limits give the
    // same stalls in each run.
    fbc->stall_rng = kStallSeed;
    fbc->stall_ms = 0;
    fbc->stall_min = HOOK_STALL_MIN;
    fbc->stall_max = HOOK_STALL_MAX;
    if (text) {
        uint32_t f[kHitchFields] = {};
        int n = hook_scan_fields(text, ':', f, kHitchFields);
        if (n >= 1) fbc->stall_ms = f[0];
        if (n == kHitchFields && f[1] != 0 && f[2] >= f[1]) {
            fbc->stall_min = f[1];
            fbc->stall_max = f[2];
        }
    }
    hook_stall_next(fbc);
}
