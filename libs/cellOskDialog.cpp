/*
 * Answers the on-screen keyboard without showing one. LoadAsync decides the text at once, from the
 * default response or else the game's initial text, and keeps it in g_osk; UnloadAsync and
 * GetInputText then copy it out through fill_output. Init must come before these three, and
 * UnloadAsync also needs a loaded dialog. The shared state is guarded by g_osk_lock.
 */
#include "libs/cellOskDialog.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "libs/hle_args.h"
#include "src/core/memory/hle_store.h"

namespace {

constexpr uint32_t kLoggedChars = 255, kAscii = 127;
constexpr uint32_t kWidth = 640, kHeight = 240;

// Each text array has one element more than OSK_TEXT_MAX, for the terminator. result_length counts
// characters without it.
struct Osk {
    bool init = false, loaded = false;
    char default_response[OSK_TEXT_MAX + 1] = "";
    uint16_t prompt[OSK_TEXT_MAX + 1] = {};
    uint16_t initial[OSK_TEXT_MAX + 1] = {};
    uint16_t result[OSK_TEXT_MAX + 1] = {};
    uint32_t result_length = 0;
};
Osk g_osk;
std::mutex g_osk_lock;

// A guest UTF-16 text, big-endian and 0-terminated, of at most OSK_TEXT_MAX characters.
uint32_t read_utf16(uint32_t at, uint16_t* out) {
    uint32_t n = 0;
    // The offset is 64-bit so that an address near the top of the range cannot wrap and pass the
    // check. A text that runs out of guest space is cut there.
    while (n < OSK_TEXT_MAX && vm_in_guest_space(at + 2ull * n, 2)) {
        uint16_t c = static_cast<uint16_t>(vm_base[at + 2 * n] << 8 | vm_base[at + 2 * n + 1]);
        if (!c) break;
        out[n++] = c;
    }
    out[n] = 0;
    return n;
}

std::string loggable(const uint16_t* text) {
    std::string s;
    for (uint32_t i = 0; i < kLoggedChars && text[i]; i++)
        s += text[i] > kAscii ? '?' : static_cast<char>(text[i]);
    return s;
}

uint32_t length_of(const uint16_t* text) {
    uint32_t n = 0;
    while (n < OSK_TEXT_MAX && text[n])
        n++;
    return n;
}

// The caller must hold the lock and have checked the 12-byte record: result, length, then the
// address of the game's buffer.
void fill_output(uint32_t record, uint32_t result) {
    hle_store_be32(record, result);
    hle_store_be32(record + 4, g_osk.result_length);
    uint32_t buffer = vm_read32(record + 8);
    // One unit more than the length is checked and copied, for the terminator. An empty result
    // leaves the game's buffer untouched; only the length of 0 tells of it.
    if (buffer && g_osk.result_length && vm_in_guest_space(buffer, 2ull * (g_osk.result_length + 1)))
        hle_store_be16_run(buffer, g_osk.result, g_osk.result_length + 1);
}

} // namespace

void cellOskDialogSetDefaultResponse(const char* text) {
    if (!text) return;
    std::lock_guard<std::mutex> hold(g_osk_lock);
    // Text that is too long is cut to fit. An empty string switches the default off, so the
    // initial text is returned again.
    std::snprintf(g_osk.default_response, sizeof g_osk.default_response, "%s", text);
}
uint64_t cellOskDialogSetDefaultResponse(HLE_ARGS) {
    if (!hle_u32(r3)) return 0;
    char text[OSK_TEXT_MAX + 1];
    std::strncpy(text, reinterpret_cast<const char*>(vm_base + hle_u32(r3)), OSK_TEXT_MAX);
    // strncpy writes no terminator when the source fills the whole count.
    text[OSK_TEXT_MAX] = 0;
    cellOskDialogSetDefaultResponse(text);
    return 0;
}

uint64_t cellOskDialogInit(HLE_ARGS) {
    std::printf("[cellOskDialog] Init()\n");
    std::lock_guard<std::mutex> hold(g_osk_lock);
    if (g_osk.init) return OSK_E_INIT;
    g_osk.init = true;
    // The default response is kept, so it may be set before Init.
    g_osk.loaded = false;
    return 0;
}

uint64_t cellOskDialogEnd(HLE_ARGS) {
    std::printf("[cellOskDialog] End()\n");
    std::lock_guard<std::mutex> hold(g_osk_lock);
    if (!g_osk.init) return OSK_E_NOT_INIT;
    g_osk.init = g_osk.loaded = false;
    return 0;
}

// The answer is cut to the input field's maximum length, so the game's buffer sized for it holds it.
uint64_t cellOskDialogLoadAsync(HLE_ARGS) {
    uint32_t field = hle_u32(r5);
    std::lock_guard<std::mutex> hold(g_osk_lock);
    if (!g_osk.init) return OSK_E_NOT_INIT;
    if (g_osk.loaded) return OSK_E_LOADED;
    g_osk.loaded = true;
    // Forgets the previous dialog's texts, which would otherwise be returned when the new one
    // supplies none.
    g_osk.prompt[0] = g_osk.initial[0] = 0;
    uint32_t limit = OSK_TEXT_MAX;
    if (hle_record_ok(field, OSK_FIELD_LIMIT + 4)) {
        uint32_t prompt = vm_read32(field), initial = vm_read32(field + 4),
                 max = vm_read32(field + OSK_FIELD_LIMIT);
        // A maximum of 0 is taken as no limit, and a larger one than OSK_TEXT_MAX is ignored.
        if (max && max < limit) limit = max;
        if (initial) read_utf16(initial, g_osk.initial);
        if (prompt) {
            read_utf16(prompt, g_osk.prompt);
            std::printf("[cellOskDialog] LoadAsync - Prompt: \"%s\"\n", loggable(g_osk.prompt).c_str());
        } else {
            std::printf("[cellOskDialog] LoadAsync - (no prompt)\n");
        }
        if (initial) std::printf("[cellOskDialog] Initial text: \"%s\"\n", loggable(g_osk.initial).c_str());
    } else {
        std::printf("[cellOskDialog] LoadAsync - (no prompt)\n");
    }
    uint32_t n = 0;
    if (g_osk.default_response[0]) {
        for (; n < OSK_TEXT_MAX && g_osk.default_response[n]; n++)
            g_osk.result[n] = static_cast<uint8_t>(g_osk.default_response[n]);
        std::printf("[cellOskDialog] Returning default response: \"%s\"\n", g_osk.default_response);
    } else {
        n = length_of(g_osk.initial);
        std::memcpy(g_osk.result, g_osk.initial, 2 * n);
    }
    // With a default of "Player One" and a field maximum of 6, the result is "Player" with length
    // 6.
    if (n > limit) n = limit;
    g_osk.result[n] = 0;
    g_osk.result_length = n;
    return 0;
}

uint64_t cellOskDialogUnloadAsync(HLE_ARGS) {
    uint32_t record = hle_u32(r3);
    std::lock_guard<std::mutex> hold(g_osk_lock);
    if (!g_osk.init) return OSK_E_NOT_INIT;
    if (!g_osk.loaded) return OSK_E_NOT_LOADED;
    std::printf("[cellOskDialog] UnloadAsync()\n");
    // Reports OK even for an empty text, unlike GetInputText. An unusable record is skipped, and
    // the dialog is unloaded all the same.
    if (hle_record_ok(record, 12)) fill_output(record, OSK_RESULT_OK);
    g_osk.loaded = false;
    return 0;
}

uint64_t cellOskDialogGetInputText(HLE_ARGS) {
    uint32_t record = hle_u32(r3);
    std::lock_guard<std::mutex> hold(g_osk_lock);
    if (!g_osk.init) return OSK_E_NOT_INIT;
    if (!hle_record_ok(record, 12)) return OSK_E_PARAM;
    // Does not require a loaded dialog: the last result stays readable after UnloadAsync or Abort.
    fill_output(record, g_osk.result_length ? OSK_RESULT_OK : OSK_RESULT_NO_TEXT);
    return 0;
}

uint64_t cellOskDialogGetSize(HLE_ARGS) {
    uint32_t w = hle_u32(r3), h = hle_u32(r4);
    // Both addresses are checked before either is written, so a failed call stores nothing.
    if (!hle_record_ok(w, 4) || !hle_record_ok(h, 4)) return OSK_E_PARAM;
    hle_store_be32(w, kWidth);
    hle_store_be32(h, kHeight);
    return 0;
}

uint64_t cellOskDialogAbort(HLE_ARGS) {
    std::printf("[cellOskDialog] Abort()\n");
    std::lock_guard<std::mutex> hold(g_osk_lock);
    // Covers the uninitialised case too, since `loaded` is set only after Init and cleared by End.
    if (!g_osk.loaded) return OSK_E_NOT_LOADED;
    g_osk.loaded = false;
    return 0;
}

uint64_t cellOskDialogSetInitialKeyLayout(HLE_ARGS) {
    std::printf("[cellOskDialog] SetInitialKeyLayout(%u)\n", hle_u32(r3));
    return 0;
}
uint64_t cellOskDialogSetLayoutMode(HLE_ARGS) {
    std::printf("[cellOskDialog] SetLayoutMode(%u)\n", hle_u32(r3));
    return 0;
}
