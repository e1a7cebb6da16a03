// The offline aid that presses START after each round, on the port the fighters are played from.
#include <cstdlib>
#include <cstring>

#include "src/core/pending.h"
#include "src/platform/guest_diag.h"
#include "src/platform/hook_state.h"
#include "src/platform/match_rules.h"
#include "src/platform/mode_manager.h"

namespace {

constexpr uint16_t kPadSelect = 0x0100, kPadStart = 0x0800, kEvidenceMask = 0xF0F0;
constexpr uint32_t kSkipPhaseFight = 17, kSkipRoundFought = 5, kSkipRoundStateMax = 31;
constexpr uint32_t kPulsePeriod = 20, kPulseFrames = 3, kMissLimit = 5;
constexpr uint32_t kGoodPresses = 4, kGoodPercent = 75;
constexpr uint32_t kTypeBoth = 4, kTypeNone1 = 2, kTypeNone2 = 10;
constexpr uint32_t kInput1 = 1750, kInput2 = 4006;

struct Port {
    uint16_t last = 0, pending = 0;
    uint32_t misses = 0, presses = 0, seen = 0;
};
struct Aid {
    bool read = false, on = false, trace = false;
    uint32_t calls = 0;
    uint32_t traced[5] = {~0u, ~0u, ~0u, ~0u, ~0u};
    Port port[2];
    uint32_t part_frames = 0, part = 0, last_round = 0;
    uint32_t logged_select = 0, logged_press = 0;
};
Aid g_aid;

bool env_is_one(const char* name) {
    NetEnvText v_env = net_getenv(name);
    const char* v = v_env.c_str();
    return v && std::strcmp(v, "1") == 0;
}

uint16_t swapped(uint16_t v) {
    return static_cast<uint16_t>(v << 8 | v >> 8);
}

void port_evidence(uint16_t* words[2], bool fight_round) {
    if (!fight_round) {
        g_aid.port[0] = g_aid.port[1] = Port{};
        return;
    }
    uint32_t block = hook_addrs.fighter_word;
    uint16_t inputs[2] = {
        static_cast<uint16_t>(swapped(static_cast<uint16_t>(game_peek32(block + kInput1) >> 16)) &
                              kEvidenceMask),
        static_cast<uint16_t>(swapped(static_cast<uint16_t>(game_peek32(block + kInput2) >> 16)) &
                              kEvidenceMask)};
    for (int i = 0; i < 2; i++) {
        Port& p = g_aid.port[i];
        uint16_t masked = *words[i] & kEvidenceMask;
        if (masked != 0 && masked != p.last) {
            p.presses++;
            p.pending = masked;
            p.misses = 0;
        }
        p.last = masked;
        if (p.pending == 0) continue;
        if (p.pending == inputs[0] || p.pending == inputs[1]) {
            p.seen++;
            p.pending = 0;
        } else if (++p.misses >= kMissLimit) {
            p.pending = 0;
        }
    }
}

} // namespace

bool hook_offline_port_good(uint32_t presses, uint32_t seen) {
    return presses >= kGoodPresses && seen * 100 >= presses * kGoodPercent;
}

bool hook_offline_auto_skip_on() {
    Aid& a = g_aid;
    if (!a.read) {
        a.read = true;
        a.on = env_is_one("QV_AUTO_SKIP_OFFLINE");
        a.trace = env_is_one("QV_AUTO_SKIP_TRACE");
        if (a.on) net_log("offline: replays and round endings are skipped (QV_AUTO_SKIP_OFFLINE=1)");
    }
    return a.on;
}

void hook_offline_auto_skip(uint16_t* w1, uint16_t* w2) {
    Aid& a = g_aid;
    if (!hook_offline_auto_skip_on()) return;
    fight_poll_mode_manager(a.calls++);
    int32_t mode = fight_current_mode();
    uint32_t phase = game_peek32(hook_addrs.phase), next = static_cast<uint32_t>(fight_next_mode());
    uint32_t round = game_peek32(hook_addrs.round_state), type = game_peek32(hook_addrs.match_rule);
    uint32_t now[5] = {round, phase, static_cast<uint32_t>(mode), next, type};
    if (a.trace && std::memcmp(now, a.traced, sizeof now) != 0) {
        std::memcpy(a.traced, now, sizeof now);
        net_log("offline auto-skip trace: round state %u phase %u game mode %d next %u game type %u", round,
                phase, mode, next, type);
    }
    uint16_t* words[2] = {w1, w2};
    port_evidence(words, phase == kSkipPhaseFight && round == kSkipRoundFought);
    bool in_part = fight_in_battle_mode() && phase == kSkipPhaseFight && next != MODE_SELECT &&
                   round <= kSkipRoundStateMax && (round == 8 || round == 9 || round == 12);
    if (!in_part) {
        if (a.part_frames != 0)
            net_log("offline auto-skip: the part after round %u lasted %u frames (round state now %u)",
                    a.part, a.part_frames, round);
        a.part_frames = 0;
        return;
    }
    if (a.part_frames++ == 0) a.part++;
    if ((a.part_frames - 1) % kPulsePeriod >= kPulseFrames) return;
    if ((*w1 | *w2) & kPadSelect) {
        if (a.logged_select != a.part)
            net_log("offline auto-skip: SELECT held -- no START (it would be the soft reset), part %u",
                    a.part);
        a.logged_select = a.part;
        return;
    }
    bool good1 = hook_offline_port_good(a.port[0].presses, a.port[0].seen);
    bool good2 = hook_offline_port_good(a.port[1].presses, a.port[1].seen);
    bool p1 = false, p2 = false;
    if (type == kTypeBoth) {
        p1 = p2 = true;
    } else if (type != kTypeNone1 && type != kTypeNone2) {
        p1 = good1 && !good2;
        p2 = good2 && !good1;
    }
    if (p1) *w1 |= kPadStart;
    if (p2) *w2 |= kPadStart;
    if (a.logged_press != a.part) {
        a.logged_press = a.part;
        net_log("offline auto-skip: START %s after a round (round state %u, part %u, game type %u; port "
                "presses seen by "
                "a fighter %u/%u, %u/%u)",
                p1 && p2 ? "pressed on both ports"
                : p1     ? "pressed on port 1"
                : p2     ? "pressed on port 2"
                         : "not pressed (one-player mode, the playing port is not known)",
                round, a.part, type, a.port[0].seen, a.port[0].presses, a.port[1].seen, a.port[1].presses);
    }
}

void hook_offline_auto_skip_reset() {
    g_aid = Aid{};
}
