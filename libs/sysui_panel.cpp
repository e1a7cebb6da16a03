// The panels' loop: about every 15 ms it places the window over the game window, redraws when the
// selection or the size changed (and dumps the picture when PS3_SYSUI_DUMP names a folder), reads
// the pads and the keyboard, and acts on new presses.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "display/panel_host.h"
#include "display/window_host.h"
#include "host/fs.h"
#include "libs/cellPad.h"
#include "libs/sysui.h"
#include "libs/sysui_draw.h"
#include "libs/sysui_model.h"
#include "libs/sysui_panel_input.h"
#include "src/core/process/env.h"

namespace {

// Pad ports 0 to 3 are polled, and their buttons are merged with the keyboard's.
constexpr uint32_t kPads = 4;
// Windows virtual keys, as the window ops name them.
constexpr uint32_t kVkBack = 0x08, kVkEnter = 0x0D, kVkEscape = 0x1B;
constexpr uint32_t kVkLeft = 0x25, kVkUp = 0x26, kVkRight = 0x27, kVkDown = 0x28;

// Shared by the panels of one run, so a later panel's pictures get new names; a new run starts at
// 000 again.
std::atomic<uint32_t> g_dump_counter{0};

uint64_t now_ms() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

const char* dump_folder() {
    static const char* folder = env_folder("PS3_SYSUI_DUMP");
    return folder;
}

void dump(const SysuiSurface& s) {
    const char* folder = dump_folder();
    if (!folder) return;
    char path[1024];
    std::snprintf(path, sizeof path, "%s/sysui_%03u.bmp", folder, g_dump_counter.fetch_add(1));
    std::vector<uint8_t> bytes = sysui_bmp(s);
    if (std::FILE* f = host_fs_open(path, "wb")) {
        bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        // A full disk may show first at the close, when buffered bytes are written, so both
        // results must be good before the line is printed.
        if (std::fclose(f) == 0 && ok) std::fprintf(stderr, "[sysui] panel -> %s\n", path);
    }
}

// Merges the pads and the keyboard into one mask, so whichever is used drives the panel. The first
// digital byte is the low half and the second the high half: 0x10 and 0x40 give 0x4010.
uint16_t held_buttons() {
    uint16_t held = 0;
    for (uint32_t port = 0; port < kPads; port++) {
        PadData d{};
        if (pad_lib().sample_local(port, &d) == 0 && d.len)
            held |=
                static_cast<uint16_t>((d.button[PW_DIGITAL1] & 0xFF) | (d.button[PW_DIGITAL2] & 0xFF) << 8);
    }
    const DisplayWindowOps& w = display_window_ops;
    // Keys count while the window has the focus; without that test, typing in another program
    // would move the selection. With either pointer null, the pads alone are read.
    if (w.focused && w.key_held && w.focused()) {
        struct Key {
            uint32_t vk;
            uint16_t button;
        } const keys[] = {{kVkUp, SYSUI_UP},      {kVkRight, SYSUI_RIGHT}, {kVkDown, SYSUI_DOWN},
                          {kVkLeft, SYSUI_LEFT},  {kVkEnter, SYSUI_CROSS}, {kVkEscape, SYSUI_CIRCLE},
                          {kVkBack, SYSUI_CIRCLE}};
        for (const Key& k : keys)
            if (w.key_held(k.vk)) held |= k.button;
    }
    return held;
}

} // namespace

const SysuiLoopHooks& sysui_default_hooks() {
    static const SysuiLoopHooks hooks = {
        held_buttons, now_ms, [] { std::this_thread::sleep_for(std::chrono::milliseconds(SYSUI_STEP_MS)); }};
    return hooks;
}

// Runs until the panel is confirmed, backed out of or timed out; true for a confirmation alone,
// with the choice left in panel->selection. The pads are swallowed before the window opens and the
// flag is cleared after it closes, so the game gets no press meant for the panel.
bool sysui_panel_loop(SysuiPanel* panel, uint32_t timeout_ms, const SysuiLoopHooks& hooks) {
    sysui_state_begin();
    const DisplayPanelOps& ops = display_panel_ops();
    DisplayPanelWindow* window = ops.open();
    uint64_t start = hooks.now();
    SysuiInput input;
    SysuiSurface surface;
    // No caller here starts at -1, so the first pass sees a change and draws.
    int32_t drawn_selection = -1;
    bool result = false;
    for (;;) {
        int32_t cw = 0, ch = 0;
        bool visible = false;
        bool have = display_game_client(&cw, &ch, &visible);
        SysuiRect r = sysui_panel_rect(have, 0, 0, cw, ch);
        bool redraw = drawn_selection != panel->selection || r.w != surface.width || r.h != surface.height;
        if (redraw) {
            surface.width = r.w;
            surface.height = r.h;
            sysui_draw(*panel, &surface);
            drawn_selection = panel->selection;
            dump(surface);
        }
        if (window) {
            // Pixels are passed on a redraw, null otherwise. Without a game window the panel is
            // shown anyway; with one it follows that window's visibility.
            ops.show(window,
                     {r.x, r.y, r.w, r.h, !have || visible, redraw ? surface.pixels.data() : nullptr});
            ops.pump(window);
        }
        hooks.sleep();
        uint64_t now = hooks.now();
        // Read before the step can replace the start marker. The first sample merely records what
        // is held, so the button that opened the panel is not taken as a press; that pass skips
        // the timeout too.
        bool armed = input.previous != SYSUI_START_MARKER;
        SysuiStep step = sysui_input_step(&input, hooks.held(), now);
        if (!armed) continue;
        sysui_apply_move(panel, step.move);
        if (step.end != SYSUI_GOES_ON) {
            result = step.end == SYSUI_CONFIRMED;
            break;
        }
        // A timeout of 0 waits for a button however long it takes.
        if (timeout_ms && now - start >= timeout_ms) break;
    }
    if (window) ops.close(window);
    sysui_icon_cache_clear();
    sysui_state_end();
    return result;
}

bool sysui_panel_run(SysuiPanel* panel, uint32_t timeout_ms) {
    return sysui_panel_loop(panel, timeout_ms, sysui_default_hooks());
}

// Gives the picked index, or -1 when the player backs out. A focus outside the list starts at the
// top: with 5 items, 5 and -1 both become 0.
int32_t sysui_list(const char* title, const char* select_label, const SysuiItem* items, int32_t count,
                   int32_t focus) {
    std::fprintf(stderr, "[sysui] list '%s': %d item(s)\n", title, count);
    SysuiPanel p{
        SYSUI_LIST, title, nullptr, select_label, items, count, focus > 0 && focus < count ? focus : 0};
    bool picked = sysui_panel_run(&p, 0);
    std::fprintf(stderr, "[sysui] list '%s' -> %s %d\n", title, picked ? "picked" : "back",
                 picked ? p.selection : -1);
    return picked ? p.selection : -1;
}

// Selection 0 is yes and 1 is no, so a zero default_yes starts on no. Backing out answers no,
// whatever was selected.
int32_t sysui_question(const char* title, const char* text, const SysuiItem* item, int32_t default_yes) {
    std::fprintf(stderr, "[sysui] question '%s'\n", text);
    SysuiPanel p{SYSUI_QUESTION, title, text, nullptr, item, item ? 1 : 0, default_yes ? 0 : 1};
    bool yes = sysui_panel_run(&p, 0) && p.selection == 0;
    std::fprintf(stderr, "[sysui] question '%s' -> %s\n", text, yes ? "yes" : "no");
    return yes ? 1 : 0;
}

void sysui_notice(const char* title, const char* text, uint32_t timeout_ms) {
    std::fprintf(stderr, "[sysui] notice '%s'\n", text);
    SysuiPanel p{SYSUI_NOTICE, title, text, nullptr, nullptr, 0, 0};
    sysui_panel_run(&p, timeout_ms);
}
