/*
 * Answers focus and key questions through the window host's table, where a null slot reads as no,
 * and turns key names from a text into a bit set.
 */
#include "input/pad_keys.h"

#include <cstring>

#include "display/window_host.h"
#include "host/file.h"
#include "input/pad_bindings.h"
#include "input/pad_tokens.h"

bool pad_focus() {
    return display_window_ops.focused && display_window_ops.focused();
}

bool pad_vk_held(int vk) {
    return display_window_ops.key_held && display_window_ops.key_held(static_cast<uint32_t>(vk));
}

void pad_keys_parse(const char* text, int len, uint32_t held[8]) {
    pad_each_token(text, len, [held](const char* token) {
        int vk = pad_key_code(token);
        // Bits are only added, so the caller starts with held zeroed: code 65 sets bit 1 of
        // held[2].
        if (vk >= 1 && vk <= 255) held[vk >> 5] |= 1u << (vk & 31);
    });
}

int pad_read_small_file(const char* path, char* buf, int cap) {
    buf[0] = 0;
    uint64_t size = 0;
    HostFileError error;
    HostFile* f = host_file_open_read(path, &size, &error);
    if (!f) return 0;
    int n = size < static_cast<uint64_t>(cap - 1) ? static_cast<int>(size) : cap - 1;
    // A failed read gives an empty text, not a partly filled one.
    if (n > 0 && !host_file_read_at(f, 0, buf, static_cast<size_t>(n), &error)) n = 0;
    host_file_close(f);
    buf[n] = 0;
    return n;
}
