#include "src/platform/rb_log.h"

#include <atomic>
#include <cstdarg>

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
    char text[RB_LOG_LINE_MAX];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // Lines of several threads rely on the streams' own locking.
    std::fprintf(stderr, "[rb] %s\n", text);
    std::fflush(stderr);
    if (std::FILE* f = rb_log_file()) {
        std::fprintf(f, "# %s\n", text);
        std::fflush(f);
    }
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
