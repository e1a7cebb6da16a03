#pragma once
// A guest path made safe to map: "." and empty parts dropped, ".." resolved on the guest side so
// that no mapped path climbs out of its root (".." stops at a device root, "/dev_bdvd/.." is
// "/dev_bdvd/", and at the top, "/.." is "/"), no part that a host reads as something other than
// a file of that name, and never cut: a path that does not fit is refused whole, since a cut path
// names a parent folder. Either separator is accepted; the normal form has "/".
#include <cstddef>
#include <cstdint>
#include <string>

// Why a guest path is not mapped.
enum FsPathAnswer {
    FS_PATH_OK = 0,
    FS_PATH_DEVICE,   // a part Windows reads as a device or shortens
    FS_PATH_TOO_LONG, // the guest text, or the host path made of it, does not fit its buffer
};

// True for a path part that Windows does not take as a file of that name: CON, PRN, AUX, NUL, COM0
// to COM9, LPT0 to LPT9, CONIN$ and CONOUT$ in any case, alone or before an extension ("nul.bin"),
// any part ending in a dot or a space (Windows drops them), and any part with a colon (a drive,
// or a stream of another file). Refused on every host, so that a guest path names the same file
// on each.
bool fs_path_part_refused(const char* part, size_t n);

// The normal form of `guest` into `out`. A trailing separator stays. FS_PATH_DEVICE (and `out`
// empty) when a part is refused.
FsPathAnswer fs_guest_path_normal(const char* guest, std::string* out);

// `text` whole into `out` (`size` bytes with the terminator): FS_PATH_TOO_LONG, with `out` empty,
// when it does not fit.
FsPathAnswer fs_path_fit(char* out, size_t size, const std::string& text);

// What a file call answers for a refused path: ENAMETOOLONG for one too long; for a device part,
// ENOENT where the call looks a file up and EINVAL where it would create one.
uint32_t fs_path_error(FsPathAnswer answer, bool creates);
// The refusal in words, for a log line.
const char* fs_path_refusal_text(FsPathAnswer answer);

// Copies `text` into `out`, always terminated: how a path kept for the traces is bounded. A text
// that does not fit is cut before its first part that does not fit whole (so no cut part can read
// ".."), and before the separator there.
void fs_path_copy(char* out, size_t size, const char* text);
