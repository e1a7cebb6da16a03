#pragma once
// The layers' own logs share one form: "[tag] text" on standard error, flushed, and "# text" in
// the layer's log file when it has one open.
#include <cstdarg>
#include <cstdio>

constexpr size_t TAGGED_LOG_LINE_MAX = 1024;

void tagged_log_v(const char* tag, std::FILE* copy, const char* format, va_list args);
