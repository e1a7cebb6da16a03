#pragma once
// Guest file-system paths of the file system calls and the SPU image loader, mapped to host
// paths below the sys_fs root (PS3_VFS_ROOT, else the working folder).
#include <cstddef>

// Writes the host path for `guest` into `out` (always terminated, cut at `size`).
void lv2_fs_map_path(const char* guest, char* out, int size);
// Lets one folder serve both game-folder layouts: when `path` does not exist, an existing
// alternative with the PS3_GAME folder inserted before USRDIR (or, with `may_remove`, removed)
// takes its place.
void lv2_fs_layout_fixup(char* path, size_t size, bool may_remove);
// Forgets the environment values read so far (tests change them between cases).
void lv2_fs_path_env_reload();
