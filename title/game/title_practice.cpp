/*
 * Runs a small two-fighter practice stage by writing fighter records, fight phase, round words and
 * a move table into guest memory, frame by frame. practice_options sets the flags,
 * practice_stage_begin reads the pad script, and practice_stage_frame leads from the title through
 * select to the fight, where it sets the stage up once and then steps it. Each step takes the
 * pads, runs the intro, the pause menu or the fighters, and ends by settling headings and points.
 * Progress lives in the practice words; the script and the last seen places are host variables.
 * practice_stage_end wakes the loader threads through their semaphores.
 */
#include "title/game/title_practice.h"

#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "title/game/functions.h"
#include "title/game/system.h"
#include "title/game/title_control.h"
#include "title/game/title_menus.h"
#include "title/game/word_block.h"

namespace title {

namespace {

using Words = WordBlock<kPracticeWords, PracticeWord>;

// The game's pad word as its rings hold it: digital1 in the high byte.
constexpr uint16_t kRingStart = 0x0800, kRingUp = 0x1000, kRingRight = 0x2000, kRingDown = 0x4000,
                   kRingLeft = 0x8000, kRingCross = 0x0040;
// The phase is the frame count divided by this: frames 1 to 3 give phase 0, frames 4 to 7 phase 1,
// and so on.
constexpr uint32_t kIntroFramesPerPhase = 4;
constexpr uint32_t kOpenRead = 0, kLoaderStack = 0x4000, kLoaderPriority = 1000, kSemTries = 12;
constexpr uint32_t kOptionSteps = 4, kOptionsMenuWord = 0x20;
// Scratch for out-values: a file descriptor at the start and a 64-bit byte count 8 bytes in.
constexpr uint32_t kOut = kPracticeWords + 0x100, kLoaderName = kPracticeWords + 0x180;
constexpr char kLoaderNameText[] = "stage_loader";
constexpr size_t kScriptLinesMax = 256;
// Differences up to this much do not count as a move, so note_resets reacts to a real change of
// place.
constexpr float kMovedFromOutside = 0.01f;
constexpr uint8_t kDummyActions[] = {PDA_STAND, PDA_BLOCK, PDA_RESET, PDA_PAD};
constexpr uint32_t kJabTotal = kPracticeJabFrames;

// One script line: `buttons` are held for `count` pad reads starting at read number `from`.
struct ScriptLine {
    uint32_t from, count;
    uint16_t buttons;
};
// Read once before the loop; the pad step reads it on whichever thread runs it.
ScriptLine g_script[kScriptLinesMax];
size_t g_script_lines = 0;
// Player 1's pad reads so far: a restore of the round's state does not take the script back.
uint32_t g_script_reads = 0;
// What the stage's update left, to tell the places the tools moved: not guest state, so a
// restore does not take it back.
struct Seen {
    // Places and round frames as the last update ended; `valid` is false until there is one to
    // compare with, and `moved` remembers whether the frame before already counted.
    float x[2], z[2];
    uint32_t round_frames;
    bool valid, moved;
    uint32_t resets;
};
Seen g_seen = {};

uint32_t fs(PpuContext* ctx, const char* name, std::initializer_list<uint64_t> args) {
    return low(library_call(ctx, nid_of(name), args));
}

// Printing goes through ctx and can change registers 3 to 10, which carry arguments and results,
// so they are put back and a message can come between two steps of a call. Longer text is cut to
// the buffer.
[[gnu::format(printf, 2, 3)]] void say(PpuContext* ctx, const char* format, ...) {
    char line[kPracticeScriptPathBytes + 64];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    uint64_t kept[8];
    std::memcpy(kept, &ctx->gpr[3], sizeof kept);
    console_print(ctx, line);
    std::memcpy(&ctx->gpr[3], kept, sizeof kept);
}

uint32_t rec(uint32_t n) {
    return kPadFighters[n];
}
float real(uint32_t a) {
    return std::bit_cast<float>(vm_read32(a));
}
void set_real(uint32_t a, float v) {
    vm_write32(a, std::bit_cast<uint32_t>(v));
}
// The entry just before the ring position. Adding the ring's size before taking one away keeps the
// unsigned sum from wrapping: position 0 gives the last entry.
uint16_t ring_word(uint32_t p) {
    uint32_t entry = (vm_read32(kPadRingPosition) + kPadRingEntries - 1) % kPadRingEntries;
    return vm_read16(kPadRings + p * kPadRingP2 + 2 * entry);
}
// The action is held in several guest words; reading the first is enough because set_dummy_action
// writes them all alike.
uint8_t dummy_action() {
    return vm_read8(kPracticeDummyAction[0] + kPracticeDummyActionByte);
}
void set_dummy_action(uint8_t a) {
    for (uint32_t w : kPracticeDummyAction)
        vm_write8(w + kPracticeDummyActionByte, a);
}

// Each line holds a first read and a count in decimal, then a button mask in hex: "120 5 0040"
// holds 0x0040 for reads 120 to 124. A line that does not begin with a number is skipped.
void read_script(PpuContext* ctx) {
    char path[kPracticeScriptPathBytes];
    read_guest_string(kPracticeScriptPath, path, sizeof path);
    if (fs(ctx, "cellFsOpen", {kPracticeScriptPath, kOpenRead, kOut, 0, 0}) != 0) {
        say(ctx, "Lantern Clash: practice: no pad script at %s\n", path);
        return;
    }
    uint32_t fd = vm_read32(kOut);
    uint64_t got = 0;
    // One byte less than the room is asked for. The count stays 0 when the read fails, which
    // leaves an empty script.
    if (fs(ctx, "cellFsRead", {fd, kPracticeScriptText, kPracticeScriptBytes - 1, kOut + 8}) == 0)
        got = vm_read64(kOut + 8);
    fs(ctx, "cellFsClose", {fd});
    std::string text(static_cast<size_t>(got), '\0');
    for (uint64_t i = 0; i < got; i++)
        text[i] = static_cast<char>(vm_read8(kPracticeScriptText + static_cast<uint32_t>(i)));
    g_script_lines = 0;
    // The step goes past a newline but not past the terminating zero, so a last line without a
    // newline ends the loop instead of running beyond the text.
    for (const char *line = text.c_str(), *end; *line; line = end + (*end != 0)) {
        end = std::strchr(line, '\n');
        if (!end) end = line + std::strlen(line);
        char* after = nullptr;
        unsigned long from = std::strtoul(line, &after, 10);
        if (after == line || *line == '#') continue;
        unsigned long count = std::strtoul(after, &after, 10);
        unsigned long buttons = std::strtoul(after, nullptr, 16);
        // Checked before the store, so a script of exactly the most lines is kept whole and the
        // message comes with the first line too many.
        if (g_script_lines == kScriptLinesMax) {
            say(ctx, "Lantern Clash: practice: pad script cut at %u lines\n",
                static_cast<unsigned>(kScriptLinesMax));
            break;
        }
        g_script[g_script_lines++] = {static_cast<uint32_t>(from), static_cast<uint32_t>(count),
                                      static_cast<uint16_t>(buttons)};
    }
    Words::set(PW_SCRIPT_ON, 1);
    say(ctx, "Lantern Clash: practice: pad script %s, %u lines\n", path,
        static_cast<unsigned>(g_script_lines));
}

// The loader threads park on semaphores 8 and 10 as the game's do: ids below them are taken by
// semaphores that are never used.
void start_loaders(PpuContext* ctx) {
    // If the kernel hands out 5, 6, 7 and so on, 8 and 10 are kept and the others stay unused. If
    // the ids start at 9, 10 fills the second place and 11 then stands in for 8. An id still 0
    // afterwards gets no thread.
    uint32_t ids[2] = {0, 0};
    for (uint32_t i = 0; i < kSemTries && (!ids[0] || !ids[1]); i++) {
        uint32_t out = Words::address(PW_SEM_OUT) + 4 * (i % 8);
        // Created at 0 with a maximum of 1: a thread that waits on it sleeps until
        // practice_stage_end posts.
        if (kernel_result(system_call(ctx, SC_SEMAPHORE_CREATE, {out, 0, 0, 1})) != 0) break;
        uint32_t id = vm_read32(out);
        if (id == kPracticeLoaderSems[0]) ids[0] = id;
        if (id == kPracticeLoaderSems[1]) ids[1] = id;
        if (id > kPracticeLoaderSems[1]) {
            if (!ids[0])
                ids[0] = id;
            else if (!ids[1])
                ids[1] = id;
        }
    }
    say(ctx, "Lantern Clash: practice: loaders on semaphores %u and %u\n", ids[0], ids[1]);
    vm_write32(kPracticeLoaderA + kPracticeLoaderASem, ids[0]);
    for (uint32_t n = 0; n < 2; n++)
        Words::set(static_cast<PracticeWord>(PW_LOADER_SEMS + n), ids[n]);
    write_guest_bytes(kLoaderName, kLoaderNameText, sizeof kLoaderNameText);
    for (uint32_t n = 0; n < 2; n++) {
        if (!ids[n]) continue;
        // Two 8-byte entry records come first, then the two 64-bit thread ids, so the threads
        // never share a slot.
        uint32_t params = Words::address(PW_THREADS) + 8 * n, id = Words::address(PW_THREADS) + 16 + 8 * n;
        vm_write32(params, kOpdReaderWait);
        vm_write32(params + 4, 0);
        system_call(ctx, SC_PPU_THREAD_CREATE,
                    {id, params, ids[n], 0, kLoaderPriority, kLoaderStack, 0, kLoaderName});
        system_call(ctx, SC_PPU_THREAD_START, {vm_read64(id)});
    }
    // Keeps a later setup_stage in the same run from creating a second pair of threads.
    Words::set(PW_LOADERS, 1);
}

// The three places must agree: pending count, busy flag and list head are raised together in
// setup_stage and cleared together once the load frames have passed.
void set_loading(bool loading) {
    vm_write64(kPracticeLoaderB + kPracticeLoaderBPending, loading ? 1 : 0);
    vm_write32(kReader + kReaderBusy, loading ? 1 : 0);
    vm_write32(kReader + kReaderHead, loading ? kReaderPool : 0);
}

void set_health(uint32_t n, int32_t h) {
    vm_write16(rec(n) + PRF_HEALTH_AT, static_cast<uint16_t>(h));
}
// Health is kept in 16 bits and read back as signed, so a stored negative value stays negative.
int32_t health(uint32_t n) {
    return static_cast<int16_t>(vm_read16(rec(n) + PRF_HEALTH_AT));
}

// Changes the record shown and not the move number, which lets a walking fighter keep the neutral
// move.
void show_move(uint32_t n, PracticeMoveRow row) {
    vm_write32(rec(n) + PRF_MOVE_RECORD_AT, kPracticeMoveTable + row * kPracticeMoveRecordBytes);
}

// Names go to their own fixed-size slots, and each record points to its slot; show_move finds a
// record by the same row number.
void write_move_table() {
    for (uint32_t row = 0; row < PMV_COUNT; row++) {
        const PracticeMoveData& m = kPracticeMoveData[row];
        uint32_t r = kPracticeMoveTable + row * kPracticeMoveRecordBytes;
        uint32_t name = kPracticeMoveNames + row * kPracticeMoveNameBytes;
        write_guest_bytes(name, m.name, static_cast<uint32_t>(std::strlen(m.name)) + 1);
        vm_write32(r + PMR_NAME, name);
        vm_write16(r + PMR_ANIM, m.anim);
        vm_write16(r + PMR_LENGTH, m.length);
        vm_write8(r + PMR_HITBOX, m.hitbox);
        vm_write8(r + PMR_CHAR, kPracticeMoveCharacter);
    }
}

// Any move without a row of its own, neutral included, shows as standing.
PracticeMoveRow move_row(uint32_t move) {
    switch (move) {
    case kPracticeMoveJab:
        return PMV_JAB;
    case kPracticeMoveHit:
        return PMV_HIT;
    case kPracticeMoveBlock:
        return PMV_GUARD;
    default:
        return PMV_STAND;
    }
}

void set_move(uint32_t n, uint32_t move, uint32_t klass, bool started) {
    vm_write32(rec(n) + PRF_MOVE_AT, move);
    show_move(n, move_row(move));
    vm_write32(rec(n) + PRF_CLASS_AT, klass);
    // A jab counts its frames from 1, the frame it starts on; other moves stay at 0 because
    // advance counts frames for the jab alone.
    vm_write32(rec(n) + PRF_MOVE_FRAME_AT, move == kPracticeMoveJab ? 1 : 0);
    vm_write8(rec(n) + PRF_NEW_MOVE_AT, started ? 1 : 0);
}

// The points that move with the fighter: the second point and angle, each block's vectors and point.
void keep_in_step(uint32_t n) {
    uint32_t r = rec(n);
    float x = real(r + PRF_X_AT), z = real(r + PRF_Z_AT), h = real(r + PRF_HEADING_AT);
    float s = std::sin(h), c = std::cos(h);
    set_real(r + PRF_SECOND_AT, x + kPracticeSecondReach * s);
    set_real(r + PRF_SECOND_AT + kPracticePairZ, z + kPracticeSecondReach * c);
    set_real(r + PRF_SECOND_ANGLE_AT, h);
    for (uint32_t b = 0; b < kPracticeBlocks; b++) {
        uint32_t block = r + PRF_BLOCKS_AT + b * kPracticeBlockStride;
        // Forward, sideways and backward unit vectors: at heading 0 they are (0, 1), (1, 0) and
        // (0, -1).
        const float vectors[kPracticeBlockVectors][2] = {{s, c}, {c, -s}, {-s, -c}};
        for (uint32_t v = 0; v < kPracticeBlockVectors; v++) {
            set_real(block + v * kPracticeVectorStride, vectors[v][0]);
            set_real(block + v * kPracticeVectorStride + kPracticePairZ, vectors[v][1]);
        }
        // Each block's point lies one reach further ahead than the one before: one reach for the
        // first, two for the second.
        float reach = kPracticeSecondReach * static_cast<float>(b + 1);
        set_real(block + kPracticeBlockPoint, x + reach * s);
        set_real(block + kPracticeBlockPoint + kPracticePairZ, z + reach * c);
    }
    set_real(r + PRF_HEIGHT_AT, 0);
    set_real(r + PRF_HIPS_AT, kPracticeHips);
}

void setup_fighter(uint32_t n) {
    uint32_t r = rec(n);
    float x = n == 0 ? -kPracticeStartX : kPracticeStartX;
    set_real(r + PRF_X_AT, x);
    set_real(r + PRF_Z_AT, 0);
    // Turns each fighter to the middle: the one at negative x gets a quarter turn, facing +x, and
    // the other the opposite.
    set_real(r + PRF_HEADING_AT, std::atan2(-x, 0.0f));
    set_move(n, kPracticeMoveNeutral, 0, false);
    vm_write32(r + PRF_STUN_AT, 0);
    vm_write8(r + PRF_CONTACT_AT, 0);
    vm_write8(r + PRF_ACTIVE_AT, 0);
    set_health(n, kPracticeHealth);
    keep_in_step(n);
}

// Runs on the first fight frame after PW_STAGE was cleared, and puts phase, round, fighters and
// loading back to their start.
void setup_stage(PpuContext* ctx) {
    Words::set(PW_STAGE, 1);
    for (PracticeWord w : {PW_FRAMES, PW_HIT_ONCE, PW_PAUSE})
        Words::set(w, 0);
    vm_write32(kFightPhase, 0);
    vm_write32(kFightRound, 1);
    vm_write32(kFightRoundFrames, 0);
    vm_write32(kRoundState, RS_INTRO);
    vm_write8(kPracticeFightRuns, 0);
    write_move_table();
    for (uint32_t n = 0; n < 2; n++)
        setup_fighter(n);
    set_loading(true);
    if (!Words::get(PW_LOADERS)) start_loaders(ctx);
    // The fighters were just placed here, so the next note_resets must not take that for a move by
    // the tools.
    g_seen.valid = false;
}

// A place that is not the one this update left: the tools moved it (one reset for a run of such frames).
void note_resets() {
    bool moved = false;
    for (uint32_t n = 0; n < 2; n++)
        moved = moved || std::fabs(real(rec(n) + PRF_X_AT) - g_seen.x[n]) > kMovedFromOutside ||
                std::fabs(real(rec(n) + PRF_Z_AT) - g_seen.z[n]) > kMovedFromOutside;
    // Round frames that run backwards mean a restored state, even when both fighters stand where
    // they were.
    moved = moved || vm_read32(kFightRoundFrames) < g_seen.round_frames;
    // Counts the first frame of a run: moves on frames 5, 6 and 7 make one reset, moves on frames
    // 5 and 7 make two.
    if (g_seen.valid && moved && !g_seen.moved) g_seen.resets++;
    g_seen.moved = g_seen.valid && moved;
}
void note_seen() {
    for (uint32_t n = 0; n < 2; n++) {
        g_seen.x[n] = real(rec(n) + PRF_X_AT);
        g_seen.z[n] = real(rec(n) + PRF_Z_AT);
    }
    g_seen.round_frames = vm_read32(kFightRoundFrames);
    g_seen.valid = true;
}

// Works on new presses, so a held direction steps once. The press that opened the menu is handed
// over too.
void pause_menu(uint16_t edge) {
    if (edge & kRingRight) {
        uint8_t a = dummy_action();
        size_t i = 0;
        // An action not in the list leaves i at 4, and (4 + 1) % 4 then picks the second entry,
        // PDA_BLOCK. From the last entry the step goes back to the first.
        while (i < sizeof kDummyActions && kDummyActions[i] != a)
            i++;
        set_dummy_action(kDummyActions[(i + 1) % sizeof kDummyActions]);
    }
    if (edge & kRingUp) {
        uint32_t w = kPracticeOptions1 + kOptionsMenuWord;
        vm_write32(w, (vm_read32(w) + 1) % kOptionSteps);
    }
    if (edge & kRingDown) vm_write32(kPracticeOptions2, (vm_read32(kPracticeOptions2) + 1) % kOptionSteps);
}

float distance() {
    float dx = real(rec(1) + PRF_X_AT) - real(rec(0) + PRF_X_AT);
    float dz = real(rec(1) + PRF_Z_AT) - real(rec(0) + PRF_Z_AT);
    return std::hypot(dx, dz);
}

// True while walking as well, because walk leaves the move number neutral.
bool free_to_act(uint32_t n) {
    return vm_read32(rec(n) + PRF_MOVE_AT) == kPracticeMoveNeutral;
}

// Moves and stun run out.
void advance(uint32_t n) {
    uint32_t r = rec(n);
    vm_write8(r + PRF_NEW_MOVE_AT, 0);
    // Stun comes first and ends the step: a stun of N gives the neutral move back on the Nth call,
    // in time for that frame's input.
    if (uint32_t stun = vm_read32(r + PRF_STUN_AT)) {
        vm_write32(r + PRF_STUN_AT, stun - 1);
        if (stun == 1) set_move(n, kPracticeMoveNeutral, 0, false);
        return;
    }
    if (vm_read32(r + PRF_MOVE_AT) != kPracticeMoveJab) return;
    uint32_t mf = vm_read32(r + PRF_MOVE_FRAME_AT) + 1;
    vm_write32(r + PRF_MOVE_FRAME_AT, mf);
    // The jab's last frame is played in full; the fighter is free on the frame after it.
    if (mf > kJabTotal) set_move(n, kPracticeMoveNeutral, 0, false);
}

void walk(uint32_t n, uint16_t held) {
    uint32_t r = rec(n);
    bool on_right = real(r + PRF_X_AT) > real(rec(1 - n) + PRF_X_AT);
    // Forward and back depend on which side the fighter stands: the one on the right walks forward
    // with left. Forward wins when both are held.
    uint16_t fore = on_right ? kRingLeft : kRingRight, back = on_right ? kRingRight : kRingLeft;
    float dir = (held & fore) ? 1.0f : (held & back) ? -1.0f : 0.0f;
    // The distance after the step is tested, so walking forward cannot close in under the gap,
    // while stepping back stays possible.
    if (dir > 0 && distance() - kPracticeStep < kPracticeGap) dir = 0;
    float h = real(r + PRF_HEADING_AT);
    float x = real(r + PRF_X_AT) + dir * kPracticeStep * std::sin(h);
    float z = real(r + PRF_Z_AT) + dir * kPracticeStep * std::cos(h);
    show_move(n, dir > 0 ? PMV_WALK_FORE : dir < 0 ? PMV_WALK_BACK : PMV_STAND);
    // The old place stays when the new one is not a finite number; otherwise the bad value would
    // spread to later frames.
    if (!std::isfinite(x) || !std::isfinite(z)) return;
    set_real(r + PRF_X_AT, x);
    set_real(r + PRF_Z_AT, z);
}

// The jab's active frames meet the other fighter once: hit, or blocked when it guards.
void contact(uint32_t a, const uint16_t held[2], uint8_t action) {
    uint32_t d = 1 - a, r = rec(a);
    uint32_t mf = vm_read32(r + PRF_MOVE_FRAME_AT);
    // With a startup of 10 and 2 active frames, frames 10 and 11 are active and the touch is
    // tested on 11 and 12.
    bool active = vm_read32(r + PRF_MOVE_AT) == kPracticeMoveJab && mf >= kPracticeJabStartup &&
                  mf < kPracticeJabStartup + kPracticeJabActive;
    vm_write8(r + PRF_ACTIVE_AT, active ? 1 : 0);
    // The other fighter shows the hit the frame after an active one, as the game's do.
    bool was_active = vm_read32(r + PRF_MOVE_AT) == kPracticeMoveJab && mf > kPracticeJabStartup &&
                      mf <= kPracticeJabStartup + kPracticeJabActive;
    // The contact byte stays set until the next jab starts, so one jab touches at most once.
    if (!was_active || vm_read8(r + PRF_CONTACT_AT) || distance() > kPracticeReach) return;
    vm_write8(r + PRF_CONTACT_AT, 1);
    bool on_right = real(rec(d) + PRF_X_AT) > real(r + PRF_X_AT);
    // Guarding means holding away from the attacker: right when standing on its right.
    bool back = held[d] & (on_right ? kRingRight : kRingLeft);
    // With PDA_BLOCK the dummy lets hits through until one has landed since the stage was set up,
    // then blocks the jabs that reach it.
    bool dummy_blocks = d == 1 && action == PDA_BLOCK && Words::get(PW_HIT_ONCE);
    bool blocked = dummy_blocks || (back && free_to_act(d));
    int32_t adv = blocked ? kPracticeBlockAdvantage : kPracticeHitAdvantage;
    // The attacker is free after total - mf + 1 more frames, and the advantage is added to that.
    // With a total of 30, frame 12 and an advantage of 5, the attacker needs 19 frames and the
    // other fighter 24.
    uint32_t stun = static_cast<uint32_t>(static_cast<int32_t>(kJabTotal - mf + 1) + adv);
    set_move(d, blocked ? kPracticeMoveBlock : kPracticeMoveHit,
             blocked ? kPracticeClassBlock : kPracticeClassHit, true);
    vm_write32(rec(d) + PRF_STUN_AT, stun);
    if (blocked) return;
    int32_t left = health(d) - kPracticeJabDamage;
    // Health that would reach 0 or less is filled up again, so practice goes on without a
    // knockout.
    set_health(d, left > 0 ? left : kPracticeHealth);
    if (d == 1) Words::set(PW_HIT_ONCE, 1);
}

void fighters_frame(const uint16_t held[2], const uint16_t edge[2], uint8_t action) {
    // Both fighters advance before either acts: a jab begun below keeps its frame 1, and a fighter
    // whose stun ends can act at once.
    for (uint32_t n = 0; n < 2; n++)
        advance(n);
    for (uint32_t n = 0; n < 2; n++) {
        if (!free_to_act(n)) continue;
        if (edge[n] & kRingCross) {
            set_move(n, kPracticeMoveJab, kPracticeClassJab, true);
            vm_write8(rec(n) + PRF_CONTACT_AT, 0);
            continue;
        }
        walk(n, held[n]);
    }
    // Fighter 0 goes first. When both jabs would touch on the same frame, its contact replaces the
    // other's move, and fighter 1's jab no longer counts.
    for (uint32_t n = 0; n < 2; n++)
        contact(n, held, action);
    // Brings the dummy back to the middle line in z while it is free; its x stays.
    if (action == PDA_RESET && free_to_act(1)) set_real(rec(1) + PRF_Z_AT, 0);
}

// What every frame leaves: walls, headings, sides, the act bytes, the inputs and the points.
void settle(const uint16_t held[2]) {
    // Both places are held inside the walls before any heading is worked out, since each heading
    // uses the other fighter's place as well.
    for (uint32_t n = 0; n < 2; n++) {
        uint32_t r = rec(n);
        float x = real(r + PRF_X_AT);
        if (std::isfinite(x) && std::fabs(x) > kPracticeWall)
            set_real(r + PRF_X_AT, std::copysign(kPracticeWall, x));
    }
    for (uint32_t n = 0; n < 2; n++) {
        uint32_t r = rec(n), o = rec(1 - n);
        float dx = real(o + PRF_X_AT) - real(r + PRF_X_AT), dz = real(o + PRF_Z_AT) - real(r + PRF_Z_AT);
        float h = std::atan2(dx, dz);
        // The old heading stays when a place is not finite.
        if (std::isfinite(h)) set_real(r + PRF_HEADING_AT, h);
        vm_write8(r + PRF_SIDE_AT, dx < 0 ? 1 : 0);
        bool free = free_to_act(n);
        vm_write8(r + PRF_ACT_A_AT, free ? 1 : 0);
        vm_write8(r + PRF_ACT_B_AT, 0);
        vm_write8(r + PRF_READY_AT, 1);
        vm_write16(r + PRF_INPUT_AT, held[n]);
        keep_in_step(n);
    }
}

void stage_frame() {
    uint32_t frames = Words::get(PW_FRAMES) + 1;
    Words::set(PW_FRAMES, frames);
    if (frames == kPracticeLoadFrames) set_loading(false);
    // Must come before anything here moves a fighter: what differs from the last note_seen was
    // then changed from outside.
    note_resets();
    uint8_t action = dummy_action();
    uint16_t held[2] = {ring_word(0), action == PDA_PAD ? ring_word(1) : uint16_t{0}}, edge[2];
    for (uint32_t p = 0; p < 2; p++) {
        PracticeWord w = static_cast<PracticeWord>(PW_PAD + p);
        // Bits held now and not last frame: 0x2040 after 0x2000 gives 0x0040. The pads are stored
        // during the intro too, so a button held through it is no new press when the fight starts.
        edge[p] = static_cast<uint16_t>(held[p] & ~Words::get(w));
        Words::set(w, held[p]);
    }
    uint32_t phase = vm_read32(kFightPhase);
    if (phase != kFightPhaseFight) {
        uint32_t next = frames / kIntroFramesPerPhase;
        // Past the intro's last phase the fight phase is written, but this call still returns
        // below; the fighters first act on the next frame.
        vm_write32(kFightPhase, next <= kFightPhaseIntroEnd ? next : kFightPhaseFight);
        vm_write32(kRoundState, next <= kFightPhaseIntroEnd ? RS_INTRO : RS_FIGHT);
        vm_write8(kPracticeFightRuns, 0);
        settle(held);
        note_seen();
        return;
    }
    if (edge[0] & kRingStart) Words::set(PW_PAUSE, !Words::get(PW_PAUSE));
    bool paused = Words::get(PW_PAUSE) != 0;
    vm_write8(kPracticeFightRuns, paused ? 0 : 1);
    if (paused) {
        pause_menu(edge[0]);
    } else {
        fighters_frame(held, edge, action);
        // Stands still while paused. note_resets relies on this count not falling during normal
        // play.
        vm_write32(kFightRoundFrames, vm_read32(kFightRoundFrames) + 1);
    }
    // Runs while paused too, so a fighter moved by the tools in the pause still gets its heading,
    // side and points.
    settle(held);
    note_seen();
}

} // namespace

void practice_options(const char* arg) {
    if (std::strcmp(arg, "practice") == 0 || std::strcmp(arg, "ctl=practice") == 0) {
        Words::set(PW_ON, 1);
        // The practice flow goes through the title and select screens, so it turns the menus flow
        // on as well.
        menus_options("menus");
    }
    if (std::strncmp(arg, "padscript=", 10) == 0) {
        const char* p = arg + 10;
        uint32_t n = static_cast<uint32_t>(std::strlen(p));
        // A path too long is cut to leave room for the zero written after it.
        if (n + 1 > kPracticeScriptPathBytes) n = kPracticeScriptPathBytes - 1;
        write_guest_bytes(kPracticeScriptPath, p, n);
        vm_write8(kPracticeScriptPath + n, 0);
        Words::set(PW_SCRIPT_ON, 1);
    }
}

bool practice_stage_on() {
    return Words::get(PW_ON) != 0;
}

void practice_stage_begin(PpuContext* ctx) {
    // Before the practice check, so a pad script works in runs without the practice stage.
    if (Words::get(PW_SCRIPT_ON)) read_script(ctx);
    if (!practice_stage_on()) return;
    for (PracticeWord w : {PW_STAGE, PW_LOADERS, PW_PAUSE})
        Words::set(w, 0);
    g_seen = Seen{};
}

bool practice_stage_holds() {
    return practice_stage_on() && vm_read32(kModeManager + kModeCurrent) == GM_FIGHT &&
           vm_read32(kFightGameType) == kGameTypePractice;
}

// True when this call handled the frame: on the step from select into the fight, and on each frame
// of the practice fight.
bool practice_stage_frame(PpuContext* ctx, uint32_t) {
    if (!practice_stage_on()) return false;
    uint32_t mode = vm_read32(kModeManager + kModeCurrent), type = vm_read32(kFightGameType);
    // Under "ctl=practice" the launcher's command starts it, not the title.
    if (mode == GM_TITLE && type != kGameTypePractice && !control_starts_practice()) {
        // f_start_game takes its arguments from registers 3 and 4, which still hold the caller's
        // values; they are put back afterwards.
        uint64_t kept[2] = {ctx->gpr[3], ctx->gpr[4]};
        ctx->gpr[3] = kGameTypePractice;
        ctx->gpr[4] = 1;
        f_start_game(ctx);
        ctx->gpr[3] = kept[0];
        ctx->gpr[4] = kept[1];
        return false;
    }
    if (mode == GM_SELECT && type == kGameTypePractice && vm_read32(kFightPhase) == kMenuSelectPhase) {
        practice_fight_enter();
        // Makes the next fight frame run setup_stage again, also when coming back from select for
        // another fight.
        Words::set(PW_STAGE, 0);
        return true;
    }
    if (!practice_stage_holds()) return false;
    if (!Words::get(PW_STAGE)) setup_stage(ctx);
    stage_frame();
    return true;
}

// Replaces the low 16 bits of port 0's word with the script's and keeps the upper ones. Reads
// count from 1, and a read that no line covers gives no buttons.
uint32_t practice_script_held(uint32_t port, uint32_t held) {
    if (port != 0 || !Words::get(PW_SCRIPT_ON)) return held;
    uint32_t frame = ++g_script_reads;
    uint16_t buttons = 0;
    // Every line is looked at, so the last one that covers the read wins. Subtracting after the
    // first test avoids the overflow that from + count could have.
    for (size_t i = 0; i < g_script_lines; i++)
        if (frame >= g_script[i].from && frame - g_script[i].from < g_script[i].count)
            buttons = g_script[i].buttons;
    return (held & ~0xFFFFu) | buttons;
}

void practice_stage_end(PpuContext* ctx) {
    if (!practice_stage_on()) return;
    // The loader threads end on a post of their semaphores.
    for (uint32_t n = 0; n < 2 && Words::get(PW_LOADERS); n++)
        if (uint32_t sem = Words::get(static_cast<PracticeWord>(PW_LOADER_SEMS + n)))
            system_call(ctx, SC_SEMAPHORE_POST, {sem, 1});
    // The resets are those note_resets counted since practice_stage_begin; setting the stage up
    // again does not clear them.
    say(ctx, "Lantern Clash: practice: %u resets, P1 at %.1f %.1f, dummy health %d\n", g_seen.resets,
        static_cast<double>(real(rec(0) + PRF_X_AT)), static_cast<double>(real(rec(0) + PRF_Z_AT)),
        health(1));
}

} // namespace title
