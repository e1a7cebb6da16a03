#pragma once
// This side's input of a frame: forced buttons, the local pad through the player's layout, press
// scripts, pad-press files and extra buttons; and the process-wide controls that shape it.
#include <atomic>
#include <cstdint>
#include <vector>

#include "netplay/session.h"

constexpr uint16_t NET_BUTTON_START = 0x0008;

struct NetInputControls {
    std::atomic<uint8_t> forced{0};
    std::atomic<uint16_t> forced_buttons{0};
    std::atomic<uint8_t> block_start{0};
    std::atomic<uint16_t> extra_buttons{0};
    std::atomic<uint8_t> scripted{0};
    std::atomic<uint32_t> start_observed{0};
    std::atomic<uint32_t> pad_calls[2] = {};
};
NetInputControls& net_input_controls();

std::vector<NetPress> net_parse_press_script(const char* text);
// The script's numbers (unsigned, automatic base), three at a time.
std::vector<NetPress> net_parse_press_numbers(const char* text);
uint16_t net_presses_at(const std::vector<NetPress>& presses, uint32_t frame);
// The buttons a pad-press file presses on this frame (reads, empties and counts down the file).
uint16_t net_padfile_press(NetPadFile& file, uint32_t frame);
NetInput net_local_input(uint32_t frame);
NetInput net_pad_input_for_player_impl(int index);
// The input of a host pad record (second digital byte high, axes from words 6, 7, 4, 5) and the
// START observation it records.
NetInput net_input_from_pad(const uint16_t* words, bool block_start);

