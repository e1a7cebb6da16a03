#pragma once
// Guest paths of the cellFs library mapped to host paths: below the boot's file-system root (the
// live library and its utilities), or through a table of guest-to-host prefixes (the image
// decoders).
#include <cstddef>
#include <cstdint>

#include "src/kernel/fs_guest_path.h"

constexpr size_t CELLFS_MAP_PATH_MAX = 1100;
constexpr int CELLFS_MAPPING_ROWS = 16;
// Used when PS3_DEV_FLASH is unset or empty, relative to the working folder.
constexpr const char* CELLFS_DEFAULT_FLASH = "gamedata/dev_flash";

// Writes the host path for `guest` into `out`. A refused path (a device part, or a host path that
// does not fit whole) leaves `out` empty.
FsPathAnswer cellfs_map_path(char out[CELLFS_MAP_PATH_MAX], const char* guest);

// Host code only (host strings). A null argument is ignored.
void cellfs_set_root_path(const char* root);
void cellfs_add_path_mapping(const char* guest_prefix, const char* host_prefix);
// 0 with the host path in `out`; -1 for a null or zero argument, when no row matches, or for a
// refused path (then `out` is left untouched).
int32_t cellfs_translate_path(const char* guest, char* out, size_t size);

// Forgets the environment values read so far (tests change them between cases).
void cellfs_path_env_reload();
