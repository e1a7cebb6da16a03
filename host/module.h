#pragma once
// Loading the game library and finding its exports.
#include <cstddef>

struct HostModule;

// File name of a shared library from its stem: "qvra_game" -> "qvra_game.dll" / "libqvra_game.so".
const char* host_module_file_name(const char* stem, char* out, size_t out_len);
enum HostModuleFailure {
    HOST_MODULE_OTHER,
    HOST_MODULE_MISSING,     // no such file
    HOST_MODULE_BAD_FORMAT,  // not a 64-bit library of this system
};
struct HostModuleError {
    HostModuleFailure kind;
    unsigned long code;  // the system's error code
    char text[512];      // the system's own words
};
// What a library of this system is called in messages ("Windows DLL" / "Linux shared library").
extern const char* const HOST_MODULE_KIND_NAME;

// Loads a library by full path (UTF-8) and binds its imports now; null on failure, with `error`
// filled when given.
HostModule* host_module_load(const char* path, HostModuleError* error);
// Address of an exported symbol; null when the library does not export it.
void* host_module_symbol(HostModule* module, const char* name);
