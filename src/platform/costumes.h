#pragma once
// Costumes: each player's customized looks travel as a "QVCO" table built from the offline save;
// at every fight start both players' blocks, validated against the game's item tables, are
// written into the game's VS custom data, so that both PCs simulate the same fighters.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "src/platform/game_pack.h"

constexpr uint32_t COSTUME_VS_DATA_US = 0x0046ECD0, COSTUME_FIGHTERS_US = 0x0046EE20;
constexpr uint32_t COSTUME_P2_OFFSET = 500, COSTUME_ITEM_CHAR_OFFSET = 0x40;
constexpr uint32_t COSTUME_VS_LOW = 0x10000000, COSTUME_VS_HIGH = 0x1075FC18;
constexpr uint32_t COSTUME_FIGHTERS_HIGH = 0x1075FFF8, COSTUME_FIGHTER_HIGH = 0xCFFFFFFF;
constexpr size_t COSTUME_SAVE_BYTES = 137408, COSTUME_SAVE_BLOCKS = 2080;
constexpr size_t COSTUME_TABLE_HEADER = 8, COSTUME_TABLE_ENTRY = 265, COSTUME_TABLE_MAX = 9283;
constexpr size_t COSTUME_DATA_BYTES = 536;
constexpr size_t COSTUME_SAVE_PIECE = 65536;
enum CostumeKind : int32_t { COSTUME_OFFLINE = 0, COSTUME_ONLINE = 1, COSTUME_REPLAY = 2 };

// P1's block, P2's block and the FNV-1a 64 of both.
struct CostumeData {
    uint8_t p1[CUSTOM_BLOCK_BYTES], p2[CUSTOM_BLOCK_BYTES];
    uint64_t hash;
};

bool game_costume_block_customized(const uint8_t* block);
void game_costume_none_block(uint8_t* block);
std::vector<uint8_t>
game_costume_table_build(const bool (&customized)[PACK_ITEM_CHARACTERS],
                         const uint8_t (&blocks)[PACK_ITEM_CHARACTERS][CUSTOM_BLOCK_BYTES]);
bool game_costume_table_valid(const uint8_t* table, size_t size);
// The table of a save's bytes (any size: one of another size gives the empty table); the
// description of what it found.
std::vector<uint8_t> game_costume_table_from_bytes(const uint8_t* save, size_t size, bool readable,
                                                   std::string* description);
std::vector<uint8_t> game_costume_table_from_save(const char* variable, std::string* description);

using CostumeValidator = bool (*)(const uint8_t* block, int32_t character, std::string* message);
bool game_costume_resolve(uint8_t* out, int32_t character, const uint8_t* table, size_t size, bool replay,
                          const uint8_t* recorded, CostumeValidator validate, std::string* message);
bool game_costume_worn_text(const uint8_t* block, int k, std::string* text);

void game_costume_table_send(uint32_t frame, int32_t kind);
// Online: both tables on both sides, so either player may start the fight.
bool game_costume_table_ready(int32_t kind);
void game_costumes_apply(uint32_t frame, int32_t kind, int32_t match);
const CostumeData* game_costume_data();
void game_costume_check(uint32_t frame);
// The unit's start-up step: maps this unit's addresses and the pack's.
void game_costume_init();
// Forgets the unit's state (tests).
void game_costume_reset();
