#pragma once
// Files outside programs write to ask for a picture (PS3_SHOT_REQ, RSX_TEST_BB_SHOT): each holds
// the path of the picture to write. The same user writes them, so any path is taken, except one
// that cannot hold a picture or would destroy the request itself.
#include <cstdint>

constexpr uint32_t LD_SHOT_PATH_BYTES = 260; // read from a request: at most 259 bytes

// Why `path` may not receive a picture asked for by `request_file`: null when it may; else
// "empty", "a folder", "a device" or "the request file".
const char* ld_picture_path_refusal(const char* path, const char* request_file);
// The request file's path: at most 259 bytes, trailing line ends and blanks stripped; the file is
// deleted once read. False when there is no request or it names nothing a picture may go to (a
// refused name logs its line).
bool ld_take_shot_request(const char* request_file, char* path, uint32_t size);
