/*
 * Loads a shared library and, when that fails, works out why. host_module_load takes dlopen's text
 * first, then has classify look at the file itself, which may be missing, closed to us or not a
 * 64-bit ELF file. A 64-bit ELF file that dlopen still refused, say for a missing dependency,
 * stays HOST_MODULE_OTHER with code 0.
 */
#include "host/module.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <dlfcn.h>

const char* host_module_file_name(const char* stem, char* out, size_t out_len) {
    std::snprintf(out, out_len, "lib%s.so", stem);
    return out;
}

const char* const HOST_MODULE_KIND_NAME = "Linux shared library";

namespace {

// dlopen's text does not say which failure it was; the file itself does.
void classify(const char* path, HostModuleError* error) {
    error->kind = HOST_MODULE_OTHER;
    error->code = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error->code = static_cast<unsigned long>(errno);
        if (errno == ENOENT) error->kind = HOST_MODULE_MISSING;
        return;
    }
    unsigned char ident[5] = {};
    ssize_t n = read(fd, ident, sizeof ident);
    close(fd);
    // An ELF file starts with these four bytes, and a fifth byte of 2 marks the 64-bit class. A
    // file shorter than 5 bytes is a bad format too.
    if (n < 5 || std::memcmp(ident, "\x7f" "ELF", 4) != 0 || ident[4] != 2) {
        error->kind = HOST_MODULE_BAD_FORMAT;
        error->code = ENOEXEC;
    }
}

} // namespace

HostModule* host_module_load(const char* path, HostModuleError* error) {
    // RTLD_NOW makes an unresolved function fail here instead of at its first call.
    void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!h && error) {
        std::snprintf(error->text, sizeof error->text, "%s", dlerror());
        classify(path, error);
    }
    return static_cast<HostModule*>(h);
}

void* host_module_symbol(HostModule* module, const char* name) { return dlsym(module, name); }
