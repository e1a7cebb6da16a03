/*
 * Checks the costume data path from the game's pack file to the blocks written into guest memory.
 * Item tables are decoded from a pack and used to test a player's 264-byte block; a compact table
 * of customized characters is built from a save; and resolving picks between the player's block, a
 * recorded one and a default. Most cases work on plain buffers. CostumeApply runs the same steps
 * on guest memory and a pack file on disk, where loaded tables, statuses and reports persist until
 * they are reset, so the order of writes and resets matters.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "hook_test_support.h"
#include "libs/cellGame.h"
#include "src/core/memory/hle_store.h"
#include "src/kernel/lv2_fs_path.h"
#include "src/platform/costumes.h"
#include "src/platform/game_pack.h"
#include "src/platform/guest_diag.h"
#include "src/platform/zlib_codec.h"
#include "test_support.h"
#include "title/image/data_pack.h"

namespace {

using Block = std::vector<uint8_t>;

// A block with nothing bought or worn, which is the start for edits and the expected result
// wherever the default costume is used. It is not all zeros: an empty entry has a value of its
// own.
Block none_block() {
    Block b(CUSTOM_BLOCK_BYTES);
    game_costume_none_block(b.data());
    return b;
}
// Guest data is big-endian, so the high byte goes first whatever the host's order.
void set16(Block& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}
void set32(Block& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++)
        b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Costume 0 offers item 5 in slots 0 and 2, item 7 in slot 1; 8 colours in slot 0.
title_pack::Costume test_costume(uint32_t model) {
    // Just two of the colour slots are filled, so the tables built from this costume must show 0
    // for the third.
    title_pack::Costume c;
    c.model = model;
    c.slot_items[0] = {5};
    c.slot_items[1] = {7};
    c.slot_items[2] = {5};
    c.colour_slots = 2;
    c.colours[0] = 8;
    c.colours[1] = 32;
    return c;
}

TEST(GamePack, PacLists) {
    std::vector<PackPair> out;
    std::vector<uint8_t> p = title_pack::pac({{1, 2}, {3, 4}}, true);
    ASSERT_TRUE(game_pack_pac_list(p.data(), p.size(), 0, &out));
    EXPECT_EQ(out, (std::vector<PackPair>{{1, 2}, {3, 4}}));
    std::vector<uint8_t> many = title_pack::pac({});
    // Offset 12 holds the number of pairs; 4097 is refused.
    title_pack::set32(many, 12, 4097);
    EXPECT_FALSE(game_pack_pac_list(many.data(), many.size(), 0, &out));
    std::vector<uint8_t> short_header = title_pack::pac({});
    title_pack::set32(short_header, 8, 15);
    EXPECT_FALSE(game_pack_pac_list(short_header.data(), short_header.size(), 0, &out));
    // Variable records: length 12 (rounded to 12), the pair is the words at +8 and +12.
    std::vector<uint8_t> v = {'P', 'A', 'C', 1};
    // After the four letters the words are 1, 32, one record, then the record itself: length 12,
    // then 0, 9 and 10. Header and record take 16 bytes each, so the second word, 32, equals the
    // size of the buffer.
    for (uint32_t w : {1u, 16u + 16u, 1u, 12u, 0u, 9u, 10u})
        title_pack::put32(v, w);
    ASSERT_TRUE(game_pack_pac_list(v.data(), v.size(), 0, &out));
    EXPECT_EQ(out, (std::vector<PackPair>{{9, 10}}));
    // With 31 bytes the record no longer fits, and the list is refused, not shortened.
    EXPECT_FALSE(game_pack_pac_list(v.data(), v.size() - 1, 0, &out));
}

TEST(GamePack, ItemTablesFromAPack) {
    std::vector<uint8_t> pack = title_pack::pack({test_costume(3)});
    CostumeItemTable t;
    ASSERT_TRUE(game_pack_costume_items(pack.data(), pack.size(), 3, &t));
    EXPECT_EQ(t.b[0], 1);
    // Entry 1 + id is a mask of the slots that offer the item. Item 5 is in slots 0 and 2, so 1 +
    // 4 = 5; item 7 is in slot 1, so 2. Entries 257 to 259 hold the number of colours per slot.
    EXPECT_EQ(t.b[1 + 5], 0x5);
    EXPECT_EQ(t.b[1 + 7], 0x2);
    EXPECT_EQ(t.b[257], 8);
    EXPECT_EQ(t.b[258], 32);
    EXPECT_EQ(t.b[259], 0);
    int32_t models[PACK_ITEM_CHARACTERS][PACK_COSTUMES];
    // -1 marks a place without a costume, which is passed over. A place left at 0 would ask the
    // pack for model 0.
    for (auto& row : models)
        for (int32_t& m : row)
            m = -1;
    models[4][1] = 3;
    ItemTables tables;
    ASSERT_TRUE(game_pack_item_tables(pack.data(), pack.size(), models, &tables));
    EXPECT_EQ(tables.costume(4, 1)->b[1 + 5], 0x5);
    models[0][0] = 9; // an entry without data fails the whole pack
    EXPECT_FALSE(game_pack_item_tables(pack.data(), pack.size(), models, &tables));
    // Taken back so that the next refusal comes from the changed first word of the pack and not
    // from the missing model.
    models[0][0] = -1;
    title_pack::set32(pack, 0, 85);
    EXPECT_FALSE(game_pack_item_tables(pack.data(), pack.size(), models, &tables));
}

TEST(GamePack, ScrambleAndDecode) {
    // Zeros going in show what the unscrambling itself contributes; the second 2048 bytes get the
    // same as the first.
    std::vector<uint8_t> halves(4096, 0);
    game_pack_unscramble(halves.data(), halves.size(), 0x12345678);
    EXPECT_EQ(std::memcmp(halves.data(), halves.data() + 2048, 2048), 0);
    std::vector<uint8_t> raw = title_pack::pack({test_costume(3)});
    std::vector<uint8_t> stored = raw;
    uint32_t sum = title_pack::scramble(stored, 0xC0FFEE);
    std::string status;
    // Decoding changes the buffer in place, so each attempt starts from a fresh copy of the stored
    // bytes.
    std::vector<uint8_t> d = stored;
    ASSERT_TRUE(game_pack_decode(&d, static_cast<uint32_t>(raw.size()), 0xC0FFEE, sum, &status)) << status;
    EXPECT_EQ(d, raw);
    // A checksum taken over the scrambled bytes.
    uint32_t wrong = 0;
    for (size_t o = 0; o + 4 <= stored.size(); o += 4) {
        uint32_t w;
        std::memcpy(&w, &stored[o], 4);
        wrong += w;
    }
    d = stored;
    EXPECT_FALSE(game_pack_decode(&d, static_cast<uint32_t>(raw.size()), 0xC0FFEE, wrong, &status));
    EXPECT_EQ(status, "the pack does not match its checksum");
    std::vector<uint8_t> z;
    ASSERT_TRUE(zlib_deflate(raw.data(), raw.size(), &z));
    // The checksum here is taken over the deflated bytes, before they are scrambled. It therefore
    // says nothing about the inflated size, which is checked on its own.
    sum = title_pack::scramble(z, 7);
    d = z;
    ASSERT_TRUE(game_pack_decode(&d, static_cast<uint32_t>(raw.size()), 7, sum, &status)) << status;
    EXPECT_EQ(d, raw);
    d = z;
    // The checksum still holds, so this gets as far as inflating and fails there: the result must
    // be exactly the size asked for, and one byte more is refused.
    EXPECT_FALSE(game_pack_decode(&d, static_cast<uint32_t>(raw.size() + 1), 7, sum, &status));
    EXPECT_EQ(status, "the pack does not inflate");
}

TEST(GamePack, BlockCheckMessages) {
    CostumeItemTable t{};
    // Item 5 fits slots 0 and 2, item 7 slot 1. Item 9 is in the character's list but has no mask
    // here, which separates "no such item" from "this costume does not have" it.
    t.b[1 + 5] = 0x5;
    t.b[1 + 7] = 0x2;
    t.b[257] = 8;
    t.b[258] = 32;
    const CostumeItemTable* tables[3] = {&t, &t, &t};
    ItemList list;
    list.count = 3;
    list.ids[0] = 5;
    list.ids[1] = 7;
    list.ids[2] = 9;
    struct Case {
        const char* message;
        void (*edit)(Block&);
    };
    // A costume's record keeps bought parts as 16-bit entries from 0, four worn parts at 0x40, a
    // bought mask of 32 bits per colour slot at 0x48, worn colours as bytes at 0x54 and a spare
    // byte at 0x57. 0x0105 must not pass as item 5, so the whole 16 bits count. Mask 0x100 is
    // colour 8, one past the eight colours (0 to 7) of slot 0.
    const Case cases[] = {
        {"", [](Block&) {}},
        {"a gap in the bought list",
         [](Block& b) {
             // Entries 0 and 2 are filled and entry 1 stays empty: the bought list has to be
             // packed from the front.
             set16(b, 0, 5);
             set16(b, 4, 7);
         }},
        {"a part the character has no such item", [](Block& b) { set16(b, 0, 0x0105); }},
        {"a part the character has no such item", [](Block& b) { set16(b, 0, 11); }},
        {"a part this costume does not have", [](Block& b) { set16(b, 0, 9); }},
        {"a part bought twice",
         [](Block& b) {
             set16(b, 0, 5);
             set16(b, 2, 5);
         }},
        {"a part worn but not bought", [](Block& b) { set16(b, 0x40, 5); }},
        {"a part worn in another part's place",
         [](Block& b) {
             // Offset 0x40 + 4 is slot 2, and item 7 has just bit 1 in its mask. It is bought
             // first so that the place is the one thing wrong.
             set16(b, 0, 7);
             set16(b, 0x40 + 4, 7);
         }},
        {"a colour bought that the costume does not have", [](Block& b) { set32(b, 0x48, 0x100); }},
        {"a colour worn but not bought", [](Block& b) { b[0x54] = 2; }},
        {"the spare byte is not 0", [](Block& b) { b[0x57] = 1; }},
    };
    for (const Case& c : cases) {
        Block b = none_block();
        c.edit(b);
        std::string message;
        // The check must succeed exactly when the expected message is empty, and it must clear or
        // leave empty the message on success.
        EXPECT_EQ(game_costume_block_check(b.data(), list, tables, &message), !*c.message) << c.message;
        EXPECT_EQ(message, c.message);
    }
    // With 32 colours the bought mask of that slot is not tested; a worn part in its own slot is good.
    Block b = none_block();
    set32(b, 0x48 + 4, 0xFFFFFFFF);
    set16(b, 0, 5);
    set16(b, 0x40 + 4, 5);
    // Worn colour 2 needs bit 2 of the bought mask, 1 << 2 = 4. Item 5 is worn in slot 2, which
    // its mask 0x5 allows.
    set32(b, 0x48, 0x4);
    b[0x54] = 2;
    std::string message;
    EXPECT_TRUE(game_costume_block_check(b.data(), list, tables, &message)) << message;
}

TEST(CostumeTable, FromSaves) {
    std::string d;
    std::vector<uint8_t> save(COSTUME_SAVE_BYTES);
    // Each character needs a proper empty block first; bytes left at zero would not be the same as
    // a block with nothing customized.
    for (uint32_t i = 0; i < PACK_ITEM_CHARACTERS; i++) {
        Block n = none_block();
        std::memcpy(&save[COSTUME_SAVE_BLOCKS + CUSTOM_BLOCK_BYTES * i], n.data(), CUSTOM_BLOCK_BYTES);
    }
    std::vector<uint8_t> t = game_costume_table_from_bytes(save.data(), save.size(), true, &d);
    EXPECT_EQ(t.size(), COSTUME_TABLE_HEADER);
    EXPECT_EQ(d, "0 character(s) customized");
    // The first colour of the third costume of character 0x1A. One changed byte is enough to bring
    // the whole block into the table.
    save[COSTUME_SAVE_BLOCKS + CUSTOM_BLOCK_BYTES * 0x1A + 2 * COSTUME_RECORD_BYTES + 0x54] = 1;
    t = game_costume_table_from_bytes(save.data(), save.size(), true, &d);
    // The table grows by one id byte and one block: 8 + 1 + 264 = 273. The id is the first byte
    // after the header.
    EXPECT_EQ(t.size(), 273u);
    EXPECT_EQ(t[8], 0x1A);
    EXPECT_EQ(d, "1 character(s) customized: 1A");
    EXPECT_TRUE(game_costume_table_valid(t.data(), t.size()));
    // The size must match exactly, and one byte either way is refused. The result is still a
    // well-formed table with no characters, not an empty buffer, so a caller tells the reasons
    // apart by the text.
    for (size_t size : {COSTUME_SAVE_BYTES - 1, COSTUME_SAVE_BYTES + 1}) {
        std::vector<uint8_t> other(size);
        t = game_costume_table_from_bytes(other.data(), other.size(), true, &d);
        EXPECT_EQ(d, "not a SYS-DATA of this game");
        EXPECT_EQ(t, (std::vector<uint8_t>{'Q', 'V', 'C', 'O', 1, 0, 0, 0}));
    }
    t = game_costume_table_from_bytes(nullptr, 0, false, &d);
    EXPECT_EQ(d, "the save cannot be read");
    // The value "0" counts as no save, not as the name of a file.
    host_setenv("QV_COSTUME_SAVE", "0");
    t = game_costume_table_from_save("QV_COSTUME_SAVE", &d);
    host_setenv("QV_COSTUME_SAVE", nullptr);
    EXPECT_EQ(d, "no save given");
    EXPECT_EQ(t.size(), COSTUME_TABLE_HEADER);
}

std::vector<uint8_t> table_of(std::initializer_list<uint8_t> characters) {
    // Byte 5 holds the number of characters. They are written in the order given, without sorting,
    // so that the cases can also build tables with ids out of order or repeated.
    std::vector<uint8_t> t = {'Q', 'V', 'C', 'O', 1, static_cast<uint8_t>(characters.size()), 0, 0};
    for (uint8_t c : characters) {
        t.push_back(c);
        Block b = none_block();
        // Makes the block differ from the default one. The colour is not bought, which does not
        // matter here because Resolve supplies its own validators.
        b[0x54] = 1;
        t.insert(t.end(), b.begin(), b.end());
    }
    return t;
}

TEST(CostumeTable, Validity) {
    std::vector<uint8_t> good = table_of({2, 9});
    EXPECT_TRUE(game_costume_table_valid(good.data(), good.size()));
    // Ids must rise strictly, so a swapped pair and a repeated id both fail. Id 35 is out of
    // range, and the size must fit the character count to the byte.
    const std::vector<uint8_t> bad[] = {table_of({9, 2}), table_of({4, 4}), table_of({35}),
                                        std::vector<uint8_t>(good.begin(), good.end() - 1)};
    for (const auto& t : bad)
        EXPECT_FALSE(game_costume_table_valid(t.data(), t.size()));
    std::vector<uint8_t> v = good;
    v[4] = 2;
    EXPECT_FALSE(game_costume_table_valid(v.data(), v.size()));
    v = good;
    v[6] = 1;
    EXPECT_FALSE(game_costume_table_valid(v.data(), v.size()));
}

bool accept_all(const uint8_t*, int32_t, std::string*) {
    return true;
}
// Fills in a reason as the real validator would, to show that resolving hands it on as its own
// message.
bool refuse_all(const uint8_t*, int32_t, std::string* m) {
    *m = "a part worn in another part's place";
    return false;
}

TEST(CostumeTable, Resolve) {
    std::vector<uint8_t> t = table_of({2, 9}), twice = table_of({4, 4});
    Block recorded = none_block();
    recorded[0x54] = 3;
    Block zero(CUSTOM_BLOCK_BYTES, 0);
    // Live play takes the block from the table, a replay from the recording. A replay with no
    // recorded block, or with one of zeros, is a legacy one. An unknown character is reported even
    // when a recorded block exists, and a table with a repeated id counts as none.
    const struct {
        int32_t character;
        const std::vector<uint8_t>* table;
        bool replay;
        const Block* recorded;
        CostumeValidator validate;
        bool custom;
        const char* message;
    } cases[] = {
        {9, &t, false, nullptr, accept_all, true, "custom"},
        {3, &t, false, nullptr, accept_all, false, "nothing customized"},
        {40, &t, false, nullptr, accept_all, false, "item character unknown"},
        {4, &twice, false, nullptr, accept_all, false, "no table (not a valid one)"},
        {9, &t, false, nullptr, refuse_all, false, "a part worn in another part's place"},
        {9, nullptr, true, nullptr, accept_all, false, "default (legacy replay)"},
        {9, nullptr, true, &zero, accept_all, false, "default (legacy replay)"},
        {-1, nullptr, true, &recorded, accept_all, false, "item character unknown"},
        {9, nullptr, true, &recorded, accept_all, true, "custom (replay)"},
    };
    for (const auto& c : cases) {
        // Filled with 0xEE so that a byte the resolving leaves unwritten shows up in the
        // comparison.
        Block out(CUSTOM_BLOCK_BYTES, 0xEE);
        std::string message;
        bool custom = game_costume_resolve(out.data(), c.character, c.table ? c.table->data() : nullptr,
                                           c.table ? c.table->size() : 0, c.replay,
                                           c.recorded ? c.recorded->data() : nullptr, c.validate, &message);
        EXPECT_EQ(custom, c.custom) << c.message;
        EXPECT_EQ(message, c.message);
        bool legacy = std::string(c.message) == "default (legacy replay)";
        // A legacy replay gets a block of zeros, while the other cases without a custom costume
        // get the default block. The two are different bytes and must not be exchanged.
        EXPECT_EQ(out, legacy ? zero : custom ? out : none_block()) << c.message;
    }
}

TEST(CostumeTable, WornText) {
    Block b = none_block();
    // The second costume's record: 0x40 and 0x46 are its worn slots 0 and 3, so the text has 0A
    // first and 1F last, with a dash for each empty slot between.
    set16(b, COSTUME_RECORD_BYTES + 0x40, 0x0A);
    set16(b, COSTUME_RECORD_BYTES + 0x46, 0x1F);
    b[COSTUME_RECORD_BYTES + 0x54] = 2;
    std::string text;
    EXPECT_TRUE(game_costume_worn_text(b.data(), 1, &text));
    EXPECT_EQ(text, "parts 0A,-,-,1F colours 2,-,-");
    // False means that nothing is worn in that costume, yet the text is still filled in.
    EXPECT_FALSE(game_costume_worn_text(b.data(), 0, &text));
    EXPECT_EQ(text, "parts -,-,-,- colours -,-,-");
}

// The loading and the apply against guest memory: a pack file under a temporary hdd0 root.
class CostumeApply : public testing::Test {
  protected:
    static constexpr uint32_t kVs = 0x10300000, kFighters = 0x10301000, kF1 = 0x10302000, kF2 = 0x10303000;
    std::string root;
    void SetUp() override {
        test_guest_memory();
        game_costume_init();
        game_costume_reset();
        game_pack_reset();
        // A folder of its own per process: the fixture's cases run in shards at once.
        root = test_temp_dir("costume_hdd0").string();
        // Cases in one process share the folder, and a pack left by an earlier one would change
        // the statuses expected here.
        std::remove((root + "/game/NPQZ70412/USRDIR/QVXDATA1.BIN").c_str());
        host_setenv("PS3_HDD0_ROOT", root.c_str());
        // The path code keeps what it read from the environment, so the new root takes effect with
        // this call. TearDown does the same after clearing the variable.
        lv2_fs_path_env_reload();
        cellGame_set_title_id("NPQZ70412");
        game_poke32(COSTUME_VS_DATA_US, kVs);
        game_poke32(COSTUME_FIGHTERS_US, kFighters);
        game_poke32(kFighters, kF1);
        game_poke32(kFighters + 4, kF2);
        hle_store_be16(kF1 + COSTUME_ITEM_CHAR_OFFSET, 4);
        // 35 is past the last item character, and the apply reports it as -1.
        hle_store_be16(kF2 + COSTUME_ITEM_CHAR_OFFSET, 35);
        // A zeroed entry is not a usable one, so the pack cannot be read until write_pack() or the
        // case fills it in.
        std::memset(vm_base + PACK_FILE_TABLE_US + PACK_ENTRY_OFFSET, 0, PACK_ENTRY_BYTES);
    }
    void TearDown() override {
        host_setenv("PS3_HDD0_ROOT", nullptr);
        lv2_fs_path_env_reload();
        game_poke32(COSTUME_VS_DATA_US, 0);
        game_costume_reset();
        game_pack_reset();
    }
    void write_pack(uint32_t sector, bool compress) {
        std::vector<uint8_t> raw = title_pack::pack({test_costume(3)}), stored = raw;
        if (compress) {
            ASSERT_TRUE(zlib_deflate(raw.data(), raw.size(), &stored));
        }
        // Scrambling works in place and returns the checksum, so it must come after the deflating
        // and before the file is written.
        uint32_t sum = title_pack::scramble(stored, 0xBEEF);
        std::string dir = root + "/game/NPQZ70412/USRDIR";
        std::filesystem::create_directories(dir);
        std::FILE* f = std::fopen((dir + "/QVXDATA1.BIN").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // The data starts at a whole number of sectors, which the entry names; the padding fills
        // the ones before it.
        std::vector<uint8_t> pad(size_t{sector} * PACK_SECTOR, 0);
        std::fwrite(pad.data(), 1, pad.size(), f);
        std::fwrite(stored.data(), 1, stored.size(), f);
        std::fclose(f);
        uint32_t e = PACK_FILE_TABLE_US + PACK_ENTRY_OFFSET;
        // The stored size comes before the unpacked size. They are equal for a pack that is not
        // compressed, and that is the case the second round of PackStatuses reads.
        uint32_t words[7] = {
            sector, static_cast<uint32_t>(stored.size()), static_cast<uint32_t>(raw.size()), sum, 0, 0xBEEF,
            0};
        for (int i = 0; i < 7; i++)
            game_poke32(e + 4 * i, words[i]);
        // Character 4's one costume is model 3; its item list holds 5, 7 and an id above 0xFFFF.
        constexpr uint32_t kModels = 0x10304000, kItems = 0x10305000;
        // Clearing the rows first leaves character 4 as the one with a costume. Its row holds a
        // pointer to the model numbers and, at +4, how many there are.
        std::memset(vm_base + PACK_MODEL_TABLE_US, 0, PACK_MODEL_ROW * PACK_ITEM_CHARACTERS);
        game_poke32(PACK_MODEL_TABLE_US + PACK_MODEL_ROW * 4, kModels);
        hle_store_be16(PACK_MODEL_TABLE_US + PACK_MODEL_ROW * 4 + 4, 1);
        game_poke32(kModels, 3);
        game_poke32(PACK_ITEM_LISTS_US + 4 * 4, kItems);
        // Entries are eight bytes apart, with the id in the first word.
        uint32_t items[] = {5, 0x10000, 7, 0x80000000};
        for (int i = 0; i < 4; i++)
            game_poke32(kItems + 8 * i, items[i]);
    }
    std::string validating(const Block& b, bool* ok, std::string* message) {
        return capturing([&] { *ok = game_costume_validate(b.data(), 4, message); });
    }
};

TEST_F(CostumeApply, PackStatuses) {
    Block b = none_block();
    bool ok = true;
    std::string message;
    std::string log = validating(b, &ok, &message);
    EXPECT_NE(log.find("costume tables: not read -- every customized costume is the default one: the pack's "
                       "entry is not one"),
              std::string::npos)
        << log;
    EXPECT_EQ(message, "the game's item tables could not be read");
    // The outcome of the first attempt is kept, failure included. Without a reset the next
    // validation would not look at the entry again.
    game_pack_reset();
    // Sizes of 100 make the entry plausible, so the reading gets as far as the file, which does
    // not exist yet.
    game_poke32(PACK_FILE_TABLE_US + PACK_ENTRY_OFFSET + 4, 100);
    game_poke32(PACK_FILE_TABLE_US + PACK_ENTRY_OFFSET + 8, 100);
    validating(b, &ok, &message);
    EXPECT_EQ(game_pack_status(), "the game's data file cannot be opened");
    write_pack(2, true);
    game_poke32(PACK_FILE_TABLE_US + PACK_ENTRY_OFFSET, 3); // past the file's end
    game_pack_reset();
    validating(b, &ok, &message);
    EXPECT_EQ(game_pack_status(), "the game's data file is too short");
    for (bool compress : {true, false}) {
        write_pack(1, compress);
        game_pack_reset();
        log = validating(b, &ok, &message);
        EXPECT_TRUE(ok) << message;
        EXPECT_EQ(game_pack_status().rfind("read from the game's data (", 0), 0u)
            << game_pack_status() << log;
        EXPECT_NE(log.find("[df] costume tables: read from"), std::string::npos) << log;
    }
    Block worn = none_block();
    set16(worn, 0, 7);
    set16(worn, 0x40 + 2, 7);
    EXPECT_TRUE(game_costume_validate(worn.data(), 4, &message)) << message;
    // Slot 1, where item 7 belongs, is emptied (0xFFFF) before the item goes to slot 2, so the
    // place is again the only fault.
    set16(worn, 0x40 + 2, 0xFFFF);
    set16(worn, 0x40 + 4, 7);
    EXPECT_FALSE(game_costume_validate(worn.data(), 4, &message));
    EXPECT_EQ(message, "a part worn in another part's place");
}

TEST_F(CostumeApply, WritesBothBlocksAndChecksOnce) {
    write_pack(1, true);
    // An address just below 0x10000000 is not accepted as custom data: nothing is written, and
    // there is no block to ask for afterwards.
    game_poke32(COSTUME_VS_DATA_US, 0x0FFFFFF0);
    std::string log = capturing([] { game_costumes_apply(10, COSTUME_OFFLINE, 1); });
    EXPECT_NE(log.find("frame 10: costumes: VS custom data pointer 0x0FFFFFF0 unexpected, left alone"),
              std::string::npos)
        << log;
    EXPECT_EQ(game_costume_data(), nullptr);
    game_poke32(COSTUME_VS_DATA_US, kVs);
    // The pattern marks what the apply does not touch. The byte right behind player 1's block must
    // still be 0xAB.
    std::memset(vm_base + kVs, 0xAB, 1000);
    log = capturing([] { game_costumes_apply(11, COSTUME_OFFLINE, 1); });
    EXPECT_NE(
        log.find("frame 11: costumes written: P1 item char 4 (fighter 0x10302000): no table (not a valid "
                 "one), P2 item char -1 (fighter 0x10303000): "),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("frame 11: costumes worn: P1 default; P2 default"), std::string::npos) << log;
    ASSERT_NE(game_costume_data(), nullptr);
    Block none = none_block();
    EXPECT_EQ(std::memcmp(vm_base + kVs, none.data(), CUSTOM_BLOCK_BYTES), 0);
    EXPECT_EQ(std::memcmp(vm_base + kVs + COSTUME_P2_OFFSET, none.data(), CUSTOM_BLOCK_BYTES), 0);
    EXPECT_EQ(vm_base[kVs + CUSTOM_BLOCK_BYTES], 0xAB);
    // One flipped bit is noticed at the next check. It stays flipped, and the check of frame 13 is
    // silent all the same, so a change is reported once and not every frame.
    vm_base[kVs + 510] ^= 1;
    log = capturing([] {
        game_costume_check(12);
        game_costume_check(13);
    });
    EXPECT_NE(log.find("frame 12: costumes: the VS custom data changed during the loading"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("frame 13"), std::string::npos) << log;
}

} // namespace
