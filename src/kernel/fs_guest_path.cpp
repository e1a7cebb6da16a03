#include "src/kernel/fs_guest_path.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The first part of an absolute guest path that ".." never removes.
const char* const kDevices[] = {"dev_bdvd", "app_home", "dev_hdd0",  "dev_hdd1",
                                "dev_flash", "host_root", "dev_usb000", "dev_usb"};

bool is_sep(char c) { return c == '/' || c == '\\'; }

bool is_device(const char* part, size_t n) {
    for (const char* d : kDevices)
        if (std::strlen(d) == n && std::memcmp(part, d, n) == 0) return true;
    return false;
}

} // namespace

void fs_guest_path_normalize(const char* guest, char* out, size_t size) {
    if (!out || !size) return;
    if (!guest) guest = "";
    size_t len = std::strlen(guest);
    bool absolute = is_sep(guest[0]), trailing = len > 1 && is_sep(guest[len - 1]);
    // Parts joined by '/', no separator at the end; ".." never cuts below `floor`.
    std::string s = absolute ? "/" : "";
    s.reserve(len + 1);
    size_t floor = s.size();
    for (size_t at = 0; at < len;) {
        size_t end = at;
        while (end < len && !is_sep(guest[end])) end++;
        const char* part = guest + at;
        size_t n = end - at;
        at = end + 1;
        if (n == 0 || (n == 1 && part[0] == '.')) continue;
        if (n == 2 && part[0] == '.' && part[1] == '.') {
            if (s.size() > floor) {
                size_t cut = s.rfind('/');
                s.resize(cut == std::string::npos ? 0 : cut == 0 ? 1 : cut);
            }
            continue;
        }
        bool first = s.empty() || s == "/";
        if (!first) s += '/';
        s.append(part, n);
        if (absolute && first && is_device(part, n)) floor = s.size();
    }
    if (trailing && !s.empty() && s != "/") s += '/';
    fs_path_copy(out, size, s.c_str());
}

void fs_path_copy(char* out, size_t size, const char* text) {
    if (!out || !size) return;
    size_t n = text ? std::strlen(text) : 0;
    if (n >= size) {
        // Cut before the part that does not fit whole: a cut part could read ".." ("..." cut).
        n = size - 1;
        while (n && !is_sep(text[n])) n--;
    }
    if (n) std::memcpy(out, text, n);
    out[n] = 0;
}
