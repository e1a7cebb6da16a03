#pragma once
// Host paths as Windows takes them literally.
#include <string>

// `utf8` made absolute (against the current folder), with backslashes and its "." and ".." parts
// resolved, behind the "\\?\" prefix: no part is then read as a device (CON, COM1, nul.txt), no
// trailing dot or space is dropped and no 260-character limit applies.
std::wstring host_long_path(const char* utf8);
