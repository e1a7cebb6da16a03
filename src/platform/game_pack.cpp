/*
 * Loads the item tables of the game's costumes from its data pack and checks costume blocks
 * against them. The first game_costume_validate call runs load_tables, which finds the pack's
 * entry through guest memory, reads the stored bytes from the host file, decodes them and walks
 * nested PAC containers to fill the tables. The outcome stays in g_pack, failure included, until
 * game_pack_reset. game_pack_map_addresses has to run before that first call, because load_tables
 * gives up when the file table address is still zero. Pack data is little-endian, while costume
 * blocks are read big-endian.
 */
#include "src/platform/game_pack.h"

#include <cstdio>
#include <cstring>

#include "host/fs.h"
#include "libs/cellGame.h"
#include "src/core/pending.h"
#include "src/kernel/lv2_fs_path.h"
#include "src/platform/control_slots.h"
#include "src/platform/guest_diag.h"
#include "src/platform/qv_addr.h"
#include "src/platform/zlib_codec.h"

namespace {

constexpr uint64_t kFnvPrime = 0x100000001B3ull;
constexpr uint32_t kKeyStep = 5, kKeyAdd = 3;
constexpr uint8_t kColourHeader0 = 3, kColourHeader1 = 1;
constexpr uint32_t kListEnd = 0x80000000;
constexpr int kPathBytes = 1024;
// The last addresses at which a 4-byte word and an 8-byte pair still end within PACK_GUEST_END.
constexpr uint32_t kGuestWordEnd = 0x1075FFFC, kGuestPairEnd = 0x1075FFF8;

// `loaded` only says that loading was tried; tables.b[0] says whether it worked.
struct PackUnit {
    bool loaded = false;
    ItemTables tables{};
    std::string status;
    uint32_t file_table = 0, model_table = 0, item_lists = 0;
};
PackUnit g_pack;

uint32_t le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
// Subtracting after the first test keeps a huge offset from wrapping round, which at + need <=
// size could do.
bool room(size_t size, size_t at, size_t need) {
    return at <= size && need <= size - at;
}
bool guest_in(uint32_t a, uint32_t end) {
    return a >= PACK_GUEST_LOW && a <= end;
}
uint16_t be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// One colour slot's record at `at`: its count, and the offset after it; false when it does not fit.
bool colour_slot(const uint8_t* data, size_t size, size_t at, uint8_t* count, size_t* next) {
    if (!room(size, at, 8)) return false;
    uint32_t c = le32(data + at + 4);
    // The count is capped before it is narrowed to a byte and before it sizes the entries. A slot
    // with 2 colours takes 8 + 2 * 36 = 80 bytes.
    if (c > PACK_COLOURS_MAX || !room(size, at, 8 + size_t{PACK_COLOUR_ENTRY} * c)) return false;
    *count = static_cast<uint8_t>(c);
    *next = at + 8 + size_t{PACK_COLOUR_ENTRY} * c;
    return true;
}

// Returns a status text for success and failure alike; the caller tells them apart by tables.b[0],
// which is cleared first and set only after every step has passed.
std::string load_tables() {
    PackUnit& u = g_pack;
    std::memset(u.tables.b, 0, sizeof u.tables.b);
    uint32_t e = u.file_table + PACK_ENTRY_OFFSET;
    if (u.file_table == 0 || !guest_in(e, PACK_GUEST_END - PACK_ENTRY_BYTES))
        return "the game's data table is not there";
    uint32_t sector = game_peek32(e), stored = game_peek32(e + 4), unpacked = game_peek32(e + 8);
    uint32_t checksum = game_peek32(e + 12), key = game_peek32(e + 20);
    // These sizes come from guest memory, so they are bounded before `stored` sizes the buffer.
    if (stored < 1 || stored > PACK_SIZE_MAX || unpacked < 1 || unpacked > PACK_SIZE_MAX)
        return "the pack's entry is not one";
    char host[kPathBytes] = {};
    std::string guest = game_pack_guest_path(cellGame_get_title_id());
    lv2_fs_map_path(guest.c_str(), host, sizeof host);
    std::FILE* f = host[0] ? host_fs_open(host, "rb") : nullptr;
    if (!f) return "the game's data file cannot be opened";
    std::vector<uint8_t> data(stored);
    // The sector is widened before the multiplication, since sector 0x200000 times 2048 already
    // needs more than 32 bits.
    bool read =
        host_fs_seek(f, int64_t{sector} * PACK_SECTOR, 0) && std::fread(data.data(), 1, stored, f) == stored;
    std::fclose(f);
    if (!read) return "the game's data file is too short";
    std::string status;
    if (!game_pack_decode(&data, unpacked, key, checksum, &status)) return status;
    int32_t models[PACK_ITEM_CHARACTERS][PACK_COSTUMES];
    for (uint32_t t = 0; t < PACK_ITEM_CHARACTERS; t++) {
        uint32_t row = u.model_table + PACK_MODEL_ROW * t;
        uint32_t list = game_peek32(row);
        // The count is the big-endian halfword at byte 4 of the row, hence the upper half of the
        // word read there.
        uint16_t count = static_cast<uint16_t>(game_peek32(row + 4) >> 16);
        for (uint32_t k = 0; k < PACK_COSTUMES; k++) {
            uint32_t a = list + 4 * k;
            // -1 marks a costume without a model, which game_pack_item_tables skips, leaving its
            // table all zero.
            models[t][k] =
                count > k && guest_in(a, kGuestWordEnd) ? static_cast<int32_t>(game_peek32(a)) : -1;
        }
    }
    if (!game_pack_item_tables(data.data(), data.size(), models, &u.tables))
        return "the pack is not the one the game reads";
    // This has to follow game_pack_item_tables, which clears the whole buffer, this byte included.
    u.tables.b[0] = 1;
    char text[96];
    std::snprintf(text, sizeof text, "read from the game's data (%zu bytes), hash %016llX", data.size(),
                  static_cast<unsigned long long>(game_item_tables_hash(u.tables)));
    return text;
}

} // namespace

// Passing an earlier result as `hash` carries on from it, as if the two buffers were one.
uint64_t game_fnv1a64(const uint8_t* data, size_t size, uint64_t hash) {
    for (size_t i = 0; i < size; i++)
        hash = (hash ^ data[i]) * kFnvPrime;
    return hash;
}

// Reads the entry list of the PAC container at `p` into pairs. `header` counts the 16 fixed bytes
// too, so the list is what lies between them and `header`. False may leave `out` partly filled.
bool game_pack_pac_list(const uint8_t* data, size_t size, size_t p, std::vector<PackPair>* out) {
    out->clear();
    if (!room(size, p, PACK_PAC_HEADER) || std::memcmp(data + p, "PAC", 3) != 0 || data[p + 3] != 1)
        return false;
    uint32_t flags = le32(data + p + 4), header = le32(data + p + 8), count = le32(data + p + 12);
    if (header < PACK_PAC_HEADER || count > PACK_PAC_COUNT_MAX || !room(size, p, header)) return false;
    // A copy, because unscrambling changes the bytes and `data` is const.
    std::vector<uint8_t> list(data + p + PACK_PAC_HEADER, data + p + header);
    // Works on whole groups of four and leaves the third byte alone: FF F0 00 FF becomes four zero
    // bytes.
    if (flags & PACK_PAC_FLAG_SCRAMBLED)
        for (size_t g = 0; g + 4 <= list.size(); g += 4) {
            list[g] = static_cast<uint8_t>(~list[g]);
            list[g + 1] ^= 0xF0;
            list[g + 3] = static_cast<uint8_t>(~list[g + 3]);
        }
    size_t c = 0, n = list.size();
    for (uint32_t i = 0; i < count; i++) {
        if (!(flags & PACK_PAC_FLAG_VARIABLE)) {
            if (!room(n, c, 8)) return false;
            out->push_back({le32(&list[c]), le32(&list[c + 4])});
            c += 8;
        } else {
            if (!room(n, c, 4)) return false;
            uint32_t len = le32(&list[c]);
            if (len < 8) return false;
            // The length is rounded down to whole words and the pair is the last two words of the
            // entry. With len 11, m is 8, the pair sits at c + 4 and c + 8, and the next entry
            // starts at c + 12.
            size_t m = len & ~3u;
            if (!room(n, c, m + 4)) return false;
            out->push_back({le32(&list[c + m - 4]), le32(&list[c + m])});
            c += m + 4;
        }
    }
    return true;
}

// Follows directory entry `x` to a PAC whose entry 2 is the parts container and entry 3 the colour
// block. Each offset is relative to the container that holds it. b[0] is set last, so a table
// given up halfway still reads as not read.
bool game_pack_costume_items(const uint8_t* data, size_t size, uint32_t x, CostumeItemTable* t) {
    std::memset(t->b, 0, sizeof t->b);
    if (size < 4) return false;
    uint32_t entries = le32(data);
    if (x >= entries || x >= (size - 4) / 8) return false;
    size_t p = le32(data + 4 + 8 * size_t{x});
    std::vector<PackPair> l1, l2, l3;
    if (!game_pack_pac_list(data, size, p, &l1) || l1.size() < 4) return false;
    size_t parts = p + l1[2].first;
    if (!game_pack_pac_list(data, size, parts, &l2) || l2.size() < 4) return false;
    for (uint32_t i = 0; i < PACK_PART_SLOTS; i++) {
        size_t q = parts + l2[i].first;
        if (!game_pack_pac_list(data, size, q, &l3)) return false;
        for (const PackPair& e : l3) {
            size_t r = q + e.first;
            if (!room(size, r, PACK_ITEM_RECORD)) return false;
            uint32_t id = le32(data + r + 8);
            // One item can be listed under several part slots, so the bits add up: id 17 in slots
            // 0 and 2 makes b[18] equal 5. Ids over 255 have no place in the table and are passed
            // over.
            if (id <= 255) t->b[1 + id] |= static_cast<uint8_t>(1u << i);
        }
    }
    size_t k = p + l1[3].first;
    // The colour block is optional. Without a matching header, or with a slot count that is zero
    // or negative as a signed byte, the colour counts stay 0 and the costume still succeeds.
    if (room(size, k, 4) && data[k] == kColourHeader0 && data[k + 1] == kColourHeader1 &&
        static_cast<int8_t>(data[k + 3]) > 0) {
        int slots = static_cast<int8_t>(data[k + 3]);
        size_t at = k + 4;
        for (int s = 0; s < slots && s < static_cast<int>(PACK_COLOUR_SLOTS); s++)
            if (!colour_slot(data, size, at, &t->b[257 + s], &at)) return false;
    }
    t->b[0] = 1;
    return true;
}

// All or nothing: one costume that fails to parse clears every table, so no caller sees a mix of
// filled and missing costumes.
bool game_pack_item_tables(const uint8_t* data, size_t size,
                           const int32_t (&models)[PACK_ITEM_CHARACTERS][PACK_COSTUMES], ItemTables* out) {
    std::memset(out->b, 0, sizeof out->b);
    if (size < 4 || le32(data) != PACK_DIRECTORY_ENTRIES) return false;
    for (uint32_t t = 0; t < PACK_ITEM_CHARACTERS; t++)
        for (uint32_t j = 0; j < PACK_COSTUMES; j++) {
            if (models[t][j] < 0) continue;
            if (!game_pack_costume_items(data, size, static_cast<uint32_t>(models[t][j]),
                                         out->costume(t, j))) {
                std::memset(out->b, 0, sizeof out->b);
                return false;
            }
        }
    return true;
}

uint64_t game_item_tables_hash(const ItemTables& t) {
    // Skips the leading read flag, so the hash covers only the tables and is the same before and
    // after that flag is set.
    return game_fnv1a64(t.b + 1, ITEM_TABLES_BYTES - 1);
}

// Key bytes are applied lowest first, and the key steps once per word: 1, 8, 43 and so on. A tail
// of one to three bytes is unscrambled but left out of the sum, which wraps at 32 bits.
uint32_t game_pack_unscramble(uint8_t* data, size_t size, uint32_t key) {
    uint32_t k = key, sum = 0;
    for (size_t o = 0; o < size; o += 4) {
        if (o % PACK_SECTOR == 0) k = key;
        size_t n = size - o < 4 ? size - o : 4;
        for (size_t i = 0; i < n; i++)
            data[o + i] ^= static_cast<uint8_t>(k >> (8 * i));
        if (n == 4) sum += le32(data + o);
        k = k * kKeyStep + kKeyAdd;
    }
    return sum;
}

bool game_pack_decode(std::vector<uint8_t>* data, uint32_t unpacked, uint32_t key, uint32_t checksum,
                      std::string* status) {
    if (game_pack_unscramble(data->data(), data->size(), key) != checksum) {
        *status = "the pack does not match its checksum";
        return false;
    }
    // Equal sizes mean the entry was stored uncompressed, so the unscrambled bytes are already the
    // result.
    if (data->size() != unpacked) {
        std::vector<uint8_t> out;
        if (!zlib_inflate_exact(data->data(), data->size(), unpacked, &out)) {
            *status = "the pack does not inflate";
            return false;
        }
        *data = std::move(out);
    }
    return true;
}

// Checks three 88-byte records: 32 bought ids from 0x00, 4 worn ids from 0x40, 3 colour masks from
// 0x48, 3 worn colours from 0x54 and a spare byte at 0x57. Against an all-zero table only a record
// with nothing bought and every worn colour at 0xFF passes, apart from worn parts, which may be 0
// or 0xFFFF.
bool game_costume_block_check(const uint8_t* block, const ItemList& list,
                              const CostumeItemTable* const tables[3], std::string* message) {
    auto fail = [message](const char* why) {
        if (message) *message = why;
        return false;
    };
    for (uint32_t k = 0; k < PACK_COSTUMES; k++) {
        const uint8_t* r = block + COSTUME_RECORD_BYTES * k;
        const uint8_t* t = tables[k]->b;
        uint16_t bought[32];
        bool gap = false;
        for (uint32_t i = 0; i < 32; i++) {
            uint16_t id = be16(r + 2 * i);
            bought[i] = id;
            if (id == 0) {
                gap = true;
                continue;
            }
            // Zeros may only fill the end of the list, so any id after the first zero is refused.
            if (gap) return fail("a gap in the bought list");
            bool listed = false;
            for (uint32_t j = 0; j < list.count; j++)
                listed |= list.ids[j] == id;
            // This must come before the table lookup: it holds the id to 255, and b[257] onwards
            // are colour counts, not part masks.
            if ((id >> 8) != 0 || !listed) return fail("a part the character has no such item");
            if (t[1 + id] == 0) return fail("a part this costume does not have");
            for (uint32_t j = 0; j < i; j++)
                if (bought[j] == id) return fail("a part bought twice");
        }
        for (uint32_t s = 0; s < PACK_PART_SLOTS; s++) {
            uint16_t w = be16(r + 0x40 + 2 * s);
            if (w == 0 || w == 0xFFFF) continue;
            bool owned = false;
            for (uint16_t b : bought)
                owned |= b == w;
            if (!owned) return fail("a part worn but not bought");
            // The mask bit has to match the slot: a part with mask 4 can be worn in slot 2 only.
            if (w > 255 || !(t[1 + w] & (1u << s))) return fail("a part worn in another part's place");
        }
        for (uint32_t q = 0; q < PACK_COLOUR_SLOTS; q++) {
            uint32_t mask = be32(r + 0x48 + 4 * q);
            uint32_t n = t[257 + q];
            uint8_t c = r[0x54 + q];
            // With 4 colours, mask 0x0F passes and 0x10 fails. At 32 every bit is allowed, and
            // shifting a 32-bit value by 32 would be undefined.
            if (n <= 31 && (mask >> n) != 0) return fail("a colour bought that the costume does not have");
            if (c != 0xFF && (c >= n || !(mask & (1u << (c & 31)))))
                return fail("a colour worn but not bought");
        }
        if (r[0x57] != 0) return fail("the spare byte is not 0");
    }
    return true;
}

// Walks 8-byte pairs until a first word with the top bit set, the end of the guest range or 128
// ids. A first word above 0xFFFF without that bit is skipped and does not end the list.
ItemList game_item_list(uint32_t a) {
    ItemList l;
    if (a >= PACK_ITEM_CHARACTERS || g_pack.item_lists == 0) return l;
    uint32_t at = game_peek32(g_pack.item_lists + 4 * a);
    if (at == 0 || !guest_in(at, kGuestPairEnd)) return l;
    for (; guest_in(at, kGuestPairEnd) && l.count < PACK_ITEM_LIST_MAX; at += 8) {
        uint32_t first = game_peek32(at);
        if (first & kListEnd) break;
        if (first <= 0xFFFF) l.ids[l.count++] = static_cast<uint16_t>(first);
    }
    return l;
}

bool game_costume_validate(const uint8_t* block, int32_t character, std::string* message) {
    PackUnit& u = g_pack;
    if (!u.loaded) {
        // Set before loading, so a failed load is not tried again on each call; later calls go
        // straight to the refusal below.
        u.loaded = true;
        u.status = load_tables();
        bool read = u.tables.b[0] == 1;
        fight_log("costume tables: %s%s",
                  read ? "" : "not read -- every customized costume is the default one: ", u.status.c_str());
    }
    if (u.tables.b[0] != 1) {
        if (message) *message = "the game's item tables could not be read";
        return false;
    }
    if (character < 0 || character >= static_cast<int32_t>(PACK_ITEM_CHARACTERS)) {
        if (message) *message = "item character unknown";
        return false;
    }
    ItemList list = game_item_list(static_cast<uint32_t>(character));
    const CostumeItemTable* t[3] = {u.tables.costume(character, 0), u.tables.costume(character, 1),
                                    u.tables.costume(character, 2)};
    return game_costume_block_check(block, list, t, message);
}

const std::string& game_pack_status() {
    return g_pack.status;
}
// All zero until a validation has loaded them, so check b[0] before relying on the contents.
const ItemTables& game_pack_tables() {
    return g_pack.tables;
}

std::string game_pack_guest_path(const char* title_id) {
    return std::string("/dev_hdd0/game/") + (title_id && *title_id ? title_id : "") + "/USRDIR/" +
           PACK_FILE_NAME;
}

void game_pack_map_addresses() {
    g_pack.item_lists = game_addr(PACK_ITEM_LISTS_US, 1);
    g_pack.file_table = game_addr(PACK_FILE_TABLE_US, 1);
    g_pack.model_table = game_addr(PACK_MODEL_TABLE_US, 1);
}

// The mapped addresses are kept, so the next validation can load again without another
// game_pack_map_addresses call.
void game_pack_reset() {
    PackUnit& u = g_pack;
    u.loaded = false;
    u.status.clear();
    std::memset(u.tables.b, 0, sizeof u.tables.b);
}
