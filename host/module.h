#pragma once
// Loading the game library and finding its exports.
#include <cstddef>

struct HostModule;

// File name of a shared library from its stem: "qvra_game" -> "qvra_game.dll" / "libqvra_game.so".
const char* host_module_file_name(const char* stem, char* out, size_t out_len);
// Loads a library by full path (UTF-8) and binds its imports now. On failure returns null and
// writes the host's reason into `error`.
HostModule* host_module_load(const char* path, char* error, size_t error_len);
// A library already loaded in the process, by file name; null when it is not loaded.
HostModule* host_module_find_loaded(const char* file_name);
// Address of an exported symbol; null when the library does not export it.
void* host_module_symbol(HostModule* module, const char* name);
