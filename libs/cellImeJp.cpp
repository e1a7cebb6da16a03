// The Japanese input method: four contexts of typed characters, never converted.
#include <algorithm>
#include <cstdio>
#include <mutex>

#include "libs/cellOskDialog.h"
#include "libs/hle_args.h"
#include "src/core/memory/hle_store.h"

namespace {

// One input session. Only the first count entries of chars are live; those after it may hold
// characters removed by Backspace.
struct Context {
    bool open;
    uint32_t mode;
    uint16_t chars[IME_CHARS_MAX + 1];
    uint32_t count;
};
// The index in this array is the handle given to the game. Reads and writes of it take g_lock
// first.
Context g_ctx[IME_CONTEXTS];
std::mutex g_lock;

// The open context of a handle, or null.
Context* context(uint64_t handle) {
    uint32_t h = hle_u32(handle);
    return h < IME_CONTEXTS && g_ctx[h].open ? &g_ctx[h] : nullptr;
}

// Holds g_lock for the whole body, so another thread cannot close or reuse the context midway. A
// body must not lock g_lock or call with_context again, since std::mutex is not recursive. A bad
// or closed handle gives IME_E_PARAM without running the body.
template <typename Body> uint64_t with_context(uint64_t handle, Body body) {
    std::lock_guard<std::mutex> hold(g_lock);
    Context* c = context(handle);
    return c ? body(*c) : uint64_t{IME_E_PARAM};
}

uint64_t get_string(uint64_t handle, uint32_t buffer, uint32_t count) {
    return with_context(handle, [&](Context& c) -> uint64_t {
        if (!hle_record_ok(buffer, 2) || !hle_record_ok(count, 4)) return IME_E_PARAM;
        // The count word is read as the room in characters and later overwritten with the number
        // copied. With 5 characters typed and room for 3, the game gets 3 characters and the value
        // 3, and no terminator.
        uint32_t n = std::min(c.count, vm_read32(count));
        // The first check covered one character; this one covers the full extent now that n is
        // known. The 64-bit product keeps a large n from wrapping.
        if (!vm_in_guest_space(buffer, 2ull * n)) return IME_E_PARAM;
        for (uint32_t i = 0; i < n; i++)
            hle_store_be16(buffer + 2 * i, c.chars[i]);
        hle_store_be32(count, n);
        return 0;
    });
}

} // namespace

uint64_t cellImeJpOpen(HLE_ARGS) {
    uint32_t mode_at = hle_u32(r3), handle = hle_u32(r4);
    std::printf("[cellImeJp] Open()\n");
    // Checked before the search, so a bad handle address cannot use up a slot.
    if (!hle_record_ok(handle, 4)) return IME_E_PARAM;
    std::lock_guard<std::mutex> hold(g_lock);
    for (uint32_t i = 0; i < IME_CONTEXTS; i++) {
        if (g_ctx[i].open) continue;
        // Clears the characters and count left by the slot's previous user.
        g_ctx[i] = Context{};
        g_ctx[i].open = true;
        // The mode pointer is optional; without a valid one the context starts in mode 0.
        g_ctx[i].mode = hle_record_ok(mode_at, 4) ? vm_read32(mode_at) : 0;
        hle_store_be32(handle, i);
        return 0;
    }
    return IME_E_FULL;
}

uint64_t cellImeJpClose(HLE_ARGS) {
    std::printf("[cellImeJp] Close(%u)\n", hle_u32(r3));
    return with_context(r3, [](Context& c) -> uint64_t {
        // Only the flag changes; the old contents stay until Open reuses the slot.
        c.open = false;
        return 0;
    });
}
uint64_t cellImeJpReset(HLE_ARGS) {
    return with_context(r3, [](Context& c) -> uint64_t {
        // The input mode and the open state survive a reset.
        c.count = 0;
        c.chars[0] = 0;
        return 0;
    });
}
uint64_t cellImeJpSetInputMode(HLE_ARGS) {
    return with_context(r3, [&](Context& c) -> uint64_t {
        c.mode = hle_u32(r4);
        return 0;
    });
}
uint64_t cellImeJpGetInputMode(HLE_ARGS) {
    return with_context(r3, [&](Context& c) -> uint64_t {
        if (!hle_record_ok(hle_u32(r4), 4)) return IME_E_PARAM;
        hle_store_be32(hle_u32(r4), c.mode);
        return 0;
    });
}
uint64_t cellImeJpAddChar(HLE_ARGS) {
    return with_context(r3, [&](Context& c) -> uint64_t {
        if (c.count >= IME_CHARS_MAX) return IME_E_FULL;
        // Just the low 16 bits of r4 are kept, as one UTF-16 unit.
        c.chars[c.count++] = static_cast<uint16_t>(r4);
        return 0;
    });
}
uint64_t cellImeJpBackspace(HLE_ARGS) {
    return with_context(r3, [](Context& c) -> uint64_t {
        // Backspace on empty input succeeds and changes nothing.
        if (c.count) c.count--;
        return 0;
    });
}
uint64_t cellImeJpConfirm(HLE_ARGS) {
    // Only the handle is checked; the typed characters stay in place until Reset, Backspace or a
    // new Open.
    return with_context(r3, [](Context&) -> uint64_t { return 0; });
}
uint64_t cellImeJpGetInputString(HLE_ARGS) {
    return get_string(r3, hle_u32(r4), hle_u32(r5));
}
uint64_t cellImeJpGetConvertedString(HLE_ARGS) {
    return get_string(r3, hle_u32(r4), hle_u32(r5));
}
