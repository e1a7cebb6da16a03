#pragma once
// Starting an outside program with an argument vector (no shell between: an argument is never
// parsed again) and its standard input on a pipe the caller writes. A bare name is found by the
// program search rule, never in the current folder: Windows by host/program_search (own folder,
// system folder, absolute PATH entries, ".exe" added), Linux in the absolute PATH entries.
#include <cstdio>
#include <string>
#include <vector>

// The full path of the program `name` (a path with a separator is taken as it is); empty when
// the search finds none.
std::string host_spawn_find(const char* name);
// Starts `argv[0]` (found as above) with `argv`; its standard output and error are the caller's.
// A binary stream onto its standard input, or null when it could not be found or started. The
// child is not waited for: it ends when the stream is closed or with the process.
std::FILE* host_spawn_piped(const std::vector<std::string>& argv);
// The command line that gives a program started with it exactly `argv` by the C runtime's
// parsing rules (quotes around arguments with blanks or quotes, backslashes doubled before a
// quote). Portable: Windows starts processes with it.
std::string host_spawn_command_line(const std::vector<std::string>& argv);
