// The driver's block of a replay checkpoint as a replay file carries it: a block the checks pass
// restores a fight or over state with fields in their ranges; a refused one changes nothing.
#include <cstddef>
#include <cstdint>

#include "control/df_unit.h"
#include "control/driver_checkpoint.h"
#include "control/driver_state.h"
#include "control/fight_line.h"
#include "fuzz/fuzz_require.h"
#include "src/platform/mode_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fight_log_quiet = true;
    df_unit.armed = true;
    fight_driver = FightDriverState{};
    fight_spec = FightSpec{};
    fight_spec.p1 = 3;
    fight_spec.p2 = 17;
    fight_spec.stage = 20;
    fight_spec.rounds = 1;
    fight_spec.valid = true;
    bool checked = fight_driver_block_restore(data, size, false);
    require(fight_driver.state == FS_BOOT);
    bool applied = fight_driver_block_restore(data, size, true);
    require(checked == applied);
    if (!applied) {
        require(fight_driver.state == FS_BOOT && fight_driver.match_counter == 0);
        return 0;
    }
    const FightDriverState& d = fight_driver;
    require(d.state == FS_FIGHT || d.state == FS_OVER);
    require(d.last_winner >= FIGHT_WINNER_NONE_YET && d.last_winner <= 1);
    require(d.last_score[0] < 256 && d.last_score[1] < 256);
    uint32_t m = fight_mode_manager_address();
    require(m % 4 == 0);
    std::vector<uint8_t> again;
    require(fight_driver_block_save(&again) && again.size() == size);
    fight_mode_manager_reset();
    return 0;
}
