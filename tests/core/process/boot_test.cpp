/*
 * Checks the start-up helpers that turn the program path, the environment and a few settings into
 * what the runtime uses: root folder, PARAM.SFO path, main stack top, usage text and display
 * timing. Path cases build a scratch tree of empty files, ask the helper and delete the tree
 * again, while cases that depend on an environment variable run isolated. The display case changes
 * state shared by the process, so it compares the clock epoch with the value it started from.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "display/pacing.h"
#include "src/core/memory/vm.h"
#include "src/core/process/boot.h"
#include "test_support.h"

namespace {

// A static initialiser of this program's own: it must run after the processor check.
struct NoteInit {
    NoteInit() { boot_static_init_note("boot-test"); }
} g_note_init;

TEST(Boot, ProcessorCheckIsTheFirstStaticInitialiser) {
    // An assertion rather than an expectation, since the lookups below need at least the processor
    // check and this program's own note. Others may come in between, so the last entry is found
    // from the count.
    ASSERT_GE(boot_static_init_count(), 2);
    EXPECT_STREQ(boot_static_init_name(0), "cpu-check");
    EXPECT_STREQ(boot_static_init_name(boot_static_init_count() - 1), "boot-test");
}

// Up from the executable to the folder that holds the game, in either layout; never above it.
TEST(Boot, VfsRootIsTheGameFolderAndNeverAboveIt) {
    namespace fs = std::filesystem;
    fs::path top = test_temp_dir("qvra_boot_root");
    fs::remove_all(top);
    std::string t = top.generic_string(), back = t;
    for (char& c : back)
        if (c == '/') c = '\\';
    // Only the presence of these files and folders matters, so they are created empty.
    for (const char* file : {"disc/PS3_GAME/USRDIR/EBOOT.BIN", "disc/PS3_GAME/PARAM.SFO",
                             "flat/USRDIR/EBOOT.BIN", "flat/PARAM.SFO", "bare/USRDIR/EBOOT.BIN",
                             "home/u/x/EBOOT.BIN", "deep/a/b/c/EBOOT.BIN", "deep/PARAM.SFO"}) {
        fs::create_directories((top / file).parent_path());
        std::fclose(std::fopen((top / file).string().c_str(), "wb"));
    }
    // With PS3_GAME the root is the folder above it, and with a plain USRDIR it is the parent of
    // USRDIR. Backslash paths give the same root with forward slashes. In the deep tree PARAM.SFO
    // lies three folders above the executable's, out of reach, so its own folder is the answer. A
    // path with no folder part gives a dot.
    struct {
        std::string exe, root;
    } const cases[] = {
        {t + "/disc/PS3_GAME/USRDIR/EBOOT.BIN", t + "/disc"},
        {back + "\\disc\\PS3_GAME\\USRDIR\\EBOOT.BIN", t + "/disc"},
        {t + "/flat/USRDIR/EBOOT.BIN", t + "/flat"},
        {t + "/bare/USRDIR/EBOOT.BIN", t + "/bare"},      // USRDIR without PARAM.SFO
        {t + "/home/u/x/EBOOT.BIN", t + "/home/u/x"},     // no game folder: the executable's own
        {t + "/deep/a/b/c/EBOOT.BIN", t + "/deep/a/b/c"}, // the game folder is further up than the rule looks
        {"EBOOT.BIN", "."},
        {"/EBOOT.BIN", "."},
    };
    char out[1024];
    for (const auto& c : cases) {
        boot_compute_vfs_root(c.exe.c_str(), out, sizeof out);
        EXPECT_EQ(std::string(out), c.root) << c.exe;
    }
    fs::remove_all(top);
    RUN_ISOLATED(({{"PS3_VFS_ROOT", "/elsewhere"}}), [] {
        char o[1024];
        boot_compute_vfs_root("D/PS3_GAME/USRDIR/EBOOT.BIN", o, sizeof o);
        return std::string(o) == "/elsewhere";
    });
}

// An empty setting counts as unset, and says so once (in a case of its own: an isolated run may
// repeat the calls of its case that come before it).
TEST(Boot, AnEmptyVfsRootCountsAsUnsetAndIsSaidOnce) {
    RUN_ISOLATED(({{"PS3_VFS_ROOT", ""}}), [] {
        char o[1024];
        testing::internal::CaptureStderr();
        boot_compute_vfs_root("D/PS3_GAME/USRDIR/EBOOT.BIN", o, sizeof o);
        boot_compute_vfs_root("D/PS3_GAME/USRDIR/EBOOT.BIN", o, sizeof o);
        std::string said = testing::internal::GetCapturedStderr();
        ISO_CHECK(count_lines_with(said, "[fs] PS3_VFS_ROOT is set but empty: its default folder is used") ==
                  1);
        return std::string(o) == "D/PS3_GAME/USRDIR";
    });
}

TEST(Boot, ParamSfoIsTheFirstFormThatOpens) {
    namespace fs = std::filesystem;
    // The thread id in the name keeps runs at the same time from sharing, and deleting, one
    // folder.
    fs::path root = fs::temp_directory_path() / ("qvra-sfo-" + std::to_string(host_thread_id()));
    fs::remove_all(root);
    fs::create_directories(root / "game" / "PS3_GAME");
    auto touch = [](const fs::path& p) { std::fclose(std::fopen(p.string().c_str(), "wb")); };
    std::string r = (root / "game").generic_string();
    char out[1100];
    boot_find_param_sfo(r.c_str(), out, sizeof out);
    EXPECT_EQ(std::string(out), r + "/PS3_GAME/PARAM.SFO");  // none opens: the first form
    // Files are added from the least preferred place to the most preferred, and the older ones
    // stay. Each new answer therefore proves an order: PS3_GAME/PARAM.SFO beats ../PARAM.SFO,
    // which beats the one in the root itself.
    touch(root / "game" / "PARAM.SFO");
    boot_find_param_sfo(r.c_str(), out, sizeof out);
    EXPECT_EQ(std::string(out), r + "/PARAM.SFO");
    touch(root / "PARAM.SFO");
    boot_find_param_sfo(r.c_str(), out, sizeof out);
    EXPECT_EQ(std::string(out), r + "/../PARAM.SFO");
    touch(root / "game" / "PS3_GAME" / "PARAM.SFO");
    boot_find_param_sfo(r.c_str(), out, sizeof out);
    EXPECT_EQ(std::string(out), r + "/PS3_GAME/PARAM.SFO");
    fs::remove_all(root);
}

TEST(Boot, MainStackComesFromTheLv2AreaOnlyWhenAskedFor) {
    struct {
        const char* setting;
        uint32_t top;
    } const cases[] = {{nullptr, 0x0FF00000}, {"0", 0x0FF00000}, {"", 0x0FF00000}, {"1", 0xD0101000}};
    // Of the four settings only "1" selects the other stack; unset, empty and "0" all give the
    // default top.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "(unset)");
        RUN_ISOLATED(({{"PS3_MAIN_STACK_LV2", c.setting}}), [&c] { return boot_choose_main_stack_top() == c.top; });
    }
}

TEST(Boot, WithoutEvenAProgramNameTheUsageNamesTheRuntime) {
    // With a count of 0 the array holds just its terminating null, so there is no program name to
    // print and the usage falls back to a fixed one.
    char* none[] = {nullptr};
    testing::internal::CaptureStdout();
    EXPECT_EQ(boot_main(0, none), BOOT_EXIT_USAGE);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "usage: qvra <PPU ELF>\n");
}

TEST(Boot, DisplaySettingsForTheTicker) {
    // Milliseconds become whole microseconds, so 1.2344 gives 1234. Negative values and NaN all
    // become -1, not a scaled negative: -0.5 gives -1, not -500. Values too large for 32 bits,
    // infinity included, stop at INT32_MAX, while 2147483.0 still fits as 2147483000.
    struct Case {
        double ms;
        int32_t us;
    } const margins[] = {
        {-0.5, -1}, {1.2344, 1234}, {0, 0}, {std::nan(""), -1}, {-HUGE_VAL, -1}, {HUGE_VAL, INT32_MAX},
        {1e300, INT32_MAX}, {2147483.647, INT32_MAX}, {2147483.0, 2147483000},
    };
    for (const Case& c : margins) {
        boot_set_display_margin_ms(c.ms);
        EXPECT_EQ(boot_display_margin_us(), c.us) << c.ms;
    }

    uint64_t epoch = pacing_clock_epoch();
    boot_delay_vblanks(0);
    boot_delay_vblanks(-3);
    EXPECT_EQ(pacing_clock_epoch(), epoch);
    EXPECT_FALSE(boot_take_delay_unit());
    // A delay of two moves the epoch once, not twice, but leaves two units to be taken one by one;
    // the third take finds none. Zero and negative delays above change neither.
    boot_delay_vblanks(2);
    EXPECT_EQ(pacing_clock_epoch(), epoch + 1);
    EXPECT_TRUE(boot_take_delay_unit());
    EXPECT_TRUE(boot_take_delay_unit());
    EXPECT_FALSE(boot_take_delay_unit());

    // Static so that the lambda can use it without a capture and still convert to a plain function
    // pointer. It is set to 0 separately because a static keeps its value if the test is repeated.
    static int closed;
    closed = 0;
    boot_set_window_close_hook([] { closed++; });
    boot_window_close_hook()();
    EXPECT_EQ(closed, 1);
}

} // namespace
