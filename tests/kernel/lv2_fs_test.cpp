/*
 * Makes the sys_fs system calls as a guest would and checks both the code returned in r3 and what
 * the call left behind, in guest memory or in the host folder. A temporary game folder backs the
 * guest paths: /dev_bdvd and /app_home lead to its root and /dev_hdd0 to its hdd folder. Paths go
 * in as guest texts, and descriptors, byte counts and positions come back big-endian through
 * out-addresses. The cases that share a process expect descriptors to start from a fixed first
 * number, so each closes what it opened. Cases about environment switches run isolated, and their
 * trace lines are matched on stderr.
 */
#include <cstring>
#include <thread>
#include <vector>

#include "host/fs.h"

#include "fs_test_support.h"
#include "src/kernel/lv2_fs.h"

namespace {

struct Lv2Fs : testing::Test {
    // Declared first, so the file roots point at the temporary folder before a call is made and
    // stay there until the guest context is gone.
    FsGameFolder game;
    TestGuest g;
    // Shared out-block: the descriptor goes at its start, a 64-bit byte count at +8 and a 64-bit
    // position at +16, so one answer does not overwrite another.
    uint32_t out = test_scratch(64);

    // Gives the new descriptor, or the error code as it came back. The out word is read only after
    // a success, so a descriptor left there by an earlier open cannot pass for an answer.
    int64_t open(const std::string& guest, uint32_t flags = 0) {
        int64_t r = g.sc(SYS_FS_OPEN, {guest_text(guest), flags, out});
        return r == 0 ? be32_at(out) : r;
    }
};

TEST_F(Lv2Fs, OpenReadWriteSeekAndClose) {
    game.put("USRDIR/data/roster.bin", "0123456789");
    // The PS3_GAME part of the guest path has no counterpart on the host: the file found is
    // USRDIR/data/roster.bin directly below the root.
    int64_t fd = open("/dev_bdvd/PS3_GAME/USRDIR/data/roster.bin");
    ASSERT_EQ(fd, LV2_FS_FIRST_FILE);
    uint32_t buf = test_scratch(32);
    EXPECT_EQ(g.sc(SYS_FS_READ, {uint64_t(fd), buf, 4, out + 8}), 0);
    EXPECT_EQ(be64_at(out + 8), 4u);
    // Two bytes back from the end (origin 2) of a ten-byte file is position 8. The origin 3 tried
    // next is refused.
    EXPECT_EQ(g.sc(SYS_FS_LSEEK, {uint64_t(fd), static_cast<uint64_t>(-2), 2, out + 16}), 0);
    EXPECT_EQ(be64_at(out + 16), 8u);
    EXPECT_EQ(g.sc(SYS_FS_LSEEK, {uint64_t(fd), 0, 3, out + 16}), ERR(CELL_EINVAL));
    EXPECT_EQ(g.sc(SYS_FS_LSEEK, {77, 5, 0, out + 16}), 0) << "a descriptor not open seeks nowhere";
    EXPECT_EQ(be64_at(out + 16), 0u);
    // The record is 52 bytes long: the mode word at 0, the 64-bit file size at 36 (10 here) and a
    // last 64-bit word at 44, which ends exactly at 52.
    uint32_t st = test_scratch(52);
    EXPECT_EQ(g.sc(SYS_FS_FSTAT, {uint64_t(fd), st}), 0);
    EXPECT_EQ(be32_at(st), 0x81A4u);
    EXPECT_EQ(be64_at(st + 36), 10u);
    EXPECT_EQ(be64_at(st + 44), 4096u);
    EXPECT_EQ(g.sc(SYS_FS_CLOSE, {uint64_t(fd)}), 0);
    EXPECT_EQ(g.sc(SYS_FS_CLOSE, {uint64_t(fd)}), ERR(CELL_EBADF));
    EXPECT_EQ(g.sc(SYS_FS_READ, {uint64_t(fd), buf, 4, out + 8}), ERR(CELL_EBADF));
    // Reading and writing differ on a closed descriptor: the read just above answers EBADF, while
    // the write answers 0 and stores the full count of 4.
    EXPECT_EQ(g.sc(SYS_FS_WRITE, {uint64_t(fd), buf, 4, out + 8}), 0) << "dropped, reported written";
    EXPECT_EQ(be64_at(out + 8), 4u);
    EXPECT_EQ(g.sc(SYS_FS_STAT, {guest_text("/app_home/USRDIR/data"), st}), 0);
    // The mode word tells a folder from a file: 0x41E4 here against 0x81A4 for the roster above.
    EXPECT_EQ(be32_at(st), 0x41E4u);
}

TEST_F(Lv2Fs, OpenAnswers) {
    game.put("USRDIR/a.bin", "a");
    fs::create_directories(game.root / "USRDIR/folder");
    // Both addresses are required. With no place for the descriptor, or with no path, the open
    // answers EINVAL even though the other argument is good.
    EXPECT_EQ(g.sc(SYS_FS_OPEN, {guest_text("/app_home/USRDIR/a.bin"), 0, 0}), ERR(CELL_EINVAL));
    EXPECT_EQ(g.sc(SYS_FS_OPEN, {0, 0, out}), ERR(CELL_EINVAL));
    EXPECT_EQ(open("/app_home/USRDIR/folder"), ERR(CELL_EISDIR));
    // The create flag does not change the answer for an existing folder.
    EXPECT_EQ(open("/app_home/USRDIR/folder", 0x40), ERR(CELL_EISDIR));
    EXPECT_EQ(open("/app_home/USRDIR/none"), ERR(CELL_ENOENT));
    int64_t made = open("/app_home/USRDIR/made.bin", 0x40);  // create, read-only access
    ASSERT_GT(made, 0);
    EXPECT_TRUE(fs::exists(game.root / "USRDIR/made.bin"));
    uint32_t buf = test_scratch(8);
    std::memcpy(vm_base + buf, "abcd", 4);
    // Read-only access in the open flags does not stop writing: the four bytes are taken, and
    // cutting the file to two leaves "ab".
    EXPECT_EQ(g.sc(SYS_FS_WRITE, {uint64_t(made), buf, 4, out + 8}), 0);
    EXPECT_EQ(g.sc(SYS_FS_FTRUNCATE, {uint64_t(made), 2}), 0);
    // The host file is read while the guest descriptor is still open, so written and truncated
    // contents must reach the file without waiting for the close.
    EXPECT_EQ(game.get("USRDIR/made.bin"), "ab");
    EXPECT_EQ(g.sc(SYS_FS_FTRUNCATE, {uint64_t(made), 0}), 0);
    EXPECT_EQ(game.get("USRDIR/made.bin"), "");
    EXPECT_EQ(g.sc(SYS_FS_FTRUNCATE, {999, 0}), ERR(CELL_EBADF));
    EXPECT_EQ(g.sc(SYS_FS_CLOSE, {uint64_t(made)}), 0);
}

TEST_F(Lv2Fs, TheTwoHundredFiftySeventhOpenFailsAndLeavesNothing) {
    game.put("f.bin", "x");
    std::vector<int64_t> fds;
    // Opening one file again and again gives a separate descriptor each time. The numbers run from
    // LV2_FS_FIRST_FILE, so the last of LV2_FS_FILES opens gets the first number plus LV2_FS_FILES
    // - 1.
    for (int i = 0; i < LV2_FS_FILES; i++) fds.push_back(open("/dev_bdvd/f.bin"));
    EXPECT_EQ(fds.front(), LV2_FS_FIRST_FILE);
    EXPECT_EQ(fds.back(), LV2_FS_FIRST_FILE + LV2_FS_FILES - 1);
    EXPECT_EQ(open("/dev_bdvd/f.bin"), ERR(CELL_ENOMEM));
    for (int64_t fd : fds) EXPECT_EQ(g.sc(SYS_FS_CLOSE, {uint64_t(fd)}), 0);
    // The table is empty again here. Had this failed open kept an entry, the next one would get
    // the second number instead of the first.
    EXPECT_EQ(open("/dev_bdvd/none.bin"), ERR(CELL_ENOENT));
    EXPECT_EQ(open("/dev_bdvd/f.bin"), LV2_FS_FIRST_FILE) << "a failed open leaves no entry";
    EXPECT_EQ(g.sc(SYS_FS_CLOSE, {uint64_t(LV2_FS_FIRST_FILE)}), 0);
}

TEST_F(Lv2Fs, FoldersHaveTheirOwnDescriptors) {
    game.put("d/x.bin", "x");
    // 255 is the longest name whose length fits the single length byte of a directory entry.
    game.put("d/" + std::string(255, 'n'), "long name");
    ASSERT_EQ(g.sc(SYS_FS_OPENDIR, {guest_text("/dev_bdvd/d"), out}), 0);
    // An entry has its name length in byte 1 and the terminated name from byte 2. The longest name
    // needs 2 + 255 + 1 = 258 bytes, which 300 holds.
    uint32_t dir = be32_at(out), entry = test_scratch(300);
    EXPECT_EQ(dir, uint32_t(LV2_FS_FIRST_DIR));
    EXPECT_EQ(g.sc(SYS_FS_CLOSE, {dir}), ERR(CELL_EBADF)) << "not a file descriptor";
    int names = 0;
    // A stored size of 0 marks the end of the folder. The limit of eight keeps a listing that
    // never ends from hanging the case, and only the two known names are counted, so further
    // entries such as "." do no harm.
    for (int i = 0; i < 8; i++) {
        ASSERT_EQ(g.sc(SYS_FS_READDIR, {dir, entry, out + 8}), 0);
        uint64_t n = be64_at(out + 8);
        if (!n) break;
        std::string name(reinterpret_cast<char*>(vm_base + entry + 2));
        EXPECT_EQ(n, name.size() + 2);
        EXPECT_EQ(vm_base[entry + 1], static_cast<uint8_t>(name.size()));
        EXPECT_LE(name.size(), 255u);
        if (name == "x.bin" || name.size() == 255) names++;
    }
    EXPECT_EQ(names, 2);
    EXPECT_EQ(g.sc(SYS_FS_CLOSEDIR, {dir}), 0);
    EXPECT_EQ(g.sc(SYS_FS_CLOSEDIR, {dir}), ERR(CELL_EBADF));
    EXPECT_EQ(g.sc(SYS_FS_OPENDIR, {guest_text("/dev_bdvd/none"), out}), ERR(CELL_ENOENT));
    EXPECT_EQ(g.sc(SYS_FS_OPENDIR, {0, out}), ERR(CELL_EINVAL));
    // Opens until refused. Reaching exactly LV2_FS_DIRS also shows that the folder closed above
    // gave its entry back and that the two failed opens took none.
    std::vector<uint32_t> dirs;
    while (g.sc(SYS_FS_OPENDIR, {guest_text("/dev_bdvd/d"), out}) == 0) dirs.push_back(be32_at(out));
    EXPECT_EQ(dirs.size(), size_t(LV2_FS_DIRS));
    for (uint32_t d : dirs) EXPECT_EQ(g.sc(SYS_FS_CLOSEDIR, {d}), 0);
}

TEST_F(Lv2Fs, PathOperations) {
    game.put("hdd/s/old.dat", "old");
    game.put("hdd/s/new.dat", "new");
    EXPECT_EQ(g.sc(SYS_FS_MKDIR, {guest_text("/dev_hdd0/s/sub"), 0777}), 0);
    EXPECT_EQ(g.sc(SYS_FS_MKDIR, {guest_text("/dev_hdd0/s/sub"), 0777}), ERR(CELL_EEXIST));
    // Only the last folder of a path is made; a missing parent is an error.
    EXPECT_EQ(g.sc(SYS_FS_MKDIR, {guest_text("/dev_hdd0/no/parent"), 0777}), ERR(CELL_ENOENT));
    EXPECT_EQ(g.sc(SYS_FS_RENAME, {guest_text("/dev_hdd0/s/new.dat"), guest_text("/dev_hdd0/s/old.dat")}), 0);
    EXPECT_EQ(game.get("hdd/s/old.dat"), "new") << "the target replaced";
    EXPECT_EQ(g.sc(SYS_FS_RENAME, {guest_text("/dev_hdd0/s/new.dat"), guest_text("/dev_hdd0/s/x")}), ERR(CELL_ENOENT));
    EXPECT_EQ(g.sc(SYS_FS_UNLINK, {guest_text("/dev_hdd0/s/old.dat")}), 0);
    EXPECT_EQ(g.sc(SYS_FS_UNLINK, {guest_text("/dev_hdd0/s/old.dat")}), ERR(CELL_ENOENT));
    EXPECT_EQ(g.sc(SYS_FS_RMDIR, {guest_text("/dev_hdd0/s/sub")}), 0);
    EXPECT_EQ(g.sc(SYS_FS_RMDIR, {guest_text("/dev_hdd0/s/sub")}), ERR(CELL_ENOENT));
    // Two zero arguments cover the rename as well, which takes a second path in r4.
    for (int number : {SYS_FS_STAT, SYS_FS_MKDIR, SYS_FS_RENAME, SYS_FS_RMDIR, SYS_FS_UNLINK})
        EXPECT_EQ(g.sc(number, {0, 0}), ERR(CELL_EINVAL)) << number;
}

// The open's switches for the game's title files, and the read traces, each in a process of its own.
TEST(Lv2FsTraces, TitleFilesAndReads) {
    // One row is one isolated run: the environment it starts with, the guest path opened and the
    // stderr text expected.
    struct Case {
        const char* name;
        TestEnv env;
        const char* guest;
        const char* stderr_regex;
    };
    // The numbers in the patterns follow from the data: the title path is 35 characters long, and
    // the first two-byte read of "<x/>" yields 3C 78, with the rest of the printed head left zero.
    const Case cases[] = {
        {"titlefix", {{"DRIM_TITLEFIX", ""}}, "/dev_bdvd/Titles/",
         "\\[TITLEFIX\\] redirected empty-filename title open -> .*/Titles/Titles_English.xml\n"},
        {"titleopen", {{"DRIM_TITLEOPEN", "1"}}, "/dev_bdvd/Titles/Titles_English.xml",
         "\\[TITLEOPEN\\] path='/dev_bdvd/Titles/Titles_English.xml' \\(len=35, ends_slash=0\\) guest_lr=0x00000000\n"
         "\\[TITLEOPEN-bt\\] rva: \\w+"},
        {"fstrace", {{"PS3_FSTRACE", "0"}}, "/dev_bdvd/Titles/Titles_English.xml", ""},
        {"fsdbg", {{"DRIM_FSDBG", ""}}, "/dev_bdvd/Titles/Titles_English.xml",
         "\\[FSDBG\\] read fd=3 '.*Titles_English.xml' pos=0 want=2 got=2 head=3C780000 lr=0x00000000\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RUN_ISOLATED_MATCHING((c.env), c.stderr_regex, [&] {
            FsGameFolder game;
            game.put("Titles/Titles_English.xml", "<x/>");
            TestGuest g;
            uint32_t out = test_scratch(32), buf = test_scratch(16);
            ISO_CHECK(g.sc(SYS_FS_OPEN, {guest_text(c.guest), 0, out}) == 0);
            // The file has four bytes, so the third read is already at the end. Reads there still
            // answer 0 rather than an error.
            for (int i = 0; i < 200; i++) ISO_CHECK(g.sc(SYS_FS_READ, {be32_at(out), buf, 2, out + 8}) == 0);
            return g.sc(SYS_FS_CLOSE, {be32_at(out)}) == 0;
        });
    }
    // The 100th read of two bytes starts at 99 * 2 = 198, and the 200-byte file still has both
    // bytes to give.
    RUN_ISOLATED_MATCHING(({{"PS3_FSTRACE", "100"}}), "\\[fs\\] n=100 fd=3 off=198 size=2 -> 2\n", [] {
        FsGameFolder game;
        game.put("t.bin", std::string(200, 't'));
        TestGuest g;
        uint32_t out = test_scratch(32), buf = test_scratch(16);
        ISO_CHECK(g.sc(SYS_FS_OPEN, {guest_text("/dev_bdvd/t.bin"), 0, out}) == 0);
        for (int i = 0; i < 100; i++) ISO_CHECK(g.sc(SYS_FS_READ, {be32_at(out), buf, 2, out + 8}) == 0);
        return true;
    });
}

// A file another program holds without sharing (Windows) is waited for, and opened once let go.
TEST_F(Lv2Fs, AReadOnlyOpenWaitsForAFileAnotherProgramHolds) {
    game.put("held.bin", "held");
    HostFsHold* hold = host_fs_hold_unshared(game.at("held.bin").c_str());
    if (!hold) GTEST_SKIP() << "files are always shared on this host";
    // Taken before the opener starts, so a rise can only come from an open that found the file
    // held.
    uint64_t before = lv2_fs_open_retries();
    int64_t answer = 1;
    testing::internal::CaptureStderr();
    std::thread opener([&] {
        // The opener runs on its own host thread and needs its own context, because a guest
        // context is made current only on the thread that constructs it.
        TestGuest og(2002);
        uint32_t where = test_scratch(8);
        answer = og.sc(SYS_FS_OPEN, {guest_text("/dev_bdvd/held.bin"), 0, where});
        if (answer == 0) og.sc(SYS_FS_CLOSE, {be32_at(where)});
    });
    // The file is let go only after a retry has been counted. Released earlier, the first attempt
    // could succeed and no recovery line would be printed.
    ASSERT_SOON(lv2_fs_open_retries() > before);
    host_fs_release(hold);
    // The join comes before the checks: answer is a plain variable written by the opener, and its
    // stderr line must be complete.
    opener.join();
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer, 0);
    EXPECT_NE(said.find("[sys_fs] open recovered after retry: "), std::string::npos) << said;
}

} // namespace
