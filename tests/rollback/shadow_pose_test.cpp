/*
 * Checks which frames the shadow pose trace writes a line for and which it also dumps to files.
 * The first test covers the parsing of the two settings alone. The others run isolated, since they
 * set environment variables, change the working directory and repoint vm_base. They call
 * rb_pose_frame between rb_shadow_start and rb_shadow_stop, then read the files back from a
 * directory of their own.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "host/vm.h"
#include "rollback/shadow_pose.h"
#include "rollback_test_support.h"
#include "src/core/memory/vm.h"
#include "src/platform/guest_diag.h"
#include "test_support.h"

namespace {

constexpr uint32_t kPlayer = 0x10090030, kBlock = 0x10093000, kPoseBuffer = 0x10094000;

TEST(RbShadowPose, DumpListAndFrameLimit) {
    // List entries match as whole numbers, so 12 and 1200 are not found in "120,121", and empty
    // entries as in ",,5," are passed over.
    const struct {
        const char* list;
        uint32_t frame;
        bool has;
    } cases[] = {{"120,121", 120, true},   {"120,121", 121, true}, {"120,121", 12, false},
                 {"120,121", 1200, false}, {"", 0, false},         {nullptr, 0, false},
                 {"7", 7, true},           {",,5,", 5, true}};
    for (const auto& c : cases)
        EXPECT_EQ(rb_shadow_dump_has(c.list, c.frame), c.has)
            << (c.list ? c.list : "(null)") << " " << c.frame;
    // Unset and empty both mean the default of 400, while "0" is a limit in its own right.
    EXPECT_EQ(rb_shadow_frame_limit(nullptr), 400);
    EXPECT_EQ(rb_shadow_frame_limit(""), 400);
    EXPECT_EQ(rb_shadow_frame_limit("0"), 0);
    EXPECT_EQ(rb_shadow_frame_limit("25"), 25);
}

// A file that cannot be opened reads as an empty string, so the content checks on it fail.
std::string read(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(RbShadowPose, FrameLinesAndDumpsOfChosenLiveFrames) {
    // The empty limit setting stands for 400, which is why frame 400 is traced below and 401 is
    // not.
    RUN_ISOLATED(({{"QV_RB_SHADOW_DUMP", "120,121"}, {"QV_RB_SHADOW_TRACE_TO", ""}}), [] {
        std::filesystem::path dir = test_temp_dir("shadow_pose");
        std::filesystem::create_directories(dir);
        std::filesystem::current_path(dir);
        vm_base = rb_test_memory(HOST_WATCH_AUTO);
        ISO_CHECK(vm_base != nullptr);
        // These 0x8000 bytes cover the player, the block and the 0xD00 hashed bytes at 0x10094000,
        // so nothing stale reaches the pose.
        host_vm_zero(vm_base + 0x10090000, 0x8000);
        game_poke32(RB_POSE_PLAYERS, kPlayer); // player 2's pointer stays 0
        game_poke32(kPlayer + RB_POSE_BLOCK_AT, kBlock);
        game_poke32(kBlock + RB_POSE_CURRENT_AT, kPoseBuffer);
        game_poke32(kPoseBuffer, 0x11223344);
        rb_shadow_start("rb_shadow.log");
        ISO_CHECK(rb_shadow_active());
        // 119 is outside the dump list, 120 and 121 are on it, and 400 and 401 lie on either side
        // of the limit.
        for (uint32_t f : {119u, 120u, 121u, 400u, 401u})
            rb_pose_frame(f, false);
        rb_pose_frame(120, true); // re-simulated: a line, no dump
        rb_shadow_stop();
        std::string log = read("rb_shadow.log");
        // A match at position 0 makes this the first line; the leading newline in the later
        // patterns ties them to a line start too.
        ISO_CHECK(log.find("B 119 0 ph 0 r ") == 0);
        ISO_CHECK(log.find("\nB 400 0 ") != std::string::npos);
        ISO_CHECK(log.find("\nB 401 ") == std::string::npos);
        ISO_CHECK(log.find("\nB 120 1 ") != std::string::npos);
        ISO_CHECK(log.find(" | P2 - | w ") != std::string::npos);
        char want[64];
        // The pose buffer is not changed after the frames ran, so hashing it now must give the
        // value in the log.
        std::snprintf(want, sizeof want, " b %016llx",
                      static_cast<unsigned long long>(rb_pose_hash(kPoseBuffer, 0xD00)));
        ISO_CHECK(log.find(want) != std::string::npos);
        ISO_CHECK(std::filesystem::file_size("pose_f120_P1_cur.bin") == RB_POSE_DUMP_BUFFER);
        ISO_CHECK(std::filesystem::file_size("pose_f121_P1_sk.bin") == RB_POSE_DUMP_BLOCK);
        ISO_CHECK(!std::filesystem::exists("pose_f120_P1_prev.bin")); // no previous buffer
        ISO_CHECK(!std::filesystem::exists("pose_f119_P1_cur.bin"));
        // The dump keeps guest byte order, so the poked 0x11223344 comes out high byte first.
        ISO_CHECK(read("pose_f120_P1_cur.bin").substr(0, 4) == "\x11\x22\x33\x44");
        return true;
    });
}

TEST(RbShadowPose, AZeroLimitLeavesFrameZeroOnly) {
    RUN_ISOLATED(({{"QV_RB_SHADOW_TRACE_TO", "0"}}), [] {
        std::filesystem::path dir = test_temp_dir("shadow_zero");
        std::filesystem::create_directories(dir);
        std::filesystem::current_path(dir);
        vm_base = rb_test_memory(HOST_WATCH_AUTO);
        rb_shadow_start("rb_shadow.log");
        // The limit is inclusive: with 0, frame 0 still gets its line and frame 1 is the first
        // without one.
        rb_pose_frame(0, false);
        rb_pose_frame(1, false);
        rb_shadow_stop();
        std::string log = read("rb_shadow.log");
        ISO_CHECK(log.find("B 0 0 ") == 0);
        ISO_CHECK(log.find("B 1 ") == std::string::npos);
        return true;
    });
}

} // namespace
