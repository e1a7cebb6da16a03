#pragma once
// The match driver over the scripted game: a fresh unit, game and clock around each case.
#include "control/fight_line.h"
#include "control_test_support.h"
#include "game_model.h"
#include "src/platform/mode_manager.h"

class DriverFixture : public ControlTest {
  protected:
    void SetUp() override {
        ControlTest::SetUp();
        fight_mode_manager_reset();
        df_unit.armed = true;
        game.boot();
    }
    void TearDown() override {
        GameModel::shutdown();
        fight_mode_manager_reset();
        fight_now_ms = saved_now;
        ControlTest::TearDown();
    }
    void line(const char* text) {
        control_capturing([&] { ASSERT_TRUE(fight_parse_spec(text, &fight_spec, {})); });
    }
    // Runs frames until the driver is in `state`; the log of those frames.
    std::string run_to(uint32_t state, uint32_t limit = 3000) {
        return control_capturing([&] {
            EXPECT_TRUE(game.run_until(limit, [&] { return fight_driver.state == state; }))
                << "state " << fight_driver.state_name << " at frame " << game.frame;
        });
    }
    GameModel game;
    uint64_t (*saved_now)() = fight_now_ms;
};
