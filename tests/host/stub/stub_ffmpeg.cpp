// Stands in for the video encoder: reads PPM pictures from its standard input until it ends and
// reports on standard error how many it read and the output path (its last argument). With
// $STUB_FFMPEG_OUT it also writes its arguments there, one a line, and its input to that path
// with ".in" added.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

// Reads one PPM header; false at the end of the input or on anything else.
bool header(FILE* in, FILE* copy, unsigned* w, unsigned* h) {
    char text[64];
    unsigned top = 0;
    size_t n = 0;
    // "P6\n<w> <h>\n255\n": three line ends.
    for (int lines = 0; lines < 3 && n < sizeof text - 1;) {
        int ch = std::fgetc(in);
        if (ch == EOF) return false;
        text[n++] = static_cast<char>(ch);
        if (ch == '\n') lines++;
    }
    text[n] = '\0';
    if (copy) std::fwrite(text, 1, n, copy);
    return std::sscanf(text, "P6 %u %u %u", w, h, &top) == 3 && top == 255;
}

} // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    const char* out = std::getenv("STUB_FFMPEG_OUT");
    FILE* copy = nullptr;
    if (out) {
        FILE* args = std::fopen(out, "wb");
        if (!args) return 3;
        for (int i = 0; i < argc; i++)
            std::fprintf(args, "%s\n", argv[i]);
        std::fclose(args);
        copy = std::fopen((std::string(out) + ".in").c_str(), "wb");
        if (!copy) return 4;
    }
    unsigned pictures = 0, w = 0, h = 0;
    static char buf[65536];
    while (header(stdin, copy, &w, &h)) {
        size_t left = static_cast<size_t>(w) * h * 3;
        while (left) {
            size_t n = std::fread(buf, 1, left < sizeof buf ? left : sizeof buf, stdin);
            if (!n) break;
            if (copy) std::fwrite(buf, 1, n, copy);
            left -= n;
        }
        if (left) break;
        pictures++;
    }
    if (copy) std::fclose(copy);
    std::fprintf(stderr, "[stub-ffmpeg] %u pictures of %ux%u, output '%s'\n", pictures, w, h,
                 argc > 1 ? argv[argc - 1] : "");
    return 0;
}
