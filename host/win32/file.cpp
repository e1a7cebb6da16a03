#include "host/file.h"

#include "host/win32/wide.h"

bool host_file_exists(const char* path) {
    return path && GetFileAttributesW(host_wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}
