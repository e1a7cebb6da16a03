/*
 * Decides whether a Sony pad is to be left alone because Steam already presents it as an XInput
 * device. Start-up loads two ID lists and the path of a virtual pad file from the environment. A
 * query checks the lists first, then the file, and answers yes only while an XInput device is
 * live.
 */
#include "input/pad_steam.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "input/pad_bindings.h"
#include "input/pad_config.h"
#include "input/pad_device.h"
#include "input/pad_keys.h"
#include "src/core/process/env.h"

namespace {

constexpr int kListBytes = 4096; // 4095 characters and the end
constexpr int kInfoLineMax = 255;
constexpr int kInfoBytes = 65536;
constexpr uint16_t kSonyVid = 0x054C;

bool item_separator(char c) {
    return c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A hexadecimal part with an optional 0x; -1 when empty, not hexadecimal or above 0xFFFF.
long hex_part(const char* b, const char* e) {
    // The prefix is dropped before the empty test, so "0x" alone is refused.
    if (e - b >= 2 && b[0] == '0' && (b[1] == 'x' || b[1] == 'X')) b += 2;
    if (b == e) return -1;
    long v = 0;
    for (const char* p = b; p < e; p++) {
        int c = static_cast<unsigned char>(*p);
        if (!std::isxdigit(c)) return -1;
        v = v * 16 + (std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10);
        // Checked at each digit, so a long run of digits stops before v can overflow.
        if (v > 0xFFFF) return -1;
    }
    return v;
}

// "VID=" and "PID=" values: decimal, or hexadecimal with 0x.
long info_number(const char* s) {
    // strtol stops at the first character that is not a digit, so a trailing carriage return does
    // no harm. Text without digits gives 0.
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) return std::strtol(s + 2, nullptr, 16);
    return std::strtol(s, nullptr, 10);
}

bool live_xinput_device() {
    std::shared_lock lock(pad_devices.lock);
    for (const PadDevice& d : pad_devices.slot)
        if (d.kind == PAD_KIND_XINPUT && !d.lost.load()) return true;
    return false;
}

bool in_list(const PadIdList& l, uint32_t id) {
    for (int i = 0; i < l.count; i++)
        if (l.items[i] == id) return true;
    return false;
}

} // namespace

// Reads items of the form VID/PID, each half hexadecimal. Malformed items are skipped without
// ending the list, and reading stops at PAD_LIST_MAX. The text needs no end mark, as len bounds
// each step.
void pad_parse_list_text(PadIdList* list, const char* text, int len) {
    list->count = 0;
    int i = 0;
    while (i < len && list->count < PAD_LIST_MAX) {
        while (i < len && item_separator(text[i]))
            i++;
        int start = i;
        while (i < len && !item_separator(text[i]))
            i++;
        const char* b = text + start;
        const char* e = text + i;
        const char* slash = static_cast<const char*>(std::memchr(b, '/', static_cast<size_t>(e - b)));
        // This also drops the empty item left by separators at the end of the text.
        if (!slash) continue;
        long vid = hex_part(b, slash), pid = hex_part(slash + 1, e);
        if (vid < 0 || pid < 0) continue;
        // The vendor goes in the upper half: "0x1234/0xABCD" is stored as 0x1234ABCD, the form
        // pad_steam_virtual_list searches for.
        list->items[list->count++] = static_cast<uint32_t>(vid << 16 | pid);
    }
}

void pad_parse_list(PadIdList* list, const char* text) {
    *list = PadIdList{};
    if (!text || !text[0]) return;
    // Set as soon as there is text, even if no item proves valid, so given and count can differ.
    list->given = 1;
    // "@path" names a file that holds the list; other text is the list itself.
    if (text[0] == '@') {
        char buf[kListBytes];
        int n = pad_read_small_file(text + 1, buf, sizeof buf);
        pad_parse_list_text(list, buf, n);
        return;
    }
    int n = static_cast<int>(strnlen(text, kListBytes - 1));
    pad_parse_list_text(list, text, n);
}

// Looks for a section holding both the Sony vendor and this product. The two lines may come in
// either order, because the match is tested after each line.
bool pad_steam_info_lists(const char* text, int len, uint16_t pid) {
    long vid = -1, found_pid = -1;
    bool listed = false;
    int i = 0;
    while (i < len && !listed) {
        int start = i;
        while (i < len && text[i] != '\n')
            i++;
        int n = i - start;
        if (i < len) i++;
        // A long line is cut for parsing, but i has already passed its end, so the rest is not
        // taken for a line of its own.
        if (n > kInfoLineMax) n = kInfoLineMax;
        char line[kInfoLineMax + 1];
        std::memcpy(line, text + start, static_cast<size_t>(n));
        line[n] = 0;
        const char* p = line;
        while (*p == ' ' || *p == '\t')
            p++;
        if (*p == '[') {
            // A new section forgets both values, so a vendor from one section cannot pair with a
            // product from the next.
            vid = found_pid = -1;
        } else if (std::strncmp(p, "VID=", 4) == 0) {
            vid = info_number(p + 4);
        } else if (std::strncmp(p, "PID=", 4) == 0) {
            found_pid = info_number(p + 4);
        }
        listed = vid == kSonyVid && found_pid == pid;
    }
    return listed;
}

// Returns 1 when the pad is to be left to Steam. It takes pad_devices.lock itself, so the caller
// must not already hold it.
int pad_steam_virtual_list(uint16_t vid, uint16_t pid) {
    const PadSettings& s = pad_settings;
    if (!s.steam_input || !pad_is_sony_pad(vid, pid)) return 0;
    uint32_t id = static_cast<uint32_t>(vid) << 16 | pid;
    // The second list works in reverse: once it has items, a pad missing from it counts as
    // ignored. An empty one has no effect, or it would match every pad.
    bool steams =
        in_list(s.ignore_list, id) || (s.ignore_except_list.count > 0 && !in_list(s.ignore_except_list, id));
    // The file is read when the lists have not settled the matter, and afresh each time, so later
    // changes to it are noticed.
    if (!steams && s.steam_virtual_file[0]) {
        // Static because 64 KB is a lot for a thread's stack; the mutex keeps callers from
        // overwriting each other's text.
        static char text[kInfoBytes];
        static std::mutex text_lock;
        std::lock_guard lock(text_lock);
        int n = pad_read_small_file(s.steam_virtual_file, text, sizeof text);
        steams = pad_steam_info_lists(text, n, pid);
    }
    // A match alone is not enough: with no live XInput device to stand in for the pad, the answer
    // is 0.
    return steams && live_xinput_device() ? 1 : 0;
}

void pad_steam_load_lists() {
    PadSettings& s = pad_settings;
    pad_parse_list(&s.ignore_list, env_get("SDL_GAMECONTROLLER_IGNORE_DEVICES"));
    pad_parse_list(&s.ignore_except_list, env_get("SDL_GAMECONTROLLER_IGNORE_DEVICES_EXCEPT"));
    pad_keep_path("SteamVirtualGamepadInfo", env_get("SteamVirtualGamepadInfo"), s.steam_virtual_file);
}

void pad_steam_start_message() {
    const PadSettings& s = pad_settings;
    bool virt = s.steam_virtual_file[0] != 0;
    // Silent when no list has valid items and no virtual pad file is kept.
    if (s.ignore_list.count == 0 && s.ignore_except_list.count == 0 && !virt) return;
    std::printf(
        "[pad] started by Steam with Steam Input (%d device(s) to leave alone%s%s)\n", s.ignore_list.count,
        s.ignore_except_list.count ? ", all but the ones in SDL_GAMECONTROLLER_IGNORE_DEVICES_EXCEPT" : "",
        virt ? ", virtual pad list SteamVirtualGamepadInfo" : "");
}
