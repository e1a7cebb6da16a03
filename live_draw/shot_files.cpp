#include "live_draw/shot_files.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "host/fs.h"

namespace {

// The device names Windows takes in any folder and with any extension.
bool reserved_device_leaf(const char* path) {
    const char* leaf = path;
    for (const char* p = path; *p; p++)
        if (*p == '/' || *p == '\\') leaf = p + 1;
    char base[8] = "";
    size_t n = 0;
    while (leaf[n] && leaf[n] != '.' && leaf[n] != ':' && n < sizeof base - 1) {
        base[n] = static_cast<char>(std::toupper(static_cast<unsigned char>(leaf[n])));
        n++;
    }
    if (leaf[n] && leaf[n] != '.' && leaf[n] != ':') return false;
    base[n] = '\0';
    for (const char* name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
        if (std::strcmp(base, name) == 0) return true;
    return n == 4 && (std::memcmp(base, "COM", 3) == 0 || std::memcmp(base, "LPT", 3) == 0) &&
           base[3] >= '1' && base[3] <= '9';
}

} // namespace

const char* ld_picture_path_refusal(const char* path, const char* request_file) {
    if (!path || !*path) return "empty";
    std::error_code ec;
    std::filesystem::path p = std::filesystem::u8path(path);
    std::filesystem::file_status st = std::filesystem::status(p, ec);
    if (std::filesystem::is_directory(st)) return "a folder";
    bool exists = std::filesystem::exists(st);
    if ((exists && !std::filesystem::is_regular_file(st)) || reserved_device_leaf(path)) return "a device";
    if (request_file &&
        (std::strcmp(path, request_file) == 0 || (exists && host_fs_same_file(path, request_file))))
        return "the request file";
    return nullptr;
}

bool ld_take_shot_request(const char* request_file, char* path, uint32_t size) {
    if (!request_file || !*request_file) return false;
    FILE* f = host_fs_open(request_file, "rb");
    if (!f) return false;
    char text[LD_SHOT_PATH_BYTES] = "";
    size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = '\0';
    size_t len = std::strlen(text);
    while (len && (text[len - 1] == '\n' || text[len - 1] == '\r' || text[len - 1] == ' '))
        text[--len] = '\0';
    // Asked while the request still exists: a name for the request file itself is seen as one.
    const char* refusal = ld_picture_path_refusal(text, request_file);
    host_fs_unlink(request_file);
    if (refusal) {
        std::fprintf(stderr, "[display] picture request %s refused: the name '%s' is %s\n", request_file,
                     text, refusal);
        return false;
    }
    std::snprintf(path, size, "%s", text);
    return true;
}
