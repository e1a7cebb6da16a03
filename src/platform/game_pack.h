#pragma once
// The game's data pack and costume validation: the item tables of every costume read once from
// the pack's entry (scrambled, usually zlib-compressed), and the check of a 264-byte costume block
// against them and the character's item list.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

constexpr uint32_t PACK_FILE_TABLE_US = 0x10053FB0, PACK_ENTRY_OFFSET = 0x16C0, PACK_ENTRY_BYTES = 28;
constexpr uint32_t PACK_MODEL_TABLE_US = 0x10052F04, PACK_MODEL_ROW = 12;
constexpr uint32_t PACK_ITEM_LISTS_US = 0x10076724;
constexpr uint32_t PACK_SECTOR = 2048;
constexpr uint32_t PACK_SIZE_MAX = 0x1000000;
constexpr uint32_t PACK_DIRECTORY_ENTRIES = 86;
constexpr uint32_t PACK_PAC_HEADER = 16, PACK_PAC_COUNT_MAX = 4096;
constexpr uint32_t PACK_PAC_FLAG_VARIABLE = 1, PACK_PAC_FLAG_SCRAMBLED = 2;
constexpr uint32_t PACK_ITEM_RECORD = 12, PACK_COLOUR_ENTRY = 36, PACK_COLOURS_MAX = 32;
constexpr uint32_t PACK_ITEM_CHARACTERS = 35, PACK_COSTUMES = 3, PACK_PART_SLOTS = 4, PACK_COLOUR_SLOTS = 3;
constexpr uint32_t PACK_ITEM_LIST_MAX = 128;
constexpr uint32_t PACK_GUEST_LOW = 0x10000000, PACK_GUEST_END = 0x10760000;
constexpr size_t COSTUME_ITEM_TABLE_BYTES = 260, ITEM_TABLES_BYTES = 27301;
constexpr size_t CUSTOM_BLOCK_BYTES = 264, COSTUME_RECORD_BYTES = 88;
constexpr const char* PACK_FILE_NAME = "QVXDATA1.BIN";

// One costume: [0] read, [1 + id] part-slot mask of item id, [257..259] colour counts.
struct CostumeItemTable {
    uint8_t b[COSTUME_ITEM_TABLE_BYTES];
};
// [0] read, then 35 characters x 3 costumes of CostumeItemTable.
struct ItemTables {
    uint8_t b[ITEM_TABLES_BYTES];
    const CostumeItemTable* costume(uint32_t character, uint32_t k) const {
        return reinterpret_cast<const CostumeItemTable*>(
            b + 1 + (character * PACK_COSTUMES + k) * COSTUME_ITEM_TABLE_BYTES);
    }
    CostumeItemTable* costume(uint32_t character, uint32_t k) {
        return reinterpret_cast<CostumeItemTable*>(
            b + 1 + (character * PACK_COSTUMES + k) * COSTUME_ITEM_TABLE_BYTES);
    }
};
static_assert(sizeof(CostumeItemTable) == COSTUME_ITEM_TABLE_BYTES);
static_assert(1 + PACK_ITEM_CHARACTERS * PACK_COSTUMES * COSTUME_ITEM_TABLE_BYTES == ITEM_TABLES_BYTES);

struct ItemList {
    uint32_t count = 0;
    uint16_t ids[PACK_ITEM_LIST_MAX] = {};
};

using PackPair = std::pair<uint32_t, uint32_t>;
bool game_pack_pac_list(const uint8_t* data, size_t size, size_t offset, std::vector<PackPair>* out);
bool game_pack_costume_items(const uint8_t* data, size_t size, uint32_t model, CostumeItemTable* out);
bool game_pack_item_tables(const uint8_t* data, size_t size,
                           const int32_t (&models)[PACK_ITEM_CHARACTERS][PACK_COSTUMES], ItemTables* out);
uint64_t game_item_tables_hash(const ItemTables& t);
// XORs the key stream over `size` bytes (the key restarts at every sector) and returns the sum of
// the unscrambled whole words.
uint32_t game_pack_unscramble(uint8_t* data, size_t size, uint32_t key);
// The pack's entry from the stored bytes: checksum, then inflating when the sizes differ. The
// status text on failure.
bool game_pack_decode(std::vector<uint8_t>* data, uint32_t unpacked, uint32_t key, uint32_t checksum,
                      std::string* status);

// The first problem of a block for a character, or true.
bool game_costume_block_check(const uint8_t* block, const ItemList& list,
                              const CostumeItemTable* const tables[3], std::string* message);
// The character's item list from guest memory (empty when its address is not in range).
ItemList game_item_list(uint32_t character);
// Validates a block (loading the tables on the first call).
bool game_costume_validate(const uint8_t* block, int32_t character, std::string* message);
// The loading's status text and the tables (tests and the costume unit's worn text).
const std::string& game_pack_status();
const ItemTables& game_pack_tables();
// The guest path of the pack for a title id.
std::string game_pack_guest_path(const char* title_id);
// Maps the three addresses (the costume unit's start-up).
void game_pack_map_addresses();
// Forgets the loading (tests).
void game_pack_reset();
// FNV-1a 64 over bytes.
uint64_t game_fnv1a64(const uint8_t* data, size_t size, uint64_t hash = 0xCBF29CE484222325ull);
