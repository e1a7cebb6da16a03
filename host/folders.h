#pragma once
// Folders for files the user keeps: the videos folder, a folder made on request and a move that
// never replaces what is there. Error codes are the host's own (errno, GetLastError).
#include <cstdint>
#include <string>

// The user's videos folder: Windows' Videos known folder (created when missing); Linux
// XDG_VIDEOS_DIR of the user's user-dirs.dirs, else $HOME/Videos. Empty when it is unknown.
std::string host_videos_folder();
// Makes the one folder `path` (its parent must exist). True when made or already a folder.
bool host_make_folder(const char* path, uint32_t* error);
// Moves the file `from` to `to` when nothing is at `to`; false with the error otherwise.
bool host_move_noreplace(const char* from, const char* to, uint32_t* error);
