/*
 * Runs two frame-by-frame state machines whose whole memory is a ring supplied by the caller: one
 * decides whether START is taken out, passed or pressed, the other which health values to write.
 * Each step reads the slot of frame f - 1, derives new counts and latches from it and the current
 * inputs, and stores them in the slot of f. With nothing kept outside the rings, stepping f again
 * from the same history and inputs gives the same answer. Frames have to be stepped in order,
 * since a gap counts as no history.
 */
#include "src/platform/start_health.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kPhaseFight = 17, kModeSelect = 6;
constexpr uint32_t kPostMatchFrames = 40, kPulsePeriod = 20, kPulseFrames = 3;
constexpr uint32_t kRoundStateMax = 31;
constexpr uint8_t kKindNone = 0, kKindIntro = 1, kKindAfterRound = 2, kBothPressed = 3;
constexpr uint32_t kHoldFrames = 60;
constexpr int32_t kHealthCap = 0x10000;
constexpr uint16_t kCountMax = 0xFFFF;

// Element tables of the two rings (byte offsets).
constexpr uint32_t kStartTag = 0x0000, kStartInFight = 0x4000, kStartDecided = 0x5000, kStartKind = 0x9000;
// The last table holds 4-byte elements and ends at 0xB000 + 4,096 * 4 = 0xF000, exactly the
// buffer's 61,440 bytes, so a further table needs a larger buffer.
constexpr uint32_t kStartPresses = 0xA000, kStartBoth = 0xB000;
constexpr uint32_t kHealthTag = 0x0000, kHealthSelect[2] = {0x4000, 0x6000},
                   kHealthStable[2] = {0x8000, 0xA000};
constexpr uint32_t kHealthValue[2] = {0xC000, 0x10000};

template <typename T> T get(const uint8_t* ring, uint32_t base, uint32_t slot) {
    T v;
    std::memcpy(&v, ring + base + slot * sizeof(T), sizeof v);
    return v;
}
template <typename T> void put(uint8_t* ring, uint32_t base, uint32_t slot, T v) {
    std::memcpy(ring + base + slot * sizeof(T), &v, sizeof v);
}

uint32_t slot_of(uint32_t frame) {
    return frame % HOOK_RING_FRAMES;
}

// Whether frame - 1's slot holds frame - 1.
bool has_previous(const uint8_t* ring, uint32_t tag_base, uint32_t frame) {
    // Tags hold frame + 1, so the tag expected for frame - 1 is frame itself, and a tag of 0
    // matches nothing. Frame 0 is refused first because frame - 1 would wrap.
    return frame != 0 && get<uint32_t>(ring, tag_base, slot_of(frame - 1)) == frame;
}

void store_start(uint8_t* ring, uint32_t frame, uint8_t in_fight, uint32_t decided_at, uint8_t kind,
                 uint8_t presses, uint32_t both) {
    uint32_t s = slot_of(frame);
    put<uint32_t>(ring, kStartTag, s, frame + 1);
    put<uint8_t>(ring, kStartInFight, s, in_fight);
    put<uint32_t>(ring, kStartDecided, s, decided_at);
    put<uint8_t>(ring, kStartKind, s, kind);
    put<uint8_t>(ring, kStartPresses, s, presses);
    put<uint32_t>(ring, kStartBoth, s, both);
}

// Saturates, because a wrap from 65,535 to 0 would break off a long SELECT hold and later report
// giving up again.
uint16_t bump(uint16_t count) {
    return count == kCountMax ? count : static_cast<uint16_t>(count + 1);
}

} // namespace

int hook_start_press_step(uint8_t* ring, uint32_t f, const HookStartInput& in, const NetInput inputs[2],
                          bool auto_skip_after_round, bool auto_skip_intro) {
    bool fight = in.in_battle && in.phase == kPhaseFight;
    bool decided = fight && in.decided;
    bool prev = has_previous(ring, kStartTag, f);
    uint32_t p = prev ? slot_of(f - 1) : 0;
    if (prev && decided) {
        uint32_t h = get<uint32_t>(ring, kStartDecided, p);
        // The deciding frame is known by the previous slot still being in an undecided fight.
        // Without that, h stays 0 and the scene rules below apply.
        if (h == 0 && get<uint8_t>(ring, kStartInFight, p)) h = f;
        if (h != 0) {
            store_start(ring, f, 0, h, kKindNone, 0, 0);
            // With h = 100, frames 100 to 139 take START out and 140 is the first that can pass
            // it.
            if (f - h < kPostMatchFrames) return HOOK_START_TAKE_OUT;
            return in.next_mode != kModeSelect ? HOOK_START_PASS : HOOK_START_TAKE_OUT;
        }
    }
    uint8_t kind = kKindNone;
    uint32_t r = in.round_state;
    if (fight && r <= kRoundStateMax && in.next_mode != kModeSelect) {
        if (r == 1 || r == 2) kind = kKindIntro;
        if (r == 8 || r == 9 || r == 12) kind = kKindAfterRound;
    }
    if (kind == kKindNone) {
        store_start(ring, f, fight && !decided, 0, kKindNone, 0, 0);
        return HOOK_START_TAKE_OUT;
    }
    bool same = prev && get<uint8_t>(ring, kStartKind, p) == kind;
    // Presses add up while the scene kind stays the same, so the players need not press together;
    // a new kind starts from 0.
    uint8_t presses = same ? get<uint8_t>(ring, kStartPresses, p) : 0;
    if (inputs[0].buttons & HOOK_BUTTON_START) presses |= 1;
    if (inputs[1].buttons & HOOK_BUTTON_START) presses |= 2;
    if (kind == kKindAfterRound && auto_skip_after_round && !decided) presses = kBothPressed;
    if (kind == kKindIntro && auto_skip_intro) presses = kBothPressed;
    uint32_t both = same ? get<uint32_t>(ring, kStartBoth, p) : 0;
    // Kept as f + 1 so that 0 can mean not yet. When both bits are first set on frame 200, both is
    // 201: frames 200 to 202 press, 203 to 219 take START out, and 220 presses again.
    if (both == 0) both = presses == kBothPressed ? f + 1 : 0;
    store_start(ring, f, fight && !decided, 0, kind, presses, both);
    if (both == 0) return HOOK_START_TAKE_OUT;
    return ((f + 1) - both) % kPulsePeriod < kPulseFrames ? HOOK_START_PRESS : HOOK_START_TAKE_OUT;
}

HookHealthDecision hook_health_refill_step(uint8_t* ring, uint32_t f, const HookHealthInput& in,
                                           const NetInput inputs[2]) {
    HookHealthDecision d{};
    uint32_t s = slot_of(f);
    bool history = has_previous(ring, kHealthTag, f);
    // Frame 0 leaves its slot untagged, so frame 1 starts counting without history.
    if (f != 0) put<uint32_t>(ring, kHealthTag, s, f + 1);
    uint32_t p = history ? slot_of(f - 1) : 0;
    for (int i = 0; i < 2; i++) {
        int32_t health = in.health[i];
        put<int32_t>(ring, kHealthValue[i], s, health);
        uint16_t select = 0, stable = 0;
        bool held = inputs[i].buttons & HOOK_BUTTON_SELECT;
        if (in.valid && history) {
            select = held ? bump(get<uint16_t>(ring, kHealthSelect[i], p)) : 0;
            stable = health >= get<int32_t>(ring, kHealthValue[i], p)
                         ? bump(get<uint16_t>(ring, kHealthStable[i], p))
                         : 0;
        } else if (in.valid) {
            select = held ? 1 : 0;
            stable = 1;
        }
        put<uint16_t>(ring, kHealthSelect[i], s, select);
        put<uint16_t>(ring, kHealthStable[i], s, stable);
        if (!in.valid) continue;
        int32_t full = in.full[i];
        bool set = false;
        int32_t value = 0;
        if (select >= kHoldFrames) {
            if (health != 0) {
                set = true;
                value = 0;
                d.gave_up[i] = select == kHoldFrames;
            }
        } else if (health <= 0 && full > 0) {
            set = true;
            // A full value above the cap is reached in two stages: with full = 0x18000, health
            // becomes 0x10000 now, and the stable branch raises it to 0x18000 after 60 frames
            // without a fall.
            value = std::min(full, kHealthCap);
            d.kept[i] = 1;
        } else if (stable >= kHoldFrames && health < full && full > 0) {
            set = true;
            value = full;
            d.refilled[i] = 1;
        }
        if (set) {
            d.set[i] = 1;
            d.value[i] = value;
            // The next frame compares with the value handed out, not the one read; otherwise
            // giving up to 0 would count as a fall in health.
            put<int32_t>(ring, kHealthValue[i], s, value);
        }
    }
    d.valid = in.valid;
    return d;
}

uint8_t hook_start_presses(const uint8_t* ring, uint32_t frame) {
    uint32_t s = slot_of(frame);
    return get<uint32_t>(ring, kStartTag, s) == frame + 1 ? get<uint8_t>(ring, kStartPresses, s) : 0;
}

uint8_t hook_start_kind(const uint8_t* ring, uint32_t frame) {
    uint32_t s = slot_of(frame);
    return get<uint32_t>(ring, kStartTag, s) == frame + 1 ? get<uint8_t>(ring, kStartKind, s) : 0;
}
