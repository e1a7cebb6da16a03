#pragma once
// The rollback log: a tagged line on standard error, with a copy in the rollback log file while a
// rollback mode has it open.
#include <cstdio>

#include "src/core/diag/tagged_log.h"

constexpr size_t RB_LOG_LINE_MAX = TAGGED_LOG_LINE_MAX;

// The rollback log file; null while no rollback mode is on. The rollback mode's set-up opens it
// and keeps it open until the process ends.
void rb_log_set_file(std::FILE* file);
std::FILE* rb_log_file();

// "[rb] text" on standard error, flushed; "# text" in the file when it is open.
[[gnu::format(printf, 1, 2)]] void rb_log(const char* format, ...);
// The text as a line of the file alone, when it is open; not flushed.
[[gnu::format(printf, 1, 2)]] void rb_log_line(const char* format, ...);
