/*
 * Shows a one-line network status strip in an overlay layer while an online session runs. The tick
 * reads the F3 key and the host clock and hands both to the step, which handles the switch, counts
 * frames and, once enough have passed, turns raw counters into rates for the draw. All state lives
 * in one object that is used without a lock, while the session facts come from a call that takes
 * the session mutex itself, so the step must not run with that mutex held.
 */
#include "netplay/connection_line.h"

#include <algorithm>
#include <cstdio>

#include "display/overlay.h"
#include "display/overlay_pass.h"
#include "host/tick_clock.h"
#include "input/pad_keys.h"
#include "netplay/session.h"
#include "rollback/net_stats.h"

namespace {

constexpr int kVkF3 = 0x72;
constexpr float kScale = 2.0f, kCentreX = 640, kTop = 685, kHeight = 26, kTextTop = 690, kPad = 12;
constexpr uint32_t kBackColour = 0x000000A0, kRestColour = 0xEBEBEBFF;
constexpr uint32_t kLogEvery = 40;
constexpr const char* kJoin = "  |  ";

NetConnectionLine g_line;

} // namespace

NetConnectionLine& net_connection_line() {
    return g_line;
}

void net_connection_line_test_reset() {
    // The clear has to come first: it looks at `shown` to decide whether the layer needs clearing,
    // and a fresh object would have lost that.
    net_connection_line_clear();
    g_line = {};
}

// A negative ping means unknown and has its own colour. The bounds are inclusive: 80 still gets
// the second colour, 81 the third, and 151 the last.
uint32_t net_connection_line_ping_colour(int32_t ping_ms) {
    if (ping_ms < 0) return 0xAAAAAAFF;
    if (ping_ms <= 80) return 0x6EDC6EFF;
    if (ping_ms <= 150) return 0xFFD648FF;
    return 0xFF6E6EFF;
}

void net_connection_line_clear() {
    if (g_line.shown) overlay_clear_layer(NET_LINE_LAYER);
    g_line.shown = false;
    g_line.text.clear();
}

void net_connection_line_draw(const NetConnectionStatus& facts, double fps, double rollback_rate,
                              uint32_t deepest) {
    char ping[32], delay[48], rollbacks[48], path[24], rate[24];
    if (facts.ping_ms < 0)
        std::snprintf(ping, sizeof ping, "Ping ?");
    else
        std::snprintf(ping, sizeof ping, "Ping %d ms", facts.ping_ms);
    // The status reports an extra delay of -1 to everyone but the host, so the bracket appears on
    // the host's side alone, for example "Delay 3 (+2)".
    if (facts.rollback && facts.extra_delay > 0)
        std::snprintf(delay, sizeof delay, "Delay %d (+%d)", facts.delay, facts.extra_delay);
    else
        std::snprintf(delay, sizeof delay, "Delay %d", facts.delay);
    if (!facts.connected)
        std::snprintf(rollbacks, sizeof rollbacks, "Waiting for the opponent");
    else if (facts.rollback)
        std::snprintf(rollbacks, sizeof rollbacks, "Rollbacks %.1f/s  max %u", rollback_rate, deepest);
    else
        std::snprintf(rollbacks, sizeof rollbacks, "Lockstep");
    // The precision stops the read at the array's size, so the path needs no terminator to be
    // printed.
    std::snprintf(path, sizeof path, "%.*s", static_cast<int>(sizeof facts.path),
                  facts.path[0] ? facts.path : "-");
    std::snprintf(rate, sizeof rate, "%.0f fps", fps);
    std::string rest = std::string(kJoin) + delay + kJoin + rollbacks + kJoin + path + kJoin + rate;
    std::string full = ping + rest;
    // Unchanged text leaves the layer as it is and does not count as a draw.
    if (g_line.shown && full == g_line.text) return;
    g_line.text = full;
    // The ping has its own colour, so the line is two texts measured apart. Widths of 100 and 300
    // give w = 424 and x = 428, with the ping at 440 and the rest at 540.
    float ping_w = overlay_text_width(ping, kScale), rest_w = overlay_text_width(rest.c_str(), kScale);
    float w = ping_w + rest_w + 2 * kPad, x = kCentreX - w / 2;
    overlay_begin_layer(NET_LINE_LAYER);
    overlay_add_rect(x, kTop, w, kHeight, kBackColour);
    overlay_add_text(x + kPad, kTextTop, kScale, net_connection_line_ping_colour(facts.ping_ms),
                     OVERLAY_SHADOW, ping);
    overlay_add_text(x + kPad + ping_w, kTextTop, kScale, kRestColour, OVERLAY_SHADOW, rest.c_str());
    overlay_end();
    g_line.shown = true;
    if (g_line.draw_counter++ % kLogEvery == 0) net_log("connection line: %s", full.c_str());
}

void net_connection_line_step(bool f3_down_in_front, int64_t now, int64_t frequency) {
    NetConnectionLine& l = g_line;
    if (!l.initialised) {
        l.initialised = true;
        l.switched_on = net_getenv_string("QV_NET_LINE")[0] == '1';
        l.frequency = frequency;
        if (l.switched_on) overlay_prepare();
    }
    if (!net_active() || net_replay_mode()) {
        net_connection_line_clear();
        return;
    }
    // Only the change from up to down switches, so holding the key toggles once.
    if (f3_down_in_front && !l.f3_held) {
        l.switched_on = !l.switched_on;
        if (l.switched_on) overlay_prepare();
        net_log("connection line %s (F3)", l.switched_on ? "on" : "off");
        if (!l.switched_on) net_connection_line_clear();
        // The increment below then passes the threshold at once, so switching on does not wait out
        // a full interval.
        l.frame_counter = NET_LINE_REFRESH_FRAMES;
    }
    l.f3_held = f3_down_in_front;
    if (!l.switched_on) return;
    if (++l.frame_counter < NET_LINE_REFRESH_FRAMES) return;
    // The first pass has no earlier reading to measure from, so it only stores one.
    if (!l.started) {
        l.frame_counter = 0;
        l.last_refresh = now;
        l.started = true;
        return;
    }
    double elapsed = static_cast<double>(now - l.last_refresh) / static_cast<double>(l.frequency);
    uint32_t frames = l.frame_counter;
    l.frame_counter = 0;
    l.last_refresh = now;
    // A clock that stood still or went back would spoil the divisions below. The interval has
    // already been restarted, so the next one is measured afresh.
    if (elapsed <= 0) return;
    NetConnectionStatus facts = net_connection_status();
    if (!facts.online) {
        net_connection_line_clear();
        return;
    }
    uint32_t total = 0, deepest = 0;
    double rate = 0;
    if (rb_net_take_rollback_stats(&total, &deepest)) {
        // The total is cumulative: going from 10 to 14 in 0.25 s shows 16.0/s. A smaller total
        // than before gives 0, where the unsigned subtraction would wrap to a huge rate.
        rate = total >= l.previous_rollbacks ? (total - l.previous_rollbacks) / elapsed : 0;
        l.previous_rollbacks = total;
    } else {
        l.previous_rollbacks = 0;
        deepest = 0;
    }
    // A ring of the last eight refreshes, so a deep rollback stays in the shown maximum for eight
    // refreshes and then drops out.
    l.maxima[l.maxima_index++ % NET_LINE_MAXIMA] = deepest;
    uint32_t shown_max = *std::max_element(l.maxima, l.maxima + NET_LINE_MAXIMA);
    net_connection_line_draw(facts, frames / elapsed, rate, shown_max);
}

void net_connection_line_tick_impl() {
    // The key is asked only in a session: each question is a trip to the window system.
    bool f3 = net_active() && !net_replay_mode() && pad_focus() && pad_vk_held(kVkF3);
    net_connection_line_step(f3, host_ticks_now(), host_ticks_frequency());
}
