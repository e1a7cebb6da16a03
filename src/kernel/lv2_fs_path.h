#pragma once
// Guest file-system paths of the file system calls and the SPU image loader, mapped to host
// paths below the sys_fs root (PS3_VFS_ROOT, else the working folder).
#include <cstddef>

#include "src/kernel/fs_guest_path.h"

// Writes the host path for `guest` into `out` (`size` bytes). A refused path (a device part, or a
// host path that does not fit whole) leaves `out` empty.
FsPathAnswer lv2_fs_map_path(const char* guest, char* out, int size);
// Lets one folder serve both game-folder layouts: when `path` does not exist, an existing
// alternative with the PS3_GAME folder inserted before USRDIR (or, with `may_remove`, removed)
// takes its place. Only the guest's part, from index `from` on, is looked at: the root's own
// folders are never edited. An alternative that does not fit `size` is not tried.
void lv2_fs_layout_fixup(char* path, size_t size, size_t from, bool may_remove);
// Forgets the environment values read so far (tests change them between cases).
void lv2_fs_path_env_reload();
