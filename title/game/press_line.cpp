/*
 * Keeps one run of an unchanged pad word per port in g_press, and prints it when the word changes
 * or press_line_end flushes what is still held.
 */
#include "title/game/press_line.h"

#include <cstdio>

#include "title/game/system.h"
#include "title/title_layout.h"

namespace title {

namespace {

constexpr uint32_t kPorts = 2;

// Host-side: a diagnostic of what the reads saw, never part of the game's state.
struct Press {
    uint32_t word = 0, from = 0, frames = 0, last_frame = 0;
};
Press g_press[kPorts];

void say(PpuContext* ctx, uint32_t port, const Press& p) {
    char line[96];
    std::snprintf(line, sizeof line, "Lantern Clash: pad P%u word 0x%04X held for %u frames from frame %u\n",
                  port + 1, p.word, p.frames, p.from);
    console_print_diag(ctx, line);
}

} // namespace

void press_line_note(PpuContext* ctx, uint32_t port, uint32_t word, uint32_t frame) {
    if (port >= kPorts) return;
    Press& p = g_press[port];
    if (word == p.word) {
        // Repeated reads in one frame count once: reads at frames 5, 5 and 7 give 2.
        if (word != 0 && frame != p.last_frame) {
            p.frames++;
            p.last_frame = frame;
        }
        return;
    }
    // Going from 0x0001 straight to 0x0003 ends one press and starts another; an idle word of 0
    // prints nothing.
    if (p.word != 0) say(ctx, port, p);
    p = Press{word, frame, word ? 1u : 0u, frame};
}

bool pad_port_listed(PpuContext* ctx, uint32_t port) {
    constexpr uint32_t kInfoStatus = 520;
    uint32_t info = kKeyBlock + KB_PAD_INFO;
    return kernel_result(library_call(ctx, nid_of("cellPadGetInfo"), {info})) == 0 &&
           vm_read8(info + kInfoStatus + port) != 0;
}

void press_line_end(PpuContext* ctx) {
    for (uint32_t port = 0; port < kPorts; port++) {
        if (g_press[port].word != 0) say(ctx, port, g_press[port]);
        // Cleared after printing, so a second call prints nothing.
        g_press[port] = Press{};
    }
}

} // namespace title
