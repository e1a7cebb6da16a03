#pragma once
// The connection line at the bottom of the picture during an online session: ping, delay,
// rollback rate, network path and frame rate, switched by QV_NET_LINE and the F3 key.
#include <cstdint>
#include <string>

#include "netplay/delay.h"

constexpr uint32_t NET_LINE_LAYER = 2;
constexpr uint32_t NET_LINE_REFRESH_FRAMES = 15;
constexpr uint32_t NET_LINE_MAXIMA = 8;

struct NetConnectionLine {
    bool initialised = false, switched_on = false, f3_held = false, shown = false, started = false;
    uint32_t frame_counter = 0;
    int64_t last_refresh = 0, frequency = 0;
    uint32_t previous_rollbacks = 0;
    uint32_t maxima[NET_LINE_MAXIMA] = {};
    uint32_t maxima_index = 0;
    std::string text;
    uint32_t draw_counter = 0;
};
NetConnectionLine& net_connection_line();
void net_connection_line_test_reset();

// One frame of the line with the key's state and the counter's reading given: the tick is this
// over the window layer's F3 and the host counter.
void net_connection_line_step(bool f3_down_in_front, int64_t now, int64_t frequency);
void net_connection_line_tick_impl();
void net_connection_line_clear();
void net_connection_line_draw(const NetConnectionStatus& facts, double fps, double rollback_rate,
                              uint32_t deepest);
// The ping part's colour by the ping in ms.
uint32_t net_connection_line_ping_colour(int32_t ping_ms);
