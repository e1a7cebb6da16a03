#pragma once
// Tests of the program search and its users: UTF-16 text readable in failure messages, and a fake
// file system that answers the search's questions.
#include <map>
#include <string>
#include <vector>

#include "host/program_search.h"

// UTF-16 units as printable text: ASCII kept, the rest as \uXXXX.
inline std::string test_u8(const std::u16string& text) {
    std::string out;
    static const char digits[] = "0123456789ABCDEF";
    for (char16_t c : text) {
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            out += "\\u";
            for (int s = 12; s >= 0; s -= 4)
                out.push_back(digits[(c >> s) & 0xF]);
        }
    }
    return out;
}

// Paths that exist, and every path asked about, in order.
struct FakeFiles {
    std::map<std::u16string, ProgramFileKind> kinds;
    std::vector<std::u16string> probed;
    // Every path below this folder is a file (long-path cases); empty for none.
    std::u16string all_files_below;

    static ProgramFileKind probe(const std::u16string& path, void* ctx) {
        auto* self = static_cast<FakeFiles*>(ctx);
        self->probed.push_back(path);
        if (!self->all_files_below.empty() && path.rfind(self->all_files_below, 0) == 0)
            return ProgramFileKind::file;
        auto it = self->kinds.find(path);
        return it == self->kinds.end() ? ProgramFileKind::missing : it->second;
    }
};
