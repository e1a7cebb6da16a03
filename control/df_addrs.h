#pragma once
// The game words the match driver reads and writes, as addresses of the running build: the
// reference addresses until the start-up translates them once.
#include <cstdint>

struct DfAddrs {
    uint32_t start_game = 0x0004E9DC;   // start-game / mode request (two arguments)
    uint32_t mode_request = 0x0025DA54; // leave a fight (6) or go to the title (1)
    uint32_t toc = 0x00470540;
    uint32_t hud_pointer = 0x0046ECD0;
    uint32_t game_type = 0x1008EBAC; // 10 = practice
    uint32_t rounds_to_win = 0x1008EBD4;
    uint32_t match_end = 0x1008EBD5; // 0 while a match runs; 1 P1, 2 P2, 3 draw
    uint32_t fallback_winner = 0x1008EBD6;
    uint32_t life[2] = {0x1008EBF4, 0x1008EBF8};
    uint32_t phase = 0x1008F070; // 17 while a fight is under way
    uint32_t stage = 0x1008F088;
    uint32_t rounds_won[2] = {0x100900D1, 0x100909A1};
    uint32_t character_word = 0x1009007C; // P2 at +0x8D0
    uint32_t select = 0x10093F58;         // 120 bytes a player
    uint32_t reader = 0x1009FE28;
    uint32_t reader_pool_from = 0x1009FF68, reader_pool_to = 0x100A0968;
    uint32_t reader_area_from = 0x1009FE20, reader_area_to = 0x100A0988; // left out of the boot ranges
    uint32_t loader_sem[2] = {0x1054AD58, 0x106CD858}; // the loaders' semaphore ids
    uint32_t vtable = 0x10050054;
    uint32_t frame_sem = 0x106D4A30;
    uint32_t frame_clock = 0x106D4D88;
};
extern DfAddrs df_addrs;

constexpr uint32_t DF_SELECT_RECORD = 120, DF_SELECT_CELL = 0, DF_SELECT_FACE = 8, DF_SELECT_MODEL = 12,
                   DF_SELECT_STATE = 32;
constexpr uint32_t DF_CHARACTER_WORD_P2 = 0x8D0;
constexpr uint32_t DF_READER_TOKENS = 4, DF_READER_BUSY = 8, DF_READER_HEAD = 20, DF_READER_NEXT = 4;
constexpr uint32_t DF_GAME_TYPE_PRACTICE = 10;
constexpr uint32_t DF_PHASE_FIGHT = 17;

// Translates every address through the build's map (ends the process when one has no counterpart).
void df_addrs_init();
