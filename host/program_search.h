#pragma once
// Finding a program by its bare name without ever taking it from the current folder: the caller's
// own folder, then the system folder, then each absolute entry of a PATH text, in that order.
// Windows path syntax on UTF-16 text (a PATH of ';'-separated entries), with no system call of
// its own: the caller answers what kind of file a path names. The launcher program uses it, and
// so does any program start of the runtime that has only a name to go by.
#include <cstddef>
#include <string>
#include <string_view>

enum class ProgramFileKind { missing, file, directory };

// What `path` names; `ctx` is the caller's.
using ProgramProbe = ProgramFileKind (*)(const std::u16string& path, void* ctx);

// Drive-rooted ("C:\", "C:/") or UNC ("\\server\share"); a drive-relative ("C:x") or
// root-relative ("\x") path depends on the current folder and is not absolute.
bool program_path_is_absolute(std::u16string_view path);

// One PATH entry as the search takes it: a pair of enclosing quotes removed. Empty when the entry
// is unusable: empty, relative, or with a quote (which no file name holds) or a NUL inside.
std::u16string_view program_path_entry(std::u16string_view entry);

struct ProgramSearch {
    std::u16string_view own_folder;    // the caller's own folder; skipped unless absolute
    std::u16string_view system_folder; // skipped unless absolute
    std::u16string_view path_text;     // the PATH text, ';' between entries
    size_t capacity;                   // longest usable path in characters, terminator included
};

// The first folder of the search holding `name` as a file (a folder of that name does not count),
// joined with the name into `found`. A joined path that does not fit `capacity` is skipped: no
// file can have it. False, and `found` empty, when no folder holds it.
bool program_search(const ProgramSearch& search, std::u16string_view name, ProgramProbe probe, void* ctx,
                    std::u16string* found);
