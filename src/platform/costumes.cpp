/*
 * Puts both players' costume blocks into guest memory for a match and later checks that they
 * survived the loading. A player's save is cut into one block per character, packed into a compact
 * table and, online, offered to the opponent. Applying resolves one block per player from a table
 * or a recording, writes it and keeps a copy with a chained hash. Init must have resolved the
 * addresses first, and the send step fills the player's own table, so it has to come before
 * applying.
 */
#include "src/platform/costumes.h"

#include <cstdio>
#include <cstring>

#include "host/fs.h"
#include "src/core/pending.h"
#include "src/core/replay_playback_slots.h"
#include "src/platform/control_slots.h"
#include "src/platform/guest_diag.h"
#include "src/platform/qv_addr.h"
#include "src/platform/session_glue.h"

namespace {

constexpr uint8_t kMagic[4] = {'Q', 'V', 'C', 'O'};
constexpr uint8_t kVersion = 1;
// A part word of 0 or 0xFFFF means nothing worn; for colours only 0xFF does, so colour 0 counts as
// a choice.
constexpr uint16_t kNoPart = 0xFFFF;
constexpr uint8_t kNoColour = 0xFF;
constexpr int kPlayers = 2;

// State kept between the send, apply and check steps. The last_ arrays describe each player's
// previous apply; a model of -1 means there is nothing to compare.
struct CostumeUnit {
    std::vector<uint8_t> own;
    std::string own_description;
    bool offline_once = false;
    CostumeData data{};
    bool written = false, check_done = false;
    int64_t last_model[kPlayers] = {-1, -1};
    int32_t last_match[kPlayers] = {0, 0};
    uint64_t last_hash[kPlayers] = {0, 0};
    uint64_t last_peer_hash = 0;
    uint32_t vs_data = 0, fighters = 0;
};
CostumeUnit g_unit;

uint16_t costume_be16(const uint8_t* p) {
    // High byte first: 0x01 0x2C gives 0x012C, whatever the host's byte order.
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

bool all_zero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (p[i]) return false;
    return true;
}

// The entry of `character` in a valid table, or null.
const uint8_t* table_entry(const uint8_t* table, size_t size, int32_t character) {
    uint32_t n = table[5];
    for (uint32_t i = 0; i < n; i++) {
        const uint8_t* e = table + COSTUME_TABLE_HEADER + COSTUME_TABLE_ENTRY * i;
        // The result points into the caller's table, past the id byte, and lives only as long as
        // that table.
        if (e[0] == character) return e + 1;
    }
    (void)size;
    return nullptr;
}

std::string hex_list(const uint8_t* table, const char* lead) {
    std::string out;
    char item[8];
    for (uint32_t i = 0; i < table[5]; i++) {
        // A space goes before an item unless it is the first and the lead is empty: ids 3 and 10
        // give "03 0A", or " 03 0A" with a lead. The lead text itself is not copied.
        std::snprintf(item, sizeof item, "%s%02X", i || *lead ? " " : "",
                      table[COSTUME_TABLE_HEADER + COSTUME_TABLE_ENTRY * i]);
        out += item;
    }
    return out;
}

uint32_t model_row(uint32_t character) {
    return game_addr(PACK_MODEL_TABLE_US, 1) + PACK_MODEL_ROW * character;
}

std::string worn_description(const uint8_t* block, bool custom, int64_t m, int32_t character) {
    if (!custom) return "default";
    char text[160];
    int k = -1;
    if (character >= 0 && character < static_cast<int32_t>(PACK_ITEM_CHARACTERS)) {
        uint32_t row = model_row(static_cast<uint32_t>(character));
        uint32_t list = game_peek32(row);
        // The count is the upper half of the row's second word: 0x00030000 means 3.
        uint16_t count = static_cast<uint16_t>(game_peek32(row + 4) >> 16);
        for (uint32_t j = 0; j < count && j < PACK_COSTUMES && k < 0; j++) {
            uint32_t a = list + 4 * j;
            // Entries outside the accepted pointer range are skipped rather than read, and the
            // loop ends at the first match because k is then no longer negative.
            if (a < PACK_GUEST_LOW || a > 0x1075FFFC) continue;
            // Compared as 64-bit values so that an unknown model, -1, cannot equal a guest word of
            // 0xFFFFFFFF.
            if (int64_t{game_peek32(a)} == m) k = static_cast<int>(j);
        }
    }
    if (k < 0) {
        std::snprintf(text, sizeof text, "model 0x%X is none of item character %d's costumes",
                      static_cast<uint32_t>(m), character);
        return text;
    }
    std::string worn;
    if (game_costume_worn_text(block, k, &worn)) {
        std::snprintf(text, sizeof text, "costume %d (model 0x%X): ", k + 1, static_cast<uint32_t>(m));
        return text + worn;
    }
    // The model's own costume has nothing on, so the other customized records are named by their
    // 1-based numbers, joined by a plus sign as in 1+3.
    std::string others;
    for (int j = 0; j < 3; j++) {
        std::string ignored;
        if (j != k && game_costume_worn_text(block, j, &ignored))
            others += (others.empty() ? "" : "+") + std::to_string(j + 1);
    }
    std::snprintf(text, sizeof text, "costume %d (model 0x%X): nothing worn%s%s", k + 1,
                  static_cast<uint32_t>(m), others.empty() ? "" : ", customized: costume ", others.c_str());
    return text;
}

bool vs_in_range(uint32_t v) {
    return v >= COSTUME_VS_LOW && v <= COSTUME_VS_HIGH;
}

} // namespace

// One worn part or one chosen colour in one of the costume records is enough; the other bytes of a
// record are not looked at.
bool game_costume_block_customized(const uint8_t* b) {
    for (uint32_t k = 0; k < PACK_COSTUMES; k++) {
        const uint8_t* r = b + COSTUME_RECORD_BYTES * k;
        for (uint32_t s = 0; s < PACK_PART_SLOTS; s++) {
            uint16_t w = costume_be16(r + 0x40 + 2 * s);
            if (w != 0 && w != kNoPart) return true;
        }
        for (uint32_t q = 0; q < PACK_COLOUR_SLOTS; q++)
            if (r[0x54 + q] != kNoColour) return true;
    }
    return false;
}

// Zeroes alone would not do: colour 0 reads as a choice, so the part and colour slots are
// overwritten with their empty markers after the clearing.
void game_costume_none_block(uint8_t* b) {
    std::memset(b, 0, CUSTOM_BLOCK_BYTES);
    for (uint32_t k = 0; k < PACK_COSTUMES; k++) {
        uint8_t* r = b + COSTUME_RECORD_BYTES * k;
        std::memset(r + 0x40, 0xFF, 2 * PACK_PART_SLOTS);
        std::memset(r + 0x54, kNoColour, PACK_COLOUR_SLOTS);
    }
}

// Lays out an 8-byte header (magic, version, count, two zero bytes), then an id byte and a block
// for each customized character. Walking the characters upwards yields the rising ids the validity
// check demands; with characters 2 and 5 customized, the count in byte 5 ends as 2.
std::vector<uint8_t>
game_costume_table_build(const bool (&customized)[PACK_ITEM_CHARACTERS],
                         const uint8_t (&blocks)[PACK_ITEM_CHARACTERS][CUSTOM_BLOCK_BYTES]) {
    std::vector<uint8_t> t(kMagic, kMagic + 4);
    t.push_back(kVersion);
    t.push_back(0);
    t.push_back(0);
    t.push_back(0);
    for (uint32_t i = 0; i < PACK_ITEM_CHARACTERS; i++) {
        if (!customized[i]) continue;
        t.push_back(static_cast<uint8_t>(i));
        t.insert(t.end(), blocks[i], blocks[i] + CUSTOM_BLOCK_BYTES);
        t[5]++;
    }
    return t;
}

bool game_costume_table_valid(const uint8_t* t, size_t size) {
    if (size < COSTUME_TABLE_HEADER || size > COSTUME_TABLE_MAX || std::memcmp(t, kMagic, 4) != 0 ||
        t[4] != kVersion || t[6] != 0 || t[7] != 0)
        return false;
    uint32_t n = t[5];
    // The length must match the count exactly, so reading the ids below and the entries later
    // stays inside the table.
    if (n > PACK_ITEM_CHARACTERS || size != COSTUME_TABLE_HEADER + COSTUME_TABLE_ENTRY * n) return false;
    int32_t previous = -1;
    for (uint32_t i = 0; i < n; i++) {
        int32_t c = t[COSTUME_TABLE_HEADER + COSTUME_TABLE_ENTRY * i];
        // Strictly rising ids rule out duplicates: 2, 5 passes, while 5, 2 and 5, 5 fail.
        if (c > 34 || c <= previous) return false;
        previous = c;
    }
    return true;
}

std::vector<uint8_t> game_costume_table_from_bytes(const uint8_t* save, size_t size, bool readable,
                                                   std::string* description) {
    bool none[PACK_ITEM_CHARACTERS] = {};
    // Static storage is shared between calls, so calls must not overlap. On the early returns its
    // old contents do not matter, because no character is flagged.
    static uint8_t blocks[PACK_ITEM_CHARACTERS][CUSTOM_BLOCK_BYTES];
    if (!readable || size == 0) {
        *description = "the save cannot be read";
        return game_costume_table_build(none, blocks);
    }
    if (size != COSTUME_SAVE_BYTES) {
        *description = "not a SYS-DATA of this game";
        return game_costume_table_build(none, blocks);
    }
    bool customized[PACK_ITEM_CHARACTERS] = {};
    std::string list;
    int count = 0;
    char item[8];
    for (uint32_t i = 0; i < PACK_ITEM_CHARACTERS; i++) {
        std::memcpy(blocks[i], save + COSTUME_SAVE_BLOCKS + CUSTOM_BLOCK_BYTES * i, CUSTOM_BLOCK_BYTES);
        customized[i] = game_costume_block_customized(blocks[i]);
        if (!customized[i]) continue;
        std::snprintf(item, sizeof item, "%s%02X", count ? " " : "", i);
        list += item;
        count++;
    }
    char text[200];
    std::snprintf(text, sizeof text, "%d character(s) customized%s%s", count, count ? ": " : "",
                  list.c_str());
    *description = text;
    return game_costume_table_build(customized, blocks);
}

std::vector<uint8_t> game_costume_table_from_save(const char* variable, std::string* description) {
    NetEnvText path_env = net_getenv(variable);
    const char* path = path_env.c_str();
    // Unset, empty and "0" mean the same: a valid table with no entries, not an error.
    if (!path || !*path || !std::strcmp(path, "0")) {
        *description = "no save given";
        bool none[PACK_ITEM_CHARACTERS] = {};
        static const uint8_t blocks[PACK_ITEM_CHARACTERS][CUSTOM_BLOCK_BYTES] = {};
        return game_costume_table_build(none, blocks);
    }
    std::vector<uint8_t> bytes;
    std::FILE* f = host_fs_open(path, "rb");
    if (f) {
        std::vector<uint8_t> piece(COSTUME_SAVE_PIECE);
        size_t n;
        // Reading stops soon after the expected size is passed: an oversized file still fails the
        // exact size test without being loaded whole.
        while (bytes.size() <= COSTUME_SAVE_BYTES && (n = std::fread(piece.data(), 1, piece.size(), f)) > 0)
            bytes.insert(bytes.end(), piece.begin(), piece.begin() + static_cast<long>(n));
        std::fclose(f);
    }
    return game_costume_table_from_bytes(bytes.data(), bytes.size(), f != nullptr, description);
}

// Chooses one player's block and returns whether it is custom. A false return still leaves a
// filled block in out, and message says why, so the caller can write the result either way.
bool game_costume_resolve(uint8_t* out, int32_t character, const uint8_t* table, size_t size, bool replay,
                          const uint8_t* recorded, CostumeValidator validate, std::string* message) {
    game_costume_none_block(out);
    *message = "nothing customized";
    bool known = character >= 0 && character <= 34;
    const uint8_t* candidate = nullptr;
    std::string taken;
    if (replay) {
        // A recording without costume data, or with only zero bytes, gets a zeroed block instead
        // of the none block with its 0xFF markers.
        if (!recorded || all_zero(recorded, CUSTOM_BLOCK_BYTES)) {
            std::memset(out, 0, CUSTOM_BLOCK_BYTES);
            *message = "default (legacy replay)";
            return false;
        }
        if (!known) {
            *message = "item character unknown";
            return false;
        }
        candidate = recorded;
        taken = "custom (replay)";
    } else {
        // Checked before the lookup, which takes the entry count from the table without testing
        // it.
        if (!table || !game_costume_table_valid(table, size)) {
            *message = known ? "no table (not a valid one)" : "item character unknown";
            return false;
        }
        if (!known) {
            *message = "item character unknown";
            return false;
        }
        candidate = table_entry(table, size, character);
        if (!candidate) return false;
        taken = "custom";
    }
    std::string why;
    // The candidate is copied only after passing; on refusal the none block stays and the
    // validator's reason becomes the message.
    if (!validate(candidate, character, &why)) {
        *message = why;
        return false;
    }
    std::memcpy(out, candidate, CUSTOM_BLOCK_BYTES);
    *message = taken;
    return true;
}

// Writes the text even when nothing is worn and reports that through the result. Empty slots show
// as a dash; part 0x000A prints as 0A and colour 10 as 10.
bool game_costume_worn_text(const uint8_t* block, int k, std::string* text) {
    const uint8_t* r = block + COSTUME_RECORD_BYTES * k;
    bool any = false;
    char item[8];
    std::string out = "parts ";
    for (uint32_t s = 0; s < PACK_PART_SLOTS; s++) {
        uint16_t w = costume_be16(r + 0x40 + 2 * s);
        bool worn = w != 0 && w != kNoPart;
        any |= worn;
        std::snprintf(item, sizeof item, "%02X", w);
        out += (s ? "," : "") + std::string(worn ? item : "-");
    }
    out += " colours ";
    for (uint32_t q = 0; q < PACK_COLOUR_SLOTS; q++) {
        uint8_t c = r[0x54 + q];
        any |= c != kNoColour;
        std::snprintf(item, sizeof item, "%u", c);
        out += (q ? "," : "") + std::string(c != kNoColour ? item : "-");
    }
    *text = out;
    return any;
}

void game_costume_table_send(uint32_t frame, int32_t kind) {
    CostumeUnit& u = g_unit;
    if (kind == COSTUME_REPLAY) return;
    if (kind == COSTUME_ONLINE) {
        if (net_api_costume_table_offered()) return;
        u.own = game_costume_table_from_save("QV_COSTUME_SAVE", &u.own_description);
        net_api_offer_costume_table(u.own.data(), u.own.size());
        fight_log("frame %u: costumes: this player's table %u bytes (%s), sent to the opponent", frame,
                  static_cast<uint32_t>(u.own.size()), u.own_description.c_str());
        return;
    }
    // Offline play reads this save once until a reset; later matches reuse the table in the unit.
    if (u.offline_once) return;
    u.offline_once = true;
    u.own = game_costume_table_from_save("QV_COSTUME_SAVE", &u.own_description);
    fight_log("frame %u: costumes (offline): P1's table %u bytes (%s)", frame,
              static_cast<uint32_t>(u.own.size()), u.own_description.c_str());
}

bool game_costume_table_ready(int32_t kind) {
    // Online, both directions must be finished: the opponent's table is here and this player's is
    // reported delivered. The null buffer only asks whether the table is present.
    return kind != COSTUME_ONLINE ||
           (net_api_peer_costume_table(nullptr, 0, nullptr) && net_api_costume_table_delivered());
}

void game_costumes_apply(uint32_t frame, int32_t kind, int32_t match) {
    CostumeUnit& u = g_unit;
    // Cleared first, so that an early return leaves no data from the previous match on offer.
    u.written = u.check_done = false;
    uint32_t v = game_peek32(u.vs_data);
    if (!vs_in_range(v)) {
        fight_log("frame %u: costumes: VS custom data pointer 0x%08X unexpected, left alone", frame, v);
        return;
    }
    std::vector<uint8_t> table[kPlayers];
    uint8_t recorded[2 * CUSTOM_BLOCK_BYTES] = {};
    bool have_recorded = false;
    if (kind == COSTUME_REPLAY) {
        have_recorded = replay_recorded_costumes(static_cast<uint32_t>(match), recorded) == 1;
    } else if (kind == COSTUME_OFFLINE) {
        table[0] = u.own;
        std::string ignored;
        // The second player's save is read afresh at each offline apply, unlike the first
        // player's.
        table[1] = game_costume_table_from_save("QV_COSTUME_SAVE2", &ignored);
    } else if (kind == COSTUME_ONLINE) {
        uint32_t local = hook_local_player() & 1;
        table[local] = u.own;
        std::vector<uint8_t> peer(COSTUME_TABLE_MAX);
        int size = 0;
        if (!net_api_peer_costume_table(peer.data(), peer.size(), &size)) {
            fight_log("frame %u: costumes: the opponent's table is missing -- default costumes for both",
                      frame);
            // The local table is dropped too; otherwise this player alone would appear customized.
            table[local].clear();
        } else {
            peer.resize(static_cast<size_t>(size));
            table[1 - local] = peer;
            uint64_t h = game_fnv1a64(peer.data(), peer.size());
            if (!peer.empty() && h != u.last_peer_hash) {
                u.last_peer_hash = h;
                std::string what;
                if (!game_costume_table_valid(peer.data(), peer.size()))
                    what = "not a valid table";
                else if (peer[5] == 0)
                    what = "nothing customized";
                else
                    what = std::to_string(peer[5]) + " character(s) customized:" + hex_list(peer.data(), " ");
                fight_log("frame %u: costumes: the opponent's table %u bytes (%s)", frame,
                          static_cast<uint32_t>(peer.size()), what.c_str());
            }
        }
    }
    int32_t models[kPlayers] = {-1, -1};
    fight_player_models(models);
    // Hashing nothing gives the start value; each block is then chained on, P1 before P2, and the
    // later check must follow the same order.
    uint64_t running = game_fnv1a64(nullptr, 0);
    std::string written_text, worn_text;
    for (int p = 0; p < kPlayers; p++) {
        uint32_t a = game_peek32(u.fighters), fighter = 0;
        int32_t character = -1;
        if (a >= COSTUME_VS_LOW && a <= COSTUME_FIGHTERS_HIGH) {
            fighter = game_peek32(a + 4 * static_cast<uint32_t>(p));
            if (fighter >= COSTUME_VS_LOW && fighter <= COSTUME_FIGHTER_HIGH) {
                // The 16-bit id sits in the upper half of the word read; one out of range leaves
                // character at -1, which resolves to a default block.
                uint16_t ic = static_cast<uint16_t>(game_peek32(fighter + COSTUME_ITEM_CHAR_OFFSET) >> 16);
                if (ic < PACK_ITEM_CHARACTERS) character = ic;
            }
        }
        uint8_t block[CUSTOM_BLOCK_BYTES];
        std::string message;
        bool custom = game_costume_resolve(
            block, character, table[p].data(), table[p].size(), kind == COSTUME_REPLAY,
            have_recorded ? recorded + CUSTOM_BLOCK_BYTES * p : nullptr, game_costume_validate, &message);
        std::memcpy(vm_base + v + COSTUME_P2_OFFSET * static_cast<uint32_t>(p), block, CUSTOM_BLOCK_BYTES);
        std::memcpy(p == 0 ? u.data.p1 : u.data.p2, block, CUSTOM_BLOCK_BYTES);
        running = game_fnv1a64(block, CUSTOM_BLOCK_BYTES, running);
        uint64_t hp = game_fnv1a64(block, CUSTOM_BLOCK_BYTES);
        int64_t m = models[p];
        // Tested against the previous apply, so it has to come before the last_ values are
        // replaced below.
        if (u.last_model[p] >= 0 && u.last_model[p] == m && u.last_hash[p] != hp)
            fight_log(
                "frame %u: costumes: P%d has the same model (0x%X) as in match %d of this game but another "
                "block (%016llX, was %016llX): without a visit to the title since, the game keeps the "
                "fighter "
                "it loaded and shows that match's look",
                frame, p + 1, static_cast<uint32_t>(m), u.last_match[p], static_cast<unsigned long long>(hp),
                static_cast<unsigned long long>(u.last_hash[p]));
        u.last_model[p] = m;
        u.last_match[p] = match;
        u.last_hash[p] = hp;
        char text[96];
        std::snprintf(text, sizeof text, "%sP%d item char %d (fighter 0x%08X): ", p ? ", " : "", p + 1,
                      character, fighter);
        written_text += text + message;
        worn_text += std::string(p ? "; " : "") + "P" + std::to_string(p + 1) + " " +
                     worn_description(block, custom, m, character);
    }
    u.data.hash = running;
    // Set once both blocks and their hash are complete; from here on the data can be fetched and
    // checked.
    u.written = true;
    fight_log("frame %u: costumes written: %s; blocks hash %016llX", frame, written_text.c_str(),
              static_cast<unsigned long long>(running));
    fight_log("frame %u: costumes worn: %s", frame, worn_text.c_str());
}

const CostumeData* game_costume_data() {
    return g_unit.written ? &g_unit.data : nullptr;
}

void game_costume_check(uint32_t frame) {
    CostumeUnit& u = g_unit;
    if (!u.written || u.check_done) return;
    // Spent before the pointer test, so each apply gets one check at most.
    u.check_done = true;
    uint32_t v = game_peek32(u.vs_data);
    if (!vs_in_range(v)) return;
    uint64_t h = game_fnv1a64(vm_base + v, CUSTOM_BLOCK_BYTES);
    h = game_fnv1a64(vm_base + v + COSTUME_P2_OFFSET, CUSTOM_BLOCK_BYTES, h);
    if (h == u.data.hash)
        fight_log("frame %u: costumes: blocks hash %016llX after the loading", frame,
                  static_cast<unsigned long long>(h));
    else
        fight_log("frame %u: costumes: the VS custom data changed during the loading (hash %016llX, written "
                  "%016llX)",
                  frame, static_cast<unsigned long long>(h), static_cast<unsigned long long>(u.data.hash));
}

void game_costume_init() {
    g_unit.vs_data = game_addr(COSTUME_VS_DATA_US, 1);
    g_unit.fighters = game_addr(COSTUME_FIGHTERS_US, 1);
    game_pack_map_addresses();
}

// The resolved addresses are carried over, because only init sets them and a fresh unit would hold
// 0. The rest is forgotten, including that the offline save was read.
void game_costume_reset() {
    uint32_t vs = g_unit.vs_data, fighters = g_unit.fighters;
    g_unit = CostumeUnit{};
    g_unit.vs_data = vs;
    g_unit.fighters = fighters;
}
