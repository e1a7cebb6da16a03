// The replay command file as the launcher (or anyone) writes it: any bytes leave the command state
// within its ranges, and a valid command clears the error.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_require.h"
#include "src/platform/replay_command.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr uint32_t kLo = 100, kHi = 9000, kNow = 321;
    hook_replay_command_reset();
    size_t taken = size < REPLAY_COMMAND_MAX ? size : REPLAY_COMMAND_MAX;
    hook_replay_command_apply(reinterpret_cast<const char*>(data), taken, size > taken, kNow, kLo, kHi);
    const ReplayCommandUnit& u = replay_cmd;
    const ReplayCommandState& s = u.state;
    require(u.last_error.empty() || u.last_error == REPLAY_ERROR_INVALID);
    require(s.control >= 0 && s.control <= 2);
    require(s.speed == 0.25 || s.speed == 0.5 || s.speed == 1.0 || s.speed == 2.0 || s.speed == 4.0);
    require(!s.seek_pending || (s.seek_target >= kLo && s.seek_target <= kHi));
    require(s.verified == (s.control == 0));
    require(s.verified || s.unverified_from == kNow);
    require(!u.select_latch.load() || u.last_error.empty());
    return 0;
}
