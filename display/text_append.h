#pragma once
// Report lines whose length depends on what they report.
#include <string>

// Appends printf-formatted text.
void text_appendf(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
