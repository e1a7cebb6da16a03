#pragma once
// File tests: a game folder in a temporary folder serving as the file roots, guest texts in
// guest memory, and library handlers called with their arguments in r3 onwards.
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>

#include "kernel_test_support.h"
#include "src/core/process/boot.h"
#include "src/kernel/cellfs_path.h"
#include "src/kernel/lv2_fs_path.h"

namespace fs = std::filesystem;

// The file roots of a case: the boot and sys_fs root, the hard disk (null: unset), no other folder
// setting; the mappers read them afresh, and all is put back when the case ends.
struct FsRootsScope {
    TestEnvScope env;
    const char* saved_root = boot_vfs_root;
    FsRootsScope(const char* root, const char* hdd)
        : env{{{"PS3_VFS_ROOT", root},
               {"PS3_HDD0_ROOT", hdd},
               {"PS3_DEV_FLASH", nullptr},
               {"PS3_USRDIR_BASE", nullptr}}} {
        boot_vfs_root = root;
        reload();
    }
    ~FsRootsScope() {
        boot_vfs_root = saved_root;
        reload();
    }
    static void reload() {
        lv2_fs_path_env_reload();
        cellfs_path_env_reload();
    }
};

// A game folder: the boot root, the sys_fs root and the hard disk below one temporary folder.
struct FsGameFolder {
    fs::path root = test_temp_dir("qvra_fs_game");
    std::string root_text = root.generic_string();
    std::string hdd_text = (root / "hdd").generic_string();
    FsRootsScope roots{root_text.c_str(), hdd_text.c_str()};
    FsGameFolder() {
        fs::remove_all(root);
        fs::create_directories(root / "hdd");
    }
    ~FsGameFolder() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    void put(const std::string& rel, const std::string& bytes) {
        fs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel, std::ios::binary) << bytes;
    }
    std::string get(const std::string& rel) const {
        std::ifstream in(root / rel, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string at(const std::string& rel) const { return root_text + "/" + rel; }
};

// A guest copy of `text`, terminated.
inline uint32_t guest_text(const std::string& text) {
    uint32_t at = test_scratch(static_cast<uint32_t>(text.size() + 16));
    std::memcpy(vm_base + at, text.c_str(), text.size() + 1);
    return at;
}

// Calls a context handler with r3, r4, ... from `args`; returns r3 as the 32-bit code.
inline uint32_t call(TestGuest& g, void (*handler)(PpuContext*), std::initializer_list<uint64_t> args) {
    int r = 3;
    for (uint64_t a : args) g.ctx.gpr[r++] = a;
    handler(&g.ctx);
    return static_cast<uint32_t>(g.ctx.gpr[3]);
}

