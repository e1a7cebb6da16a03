#pragma once
// The rollback input delay of a session (chosen by the host, taken by the joiner), the round trip,
// this PC's rollback cost with its file, and the feel block of the hello.
#include <cstdint>
#include <string>

#include "netplay/session.h"

constexpr uint8_t NET_CAPACITY_UNKNOWN = 255;

// Median round trip in ms and the samples it used; -1 when none is known (caller holds the mutex).
float net_rtt_median(uint32_t* samples);
int32_t net_rtt_median_ms();
// Chooses `rb_delay_chosen` once per session (caller holds the mutex).
void net_choose_rollback_delay();
uint32_t net_agree_rollback_delay();
// The 8-byte feel block: feel, capacity, then the live, restore and re-simulated frame times in µs.
uint64_t net_rollback_capacity(uint8_t feel);
// Capacity in frames of a PC with these costs; 255 when they cannot be trusted.
uint8_t net_capacity_of(double live_ms, double restore_ms, double resim_ms);
void net_rollback_cost_update(double live_ms, double restore_ms, double resim_ms);

struct NetCost {
    double live_ms, restore_ms, resim_ms;
    uint32_t measurements;
};
// The cost text's first line ("live,restore,resim[,count]", 127 bytes at most read); false when
// fewer than three numbers or a time outside its range.
bool net_parse_cost_text(const char* text, NetCost* out);
std::string net_format_cost_file(const NetCost& c);
// Forgets the loaded cost (a test program's fresh start).
void net_rollback_cost_forget();

struct NetConnectionStatus {
    uint8_t online, connected, rollback;
    int32_t ping_ms, samples, delay, extra_delay;
    char path[16];
};
NetConnectionStatus net_connection_status();
