#include "src/kernel/fs_guest_path.h"

#include <cstring>

#include "src/core/syscall/syscall_table.h"

namespace {

// The first part of an absolute guest path that ".." never removes.
const char* const kDevices[] = {"dev_bdvd", "app_home", "dev_hdd0",  "dev_hdd1",
                                "dev_flash", "host_root", "dev_usb000", "dev_usb"};

// Names Windows opens as devices, whatever follows them after a dot.
const char* const kHostDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
// The same, followed by one digit.
const char* const kNumberedHostDevices[] = {"COM", "LPT"};

bool is_sep(char c) { return c == '/' || c == '\\'; }

bool is_device(const char* part, size_t n) {
    for (const char* d : kDevices)
        if (std::strlen(d) == n && std::memcmp(part, d, n) == 0) return true;
    return false;
}

bool same_ascii_fold(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; i++) {
        char x = a[i] >= 'a' && a[i] <= 'z' ? static_cast<char>(a[i] - 32) : a[i];
        if (x != b[i]) return false;
    }
    return true;
}

} // namespace

bool fs_path_part_refused(const char* part, size_t n) {
    if (n && (part[n - 1] == '.' || part[n - 1] == ' ')) return true;
    // "name:stream" is a hidden stream of another file there, "C:" a drive.
    if (std::memchr(part, ':', n)) return true;
    // Windows reads the name before the first dot, spaces at its end ignored.
    size_t stem = 0;
    while (stem < n && part[stem] != '.')
        stem++;
    while (stem && part[stem - 1] == ' ')
        stem--;
    for (const char* d : kHostDevices)
        if (std::strlen(d) == stem && same_ascii_fold(part, d, stem)) return true;
    for (const char* d : kNumberedHostDevices)
        if (stem == 4 && same_ascii_fold(part, d, 3) && part[3] >= '0' && part[3] <= '9') return true;
    return false;
}

FsPathAnswer fs_guest_path_normal(const char* guest, std::string* out) {
    out->clear();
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
        if (fs_path_part_refused(part, n)) return FS_PATH_DEVICE;
        bool first = s.empty() || s == "/";
        if (!first) s += '/';
        s.append(part, n);
        if (absolute && first && is_device(part, n)) floor = s.size();
    }
    if (trailing && !s.empty() && s != "/") s += '/';
    *out = std::move(s);
    return FS_PATH_OK;
}

FsPathAnswer fs_path_fit(char* out, size_t size, const std::string& text) {
    if (!size) return FS_PATH_TOO_LONG;
    out[0] = 0;
    if (text.size() >= size) return FS_PATH_TOO_LONG;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return FS_PATH_OK;
}

uint32_t fs_path_error(FsPathAnswer answer, bool creates) {
    if (answer == FS_PATH_TOO_LONG) return CELL_ENAMETOOLONG;
    return creates ? CELL_EINVAL : CELL_ENOENT;
}

const char* fs_path_refusal_text(FsPathAnswer answer) {
    return answer == FS_PATH_TOO_LONG ? "too long" : answer == FS_PATH_DEVICE ? "names a device" : "ok";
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
