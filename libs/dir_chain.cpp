/*
 * Makes each parent folder before its child, since host_fs_mkdir is asked for one more level at a
 * time.
 */
#include "libs/dir_chain.h"

#include <cstring>
#include <string>

#include "host/fs.h"

void dir_chain_make(const char* path, size_t max_chars) {
    std::string p(path, strnlen(path, max_chars));
    // Starting at 1 skips a leading separator, whose prefix would be empty.
    for (size_t i = 1; i < p.size(); i++)
        if (p[i] == '/' || p[i] == '\\') host_fs_mkdir(p.substr(0, i).c_str());
    if (!p.empty()) host_fs_mkdir(p.c_str());
}

bool dir_name_is_leaf(const char* name) {
    if (!name || !*name || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
    return !std::strpbrk(name, "/\\");
}
