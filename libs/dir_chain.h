#pragma once
// Folder chains on the host: every folder along a path, as the content and save libraries create
// them. Either separator splits; failures (a folder that exists already) are ignored.
#include <cstddef>

// Creates the folder named by the text before each separator after the first character, then the
// whole path; the path is cut to `max_chars` first.
void dir_chain_make(const char* path, size_t max_chars);
// True when `name` can name one folder or file inside another: not empty, no separator, not "."
// or "..".
bool dir_name_is_leaf(const char* name);
