#pragma once
// The match driver's unit, state and settings back to a process's start around each case.
#include <functional>
#include <string>

#include "control/df_startup.h"
#include "control/df_unit.h"
#include "control/driver_state.h"
#include "netplay/session.h"
#include "test_support.h"

inline std::string control_capturing(const std::function<void()>& body) {
    testing::internal::CaptureStderr();
    body();
    return testing::internal::GetCapturedStderr();
}

class ControlTest : public testing::Test {
  protected:
    void SetUp() override {
        test_guest_memory();
        fight_df_reset();
        fight_driver_reset();
        net_env_overrides_clear();
    }
    void TearDown() override {
        fight_df_reset();
        fight_driver_reset();
        net_env_overrides_clear();
    }
};
