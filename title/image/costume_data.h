#pragma once
// The stand-in's costumes: per item character two costumes in the data pack, their item lists and
// model table in the image, the pack's entry, the VS custom data and fighter pointer words, and two
// SYS-DATA saves whose customizations the game's tables allow. Header-only: the image generator
// and the tests build the same data.
#include <cstdint>
#include <vector>

#include "title/image/data_pack.h"

namespace title_costumes {

constexpr uint32_t kCharacters = 35, kCostumes = 2;
constexpr uint32_t kFileTableEntry = 0x10053FB0 + 0x16C0;
constexpr uint32_t kModelTable = 0x10052F04, kModelRow = 12;
constexpr uint32_t kItemListWords = 0x10076724;
// Our own rows: the model-id lists, the item records, the VS custom data and the fighter array.
constexpr uint32_t kModelIdLists = 0x10076800, kItemRecords = 0x10076A00;
constexpr uint32_t kVsCustomData = 0x10077000, kFighterArray = 0x10077400;
constexpr uint32_t kVsDataWord = 0x0046ECD0, kFighterArrayWord = 0x0046EE20;
constexpr uint32_t kItemsPerCharacter = 4, kItemRecordBytes = 8, kListEnd = 0x80000000;
constexpr uint32_t kPackKey = 0x4C434B59; // "LCKY"
constexpr uint32_t kSaveBytes = 137408, kSaveBlocks = 2080, kBlockBytes = 264, kRecordBytes = 88;
constexpr const char* kPackName = "QVXDATA1.BIN";
constexpr const char* kPackGuestPath = "/dev_hdd0/game/NPQZ70412/USRDIR/QVXDATA1.BIN";
constexpr const char* kPackDiscPath = "/dev_bdvd/PS3_GAME/USRDIR/data/QVXDATA1.BIN";
constexpr const char* kSaveNames[2] = {"SYSDATA_P1.BIN", "SYSDATA_P2.BIN"};
// The fighters' item characters in the stand-in's match (u16 at +0x40 of each fighter record).
constexpr uint16_t kFighterItemCharacter[2] = {3, 7};
constexpr uint32_t kItemCharacterOffset = 0x40;

inline uint32_t model_of(uint32_t t, uint32_t k) {
    return 1 + kCostumes * t + k;
}
inline uint16_t item_of(uint32_t t, uint32_t i) {
    const uint16_t ids[kItemsPerCharacter] = {static_cast<uint16_t>(t + 1), 0x40, 0x41, 0x50};
    return ids[i];
}
// Costume k of character t: its own item in part slot 0, 0x40 + k in slot 1, 0x50 in slot 2;
// 8, 16 and 32 colours.
inline title_pack::Costume costume(uint32_t t, uint32_t k) {
    title_pack::Costume c;
    c.model = model_of(t, k);
    c.slot_items[0] = {item_of(t, 0)};
    c.slot_items[1] = {static_cast<uint16_t>(0x40 + k)};
    c.slot_items[2] = {0x50};
    c.colour_slots = 3;
    c.colours[0] = 8;
    c.colours[1] = 16;
    c.colours[2] = 32;
    c.scrambled_lists = (t & 1) != 0;
    return c;
}
inline std::vector<uint8_t> unpacked_pack() {
    std::vector<title_pack::Costume> all;
    for (uint32_t t = 0; t < kCharacters; t++)
        for (uint32_t k = 0; k < kCostumes; k++)
            all.push_back(costume(t, k));
    return title_pack::pack(all);
}

// The image's words, through `put32(vaddr, value)` and `put16`.
template <typename Put32, typename Put16>
void put_rows(Put32 put32, Put16 put16, uint32_t stored, uint32_t unpacked, uint32_t checksum) {
    for (uint32_t t = 0; t < kCharacters; t++) {
        uint32_t row = kModelTable + kModelRow * t, list = kModelIdLists + 4 * kCostumes * t;
        put32(row, list);
        put16(row + 4, static_cast<uint16_t>(kCostumes));
        for (uint32_t k = 0; k < kCostumes; k++)
            put32(list + 4 * k, model_of(t, k));
        uint32_t records = kItemRecords + kItemRecordBytes * (kItemsPerCharacter + 1) * t;
        put32(kItemListWords + 4 * t, records);
        for (uint32_t i = 0; i < kItemsPerCharacter; i++)
            put32(records + kItemRecordBytes * i, item_of(t, i));
        put32(records + kItemRecordBytes * kItemsPerCharacter, kListEnd);
    }
    const uint32_t entry[7] = {0, stored, unpacked, checksum, 0, kPackKey, 0};
    for (uint32_t i = 0; i < 7; i++)
        put32(kFileTableEntry + 4 * i, entry[i]);
    put32(kVsDataWord, kVsCustomData);
    put32(kFighterArrayWord, kFighterArray);
}

inline void be16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}
inline void be32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++)
        b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Player 1 dresses character 3's first costume (its own part, colour 2), player 2 character 7's
// second (part 0x41 in slot 1, colour 5 of slot 1); every other block is the "none" block.
inline std::vector<uint8_t> sysdata(int player) {
    std::vector<uint8_t> s(kSaveBytes, 0);
    for (uint32_t t = 0; t < kCharacters; t++)
        for (uint32_t k = 0; k < 3; k++) {
            size_t r = kSaveBlocks + kBlockBytes * t + kRecordBytes * k;
            for (uint32_t w = 0; w < 4; w++)
                be16(s, r + 0x40 + 2 * w, 0xFFFF);
            for (uint32_t q = 0; q < 3; q++)
                s[r + 0x54 + q] = 0xFF;
        }
    uint32_t t = kFighterItemCharacter[player & 1], k = player ? 1 : 0;
    size_t r = kSaveBlocks + kBlockBytes * t + kRecordBytes * k;
    uint16_t part = player ? 0x41 : item_of(t, 0);
    uint32_t slot = player ? 1 : 0, colour_slot = player ? 1 : 0, colour = player ? 5 : 2;
    be16(s, r, part);
    be16(s, r + 0x40 + 2 * slot, part);
    be32(s, r + 0x48 + 4 * colour_slot, 1u << colour);
    s[r + 0x54 + colour_slot] = static_cast<uint8_t>(colour);
    return s;
}

} // namespace title_costumes
