#pragma once
// A folder of the running test's own for the files a case writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "host/process.h"

namespace rpt {

// An empty folder of the running test's own (named by the process and the test).
inline std::filesystem::path fresh_folder(const char* kind) {
    namespace fs = std::filesystem;
    fs::path dir =
        fs::temp_directory_path() / (std::string(kind) + "-" + std::to_string(host_process_id()) + "-" +
                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}
inline void remove_folder(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

} // namespace rpt
