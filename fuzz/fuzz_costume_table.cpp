// Costume tables from a peer and SYS-DATA saves: any bytes are a valid table or refused, a valid
// one resolves to a block that passed the check, and any save gives a valid table.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_require.h"
#include "src/platform/costumes.h"
#include "src/platform/game_pack.h"

namespace {

CostumeItemTable g_table;
ItemList g_list;

bool check(const uint8_t* block, int32_t, std::string* message) {
    const CostumeItemTable* t[3] = {&g_table, &g_table, &g_table};
    return game_costume_block_check(block, g_list, t, message);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (g_list.count == 0) {
        for (uint16_t id = 1; id <= 20; id++) {
            g_list.ids[g_list.count++] = id;
            g_table.b[1 + id] = static_cast<uint8_t>(id & 0xF);
        }
        g_table.b[257] = 8;
        g_table.b[258] = 32;
        g_table.b[259] = 3;
    }
    bool valid = game_costume_table_valid(data, size);
    if (valid) require((size - COSTUME_TABLE_HEADER) % COSTUME_TABLE_ENTRY == 0);
    int32_t character = size ? data[0] % 40 : 0;
    uint8_t out[CUSTOM_BLOCK_BYTES];
    std::string message;
    if (game_costume_resolve(out, character, data, size, false, nullptr, check, &message)) {
        require(valid);
        require(check(out, character, nullptr));
    }
    // The same bytes as a recorded block, then as a save (padded to a save's size when asked).
    if (size >= CUSTOM_BLOCK_BYTES &&
        game_costume_resolve(out, character, nullptr, 0, true, data, check, &message))
        require(std::memcmp(out, data, CUSTOM_BLOCK_BYTES) == 0);
    std::vector<uint8_t> save(data, data + size);
    if (size && (data[0] & 1)) save.resize(COSTUME_SAVE_BYTES);
    std::string description;
    std::vector<uint8_t> t = game_costume_table_from_bytes(save.data(), save.size(), true, &description);
    require(game_costume_table_valid(t.data(), t.size()));
    return 0;
}
