#pragma once
// A control directory of a case's own for a persistent game, and the process exit recorded
// instead of taken; both put back when the scope ends.
#include <filesystem>
#include <fstream>
#include <string>

#include "control/ctl_channel.h"
#include "control/ctl_commands.h"
#include "control/df_unit.h"
#include "test_support.h"

struct CtlDirScope {
    static inline int exit_code = -1;
    std::filesystem::path dir;
    void (*saved_exit)(int) = nullptr;

    explicit CtlDirScope(const char* name) {
        dir = test_temp_dir(name);
        std::filesystem::create_directories(dir);
        df_unit.persistent = true;
        ctl_channel.directory = dir.string();
        exit_code = -1;
        saved_exit = fight_exit_process;
        fight_exit_process = [](int code) { exit_code = code; };
    }
    ~CtlDirScope() {
        fight_exit_process = saved_exit;
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string read(const char* name) const {
        std::ifstream in(dir / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void write(const char* name, const std::string& text) const {
        std::ofstream(dir / name, std::ios::binary) << text;
    }
};
