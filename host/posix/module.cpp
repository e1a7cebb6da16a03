#include "host/module.h"

#include <cstdio>
#include <dlfcn.h>

const char* host_module_file_name(const char* stem, char* out, size_t out_len) {
    std::snprintf(out, out_len, "lib%s.so", stem);
    return out;
}

HostModule* host_module_load(const char* path, char* error, size_t error_len) {
    void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!h && error_len) std::snprintf(error, error_len, "%s", dlerror());
    return static_cast<HostModule*>(h);
}

HostModule* host_module_find_loaded(const char* file_name) {
    return static_cast<HostModule*>(dlopen(file_name, RTLD_NOW | RTLD_NOLOAD));
}

void* host_module_symbol(HostModule* module, const char* name) { return dlsym(module, name); }
