/*
 * Looks for a program in two given folders and then along a PATH text, stopping at the first hit.
 * Each candidate goes through try_folder, which checks the folder, joins the name on and asks the
 * caller's probe what is there. PATH entries are cleaned by program_path_entry first; an unusable
 * one comes back empty, which try_folder skips.
 */
#include "host/program_search.h"

namespace {

bool is_separator(char16_t c) {
    return c == u'\\' || c == u'/';
}

bool is_drive_letter(char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

// `folder` + `name` with one separator between them, when it fits.
bool join(std::u16string_view folder, std::u16string_view name, size_t capacity, std::u16string* out) {
    // back() needs a non-empty folder; try_folder has turned empty ones away.
    bool needs_separator = !is_separator(folder.back());
    size_t length = folder.size() + (needs_separator ? 1 : 0) + name.size();
    // The extra one is the terminator: "C:\bin" and "a.exe" join to 12 characters, so a capacity
    // of 13 fits and 12 does not.
    if (length + 1 > capacity) return false;
    out->assign(folder);
    if (needs_separator) out->push_back(u'\\');
    out->append(name);
    return true;
}

bool try_folder(std::u16string_view folder, const ProgramSearch& search, std::u16string_view name,
                ProgramProbe probe, void* ctx, std::u16string* found) {
    if (folder.empty() || !program_path_is_absolute(folder)) return false;
    if (folder.find(u'\0') != std::u16string_view::npos) return false;
    if (!join(folder, name, search.capacity, found)) return false;
    return probe(*found, ctx) == ProgramFileKind::file;
}

} // namespace

bool program_path_is_absolute(std::u16string_view path) {
    if (path.size() >= 3 && is_drive_letter(path[0]) && path[1] == u':' && is_separator(path[2])) return true;
    // A UNC path needs a server name after its two separators.
    return path.size() >= 3 && is_separator(path[0]) && is_separator(path[1]) && !is_separator(path[2]);
}

std::u16string_view program_path_entry(std::u16string_view entry) {
    // The size test keeps a lone quote from counting as both ends; the loop below then rejects it.
    if (entry.size() >= 2 && entry.front() == u'"' && entry.back() == u'"')
        entry = entry.substr(1, entry.size() - 2);
    for (char16_t c : entry)
        if (c == u'"' || c == u'\0') return {};
    if (!program_path_is_absolute(entry)) return {};
    return entry;
}

bool program_search(const ProgramSearch& search, std::u16string_view name, ProgramProbe probe, void* ctx,
                    std::u16string* found) {
    if (try_folder(search.own_folder, search, name, probe, ctx, found)) return true;
    if (try_folder(search.system_folder, search, name, probe, ctx, found)) return true;
    std::u16string_view rest = search.path_text;
    while (!rest.empty()) {
        size_t end = rest.find(u';');
        std::u16string_view entry = program_path_entry(rest.substr(0, end));
        if (try_folder(entry, search, name, probe, ctx, found)) return true;
        if (end == std::u16string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    // A failed try can leave its joined path here.
    found->clear();
    return false;
}
