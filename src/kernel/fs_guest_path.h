#pragma once
// A guest path made safe to map: "." and empty parts dropped, ".." resolved on the guest side so
// that no mapped path climbs out of its root. ".." stops at a device root ("/dev_bdvd/.." is
// "/dev_bdvd/") and at the top ("/.." is "/"). Either separator is accepted; the result has "/".
#include <cstddef>

// Writes the normal form of `guest` into `out`, cut at `size` and always terminated. A trailing
// separator stays.
void fs_guest_path_normalize(const char* guest, char* out, size_t size);

// Copies `text` into `out`, cut at `size` - 1 bytes and always terminated: how every stored or
// joined path is bounded.
void fs_path_copy(char* out, size_t size, const char* text);
