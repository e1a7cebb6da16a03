#include "netplay/command_paths.h"

#include <cctype>
#include <cstring>

#include "netplay/session.h"

namespace {

// Every variable read through the override map whose value the runtime opens for writing.
constexpr const char* kWrittenFiles[] = {
    "QV_NET_RESULT_FILE", "QV_DF_STATUS_FILE", "QV_NET_LOG", "QV_RB_COST_FILE", "QV_THROW_BREAK_LOG",
    "QV_REPLAY_DIR",
};

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// A drive letter, a UNC or rooted path: absolute on either target.
bool is_absolute(const std::string& p) {
    if (!p.empty() && is_separator(p[0])) return true;
    return p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':';
}

bool has_parent_step(const std::string& p) {
    size_t start = 0;
    while (start <= p.size()) {
        size_t end = start;
        while (end < p.size() && !is_separator(p[end]))
            end++;
        if (p.compare(start, end - start, "..") == 0 && end - start == 2) return true;
        start = end + 1;
    }
    return false;
}

std::string without_trailing_separators(std::string p) {
    while (p.size() > 1 && is_separator(p.back()))
        p.pop_back();
    return p;
}

bool same_char(char a, char b) {
    if (is_separator(a) && is_separator(b)) return true;
    return a == b;
}

} // namespace

bool ctl_names_written_file(const char* name) {
    std::string key = net_env_key(name);
    for (const char* w : kWrittenFiles)
        if (key == w) return true;
    return false;
}

CtlPathVerdict ctl_path_from_command(const char* ctl_dir, const char* name, const char* value, std::string* out) {
    if (!ctl_names_written_file(name)) return CTL_PATH_NOT_A_FILE;
    std::string v = value ? value : "";
    out->clear();
    if (v.empty()) return CTL_PATH_INSIDE;
    if (has_parent_step(v)) return CTL_PATH_REFUSED;
    std::string dir = without_trailing_separators(ctl_dir ? ctl_dir : "");
    if (dir.empty()) return CTL_PATH_REFUSED;
    if (!is_absolute(v)) {
        *out = dir + "/" + v;
        return CTL_PATH_INSIDE;
    }
    // Below the folder: its whole name, then a separator and at least one more character.
    if (v.size() <= dir.size() + 1 || !is_separator(v[dir.size()])) return CTL_PATH_REFUSED;
    for (size_t i = 0; i < dir.size(); i++)
        if (!same_char(v[i], dir[i])) return CTL_PATH_REFUSED;
    *out = v;
    return CTL_PATH_INSIDE;
}
