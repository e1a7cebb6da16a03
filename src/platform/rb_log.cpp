#include "src/platform/rb_log.h"

#include <atomic>
#include <cstdarg>

#include "src/core/diag/tagged_log.h"

namespace {
std::atomic<std::FILE*> g_file{nullptr};
} // namespace

void rb_log_set_file(std::FILE* file) {
    g_file.store(file, std::memory_order_release);
}

std::FILE* rb_log_file() {
    return g_file.load(std::memory_order_acquire);
}

void rb_log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    tagged_log_v("rb", rb_log_file(), format, args);
    va_end(args);
}

void rb_log_line(const char* format, ...) {
    std::FILE* f = rb_log_file();
    if (!f) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(f, format, args);
    va_end(args);
    std::fputc('\n', f);
}
