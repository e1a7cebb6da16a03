#pragma once
// A guest path made safe to map: "." and empty parts dropped, ".." resolved on the guest side so
// that no mapped path climbs out of its root. ".." stops at a device root ("/dev_bdvd/.." is
// "/dev_bdvd/") and at the top ("/.." is "/"). Either separator is accepted; the result has "/".
#include <cstddef>

// Writes the normal form of `guest` into `out`, cut as fs_path_copy cuts. A trailing separator stays.
void fs_guest_path_normalize(const char* guest, char* out, size_t size);

// Copies `text` into `out`, always terminated: how every stored or joined path is bounded. A text
// that does not fit is cut before its first part that does not fit whole (so no cut part can read
// ".."), and before the separator there.
void fs_path_copy(char* out, size_t size, const char* text);
