// Stands in for the video encoder: writes its arguments, one a line, to $STUB_FFMPEG_OUT and
// copies its standard input to $STUB_FFMPEG_OUT.in, then reports how many PPM pictures it read.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    const char* out = std::getenv("STUB_FFMPEG_OUT");
    if (!out) return 2;
    FILE* args = std::fopen(out, "wb");
    if (!args) return 3;
    for (int i = 0; i < argc; i++)
        std::fprintf(args, "%s\n", argv[i]);
    std::fclose(args);
    FILE* in = std::fopen((std::string(out) + ".in").c_str(), "wb");
    if (!in) return 4;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0)
        std::fwrite(buf, 1, n, in);
    std::fclose(in);
    return 0;
}
