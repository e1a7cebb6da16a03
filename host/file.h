#pragma once
// Files by UTF-8 path.

// True when something (a file or a folder) exists at the path.
bool host_file_exists(const char* utf8_path);
