#include "src/core/diag/tagged_log.h"

void tagged_log_v(const char* tag, std::FILE* copy, const char* format, va_list args) {
    char text[TAGGED_LOG_LINE_MAX];
    std::vsnprintf(text, sizeof text, format, args);
    // Lines of several threads rely on the streams' own locking.
    std::fprintf(stderr, "[%s] %s\n", tag, text);
    std::fflush(stderr);
    if (copy) {
        std::fprintf(copy, "# %s\n", text);
        std::fflush(copy);
    }
}
