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
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void touch(const std::string& rel) {
        fs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel) << "x";
    }
    // The mapping writes '/' between parts on both hosts.
    std::string base() const { return root.generic_string(); }
    std::string at(const std::string& rel) const { return base() + "/" + rel; }
};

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
    EXPECT_EQ(mapped("/dev_bdvd/a_long_name", 8).size(), 7u) << "cut, never past the buffer";
    lv2_fs_path_env_reload();
}

TEST(FsPath, UsrdirBaseAndFlashFolders) {
    FsRoot r;
    TestEnvScope env({{"PS3_VFS_ROOT", r.base().c_str()},
                      {"PS3_HDD0_ROOT", nullptr},
                      {"PS3_DEV_FLASH", "/flash"},
                      {"PS3_USRDIR_BASE", "/base"}});
    lv2_fs_path_env_reload();
    EXPECT_EQ(mapped("/dev_hdd0/game/T/USRDIR/s.dat"), "/base/USRDIR/s.dat");
    EXPECT_EQ(mapped("/dev_flash/sys/f"), "/flash/sys/f");
    EXPECT_EQ(mapped("/dev_hdd0/game/f"), r.at("game/f"));
    lv2_fs_path_env_reload();
}

} // namespace
