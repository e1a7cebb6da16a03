/*
 * Puts player names, ranks and records into the game's HUD block in guest memory, and lets a
 * banner be replaced for a while and put back. The block is looked up anew on each call, and
 * nothing is written when its pointer looks wrong. hud_save_names has to run first: hud_set_name
 * and hud_restore_names do nothing without the copy it leaves in g_banners. Restoring uses that
 * copy up, while hud_reset drops it without touching the HUD.
 */
#include "control/hud_identity.h"

#include <cinttypes>
#include <cstring>
#include <string>

#include "control/df_addrs.h"
#include "control/driver_state.h"
#include "src/core/memory/hle_store.h"
#include "src/platform/control_slots.h"
#include "src/platform/guest_diag.h"

namespace {

constexpr size_t kTextKept = 23;
constexpr char kUnprintable = '?';

struct Banners {
    // The game's own banner text, 16-bit units in host byte order.
    uint16_t units[2][HUD_BANNER_UNITS] = {};
    uint8_t rank[2] = {};
    bool saved = false;
    std::string shown[2];
};
Banners g_banners;

uint32_t part(uint32_t block, int player) {
    return block + static_cast<uint32_t>(player) * HUD_PLAYER_BYTES;
}

void write_banner(uint32_t at, const std::string& text) {
    // Clears the whole banner first so that a shorter name leaves no tail of a longer one.
    for (uint32_t i = 0; i < HUD_BANNER_UNITS; i++)
        hle_store_be16(at + 2 * i, 0);
    for (size_t i = 0; i < text.size() && i < FIGHT_NAME_MAX; i++) {
        auto c = static_cast<unsigned char>(text[i]);
        // Works byte by byte: whatever lies outside printable ASCII shows '?', so a two-byte UTF-8
        // letter shows two.
        hle_store_be16(at + 2 * static_cast<uint32_t>(i), c >= 32 && c <= 126 ? c : kUnprintable);
    }
}

uint16_t peek16(uint32_t a) {
    // Guest memory is big-endian: the bytes 0x00 0x41 read as 0x0041.
    return static_cast<uint16_t>(vm_base[a] << 8 | vm_base[a + 1]);
}

} // namespace

uint32_t hud_block() {
    uint32_t p = game_peek32(df_addrs.hud_pointer);
    // The upper limit leaves room for both players' parts behind the pointer; 0 tells callers
    // there is no usable block.
    return p >= HUD_POINTER_MIN && p <= HUD_POINTER_MAX - 2 * HUD_PLAYER_BYTES ? p : 0;
}

void hud_write_identity(const FightSpec& fight, uint32_t frame) {
    if (!fight.identity_given && !fight.records_given) return;
    uint32_t block = hud_block();
    if (!block) {
        fight_log("HUD identity: custom data pointer 0x%08X unexpected, left alone",
                  game_peek32(df_addrs.hud_pointer));
        return;
    }
    const std::string* names[2] = {&fight.name1, &fight.name2};
    int32_t ranks[2] = {fight.rank1, fight.rank2};
    for (int p = 0; p < 2; p++) {
        // An empty name or a rank of -1 leaves what the game has there.
        if (!names[p]->empty()) write_banner(part(block, p) + HUD_BANNER, *names[p]);
        if (ranks[p] >= 0) vm_base[part(block, p) + HUD_RANK] = static_cast<uint8_t>(ranks[p]);
    }
    fight_log("frame %u: HUD identity: P1 '%s' rank %d, P2 '%s' rank %d", frame, fight.name1.c_str(),
              fight.rank1, fight.name2.c_str(), fight.rank2);
    if (!fight.records_given) return;
    // Lets fight_spec_from_env ask for zeros in a later fight that brings no records.
    fight_driver.records_shown = true;
    uint64_t counts[2][2] = {{fight.wins1, fight.losses1}, {fight.wins2, fight.losses2}};
    uint32_t was[2][2];
    long long now[2][2];
    for (int p = 0; p < 2; p++)
        for (int k = 0; k < 2; k++) {
            uint32_t at = part(block, p) + (k == 0 ? HUD_RECORD1 : HUD_RECORD2);
            // Read before the store so that the log can show the value being replaced.
            was[p][k] = game_peek32(at);
            // "None" is all ones: as a signed count it is negative and shows 0.
            long long v = static_cast<long long>(counts[p][k]);
            now[p][k] = v;
            hle_store_be32(at, v < 0 ? 0 : static_cast<uint32_t>(v));
        }
    fight_log("frame %u: HUD records: P1 %lld-%lld, P2 %lld-%lld (was %u-%u, %u-%u)", frame, now[0][0],
              now[0][1], now[1][0], now[1][1], was[0][0], was[0][1], was[1][0], was[1][1]);
}

void hud_save_names() {
    uint32_t block = hud_block();
    if (!block) return;
    for (int p = 0; p < 2; p++) {
        for (uint32_t i = 0; i < HUD_BANNER_UNITS; i++)
            g_banners.units[p][i] = peek16(part(block, p) + HUD_BANNER + 2 * i);
        g_banners.rank[p] = vm_base[part(block, p) + HUD_RANK];
        // Forgets the last shown text so that the next hud_set_name writes again.
        g_banners.shown[p].clear();
    }
    g_banners.saved = true;
}

void hud_restore_names() {
    uint32_t block = hud_block();
    // Without a block the saved copy is kept, so a later call can still restore it.
    if (!block || !g_banners.saved) return;
    for (int p = 0; p < 2; p++) {
        for (uint32_t i = 0; i < HUD_BANNER_UNITS; i++)
            hle_store_be16(part(block, p) + HUD_BANNER + 2 * i, g_banners.units[p][i]);
        vm_base[part(block, p) + HUD_RANK] = g_banners.rank[p];
    }
    g_banners.saved = false;
}

void hud_set_name(int player, const char* text) {
    if (player < 0 || player > 1) return;
    uint32_t block = hud_block();
    // A saved copy is required because a null text must be able to bring the original back.
    if (!block || !g_banners.saved) return;
    uint32_t at = part(block, player) + HUD_BANNER;
    if (text) {
        // A text equal to the remembered one is not written again.
        if (g_banners.shown[player] == text) return;
        write_banner(at, text);
        g_banners.shown[player] = std::string(text).substr(0, kTextKept);
        return;
    }
    // A null text puts the saved banner back but keeps the copy valid for further changes; the
    // rank is not touched.
    for (uint32_t i = 0; i < HUD_BANNER_UNITS; i++)
        hle_store_be16(at + 2 * i, g_banners.units[player][i]);
    g_banners.shown[player].clear();
}

void hud_reset() {
    g_banners = Banners{};
}
