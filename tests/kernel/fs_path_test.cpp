/*
 * Checks how guest paths become host paths: dots and slashes are resolved on the guest side, names
 * that Windows reads as devices are refused, and the rest is joined to a host folder from the
 * settings. Two mappers are covered, lv2_fs_map_path and cellfs_map_path, and the prefix table
 * behind cellfs_translate_path. The first takes its main root from PS3_VFS_ROOT, the second from
 * the global boot_vfs_root, so a test that compares them sets both. Settings must be in place
 * before the reload calls, and those must come before the mapping.
 */
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "src/kernel/lv2_fs_path.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// A sys_fs root with the files a case needs, and the environment the mapping reads.
struct FsRoot {
    fs::path root = test_temp_dir("qvra_fs_path");
    FsRoot() {
        // The mapping picks its fallbacks by which files exist, so leftovers from an earlier run
        // could change a result.
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void touch(const std::string& rel) {
        // ofstream creates no folders, so the parents come first. The temporary stream closes at
        // the end of its statement, so the file is there when the mapper looks for it.
        fs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel) << "x";
    }
    // The mapping writes '/' between parts on both hosts.
    std::string base() const { return root.generic_string(); }
    std::string at(const std::string& rel) const { return base() + "/" + rel; }
};

// `size` may be at most 1024, the real buffer; a smaller value only makes the mapper believe in a
// shorter one. The mapper's answer is dropped, so a refusal shows as the empty string it leaves in
// `out`.
std::string mapped(const char* guest, int size = 1024) {
    char out[1024];
    lv2_fs_map_path(guest, out, size);
    return out;
}

TEST(FsPath, GuestPathsMapBelowTheRootWithTheirFallbacks) {
    FsRoot r;
    r.touch("extracted/USRDIR/x.bin");
    r.touch("USRDIR/y.bin");
    r.touch("PS3_GAME/USRDIR/z.bin");
    r.touch("hdd/save.dat");
    TestEnvScope env({{"PS3_VFS_ROOT", r.base().c_str()},
                      {"PS3_HDD0_ROOT", r.at("hdd").c_str()},
                      {"PS3_DEV_FLASH", ""},
                      {"PS3_USRDIR_BASE", nullptr}});
    lv2_fs_path_env_reload();
    struct Case {
        const char* guest;
        std::string host;
    };
    // The last four rows show the fallbacks. x.bin is not in PS3_GAME/USRDIR, so extracted/USRDIR
    // serves it; y.bin is not at the root, so USRDIR does; z.bin is not in USRDIR, so
    // PS3_GAME/USRDIR does. "missing" is nowhere and keeps its plain mapping. A bare "/dev_bdvd"
    // is not cut as a device here, unlike in the library mapper.
    const Case cases[] = {
        {"/dev_bdvd/a.bin", r.at("a.bin")},
        {"/dev_bdvd", r.at("dev_bdvd")},
        {"/app_home/sub/b.bin", r.at("sub/b.bin")},
        {"/host_root/c", r.at("c")},
        {"/dev_usb000/d", r.at("d")},
        {"/x/app_home/e", r.at("e")},
        {"plain", r.at("plain")},
        {"/dev_hdd0/save.dat", r.at("hdd/save.dat")},
        {"/dev_flash/f", r.at("f")},
        {"/dev_bdvd/PS3_GAME/USRDIR/x.bin", r.at("extracted/USRDIR/x.bin")},
        {"/dev_bdvd/y.bin", r.at("USRDIR/y.bin")},
        {"/app_home/USRDIR/z.bin", r.at("PS3_GAME/USRDIR/z.bin")},
        {"/app_home/USRDIR/missing", r.at("USRDIR/missing")},
    };
    for (const Case& c : cases) EXPECT_EQ(mapped(c.guest), c.host) << c.guest;
    EXPECT_EQ(mapped("/dev_bdvd/a_long_name", 8), "") << "refused whole, never cut";
    lv2_fs_path_env_reload();
}

TEST(FsPath, UsrdirBaseAndFlashFolders) {
    FsRoot r;
    TestEnvScope env({{"PS3_VFS_ROOT", r.base().c_str()},
                      {"PS3_HDD0_ROOT", nullptr},
                      {"PS3_DEV_FLASH", "/flash"},
                      {"PS3_USRDIR_BASE", "/base"}});
    lv2_fs_path_env_reload();
    // With PS3_USRDIR_BASE set, everything before "/USRDIR" gives way to the base, so game/T
    // disappears. The path "/dev_hdd0/game/f" has no such part and, with no hard disk folder set,
    // lands below the main root.
    EXPECT_EQ(mapped("/dev_hdd0/game/T/USRDIR/s.dat"), "/base/USRDIR/s.dat");
    EXPECT_EQ(mapped("/dev_flash/sys/f"), "/flash/sys/f");
    EXPECT_EQ(mapped("/dev_hdd0/game/f"), r.at("game/f"));
    lv2_fs_path_env_reload();
}

} // namespace

#include "host/fs.h"
#include "src/core/process/boot.h"
#include "src/core/syscall/syscall_table.h"
#include "src/kernel/cellfs_path.h"
#include "src/kernel/fs_guest_path.h"

namespace {

std::string normal(const char* guest) {
    // The preset text proves that the function wrote its result: an empty or null path must give
    // "", not leave the string alone.
    std::string out = "untouched";
    // A null char pointer must not be streamed, so the message gets a text in its place.
    EXPECT_EQ(fs_guest_path_normal(guest, &out), FS_PATH_OK) << (guest ? guest : "(null)");
    return out;
}

TEST(FsPath, DotsAreResolvedOnTheGuestSideAndStopAtTheDeviceRoot) {
    struct Case {
        const char* guest;
        const char* normal;
    };
    // A ".." removes the part before it but stops at the device: in "/dev_bdvd/a/../../../../x"
    // the first one drops "a" and the other three do nothing. "/dev_bdvdx" only starts like a
    // device, so it is dropped as an ordinary part and "/y" remains. A trailing slash is kept, and
    // a relative path stays relative.
    const Case cases[] = {
        {"/dev_bdvd/../x", "/dev_bdvd/x"},
        {"/dev_bdvd/a/../../../../x", "/dev_bdvd/x"},
        {"/..", "/"},
        {"/../..//a/./b/", "/a/b/"},
        {"a/../../b", "b"},
        {"\\dev_hdd0\\..\\..\\s", "/dev_hdd0/s"},
        {"/dev_usb/..", "/dev_usb"},
        {"/dev_bdvd/", "/dev_bdvd/"},
        {"/dev_bdvd", "/dev_bdvd"},
        {"/dev_bdvdx/../y", "/y"},
        {"", ""},
        {"/etc/passwd", "/etc/passwd"},
    };
    for (const Case& c : cases) EXPECT_EQ(normal(c.guest), c.normal) << c.guest;
    EXPECT_EQ(normal(nullptr), "");
    // Length is no concern of this step: 3012 bytes come back whole, and it is the mappers that
    // answer too long.
    std::string long_path = "/dev_bdvd/" + std::string(3000, 'a') + "/b";
    EXPECT_EQ(normal(long_path.c_str()), long_path) << "never cut";
}

// One rule for every host: a part Windows would read as a device, or shorten, is no file name.
TEST(FsPath, DeviceNamesAndShortenedPartsAreRefusedOnEveryHost) {
    struct Case {
        const char* part;
        bool refused;
    };
    // What counts is the text before the first dot, without trailing spaces and in any case:
    // "nul.tar.gz" and "nul .txt" are refused, "x.con" is not. COM and LPT need exactly one digit,
    // so "COM10" and "LPT" pass. A colon, or a dot or space at the end, refuses any part.
    const Case cases[] = {
        {"CON", true},
        {"con", true},
        {"Prn", true},
        {"aux.txt", true},
        {"NUL.bin", true},
        {"nul.tar.gz", true},
        {"nul .txt", true},
        {"COM0", true},
        {"com1", true},
        {"CoM9.log", true},
        {"LPT0", true},
        {"lpt9.dat", true},
        {"CONIN$", true},
        {"conout$.x", true},
        {"record.dat.", true},
        {"record.dat ", true},
        {"...", true},
        {"x.", true},
        {" ", true},
        {"CONSOLE", false},
        {"COM10", false},
        {"COMA", false},
        {"LPT", false},
        {"nul_save", false},
        {"auxiliary.bin", false},
        {"record.dat", false},
        {"x.con", false},
        {".hidden", false},
        {"CONIN", false},
        {"a.nul", false},
        {"C:", true},
        {"record.dat:hidden", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fs_path_part_refused(c.part, std::strlen(c.part)), c.refused) << "'" << c.part << "'";
        // The part stands in the middle of the path, so this also shows that folders are checked,
        // not just the last name. The preset text shows that a refusal empties the result.
        std::string out = "untouched", guest = std::string("/dev_hdd0/save/") + c.part + "/x";
        EXPECT_EQ(fs_guest_path_normal(guest.c_str(), &out), c.refused ? FS_PATH_DEVICE : FS_PATH_OK)
            << guest;
        if (c.refused) {
            EXPECT_EQ(out, "") << guest;
        }
    }
    // With false the device refusal becomes the answer of a lookup, with true that of a create; a
    // path that is too long answers the same for both.
    EXPECT_EQ(fs_path_error(FS_PATH_DEVICE, false), uint32_t{CELL_ENOENT});
    EXPECT_EQ(fs_path_error(FS_PATH_DEVICE, true), uint32_t{CELL_EINVAL});
    EXPECT_EQ(fs_path_error(FS_PATH_TOO_LONG, false), uint32_t{CELL_ENAMETOOLONG});
    EXPECT_EQ(fs_path_error(FS_PATH_TOO_LONG, true), uint32_t{CELL_ENAMETOOLONG});
}

// The same guest paths find the same files whether the game folder has the disc layout (USRDIR in
// PS3_GAME) or the flat one, through every mapper and in any case.
TEST(FsPath, BothLayoutsServeTheSameGuestPaths) {
    for (const char* layout : {"PS3_GAME/USRDIR", "USRDIR"}) {
        FsRoot r;
        r.touch(std::string(layout) + "/data/Stage01.pak");
        TestEnvScope env({{"PS3_VFS_ROOT", r.base().c_str()},
                          {"PS3_HDD0_ROOT", nullptr},
                          {"PS3_DEV_FLASH", nullptr},
                          {"PS3_USRDIR_BASE", nullptr}});
        // boot_vfs_root keeps only a pointer, so the text needs a named string that lives until
        // the old value is put back; the temporary from base() would be gone at once.
        std::string root = r.base();
        const char* saved = boot_vfs_root;
        boot_vfs_root = root.c_str();
        lv2_fs_path_env_reload();
        cellfs_path_env_reload();
        // The last path leaves USRDIR and comes back. In the flat layout there is no PS3_GAME
        // folder on the host, so it is found only if the dots are resolved before the host is
        // asked.
        for (const char* guest : {"/dev_bdvd/PS3_GAME/USRDIR/data/Stage01.pak", "/app_home/USRDIR/data/Stage01.pak",
                                  "/dev_bdvd/PS3_GAME/USRDIR/DATA/STAGE01.PAK", "/app_home/USRDIR/data/stage01.pak",
                                  "/dev_bdvd/PS3_GAME/USRDIR/../../PS3_GAME/USRDIR/data/Stage01.pak"}) {
            // cellfs_map_path is given no size, so its buffer must have CELLFS_MAP_PATH_MAX bytes.
            char cellfs[CELLFS_MAP_PATH_MAX], lv2[1024];
            cellfs_map_path(cellfs, guest);
            lv2_fs_map_path(guest, lv2, sizeof lv2);
            HostFsStat st;
            EXPECT_TRUE(host_fs_stat(cellfs, &st)) << layout << ": " << guest << " -> " << cellfs;
            EXPECT_TRUE(host_fs_stat(lv2, &st)) << layout << ": " << guest << " -> " << lv2;
        }
        boot_vfs_root = saved;
        lv2_fs_path_env_reload();
        cellfs_path_env_reload();
    }
}

TEST(FsPath, TheLibraryMapperCutsDevicesAndHonoursItsFolders) {
    FsRoot r;
    const char* saved = boot_vfs_root;
    std::string root = r.base();
    boot_vfs_root = root.c_str();
    TestEnvScope env({{"PS3_HDD0_ROOT", r.at("hdd").c_str()}, {"PS3_DEV_FLASH", nullptr}});
    cellfs_path_env_reload();
    struct Case {
        const char* guest;
        std::string host;
    };
    // Known devices are cut from the path, while "/other" is kept as a folder below the root.
    // /dev_hdd1 has no folder of its own and shares the main root, and with PS3_DEV_FLASH unset
    // the built-in flash folder is used.
    const Case cases[] = {
        {"/dev_bdvd", r.at("")},
        {"/dev_bdvd/", r.at("")},
        {"/dev_usb", r.at("")},
        {"/dev_hdd0/x\\y", r.at("hdd/x/y")},  // no fix-up, even when missing
        {"/dev_hdd0/../../x", r.at("hdd/x")},
        {"/dev_flash/sys/a", std::string(CELLFS_DEFAULT_FLASH) + "/sys/a"},
        {"/dev_hdd1/h", r.at("h")},
        {"/other/o", r.at("other/o")},
        {"relative", r.at("relative")},
    };
    char out[CELLFS_MAP_PATH_MAX];
    for (const Case& c : cases) {
        cellfs_map_path(out, c.guest);
        EXPECT_EQ(std::string(out), c.host) << c.guest;
    }
    // The longest host path that fits, and one byte more: refused whole, never cut to a parent.
    std::string fits = "/dev_bdvd/" + std::string(CELLFS_MAP_PATH_MAX - 2 - root.size(), 'n');
    // The device is cut and the root and a slash are put in front. With a root of 30 bytes that is
    // 30 + 1 + (CELLFS_MAP_PATH_MAX - 32), one less than the buffer, which leaves room for the
    // closing zero.
    EXPECT_EQ(cellfs_map_path(out, fits.c_str()), FS_PATH_OK);
    EXPECT_EQ(std::strlen(out), CELLFS_MAP_PATH_MAX - 1);
    EXPECT_EQ(cellfs_map_path(out, (fits + "n").c_str()), FS_PATH_TOO_LONG);
    EXPECT_STREQ(out, "");
    boot_vfs_root = saved;
    cellfs_path_env_reload();
}

TEST(FsPath, TheTranslationTableMatchesTheLongestPrefixAndHoldsSixteenRows) {
    // The added rows and the new root path are not undone in this body, so in a shared process
    // they would reach later tests.
    RUN_ISOLATED({}, [] {
        char out[1024] = "untouched";
        // A failed translation leaves `out` as it was, whereas cellfs_map_path empties its buffer
        // when it refuses.
        ISO_CHECK(cellfs_translate_path("/tmp/x", out, sizeof out) == -1);
        ISO_CHECK(std::string(out) == "untouched");
        ISO_CHECK(cellfs_translate_path(nullptr, out, sizeof out) == -1);
        ISO_CHECK(cellfs_translate_path("/dev_hdd0/save/nul.bin", out, sizeof out) == -1);
        ISO_CHECK(cellfs_translate_path(("/dev_hdd0/" + std::string(1100, 'x')).c_str(), out, sizeof out) ==
                  -1);
        ISO_CHECK(std::string(out) == "untouched");
        ISO_CHECK(cellfs_translate_path("/dev_hdd0/a", out, 0) == -1);
        ISO_CHECK(cellfs_translate_path("/dev_hdd0/game/X/USRDIR/c.bin", out, sizeof out) == 0);
        ISO_CHECK(std::string(out) == ".\\gamedata\\dev_hdd0\\game\\X\\USRDIR\\c.bin");
        ISO_CHECK(cellfs_translate_path("/dev_usb000", out, sizeof out) == 0);
        ISO_CHECK(std::string(out) == ".\\gamedata\\dev_usb");
        ISO_CHECK(cellfs_translate_path("/dev_hdd0/../../../etc", out, sizeof out) == 0);
        ISO_CHECK(std::string(out) == ".\\gamedata\\dev_hdd0\\etc");
        cellfs_add_path_mapping("/dev_hdd0/game/", "saves/");
        ISO_CHECK(cellfs_translate_path("/dev_hdd0/game/s", out, sizeof out) == 0);
        ISO_CHECK(std::string(out) == ".\\saves\\s");  // the longer prefix wins
        // Five rows are built in and "/dev_hdd0/game/" was the sixth, so m0 to m9 fill rows 7 to
        // 16 and m10 finds no room.
        for (int i = 0; i < 11; i++)
            cellfs_add_path_mapping(("/m" + std::to_string(i) + "/").c_str(), "m/");
        ISO_CHECK(cellfs_translate_path("/m9/a", out, sizeof out) == 0);   // the sixteenth row
        ISO_CHECK(cellfs_translate_path("/m10/a", out, sizeof out) == -1); // a seventeenth is dropped
        cellfs_add_path_mapping("/seventeenth/", "s/");
        ISO_CHECK(cellfs_translate_path("/seventeenth/a", out, sizeof out) == -1);
        // This prefix already has a row, so its folder is replaced, which works although the table
        // is full.
        cellfs_add_path_mapping("/dev_hdd0/", "other/");
        cellfs_set_root_path("/r");
        ISO_CHECK(cellfs_translate_path("/dev_hdd0/a", out, sizeof out) == 0);
        ISO_CHECK(std::string(out) == "\\r\\other\\a");
        // Nothing is checked after the null prefix and the null root; the calls only have to
        // return.
        cellfs_add_path_mapping(nullptr, "x");
        cellfs_set_root_path(nullptr);
        return true;
    });
}

// An empty hard disk setting would name the host's top folder: both mappers take it as unset,
// and it is said once.
TEST(FsPath, AnEmptyHardDiskRootCountsAsUnset) {
    // The extra parentheses keep the commas in the list from splitting it into several macro
    // arguments.
    RUN_ISOLATED(({{"PS3_HDD0_ROOT", ""},
                   {"PS3_VFS_ROOT", "/vfs"},
                   {"PS3_DEV_FLASH", nullptr},
                   {"PS3_USRDIR_BASE", nullptr}}),
                 [] {
                     // Differs from PS3_VFS_ROOT so that each result shows whose root was used.
                     // Had the empty setting been taken as it is, both would be "/etc/passwd".
                     boot_vfs_root = "/boot";
                     testing::internal::CaptureStderr();
                     char lib[CELLFS_MAP_PATH_MAX], sys[1024];
                     // Both mappers read the setting in both rounds, yet the captured text may
                     // hold the notice only once.
                     for (int twice = 0; twice < 2; twice++) {
                         cellfs_path_env_reload();
                         lv2_fs_path_env_reload();
                         cellfs_map_path(lib, "/dev_hdd0/etc/passwd");
                         lv2_fs_map_path("/dev_hdd0/etc/passwd", sys, sizeof sys);
                     }
                     std::string said = testing::internal::GetCapturedStderr();
                     ISO_CHECK(count_lines_with(
                                   said, "[fs] PS3_HDD0_ROOT is set but empty: its default folder is used") ==
                               1);
                     ISO_CHECK(std::string(lib) == "/boot/etc/passwd");
                     return std::string(sys) == "/vfs/etc/passwd";
                 });
}

} // namespace
