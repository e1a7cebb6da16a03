#pragma once
// The save-data cases' root: PS3_SAVEDATA_DIR is fixed on first use, so every case of this program
// shares one temporary root and empties it first.
#include <filesystem>
#include <fstream>

#include "host/process.h"
#include "libs/cellGame.h"
#include "libs/cellSaveData.h"
#include "libs/savedata_store.h"
#include "sysutil_support.h"

inline const std::filesystem::path& save_root() {
    static const std::filesystem::path root = [] {
        auto dir = test_temp_dir("qvra_saves");
        host_setenv("PS3_SAVEDATA_DIR", dir.string().c_str());
        return dir;
    }();
    return root;
}

inline void save_root_clear() {
    std::filesystem::remove_all(save_root());
    std::filesystem::create_directories(save_root());
    EXPECT_EQ(std::string(savedata_resolve_root()), save_root().string());
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}
inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}
// A save as the store makes it: its PARAM.SFO and one data file.
inline void make_save(const char* name, const char* title = "t") {
    SaveParams p{};
    std::snprintf(p.title, sizeof p.title, "%s", title);
    write_file(save_root() / name / "DATA.BIN", "data");
    savedata_write_param_sfo((save_root() / name).string(), p);
}
