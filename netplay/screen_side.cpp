/*
 * Works out whether this PC shows the fight mirrored, and turns left and right around in the
 * player's input to match. The update function rereads the settings when the game's phase word
 * changes, then decides from phase, game type, mode and slot, and stores the result in g_state.
 * The input and pad functions only read that stored decision, so they change nothing until an
 * update has turned mirroring on. Environment answers used elsewhere are read once and cached
 * until the test reset.
 */
#include "netplay/screen_side.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "display/live_draw_state.h"
#include "libs/cellPad.h"
#include "netplay/session.h"
#include "src/core/calls/ppu_context.h"
#include "src/core/memory/hle_store.h"
#include "src/core/process/env.h"
#include "src/platform/guest_diag.h"
#include "src/platform/qv_addr.h"

namespace {

constexpr uint32_t kPhaseWordUs = 0x1008F070, kGameTypeUs = 0x1008EBAC;
constexpr uint32_t kP1RecordUs = 0x10090030, kP2RecordUs = 0x10090900;
constexpr uint32_t kPosX = 16, kPosY = 24;
constexpr uint32_t kPhaseFight = 17, kGameTypeNoMirror = 2;
constexpr uint32_t kTraceEvery = 20;
// Pad record: i32 length, then 16-bit entries.
constexpr uint32_t kPadEntries = 4, kEntryDigital = 2, kEntryRightX = 4, kEntryLeftX = 6;
constexpr uint32_t kEntryPressRight = 8, kEntryPressLeft = 9;
constexpr int32_t kPadMirrorMin = 8, kPadPressureMin = 20;

NetScreenSideState g_state;
// Cached answers: -1 means not read yet, then 0 or 1.
int32_t g_online = -1, g_trace = -1, g_always_left = -1;

const char* side_name(int32_t side) {
    return side == NET_SIDE_ALWAYS_LEFT    ? "always left"
           : side == NET_SIDE_ALWAYS_RIGHT ? "always right"
                                           : "as dealt";
}

bool set_not_empty(const char* name) {
    const char* v = env_get(name);
    return v && *v;
}

// Used here only to word a log line; the mirroring decision itself goes by net_mode().
bool online() {
    if (g_online < 0) {
        const char* mode = env_get("QV_NET_MODE");
        g_online =
            set_not_empty("QV_CTL_DIR") || (mode && (!strcasecmp(mode, "host") || !strcasecmp(mode, "join")));
    }
    return g_online == 1;
}

// Both bits are cleared before either is set, so a press of both directions survives: 0x0080
// becomes 0x0020, while 0x00A0 stays 0x00A0.
uint16_t swap_left_right(uint16_t buttons) {
    uint16_t out = buttons & ~(NET_BUTTON_LEFT | NET_BUTTON_RIGHT);
    if (buttons & NET_BUTTON_LEFT) out |= NET_BUTTON_RIGHT;
    if (buttons & NET_BUTTON_RIGHT) out |= NET_BUTTON_LEFT;
    return out;
}

// Guest memory is big-endian, hence the byte swap. There is no range check here, so the caller
// must have checked the address first.
uint16_t peek16(uint32_t address) {
    uint16_t be = 0;
    std::memcpy(&be, vm_base + address, sizeof be);
    return __builtin_bswap16(be);
}

// Copies the bit pattern into a float; a plain cast would convert the integer's value instead.
float peek_float(uint32_t address) {
    uint32_t bits = game_peek32(address);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

void trace(uint32_t phase) {
    if (phase != kPhaseFight || g_trace != 1) return;
    uint32_t n = g_state.trace_counter++;
    // The counter moves only during a traced fight, so lines appear for counts 0, 20, 40 and so
    // on.
    if (n % kTraceEvery) return;
    static const uint32_t p1 = game_addr(kP1RecordUs, 1), p2 = game_addr(kP2RecordUs, 1);
    float x1 = peek_float(p1 + kPosX), y1 = peek_float(p1 + kPosY);
    float x2 = peek_float(p2 + kPosX), y2 = peek_float(p2 + kPosY);
    float dist = std::sqrt((x1 - x2) * (x1 - x2) + (y1 - y2) * (y1 - y2));
    std::fprintf(stderr, "[always-left] trace %u mirrored=%d P1 %.0f %.0f P2 %.0f %.0f dist %.0f\n", n,
                 g_state.mirrored & 1, x1, y1, x2, y2, dist);
}

} // namespace

bool net_parse_bool(const char* text) {
    if (!text) return false;
    for (const char* yes : {"1", "on", "true", "yes"})
        if (!strcasecmp(text, yes)) return true;
    return false;
}

// A non-null screen_side settles the matter even when it is empty or unknown: null with "on" gives
// always left, but "middle" with "on" gives as dealt.
int32_t net_parse_screen_side(const char* screen_side, const char* always_left) {
    if (!screen_side) return net_parse_bool(always_left) ? NET_SIDE_ALWAYS_LEFT : NET_SIDE_AS_DEALT;
    if (!strcasecmp(screen_side, "left")) return NET_SIDE_ALWAYS_LEFT;
    if (!strcasecmp(screen_side, "right")) return NET_SIDE_ALWAYS_RIGHT;
    return NET_SIDE_AS_DEALT;
}

// True for either forced side, "right" included, since both codes are non-zero.
bool net_screen_side_always_left_impl() {
    if (g_always_left < 0)
        g_always_left = net_parse_screen_side(env_get("QV_SCREEN_SIDE"), env_get("QV_ALWAYS_LEFT")) != 0;
    return g_always_left == 1;
}

// Only emptiness is tested, so a variable set to "0" counts as set.
bool net_fight_script_env_set_impl() {
    for (const char* name : {"QV_FIGHT", "QV_FIGHT_FILE", "QV_DF_SCRIPT", "QV_DF_SCRIPT2"})
        if (set_not_empty(name)) return true;
    return false;
}

void net_update_screen_side_impl() {
    NetScreenSideState& s = g_state;
    if (g_trace < 0) {
        const char* t = env_get("QV_ALWAYS_LEFT_TRACE");
        g_trace = t && t[0] == '1';
    }
    static const uint32_t phase_addr = game_addr(kPhaseWordUs, 1), type_addr = game_addr(kGameTypeUs, 1);
    uint32_t phase = game_peek32(phase_addr);
    // last_phase is 64 bits wide and starts at -1, which no 32-bit phase can equal, so the first
    // call always reads the settings. A setting changed in mid-phase waits for the next phase.
    if (phase != s.last_phase) {
        s.last_phase = phase;
        int32_t side =
            net_parse_screen_side(net_getenv("QV_SCREEN_SIDE").c_str(), net_getenv("QV_ALWAYS_LEFT").c_str());
        NetEnvText casual_text = net_getenv("QV_NET_CASUAL");
        bool casual = casual_text && casual_text.text == "1";
        if (side != s.side || (side != NET_SIDE_AS_DEALT && casual != s.casual))
            net_log("screen side: %s%s", side_name(side),
                    side != NET_SIDE_AS_DEALT && !casual && online() ? " (disabled: casual matches only)"
                                                                     : "");
        s.side = side;
        s.enabled = side != NET_SIDE_AS_DEALT;
        s.casual = casual;
    }
    // With no side asked for there is still work while the picture is mirrored, because it must be
    // turned back, or while tracing is on.
    if (s.side == NET_SIDE_AS_DEALT && !s.mirrored && g_trace != 1) return;
    uint32_t mode = net_mode();
    bool replay = net_replay_mode();
    uint32_t slot = net_player_slot();
    uint32_t game_type = game_peek32(type_addr);
    // The slot whose picture has to be flipped to give the wanted side: 1 for always left, 0 for
    // always right. A player in slot 0 who wants left therefore keeps the normal picture.
    s.mirror_port = s.side != NET_SIDE_ALWAYS_RIGHT ? 1 : 0;
    bool applies = s.side != NET_SIDE_AS_DEALT && !replay && phase == kPhaseFight &&
                   game_type != kGameTypeNoMirror && (mode == NET_MODE_HOST || mode == NET_MODE_JOIN) &&
                   s.casual;
    uint8_t mirrored = applies && slot == static_cast<uint32_t>(s.mirror_port);
    // The display is told only on a change. Leaving the fight phase makes applies false, so the
    // same branch also restores the normal picture.
    if (mirrored != s.mirrored) {
        s.mirrored = mirrored;
        ld_set_mirrored_picture(mirrored);
        net_log("screen side: %s (%s, game type %u)",
                mirrored ? "the fight is shown mirrored, left/right swapped" : "normal picture",
                mode >= NET_MODE_HOST ? (slot == 0 ? "P1" : "P2") : "offline", game_type);
    }
    trace(phase);
}

void net_mirror_input(NetInput* result, NetInput* source) {
    if (g_state.mirrored & 1) {
        source->buttons = swap_left_right(source->buttons);
        // The complement of a byte is 255 minus its value: 0 becomes 255 and 128 becomes 127. The
        // cast drops the high bits that integer promotion adds.
        source->lx = static_cast<uint8_t>(~source->lx);
        source->rx = static_cast<uint8_t>(~source->rx);
    }
    *result = *source;
}

// Only the pad port with the same number as the mirrored slot is changed; other ports keep their
// data.
void net_mirror_guest_pad_data(uint32_t port, uint32_t address) {
    if (!address || port != static_cast<uint32_t>(g_state.mirror_port) || !(g_state.mirrored & 1)) return;
    // The record comes from the guest: only one wholly inside open guest memory is touched.
    constexpr uint32_t kRecordBytes = kPadEntries + 2 * (kEntryPressLeft + 1);
    // The span is 24 bytes, 4 for the length and 20 for ten entries. It is checked in full before
    // the length is read, even if the record turns out shorter.
    if (!game_peek_ok(address, kRecordBytes)) return;
    int32_t length = static_cast<int32_t>(game_peek32(address));
    // The length is signed, so a negative value is also turned away here. A length of 8 covers
    // entries 0 to 7, which include both sticks at 4 and 6.
    if (length < kPadMirrorMin) return;
    auto entry = [address](uint32_t i) { return address + kPadEntries + 2 * i; };
    uint16_t digital = peek16(entry(kEntryDigital));
    // Both direction bits lie in the low byte; the high byte is put back as it was.
    hle_store_be16(entry(kEntryDigital), (digital & 0xFF00) | swap_left_right(digital & 0xFF));
    for (uint32_t i : {kEntryRightX, kEntryLeftX})
        hle_store_be16(entry(i), static_cast<uint16_t>(255 - (peek16(entry(i)) & 0xFF)));
    if (length >= kPadPressureMin) {
        // Both pressures are read before either is written, otherwise the second store would copy
        // back the first.
        uint16_t right = peek16(entry(kEntryPressRight)), left = peek16(entry(kEntryPressLeft));
        hle_store_be16(entry(kEntryPressRight), left);
        hle_store_be16(entry(kEntryPressLeft), right);
    }
}

// Register 3 carries the port in and the result out, so the arguments are taken before the call.
// The record is mirrored only after a result of 0.
void net_pad_get_data_always_left_impl(PpuContext* ctx) {
    uint32_t port = static_cast<uint32_t>(ctx->gpr[3]), address = static_cast<uint32_t>(ctx->gpr[4]);
    uint32_t result = pad_lib().get_data(port, address);
    ctx->gpr[3] = result;
    if (result == 0) net_mirror_guest_pad_data(port, address);
}

NetScreenSideState& net_screen_side_state() {
    return g_state;
}

// Clearing the flag alone would leave the display flipped, so the picture is reset too.
void net_screen_side_test_reset() {
    g_state = {};
    g_online = g_trace = g_always_left = -1;
    ld_set_mirrored_picture(false);
}
