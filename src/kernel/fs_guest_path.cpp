#include "src/kernel/fs_guest_path.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The first part of an absolute guest path that ".." never removes.
const char* const kDevices[] = {"dev_bdvd", "app_home", "dev_hdd0",  "dev_hdd1",
                                "dev_flash", "host_root", "dev_usb000", "dev_usb"};

bool is_sep(char c) { return c == '/' || c == '\\'; }

bool is_device(const std::string& part) {
    for (const char* d : kDevices)
        if (part == d) return true;
    return false;
}

} // namespace

void fs_guest_path_normalize(const char* guest, char* out, size_t size) {
    if (!out || !size) return;
    if (!guest) guest = "";
    bool absolute = is_sep(guest[0]);
    size_t len = std::strlen(guest);
    bool trailing = len > 1 && is_sep(guest[len - 1]);
    std::vector<std::string> parts;
    size_t floor = 0;
    for (size_t at = 0; at < len;) {
        size_t end = at;
        while (end < len && !is_sep(guest[end])) end++;
        std::string part(guest + at, end - at);
        at = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts.size() > floor) parts.pop_back();
            continue;
        }
        parts.push_back(part);
        if (absolute && parts.size() == 1 && is_device(part)) floor = 1;
    }
    std::string s = absolute ? "/" : "";
    for (size_t i = 0; i < parts.size(); i++) s += (i ? "/" : "") + parts[i];
    if (trailing && !parts.empty()) s += '/';
    std::snprintf(out, size, "%s", s.c_str());
}

void fs_path_copy(char* out, size_t size, const char* text) {
    if (!out || !size) return;
    size_t n = text ? std::strlen(text) : 0;
    if (n >= size) n = size - 1;
    if (n) std::memcpy(out, text, n);
    out[n] = 0;
}
