/*
 * Runs the in-game prompt on the game side, once per frame: it takes over a newer prompt from the
 * channel, checks that it can be drawn, reads the pad, turns a fresh press into an answer, draws,
 * and reports the adopted rev and readiness. The channel's lock is only tried here, never waited
 * for, so a busy file thread delays an exchange by a frame instead of stalling the game. The
 * prompt, its arming and the pending answer live in ui_state, while the pad hold is also published
 * through an atomic.
 */
#include "control/ui_onscreen.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string_view>

#include "control/ui_channel.h"
#include "display/overlay.h"
#include "display/overlay_pass.h"
#include "netplay/pad_port.h"
#include "src/platform/control_slots.h"

// Kinds compared as views: a length that differs settles it before any byte is read.
using namespace std::string_view_literals;

UiPromptState ui_state;

namespace {

constexpr float kBarSteps = 140, kBarWidth = 720;
constexpr uint32_t kRedBelow = 4, kMsPerSecond = 1000;
constexpr uint32_t kAccent = 0xffd648ff, kAccentChallenger = 0x6ec8ffff, kPanel = 0x080a12f8,
                   kDimPicture = 0x00000048;
constexpr uint32_t kWhite = 0xf5f5f5ff, kRed = 0xff6e6eff, kBody = 0xe1e1e6ff, kStatus = 0xb4d2ffff;
constexpr uint32_t kOppDecline = 0xfa8282ff, kOppAccept = 0x7df096ff, kOppOther = 0xcdcdd7ff;
constexpr uint32_t kBarBack = 0x373a48ff, kGlyphBox = 0x1e202cff, kCrossDots = 0x8cb4ffff,
                   kRingDots = 0xff788cff;
// The mask keeps the red, green and blue of these two letters and cuts alpha to 0x55: 0x6ed26eff
// becomes 0x6ed26e55. Another letter colour may have bits that the mask removes.
constexpr uint32_t kLetterA = 0x6ed26eff, kLetterB = 0xeb5f5fff, kDimLetterMask = 0xefdf7f55;
constexpr uint32_t kKeyFill = 0x2d2f3cff, kKeyBorder = 0xc8c8d2ff, kKeyText = 0xf0f0f0ff, kLabel = 0xf0f0f0ff;
constexpr float kHintY = 436, kHintBox = 24, kTextY = 441, kDot = 3;
constexpr int kCrossDotsPerLine = 14, kRingDotCount = 38;
constexpr float kRingRadius = 6.05f, kLargeText = 1.7f;
constexpr double kTwoPi = 6.283185307179586;

std::atomic<bool> g_held{false};

bool overlay_usable_default() {
    return overlay_ready() == 1;
}

uint32_t dimmed(uint32_t colour, bool dim) {
    return dim ? (colour & 0xFFFFFF00u) | 0x55u : colour;
}

bool allowed(const UiPrompt& p, const char* action) {
    return std::find(p.allowed.begin(), p.allowed.end(), action) != p.allowed.end();
}

void clear_action(UiAction& a) {
    a = UiAction{};
}

} // namespace

// True when the text has a character beyond ASCII and the seven letters listed, or ends inside a
// character. Bytes C3 BC give 3 << 6 | 0x3C = 0xFC, which is listed, so such text keeps its size.
bool ui_text_needs_large(const std::string& t) {
    constexpr uint32_t kGerman[] = {0xC4, 0xD6, 0xDC, 0xDF, 0xE4, 0xF6, 0xFC};
    for (size_t i = 0; i < t.size();) {
        auto b = static_cast<unsigned char>(t[i]);
        if (b < 0x80) {
            i++;
            continue;
        }
        size_t n = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        if (i + n > t.size()) return true;
        uint32_t cp = b & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
        for (size_t k = 1; k < n; k++)
            cp = cp << 6 | (static_cast<unsigned char>(t[i + k]) & 0x3F);
        if (std::find(std::begin(kGerman), std::end(kGerman), cp) == std::end(kGerman)) return true;
        i += n;
    }
    return false;
}

namespace {

void draw(UiPromptState& s, uint64_t now, bool live) {
    const UiPrompt& p = s.prompt;
    if (!live) {
        if (s.layer_shown) overlay_clear_layer(UI_LAYER);
        s.layer_shown = false;
        s.last_draw_key = UI_NO_DRAW_KEY;
        return;
    }
    uint32_t seconds;
    float bar;
    uint64_t key = ui_draw_key(s, now, &seconds, &bar);
    if (s.layer_shown && key == s.last_draw_key) return;
    // Dimmed while a press would not be taken: during the arming delay and while an answer awaits
    // its acknowledgement. ui_draw_key() has a bit for each, so the change gets redrawn.
    bool dim = now < s.shown_tick + UI_ARM_MS || s.pending.seq != 0;
    uint32_t accent = p.kind == "challenger"sv ? kAccentChallenger : kAccent;
    overlay_begin_layer(UI_LAYER);
    if (p.kind == "notice"sv) {
        overlay_add_rect(160, 316, 960, 62, kPanel);
        ui_draw_text_line(p.body, 184, 338, 2, kWhite, 912);
    } else {
        if (p.kind == "challenger"sv) overlay_add_rect(0, 0, OVERLAY_CANVAS_W, OVERLAY_CANVAS_H, kDimPicture);
        overlay_add_rect(250, 232, 780, 268, kPanel);
        overlay_add_rect(250, 232, 780, 4, accent);
        ui_draw_text_line(p.title, 280, 252, 3, accent, 630);
        if (p.countdown_ms) {
            std::string text = std::to_string(seconds);
            overlay_add_text(1000, 248, 4, seconds < kRedBelow ? kRed : kWhite,
                             OVERLAY_SHADOW | OVERLAY_RIGHT, text.c_str());
        }
        ui_draw_text_line(p.body, 280, 298, 2, kBody, 720);
        uint32_t opp = p.opp_state == "decline"  ? kOppDecline
                       : p.opp_state == "accept" ? kOppAccept
                                                 : kOppOther;
        ui_draw_text_line(p.opponent, 280, 332, 2, opp, 720);
        ui_draw_text_line(p.status, 280, 366, 2, kStatus, 720);
        if (p.countdown_ms && p.total_ms) {
            overlay_add_rect(280, 404, kBarWidth, 8, kBarBack);
            // The bar moves in whole steps: 70 of 140 is 360 wide.
            overlay_add_rect(280, 404, bar * kBarWidth / kBarSteps, 8, seconds < kRedBelow ? kRed : accent);
        }
        // The hints come from the same lookup that answers a press, so a button without an allowed
        // action shows none.
        const char* confirm = ui_action_for_button(s, UI_CROSS);
        const char* cancel = ui_action_for_button(s, UI_CIRCLE);
        if (*confirm) {
            float x1 = ui_draw_button_hint(280, true, p.key_confirm, p.confirm, dim);
            // The second hint starts at 640, or 40 past x1 when a wide key name pushes that
            // further. x1 is where the first label starts, not where it ends.
            if (*cancel) ui_draw_button_hint(std::max(640.0f, x1 + 40), false, p.key_cancel, p.cancel, dim);
        } else if (*cancel) {
            ui_draw_button_hint(280, false, p.key_cancel, p.cancel, dim);
        }
    }
    overlay_end();
    s.layer_shown = true;
    s.last_draw_key = key;
}

// Lists the same nine strings as prepare_glyphs() in the channel; the two lists have to stay in
// step.
bool texts_drawable(const UiPrompt& p) {
    for (const std::string* t : {&p.title, &p.body, &p.confirm, &p.cancel, &p.next, &p.opponent, &p.status,
                                 &p.key_confirm, &p.key_cancel})
        if (!t->empty() && !ui_ports.text_ready(t->c_str())) return false;
    return true;
}

} // namespace

UiOnscreenPorts ui_ports = {overlay_usable_default, overlay_text_ready, net_read_any_pad_cb};

// Received at 1000 with 5000 remaining, the prompt is live from 1000 through 5999. A received_tick
// later than now is possible, because the frame reads its clock before it takes the slot; such a
// prompt waits for a later frame.
bool ui_prompt_live(const UiPrompt& p, uint64_t now) {
    return p.rev != 0 && !p.kind.empty() && p.kind != "hidden"sv && p.remaining_ms != 0 &&
           p.received_tick <= now && now < p.received_tick + p.remaining_ms;
}

uint64_t ui_draw_key(const UiPromptState& s, uint64_t now, uint32_t* seconds, float* bar) {
    const UiPrompt& p = s.prompt;
    // Unsigned, so now must not lie before received_tick; draw() makes sure of that by asking only
    // for a live prompt.
    uint64_t elapsed = now - p.received_tick;
    *seconds = 0;
    *bar = 0;
    if (p.countdown_ms) {
        // Seconds round up: 4001 ms left shows 5, 4000 shows 4, and 0 appears only when the time
        // is out.
        uint64_t left = elapsed > p.countdown_ms ? 0 : p.countdown_ms - elapsed;
        *seconds = static_cast<uint32_t>((left + kMsPerSecond - 1) / kMsPerSecond);
        // With 5000 of 10000 ms left the bar is at 70 steps; a countdown longer than the total
        // stays at 140.
        if (p.total_ms && elapsed < p.countdown_ms)
            *bar = std::trunc(std::min(static_cast<float>(left) / static_cast<float>(p.total_ms), 1.0f) *
                              kBarSteps);
    }
    // bar * 4 is at most 560, so it stays within bits 2 to 9 and leaves bit 1 for the arming delay
    // and bit 0 for a pending answer. Seconds start at bit 10 and the rev at bit 20.
    uint64_t key = (static_cast<uint64_t>(*bar * 4) ^ (uint64_t{*seconds} << 10) ^ (p.rev << 20)) +
                   (now < s.shown_tick + UI_ARM_MS ? 2 : 0);
    return s.pending.seq ? key | 1 : key;
}

void ui_adopt_prompt(UiPromptState& s, const UiPrompt& slot, uint64_t received_tick) {
    const UiChannel& c = ui_channel;
    // Only a higher rev is adopted, so the frame function can offer the same slot again each time.
    if (slot.rev <= s.prompt.rev || slot.generation != c.generation || slot.session != c.session) return;
    // An answer stays pending until its own seq is acknowledged, and blocks a second one until
    // then. Clearing sets seq to 0, after which the frame function copies the empty action to the
    // slot.
    if (s.pending.seq != 0 && s.pending.seq == slot.ack_seq &&
        (slot.ack_status == "ok" || slot.ack_status == "rejected"))
        clear_action(s.pending);
    // A new rev of the same question, such as an updated countdown, keeps the arming. A different
    // question disarms and starts the delay again, so that a press meant for the old one does not
    // answer it.
    bool same = slot.prompt == s.prompt.prompt && slot.match == s.prompt.match && slot.kind == s.prompt.kind;
    if (!same) {
        s.armed = false;
        s.prev_face = 0;
        s.shown_tick = received_tick;
    }
    s.prompt = slot;
    s.prompt.received_tick = received_tick;
}

// Each list is in order of preference and the first allowed action wins: with "ready" and
// "back_to_line" allowed, Cross gives "ready". No match gives an empty string, never null.
const char* ui_action_for_button(const UiPromptState& s, uint16_t button) {
    static const char* const kCross[] = {"accept", "ready", "back_to_line"};
    static const char* const kCircle[] = {"decline", "sit_out", "lobby"};
    static const char* const kSquare[] = {"next", "lobby"};
    auto first = [&](auto& list) -> const char* {
        for (const char* a : list)
            if (allowed(s.prompt, a)) return a;
        return "";
    };
    if (button == UI_CROSS) return first(kCross);
    if (button == UI_CIRCLE) return first(kCircle);
    if (button == UI_SQUARE) return first(kSquare);
    return "";
}

// Returns true only on the frame that creates an answer. That takes a live prompt, a pad seen
// before and a finished arming; losing the pad or the prompt starts this over.
bool ui_handle_buttons(UiPromptState& s, uint16_t buttons, bool pad_ok, uint64_t now) {
    auto face = static_cast<uint16_t>(buttons & UI_FACE);
    const UiPrompt& p = s.prompt;
    if (pad_ok && p.rev != 0 && !p.kind.empty()) {
        if (p.kind == "hidden"sv) {
            s.armed = false;
            s.prev_face = face;
            s.pad_seen = pad_ok;
            return false;
        }
        if (p.remaining_ms != 0 && p.received_tick <= now && now < p.received_tick + p.remaining_ms) {
            if (s.pad_seen && s.armed) {
                // Only buttons going down count. prev_face is updated before the tests, so a press
                // refused here has to be released and made again. fresh & (fresh - 1) is nonzero
                // for two or more bits, as in 0x60 & 0x5F = 0x40, so two buttons pressed in one
                // frame answer nothing.
                auto fresh = static_cast<uint16_t>(face & ~s.prev_face);
                s.prev_face = face;
                if (fresh == 0 || s.pending.seq != 0 || (fresh & (fresh - 1)) != 0) return false;
                const char* action = ui_action_for_button(s, fresh);
                if (!*action) return false;
                // Counted up first, so the first answer has seq 1 and 0 stays free to mean none.
                s.answer_counter++;
                s.pending = {s.answer_counter, p.generation, p.session, p.prompt, p.match, action};
                return true;
            }
            if (!s.pad_seen) {
                s.armed = false;
                s.pad_seen = true;
            }
            // Arming needs a button word below UI_CIRCLE once the delay is over, so a Circle held
            // since before the prompt has to be released first.
            if (buttons < UI_CIRCLE && now >= s.shown_tick + UI_ARM_MS) s.armed = true;
            s.prev_face = face;
            return false;
        }
    }
    s.armed = false;
    s.prev_face = face;
    s.pad_seen = pad_ok;
    return false;
}

void ui_draw_text_line(const std::string& text, float x, float y, float scale, uint32_t colour,
                       float max_width, bool shadow) {
    if (text.empty()) return;
    // Text at scale 2 becomes 3.4 and moves up by 2; the width limit below is measured with the
    // enlarged scale.
    if (ui_text_needs_large(text)) {
        y -= scale;
        scale *= kLargeText;
    }
    std::string line = text.substr(0, text.find('\n'));
    // Whole characters only, as long as the line stays within the width; the first always.
    std::string taken;
    for (size_t i = 0; i < line.size();) {
        auto b = static_cast<unsigned char>(line[i]);
        size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        std::string next = taken + line.substr(i, n);
        if (!taken.empty() && overlay_text_width(next.c_str(), scale) > max_width) break;
        taken = std::move(next);
        i += n;
    }
    overlay_add_text(x, y, scale, colour, shadow ? OVERLAY_SHADOW : 0, taken.c_str());
}

float ui_draw_button_hint(float x, bool primary, const std::string& key_text, const std::string& label,
                          bool dim) {
    overlay_add_rect(x, kHintY, kHintBox, kHintBox, dimmed(kGlyphBox, dim));
    if (primary) {
        for (int k = 0; k < kCrossDotsPerLine; k++) {
            overlay_add_rect(x + 3.68f + static_cast<float>(k), 439.68f + static_cast<float>(k), kDot, kDot,
                             dimmed(kCrossDots, dim));
            overlay_add_rect(x + 3.68f + static_cast<float>(k), 453.32f - static_cast<float>(k), kDot, kDot,
                             dimmed(kCrossDots, dim));
        }
    } else {
        for (int k = 0; k < kRingDotCount; k++) {
            // The dots sit on a circle around (x + 12, 448), the middle of the 24-unit box; 1.5 is
            // half a dot.
            double t = kTwoPi * k / kRingDotCount;
            overlay_add_rect(x + 12 + kRingRadius * static_cast<float>(std::cos(t)) - 1.5f,
                             448 + kRingRadius * static_cast<float>(std::sin(t)) - 1.5f, kDot, kDot,
                             dimmed(kRingDots, dim));
        }
    }
    uint32_t letter = primary ? kLetterA : kLetterB;
    overlay_add_text(x + 32, kTextY, 2, dim ? letter & kDimLetterMask : letter, OVERLAY_SHADOW,
                     primary ? "A" : "B");
    float label_x = x + 62;
    if (!key_text.empty()) {
        float kx = x + 50;
        // Leaves 6 units on each side of the key name, with a minimum of 22 for a short one.
        float w = std::max(overlay_text_width(key_text.c_str(), 2) + 12, 22.0f);
        overlay_add_rect(kx, kHintY, w, kHintBox, dimmed(kKeyFill, dim));
        const float borders[4][4] = {{kx, kHintY, w, 2},
                                     {kx, 458, w, 2},
                                     {kx, kHintY, 2, kHintBox},
                                     {kx + w - 2, kHintY, 2, kHintBox}};
        for (const auto& r : borders)
            overlay_add_rect(r[0], r[1], r[2], r[3], dimmed(kKeyBorder, dim));
        overlay_add_text(kx + w / 2, kTextY, 2, dimmed(kKeyText, dim), OVERLAY_CENTRE, key_text.c_str());
        label_x = kx + w + 12;
    }
    // The label may run up to x = 1000, which keeps it inside the panel's right edge at 1030.
    ui_draw_text_line(label, label_x, kTextY, 2, dimmed(kLabel, dim), 1000 - label_x);
    return label_x;
}

void ui_onscreen_frame() {
    ui_open();
    UiChannel& c = ui_channel;
    if (!c.enabled) return;
    UiPromptState& s = ui_state;
    uint64_t now = ui_now_ms();
    if (c.lock.try_lock()) {
        if (c.prompt_slot.rev != 0) ui_adopt_prompt(s, c.prompt_slot, c.prompt_slot.received_tick);
        c.lock.unlock();
    }
    // Asked once per rev, not each frame: a prompt found not drawable stays so until a newer rev
    // is adopted.
    if (s.prompt.rev != s.checked_rev) {
        s.checked_rev = s.prompt.rev;
        s.texts_ready = texts_drawable(s.prompt);
    }
    // The main guest thread is the only writer: no read-modify-write needed.
    c.frame_counter.store(c.frame_counter.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    if (!ui_ports.overlay_usable() || !s.texts_ready) {
        c.ready.store(false);
        // The pad state is dropped together with the hold, so the pads are no longer claimed and
        // the prompt has to be armed again once drawing works.
        s.armed = s.pad_seen = false;
        s.prev_face = 0;
        s.hold = false;
        g_held.store(false);
        if (s.layer_shown) overlay_clear_layer(UI_LAYER);
        s.layer_shown = false;
        s.last_draw_key = UI_NO_DRAW_KEY;
        return;
    }
    bool live = ui_prompt_live(s.prompt, now);
    uint16_t buttons = 0;
    bool pad_ok = true;
    if (live || s.hold) {
        // Only the two button words are read: clearing the whole record cost more than the frame.
        PadData pad;
        pad.button[PW_DIGITAL1] = pad.button[PW_DIGITAL2] = 0;
        pad_ok = ui_ports.read_pad(&pad) >= 0;
        // DIGITAL2 forms the high byte and DIGITAL1 the low one: 0x40 and 0x10 give 0x4010.
        buttons =
            pad_ok ? static_cast<uint16_t>((pad.button[PW_DIGITAL2] << 8) | (pad.button[PW_DIGITAL1] & 0xFF))
                   : 0;
    }
    // The hold outlasts the challenger prompt until a successful read shows no button down, so the
    // press that answered it is still covered by the hold. A failed read keeps the hold as it is.
    if (live && s.prompt.kind == "challenger"sv)
        s.hold = true;
    else if (pad_ok && buttons == 0)
        s.hold = false;
    g_held.store(s.hold, std::memory_order_release);
    // The text changes only with a new rev: held against the last logged one once per rev seen live.
    if (live && s.prompt.rev != s.logged_rev) {
        s.logged_rev = s.prompt.rev;
        if (s.prompt.prompt != s.last_logged_prompt) {
            s.last_logged_prompt = s.prompt.prompt;
            fight_log("in-game question shown: %s for match %s (%llu ms, buttons %s)", s.prompt.kind.c_str(),
                      s.prompt.match.c_str(), static_cast<unsigned long long>(s.prompt.remaining_ms),
                      allowed(s.prompt, "accept") ? "Cross/Circle" : "Circle");
        }
    }
    if (ui_handle_buttons(s, buttons, pad_ok, now))
        fight_log("in-game question answered: %s (match %s)", s.pending.action.c_str(),
                  s.pending.match.c_str());
    // The slot holds the newest answer: copied once it changed.
    if (s.pending.seq != s.copied_seq && c.lock.try_lock()) {
        c.action_slot = s.pending;
        // Changed only when the lock was free, so a missed copy is tried again on the next frame.
        s.copied_seq = s.pending.seq;
        c.lock.unlock();
    }
    draw(s, now, live);
    // Stored before ready, so a thread that finds ready set by this frame can also see this rev.
    c.adopted_rev.store(s.prompt.rev, std::memory_order_release);
    c.ready.store(true, std::memory_order_release);
}

bool ui_onscreen_holds_pads() {
    ui_open();
    return g_held.load();
}

// g_held lives outside ui_state and has to be cleared with it, or the pads would stay claimed.
void ui_onscreen_reset() {
    ui_state = UiPromptState{};
    g_held.store(false);
}
