/*
 * Checks the input libraries' answers against expected values, and moves the two pad fighters.
 * pad_fighters_begin puts both at their start, pad_fighters_frame copies the latest pad input into
 * their records, and pad_fighters_act turns it into walking, rumble and strikes. A strike that
 * lands gets its damage from fight_strike_damage, which also draws on the guard word the scene
 * update sets before acting.
 */
#include "title/game/title_fighters.h"

#include <algorithm>
#include <bit>
#include <cstdio>

#include "title/game/functions.h"
#include "title/game/keyread.h"
#include "title/game/press_line.h"
#include "title/game/system.h"
#include "title/game/title_fight.h"

namespace title {

namespace {

// The console's pad record and the library answers the title knows.
constexpr uint32_t kPadPressMode = 1;
constexpr uint32_t kPadRecordBytes = 132;
constexpr uint32_t kRight = 0x0020, kLeft = 0x0080, kCross = 0x4000; // digital 1 low, digital 2 high
constexpr uint32_t kPadPorts = 2;
// Both fields are arrays with one word per port, so port 1's status lies 4 bytes after port 0's.
constexpr uint32_t kInfo2Status = 12, kInfo2Capability = 68;
constexpr uint32_t kPadCapability = 0x1F;
constexpr uint32_t kShift = 0x02, kKeyA = 4;
constexpr uint32_t kMouseNoDevice = 0x80121305, kMicNoDevice = 0x80140104;
constexpr uint32_t kGemAsked = 7, kGemGiven = 4;
constexpr uint32_t kCameraWidth = 640, kCameraSquare = 96, kCameraSquareValue = 250;
constexpr uint32_t kCameraFirstRow = 3, kCameraFirstColumn = 5;
constexpr uint8_t kStickCentre = 128;

uint32_t in(InputSlot s) {
    return kInputArea + s;
}
uint32_t call(PpuContext* ctx, const char* name, std::initializer_list<uint64_t> args) {
    return kernel_result(library_call(ctx, nid_of(name), args));
}

// Positions are stored as floats but moved in whole units; any fraction is dropped here.
uint32_t x_of(uint32_t n) {
    return static_cast<uint32_t>(pad_fighter_x(n));
}
void set_x(uint32_t n, uint32_t x) {
    vm_write32(pad_fighter_field(n, PF_X), std::bit_cast<uint32_t>(static_cast<float>(x)));
}

// Each step runs only if the ones before it passed, so the first failure skips the remaining
// library calls.
bool pad_checks(PpuContext* ctx) {
    bool ok = call(ctx, "cellPadInit", {kPadPorts}) == 0;
    ok = ok && call(ctx, "cellPadSetPressMode", {0, kPadPressMode}) == 0;
    ok = ok && call(ctx, "cellPadGetInfo2", {in(IN_PAD_INFO2)}) == 0;
    ok = ok && vm_read32(in(IN_PAD_INFO2) + kInfo2Status) == 1 &&
         vm_read32(in(IN_PAD_INFO2) + kInfo2Capability) == kPadCapability;
    ok = ok && call(ctx, "cellPadGetCapabilityInfo", {0, in(IN_PAD_CAPS)}) == 0;
    ok = ok && vm_read32(in(IN_PAD_CAPS)) == kPadCapability;
    // Port 1 without a pad reads as nothing at all: len 0 and 128 zero bytes.
    if (ok && vm_read32(in(IN_PAD_INFO2) + kInfo2Status + 4) == 0 && !pad_port_listed(ctx, 1)) {
        uint32_t data = in(IN_PAD_DATA) + kPadRecordBytes;
        // Preset to all ones, so that a zero here afterwards must come from the call and not from
        // memory that was already clear.
        vm_write32(data, ~0u);
        ok = call(ctx, "cellPadGetData", {1, data}) == 0;
        for (uint32_t at = 0; at < kPadRecordBytes; at += 4)
            ok = ok && vm_read32(data + at) == 0;
    }
    return ok;
}

bool keyboard_checks(PpuContext* ctx) {
    bool ok = call(ctx, "cellKbInit", {1}) == 0;
    ok = ok && call(ctx, "cellKbGetData", {0, in(IN_KB_DATA)}) == 0 && vm_read32(in(IN_KB_DATA) + 8) == 0;
    uint32_t handle = in(IN_KEY2CHAR), ch = handle + 4, count = handle + 8;
    ok = ok && call(ctx, "cellKey2CharOpen", {0, handle}) == 0;
    // Shift with the A key and no lock lights must give exactly one character, a capital A. The
    // handle is read here because the open call has just written it.
    ok = ok && call(ctx, "cellKey2CharKeyCodeToChar", {vm_read32(handle), kShift, 0, kKeyA, ch, count}) == 0;
    return ok && vm_read32(count) == 1 && vm_read16(ch) == 'A';
}

bool device_checks(PpuContext* ctx) {
    bool ok = call(ctx, "cellMouseInit", {1}) == 0;
    // With no mouse attached the "no device" error is the passing answer; the microphone's open
    // below is judged the same way.
    ok = ok && call(ctx, "cellMouseGetData", {0, in(IN_MOUSE_DATA)}) == kMouseNoDevice;
    ok = ok && call(ctx, "cellMicInit", {}) == 0 && call(ctx, "cellMicOpen", {0}) == kMicNoDevice;
    // Asks for 7 but passes only when the info block reports 4, so the request must be seen to be
    // cut down.
    vm_write32(in(IN_GEM_ATTR) + 4, kGemAsked);
    ok = ok && call(ctx, "cellGemInit", {in(IN_GEM_ATTR)}) == 0;
    return ok && call(ctx, "cellGemGetInfo", {in(IN_GEM_INFO)}) == 0 &&
           vm_read32(in(IN_GEM_INFO)) == kGemGiven;
}

// Frame 1's square covers rows 3..98 and columns 5..100; the pixels just outside it are mosaic.
bool camera_checks(PpuContext* ctx) {
    uint32_t info = in(IN_CAMERA_INFO), frame_no = in(IN_CAMERA_READ), bytes = frame_no + 4;
    bool ok = call(ctx, "cellCameraInit", {}) == 0 && call(ctx, "cellCameraOpen", {0, info}) == 0;
    ok = ok && call(ctx, "cellCameraStart", {0}) == 0 &&
         call(ctx, "cellCameraRead", {0, frame_no, bytes}) == 0;
    // The square's expected place holds for frame 1, so another frame number fails the check
    // outright.
    if (!ok || vm_read32(frame_no) != 1) return false;
    uint32_t frame = vm_read32(info + 12);
    // One byte per pixel in rows of 640, so row 3, column 5 is byte 1925.
    auto pixel = [&](uint32_t row, uint32_t col) { return vm_read8(frame + row * kCameraWidth + col); };
    uint32_t last_row = kCameraFirstRow + kCameraSquare - 1,
             last_col = kCameraFirstColumn + kCameraSquare - 1;
    // The four corners must lie inside the square; the probes after the loop then test one pixel
    // above, one below and one to the right.
    for (uint32_t r : {kCameraFirstRow, last_row})
        for (uint32_t c : {kCameraFirstColumn, last_col})
            if (pixel(r, c) != kCameraSquareValue) return false;
    return pixel(kCameraFirstRow - 1, kCameraFirstColumn) != kCameraSquareValue &&
           pixel(last_row + 1, last_col) != kCameraSquareValue &&
           pixel(last_row, last_col + 1) != kCameraSquareValue;
}

// The direction fighter n's held input asks for: -1, 0 or +1.
int direction(uint32_t n) {
    uint32_t held = pad_fighter_word(n, PF_HELD), lx = pad_fighter_word(n, PF_LSTICK_X);
    bool right = held & kRight || lx > kStickCentre + kPadStickDeadZone;
    // The dead zone is added on the left side because these are unsigned: subtracting it from a
    // small stick value would wrap to a huge one.
    bool left = held & kLeft || lx + kPadStickDeadZone < kStickCentre;
    // Left and right together cancel out, as do a button one way and the stick the other.
    return right == left ? 0 : right ? 1 : -1;
}

// The edge gap between the two fighters.
uint32_t gap() {
    uint32_t a = x_of(0), b = x_of(1);
    uint32_t lo = std::min(a, b), hi = std::max(a, b);
    // Overlapping or touching fighters give 0; a plain subtraction would wrap around and put them
    // out of reach.
    return hi - lo > kPadFighterWidth ? hi - lo - kPadFighterWidth : 0;
}

void walk(uint32_t n) {
    int dir = direction(n);
    if (!dir) return;
    uint32_t x = x_of(n), other = x_of(1 - n);
    // Stops at the stage's right edge or at 0; subtracting at most x keeps the leftward step from
    // wrapping below zero.
    uint32_t next =
        dir > 0 ? std::min(x + kPadFighterStep, kPadStageRight) : x - std::min(x, kPadFighterStep);
    // Towards the other fighter: never closer than the minimum gap.
    if (other > x && next + kPadFighterWidth + kPadFighterGapMin > other)
        next = std::max(x, other - std::min(other, kPadFighterWidth + kPadFighterGapMin));
    // The mirrored case. If width and gap added up to 50 and the step were 4, a fighter at 152
    // walking left towards one at 100 would ask for 148 and be set to 150. The bound by x keeps a
    // fighter already too close from being pushed backwards.
    if (other < x && next < other + kPadFighterWidth + kPadFighterGapMin)
        next = std::min(x, other + kPadFighterWidth + kPadFighterGapMin);
    set_x(n, next);
}

void rumble(PpuContext* ctx, uint32_t port, uint8_t small, uint8_t large) {
    vm_write8(in(IN_ACT_PARAM), small);
    vm_write8(in(IN_ACT_PARAM) + 1, large);
    call(ctx, "cellPadSetActDirect", {port, in(IN_ACT_PARAM)});
}

void strike(PpuContext* ctx, uint32_t n, uint32_t frame) {
    bool held = pad_fighter_word(n, PF_HELD) & kCross;
    // Counts the frames CROSS has been held, starting at 1 and returning to 0 on release. Were
    // kPadStrikeEvery 20, strikes would fall on frames 1, 21 and 41 of one hold. The count also
    // runs out of reach, so a beat missed there is not made up later.
    uint32_t frames = held ? pad_fighter_word(n, PF_STRIKE_HELD) + 1 : 0;
    set_pad_fighter_word(n, PF_STRIKE_HELD, frames);
    if (!held || (frames - 1) % kPadStrikeEvery != 0 || gap() > kPadStrikeReach) return;
    uint32_t other = 1 - n;
    uint32_t hp = pad_fighter_hp(other);
    // Called only for a strike that lands, since it also records a spark, lifts the target and
    // plays a sound. Damage is capped at the hp left: 5 hp less 8 leaves 0 and does not wrap.
    hp -= std::min(hp, fight_strike_damage(ctx, n, frame));
    set_pad_fighter_hp(other, hp);
    char line[96];
    std::snprintf(line, sizeof line, "Lantern Clash: frame %u: P%u hits P%u, hp %u\n", frame, n + 1,
                  other + 1, hp);
    console_print(ctx, line);
    rumble(ctx, other, kPadRumbleSmall, kPadRumbleLarge);
    set_pad_fighter_word(other, PF_RUMBLE_LEFT, kPadRumbleFrames);
}

void rumble_down(PpuContext* ctx, uint32_t n) {
    uint32_t left = pad_fighter_word(n, PF_RUMBLE_LEFT);
    if (!left) return;
    set_pad_fighter_word(n, PF_RUMBLE_LEFT, left - 1);
    // The motors are switched off once, on the frame the count goes from 1 to 0.
    if (left == 1) rumble(ctx, n, 0, 0);
}

} // namespace

bool input_checks(PpuContext* ctx) {
    // Each group's result is stored before they are combined, so a failure in one doesn't keep the
    // others from running.
    bool pads = pad_checks(ctx), keys = keyboard_checks(ctx), devices = device_checks(ctx);
    bool camera = camera_checks(ctx);
    return pads && keys && devices && camera;
}

// Rounds won are left alone, because fight_next_round calls this between rounds of the same match.
void pad_fighters_begin() {
    for (uint32_t n = 0; n < 2; n++) {
        set_x(n, kPadFighterStartX[n]);
        set_pad_fighter_hp(n, kPadFighterHp);
        set_pad_fighter_word(n, PF_HELD, 0);
        set_pad_fighter_word(n, PF_LSTICK_X, kStickCentre);
        set_pad_fighter_word(n, PF_STRIKE_HELD, 0);
        set_pad_fighter_word(n, PF_RUMBLE_LEFT, 0);
        set_pad_fighter_word(n, PF_Y, 0); // 0.0f
        set_pad_fighter_word(n, PF_RISE, 0);
        set_pad_fighter_word(n, PF_GUARD, 0);
    }
}

void pad_fighters_frame() {
    for (uint32_t n = 0; n < 2; n++) {
        // What the pad step read last, whichever thread ran it: the game reads its pads once a beat.
        uint32_t buttons, stick_x;
        // Without a reading the record keeps its last input, so a held direction carries on.
        if (!keyread_held(n, &buttons, &stick_x)) continue;
        set_pad_fighter_word(n, PF_HELD, buttons);
        set_pad_fighter_word(n, PF_LSTICK_X, stick_x);
    }
}

void pad_fighters_act(PpuContext* ctx, uint32_t frame, bool strikes) {
    // A guarding fighter stands still. P1 moves first, so P2's distance check already uses P1's
    // new position.
    for (uint32_t n = 0; n < 2; n++)
        if (!pad_fighter_word(n, PF_GUARD)) walk(n);
    // Runs before the strikes, so a rumble started this frame keeps its full count until the next
    // one.
    for (uint32_t n = 0; n < 2; n++)
        rumble_down(ctx, n);
    // P2 still strikes when P1's blow has just taken its last hp, so both can reach 0 in one
    // frame; round_end treats that as a draw.
    for (uint32_t n = 0; strikes && n < 2; n++)
        strike(ctx, n, frame);
}

uint32_t pad_fighters_gap() {
    return gap();
}

void pad_fighters_end(PpuContext* ctx) {
    char line[96];
    std::snprintf(line, sizeof line, "Lantern Clash: P1 x=%u hp=%u, P2 x=%u hp=%u\n", x_of(0),
                  pad_fighter_hp(0), x_of(1), pad_fighter_hp(1));
    console_print(ctx, line);
}

float pad_fighter_x(uint32_t n) {
    return std::bit_cast<float>(vm_read32(pad_fighter_field(n, PF_X)));
}

} // namespace title
