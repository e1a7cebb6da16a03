#pragma once
// A practice fight in guest memory for the practice and training cases: Practice, the fight under
// way and running, both fighters standing 600 apart and facing each other, a folder and a
// practice log of the case's own; everything back to a process's start afterwards.
#include <cstring>
#include <filesystem>
#include <string>

#include "control/practice_driver.h"
#include "control/practice_guest.h"
#include "control/practice_round_state.h"
#include "control/training_overlay.h"
#include "control_test_support.h"

constexpr float PR_TEST_PI = 3.14159265f;
constexpr uint32_t PR_TEST_RECORD_BYTES = 0x800;

class PracticeFightTest : public testing::Test {
  protected:
    explicit PracticeFightTest(const char* name) : name_(name) {}
    void SetUp() override {
        test_guest_memory();
        // Close what an earlier SetUp of a table's case opened before its folder goes.
        practice_reset();
        practice_round_reset();
        training_reset();
        dir = std::filesystem::temp_directory_path() /
              ("qvra-" + std::string(name_) + "-" + std::to_string(host_process_id()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        PracticeConfig& c = practice.config;
        c.read = true;
        c.on = true;
        c.folder = (dir / "practice").string();
        log_path = dir / "practice.log";
        c.log = host_fs_open(log_path.string().c_str(), "wb");
        wipe();
        const PracticeAddrs& a = practice.addrs;
        hle_store_be32(a.game_type, PR_GAME_TYPE_PRACTICE);
        hle_store_be32(a.phase, PR_PHASE_FIGHT);
        hle_store_u8(a.fight_runs, 1);
        for (uint32_t w : a.dummy_action)
            hle_store_be32(w, 2); // the player's own choice in the game's menu
        fighter(0, -300, 0, PR_TEST_PI / 2);
        fighter(1, 300, 0, -PR_TEST_PI / 2);
        hle_store_u8(a.fighter[1] + PRF_SIDE, 1);
    }
    void TearDown() override {
        training_reset();
        practice_round_reset();
        practice_reset();
        wipe();
        std::filesystem::remove_all(dir);
    }
    // The words the cases write, back to 0 (the option ranges hold the dummy action words).
    void wipe() {
        const PracticeAddrs a;
        const PracticeRoundAddrs r;
        for (uint32_t f : a.fighter)
            std::memset(vm_base + f, 0, PR_TEST_RECORD_BYTES);
        for (uint32_t w : {a.game_type, a.phase, a.fight_runs, a.character_chain})
            std::memset(vm_base + w, 0, 4);
        std::memset(vm_base + r.options1, 0, 4 * PR_OPTION_RANGE1_WORDS);
        std::memset(vm_base + r.options2, 0, 4 * (PR_OPTION_WORDS - PR_OPTION_RANGE1_WORDS));
    }
    void fighter(int i, float x, float z, float heading) {
        uint32_t r = practice.addrs.fighter[i];
        practice_poke_float(r + PRF_X, x);
        practice_poke_float(r + PRF_Z, z);
        practice_poke_float(r + PRF_HEADING, heading);
        stand(i, true);
        hle_store_be16(r + PRF_HEALTH, 100);
    }
    void stand(int i, bool yes) {
        uint32_t r = practice.addrs.fighter[i];
        hle_store_u8(r + PRF_ACT_A, yes ? 1 : 0);
        hle_store_u8(r + PRF_ACT_READY, 1);
        hle_store_be32(r + PRF_MOVE, yes ? 0x80010000 : 0x80020000);
    }
    float x(int i) { return practice_peek_float(practice.addrs.fighter[i] + PRF_X); }
    std::string log() {
        std::fflush(practice.config.log);
        return test_read_file(log_path);
    }
    std::filesystem::path dir, log_path;

  private:
    const char* name_;
};
