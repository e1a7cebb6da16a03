#pragma once
// The file-system system calls' tables, and how often an open waited for a file another program held.
#include <cstdint>

constexpr int LV2_FS_FILES = 256;
constexpr int LV2_FS_FIRST_FILE = 3;
constexpr int LV2_FS_DIRS = 64;
constexpr int LV2_FS_FIRST_DIR = 1;
uint64_t lv2_fs_open_retries();
