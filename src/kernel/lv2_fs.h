#pragma once
// The file-system system calls' tables.
constexpr int LV2_FS_FILES = 256;
constexpr int LV2_FS_FIRST_FILE = 3;
constexpr int LV2_FS_DIRS = 64;
constexpr int LV2_FS_FIRST_DIR = 1;
