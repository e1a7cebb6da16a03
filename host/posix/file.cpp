#include "host/file.h"

#include <unistd.h>

bool host_file_exists(const char* path) { return path && access(path, F_OK) == 0; }
