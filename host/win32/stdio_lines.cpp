// The MinGW formatter writes a line to its stream in pieces, under a stream lock that the Windows C
// library's own writers (fputs, fwrite) do not take under Wine: another thread's line could land
// inside one of ours. Every formatted print is therefore made whole first and written with one
// fwrite, which every writer serialises on. Linked in place of __mingw_vfprintf (--wrap).
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

extern "C" {
int __mingw_vsnprintf(char* buffer, size_t size, const char* format, va_list args);
int __real___mingw_vfprintf(FILE* stream, const char* format, va_list args);

int __wrap___mingw_vfprintf(FILE* stream, const char* format, va_list args) {
    char local[1024];
    va_list again;
    va_copy(again, args);
    int length = __mingw_vsnprintf(local, sizeof local, format, args);
    char* text = local;
    if (length >= static_cast<int>(sizeof local)) {
        text = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
        if (!text) {  // no room to make it whole: in pieces is better than not at all
            length = __real___mingw_vfprintf(stream, format, again);
            va_end(again);
            return length;
        }
        __mingw_vsnprintf(text, static_cast<size_t>(length) + 1, format, again);
    }
    va_end(again);
    if (length > 0 && std::fwrite(text, 1, static_cast<size_t>(length), stream) != static_cast<size_t>(length))
        length = -1;
    if (text != local) std::free(text);
    return length;
}
}
