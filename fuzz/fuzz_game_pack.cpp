// The game's data pack as the disk holds it: any stored bytes are unscrambled, checked and
// inflated or refused, and any unpacked bytes give item tables or a refusal, reading nothing
// outside the data.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_require.h"
#include "src/platform/game_pack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 12) return 0;
    uint32_t key, unpacked, models_seed;
    std::memcpy(&key, data, 4);
    std::memcpy(&unpacked, data + 4, 4);
    std::memcpy(&models_seed, data + 8, 4);
    std::vector<uint8_t> body(data + 12, data + size);
    // As stored: the checksum is the input's own, so the inflate is reached.
    std::vector<uint8_t> copy = body;
    uint32_t sum = game_pack_unscramble(copy.data(), copy.size(), key);
    std::vector<uint8_t> stored = body;
    std::string status;
    unpacked %= PACK_SIZE_MAX / 16;
    if (game_pack_decode(&stored, unpacked ? unpacked : 1, key, sum, &status))
        require(stored.size() == (unpacked ? unpacked : 1) || stored.size() == body.size());
    // As unpacked: a few characters' costumes take model ids from the seed.
    int32_t models[PACK_ITEM_CHARACTERS][PACK_COSTUMES];
    for (auto& row : models)
        for (int32_t& m : row)
            m = -1;
    for (uint32_t i = 0; i < 4; i++)
        models[(models_seed >> (8 * i)) % PACK_ITEM_CHARACTERS][i % PACK_COSTUMES] =
            static_cast<int32_t>((models_seed >> (8 * i)) & 0x7F);
    static ItemTables tables;
    bool ok = game_pack_item_tables(body.data(), body.size(), models, &tables);
    for (size_t i = 0; i < ITEM_TABLES_BYTES && !ok; i++)
        require(tables.b[i] == 0);
    CostumeItemTable one;
    if (game_pack_costume_items(body.data(), body.size(), models_seed & 0x7F, &one)) {
        require(one.b[0] == 1);
        for (int q = 0; q < 3; q++)
            require(one.b[257 + q] <= PACK_COLOURS_MAX);
    }
    return 0;
}
