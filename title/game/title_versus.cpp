/*
 * Wraps the fight in a match flow whose state lives in guest words, so it carries over between
 * calls. versus_begin fills those words; then versus_scene_holds runs before each scene update and
 * versus_scene_after follows it, copying health in and out around the fight. versus_round_over
 * only arms a counter, which versus_scene_holds counts up until the next round starts. Screens and
 * camera reach the game's functions through call(), which keeps the scene update's registers
 * intact, and the bodies at the end supply their plain answers.
 */
#include "title/game/title_versus.h"

#include <cstdio>
#include <cstring>

#include "title/game/draw_passes.h"
#include "title/game/functions.h"
#include "title/game/system.h"
#include "title/game/title_fight.h"
#include "title/game/title_fighters.h"
#include "title/game/word_block.h"

namespace title {

namespace {

constexpr uint32_t kCursorEvery = 10;              // frames between two steps of a choosing cursor
constexpr uint32_t kChooseP1 = 40, kChooseP2 = 50; // select frames at which each player chooses
constexpr uint8_t kStateChoosing = 0x00, kStateChosen = 0x01;
constexpr uint32_t kVideoState = kVersusWords + 0x200; // cellVideoOutGetState's record
constexpr uint32_t kVideoAspectByte = 11, kVideoAspect43 = 1;
constexpr uint32_t kVideo43Word = kVersusWords + 0x300; // the aspect the last set-up found
constexpr uint32_t kMoveBytes = 0x20;
constexpr uint16_t kStateOpen = 0x8001, kStateStanding = 0x0001;
// The shop's items: {character, costume, item, second item}, two parts and two colours.
struct ShopItem {
    uint32_t character, costume, item, second;
    bool colour;
};
// Rows 0 and 2 also serve as the part and the colour in shop()'s bought queries, so reordering the
// rows changes those queries too. With the price bodies below the rows cost 150, 200, 60 and 80,
// 490 in all.
constexpr ShopItem kShop[] = {
    {0, 0, 1, 0, false}, {0, 0, 2, 0, false}, {0, 0, 1, 1, true}, {0, 0, 2, 2, true}};
constexpr uint32_t kPartBase = 100, kPartPerItem = 50, kPartPerCostume = 10;
constexpr uint32_t kColourBase = 40, kColourPerSecond = 20;
// P1's command list: two timed entries, then the end.
struct CommandEntry {
    uint16_t kind, start, end;
};
// The end entry is copied into guest memory with the others and closes the list there.
constexpr CommandEntry kCommands[] = {{kCommandTimed, 2, 6}, {kCommandTimed, 8, 12}, {kCommandEnd, 0, 0}};

using Words = WordBlock<kVersusWords, VersusWord>;
uint32_t vw(VersusWord w) {
    return Words::get(w);
}
void set_vw(VersusWord w, uint32_t v) {
    Words::set(w, v);
}

// A call from the scene update: the argument registers and the link register as they were after it.
struct Saved {
    PpuContext* ctx;
    uint64_t gpr[6];
    uint64_t lr;
    // Covers r3 to r8, so a call through it may pass at most six arguments if the caller's
    // registers are to survive.
    explicit Saved(PpuContext* c) : ctx(c), lr(c->lr) { std::memcpy(gpr, &c->gpr[3], sizeof gpr); }
    ~Saved() {
        std::memcpy(&ctx->gpr[3], gpr, sizeof gpr);
        ctx->lr = lr;
    }
};

uint32_t call(PpuContext* ctx, void (*fn)(PpuContext*), std::initializer_list<uint32_t> args) {
    Saved saved(ctx);
    for (size_t i = 0; i < args.size(); i++)
        ctx->gpr[3 + i] = args.begin()[i];
    ctx->lr = kVersusCaller;
    fn(ctx);
    // The result is read before saved's destructor puts the old r3 back.
    return low(ctx->gpr[3]);
}

void say(PpuContext* ctx, const char* line) {
    Saved saved(ctx);
    console_print(ctx, line);
}

void set_mode(GameMode m) {
    vm_write32(kModeManager + kModeCurrent, m);
}

void set_select(uint32_t p, uint32_t cell, uint32_t model, uint8_t state) {
    vm_write32(kSelectBlock + kSelectCell[p], cell);
    vm_write32(kSelectBlock + kSelectModel[p], model);
    vm_write8(kSelectBlock + kSelectState[p], state);
}

// The boss cell asks the unlock check; the stages are asked too, as the screen lists them.
bool boss_cell_open(PpuContext* ctx) {
    // The answer for the stages is dropped; only the boss answer decides the cell.
    call(ctx, title_unlock_check, {kUnlockIdStages});
    bool open = call(ctx, title_unlock_check, {kUnlockIdBoss}) != 0;
    say(ctx, open ? "Lantern Clash: boss cell selectable\n" : "Lantern Clash: boss cell locked\n");
    return open;
}

void shop(PpuContext* ctx) {
    uint32_t total = 0;
    for (const ShopItem& i : kShop)
        total += call(ctx, i.colour ? title_colour_price : title_part_price,
                      {i.character, i.costume, i.item, i.second});
    // Both bought answers are ignored, so they change neither the total nor the line.
    call(ctx, title_part_bought, {0, kShop[0].costume, kShop[0].item});
    call(ctx, title_colour_bought, {0, kShop[2].costume, kShop[2].item, kShop[2].second});
    char line[64];
    std::snprintf(line, sizeof line, "Lantern Clash: shop total %u\n", total);
    say(ctx, line);
}

// Frame f of the select screen: the screen's calls first, then the cursors step until each player
// chooses; the boss's cell is P2's when it is open.
void select_frame(PpuContext* ctx, uint32_t f) {
    // Done once, on the first frame; the boss answer is kept in a word because later frames need
    // it for P2's cell.
    if (f == 1) {
        set_mode(GM_SELECT);
        set_vw(VW_BOSS_OPEN, boss_cell_open(ctx));
        shop(ctx);
    }
    // At frame 40 the step is 4, so P1 chooses cell 4 % kSelectBossCell. The modulo keeps a moving
    // cursor off the boss cell, and P2 runs one cell ahead unless the boss is open.
    uint32_t step = f / kCursorEvery;
    uint32_t cells[2] = {step % kSelectBossCell,
                         vw(VW_BOSS_OPEN) ? kSelectBossCell : (1 + step) % kSelectBossCell};
    uint32_t chosen_at[2] = {kChooseP1, kChooseP2};
    for (uint32_t p = 0; p < 2; p++) {
        // Past the choosing frame neither branch runs, so the choice stays as written. P2's choice
        // needs the select screen to last at least 50 frames.
        if (f < chosen_at[p]) {
            set_select(p, cells[p], 0, kStateChoosing);
        } else if (f == chosen_at[p]) {
            uint32_t model = kSelectModelBase + cells[p];
            set_select(p, cells[p], model, kStateChosen);
            vm_write32(pad_fighter_field(p, PF_FIGHTER_WORD), model);
        }
    }
}

// The pad rings' latest entry of either port holds START.
bool start_held() {
    // The position is one past the latest entry. Adding the ring size before taking 1 off makes
    // position 0 give the last entry instead of wrapping below zero.
    uint32_t entry = (vm_read32(kPadRingPosition) + kPadRingEntries - 1) % kPadRingEntries;
    uint16_t p1 = vm_read16(kPadRings + 2 * entry), p2 = vm_read16(kPadRings + kPadRingP2 + 2 * entry);
    return ((p1 | p2) & kPadWordStart) != 0;
}

// Frame n of the pause after a round: START ends it, else its 120th frame does.
void pause_frame(PpuContext* ctx, uint32_t n) {
    bool start = start_held();
    // n starts at 1 and is stored one higher for the next frame, so the pause ends on the frame
    // that reads kRoundPauseFrames itself.
    if (!start && n < kRoundPauseFrames) {
        set_vw(VW_PAUSE, n + 1);
        return;
    }
    char line[96];
    if (start)
        std::snprintf(line, sizeof line, "Lantern Clash: round %u end skipped by START after %u frames\n",
                      vm_read32(kFightRound), n);
    else
        std::snprintf(line, sizeof line, "Lantern Clash: round %u end ended after %u frames\n",
                      vm_read32(kFightRound), kRoundPauseFrames);
    say(ctx, line);
    // Zero releases the hold, so versus_scene_holds lets the fight run again from the next frame.
    // The line above is built first, while kFightRound is still untouched by the new round.
    set_vw(VW_PAUSE, 0);
    fight_next_round();
}

// The result may point into the caller's buffer, which must outlive its use; an unknown value
// needs 11 bytes with the terminator.
const char* aspect_name(uint32_t bits, char* other, size_t size) {
    if (bits == kAspectBits169) return "16:9";
    if (bits == kAspectBits43) return "4:3";
    std::snprintf(other, size, "0x%08X", bits);
    return other;
}

// The camera at a round start: its set-up, then its mode (0 for a 4:3 display, else 1).
void camera_round_start(PpuContext* ctx) {
    // Has to precede the mode call, whose argument comes from the aspect word that the set-up
    // writes.
    call(ctx, title_camera_setup, {});
    call(ctx, title_camera_set_mode, {vm_read32(kVideo43Word) ? 0u : 1u});
    // The set-up and mode calls run at each round start, but the line is printed once until
    // versus_begin clears the flag.
    if (vw(VW_CAMERA_SAID)) return;
    set_vw(VW_CAMERA_SAID, 1);
    uint32_t record = vm_read32(kCameraPointer);
    char other[16], line[80];
    std::snprintf(line, sizeof line, "Lantern Clash: camera aspect %s (set-mode %u)\n",
                  aspect_name(vm_read32(record + kCameraAspect), other, sizeof other),
                  vm_read32(record + kCameraMode));
    say(ctx, line);
}

// A decided round or a running pause wins over the phase. Below the fight test, phases are
// compared by order, so one not under kFightPhaseIntroLate counts as late intro.
uint32_t round_state(uint32_t phase) {
    if (vm_read8(kFightDecided) || vw(VW_PAUSE)) return RS_AFTER;
    if (phase == kFightPhaseFight) return RS_FIGHT;
    return phase < kFightPhaseIntroLate ? RS_INTRO : RS_INTRO_LATE;
}

// The fighters' health and buttons where the hooks read them; a health word written from outside
// (a refill) is taken back at the next frame.
void fighter_words_out() {
    for (uint32_t n = 0; n < 2; n++) {
        uint32_t hp = pad_fighter_hp(n);
        vm_write32(pad_fighter_field(n, PF_HEALTH), hp);
        vm_write32(pad_fighter_field(n, PF_FULL_HEALTH), kPadFighterHp);
        vm_write16(pad_fighter_field(n, PF_INPUT), static_cast<uint16_t>(pad_fighter_word(n, PF_HELD)));
        // Keeps a private copy of what was published, so fighter_words_in can tell an outside
        // write from an untouched word. VW_HEALTH needs a second word right after it for fighter
        // 1.
        set_vw(static_cast<VersusWord>(VW_HEALTH + n), hp);
    }
}

void fighter_words_in() {
    for (uint32_t n = 0; n < 2; n++) {
        uint32_t hp = vm_read32(pad_fighter_field(n, PF_HEALTH));
        // Compares the published word with its copy, not with the fighter's current health. If 40
        // was published and the word now reads 100, the fighter gets 100; if it still reads 40,
        // nothing is set.
        if (hp != vw(static_cast<VersusWord>(VW_HEALTH + n))) set_pad_fighter_hp(n, hp);
    }
}

// Each fighter's current move and its command list; P1 open to a command, P2 standing.
void moves_begin() {
    for (uint32_t n = 0; n < 2; n++) {
        // Each fighter has a separate move record and list, so changing one leaves the other
        // alone; fighter 1's record lies 0x20 bytes on.
        uint32_t move = kMoveRecords + n * kMoveBytes, list = kCommandLists + n * kCommandListBytes;
        vm_write32(pad_fighter_field(n, PF_MOVE), move);
        vm_write32(move + kMoveCommandList, list);
        uint32_t at = list;
        for (const CommandEntry& e : kCommands) {
            vm_write16(at + CE_KIND, e.kind);
            vm_write16(at + CE_START, e.start);
            vm_write16(at + CE_END, e.end);
            at += kCommandEntryBytes;
        }
        vm_write16(pad_fighter_field(n, PF_STATE), n == 0 ? kStateOpen : kStateStanding);
    }
}

// Keeps the latest argument and TOC, and counts calls with the expected TOC separately; versus_end
// requires both counts to match.
void seed_call(PpuContext* ctx, VersusWord w) {
    set_vw(w, low(ctx->gpr[3]));
    set_vw(VW_LAST_TOC, low(ctx->gpr[2]));
    Words::bump(VW_SEEDS);
    if (low(ctx->gpr[2]) == kToc) Words::bump(VW_SEEDS_TOC);
}

} // namespace

// Only ever switches the flow on, and must run before versus_begin, which picks the starting mode
// from VW_ON.
void versus_options(const char* arg) {
    if (std::strcmp(arg, "versus") == 0) set_vw(VW_ON, 1);
}

void versus_begin() {
    bool on = vw(VW_ON) != 0;
    vm_write32(kModeManager, kModeManagerVtable);
    set_mode(on ? GM_TITLE : GM_FIGHT);
    vm_write32(kModeManager + kModeNext, GM_NO_CHANGE);
    for (uint32_t p = 0; p < 2; p++) {
        set_select(p, 0, 0, kStateChoosing);
        vm_write32(pad_fighter_field(p, PF_FIGHTER_WORD), 0);
    }
    // Taken for versus_end, which fails the result if the save's unlock byte has changed by then.
    set_vw(VW_SAVE_BYTE, vm_read8(kSaveUnlockByte));
    for (VersusWord w : {VW_SEEDS, VW_SEEDS_TOC, VW_PAUSE, VW_CAMERA_SAID, VW_BOSS_OPEN})
        set_vw(w, 0);
    // Starting from the current phase means the camera set-up waits for a real change into the
    // fight phase.
    set_vw(VW_LAST_PHASE, vm_read32(kFightPhase));
    vm_write32(kRoundState, 0);
    moves_begin();
    // Also fills the health copies, without which the first fighter_words_in would compare against
    // stale words.
    fighter_words_out();
}

bool versus_scene_holds(PpuContext* ctx, uint32_t frame) {
    // Runs ahead of both holds, so an outside health write is taken in even while the fight stands
    // still.
    fighter_words_in();
    if (vw(VW_ON) && frame <= kSelectFrames) {
        select_frame(ctx, frame);
        return true;
    }
    // Written on a single frame, the first after the select screen; the mode is not forced again
    // later.
    if (vw(VW_ON) && frame == kSelectFrames + 1) set_mode(GM_FIGHT);
    if (uint32_t n = vw(VW_PAUSE)) {
        pause_frame(ctx, n);
        return true;
    }
    return false;
}

void versus_scene_after(PpuContext* ctx) {
    uint32_t phase = vm_read32(kFightPhase);
    bool selecting = vm_read32(kModeManager + kModeCurrent) == GM_SELECT;
    vm_write32(kRoundState, selecting ? 0 : round_state(phase));
    // Fires on the change into the fight phase only, so a round gets one camera start however many
    // frames it lasts. VW_LAST_PHASE must be updated after this test.
    if (phase == kFightPhaseFight && vw(VW_LAST_PHASE) != kFightPhaseFight) camera_round_start(ctx);
    set_vw(VW_LAST_PHASE, phase);
    fighter_words_out();
}

bool versus_round_over() {
    if (!vw(VW_ON)) return false;
    // 1 is the pause's first frame number; 0 would mean no pause.
    set_vw(VW_PAUSE, 1);
    return true;
}

void versus_evaluate_commands(PpuContext* ctx, uint32_t frame) {
    uint32_t move = vm_read32(pad_fighter_field(0, PF_MOVE));
    // The list is found through P1's current move word, so a move changed there is followed.
    // Unlike call(), this leaves r3 to r6 as the evaluator left them.
    ctx->gpr[3] = vm_read32(move + kMoveCommandList);
    ctx->gpr[4] = frame;
    ctx->gpr[5] = kPadFighters[0] + kCommandFighterOffset;
    ctx->gpr[6] = kPadFighters[1] + kCommandFighterOffset;
    title_command_eval(ctx);
}

void versus_end(PpuContext* ctx) {
    uint32_t seeds = vw(VW_SEEDS);
    // With no seed calls both counts are 0 and match, so the result then rests on the save byte
    // alone.
    set_result(RES_VERSUS_OK, vm_read8(kSaveUnlockByte) == vw(VW_SAVE_BYTE) && vw(VW_SEEDS_TOC) == seeds);
    if (!seeds) return;
    char line[96];
    std::snprintf(line, sizeof line, "Lantern Clash: seed functions called %u times, TOC 0x%08X\n", seeds,
                  vw(VW_LAST_TOC));
    say(ctx, line);
}

// Passes the seed on to the draw passes, while f_seed_b only records its call.
void f_seed_a(PpuContext* ctx) {
    seed_call(ctx, VW_SEED_A);
    draw_passes_reseed(low(ctx->gpr[3]));
}
void f_seed_b(PpuContext* ctx) {
    seed_call(ctx, VW_SEED_B);
}

} // namespace title

// The detoured functions' bodies, behind their entries.
extern "C" [[gnu::used]] void title_unlock_check_body(PpuContext* ctx) {
    uint32_t id = title::low(ctx->gpr[3]);
    uint32_t asked = id & (title::kUnlockIdStages | title::kUnlockIdBoss);
    // An id with neither bit counts as unlocked. If an id carries both bits, one of them set in
    // the save byte is enough.
    ctx->gpr[3] = asked ? (vm_read8(title::kSaveUnlockByte) & asked) != 0 : 1;
}

extern "C" [[gnu::used]] void title_part_price_body(PpuContext* ctx) {
    using namespace title;
    // The character in r3 plays no part. Costume 0 with item 2 costs 100 + 50 * 2 = 200.
    ctx->gpr[3] = kPartBase + kPartPerItem * low(ctx->gpr[5]) + kPartPerCostume * low(ctx->gpr[4]);
}

extern "C" [[gnu::used]] void title_colour_price_body(PpuContext* ctx) {
    using namespace title;
    // Only the second item matters: 2 gives 40 + 20 * 2 = 80.
    ctx->gpr[3] = kColourBase + kColourPerSecond * low(ctx->gpr[6]);
}

// Nothing is bought in the stand-in's save.
extern "C" [[gnu::used]] void title_part_bought_body(PpuContext* ctx) {
    ctx->gpr[3] = 0;
}
extern "C" [[gnu::used]] void title_colour_bought_body(PpuContext* ctx) {
    ctx->gpr[3] = 0;
}

extern "C" [[gnu::used]] void title_camera_setup_body(PpuContext* ctx) {
    using namespace title;
    library_call(ctx, nid_of("cellVideoOutGetState"), {0, 0, kVideoState});
    bool four_three = vm_read8(kVideoState + kVideoAspectByte) == kVideoAspect43;
    // Stored as 1 or 0 for camera_round_start, which turns 1 into mode 0 and 0 into mode 1.
    vm_write32(kVideo43Word, four_three);
    vm_write32(vm_read32(kCameraPointer) + kCameraAspect, four_three ? kAspectBits43 : kAspectBits169);
}

extern "C" [[gnu::used]] void title_camera_set_mode_body(PpuContext* ctx) {
    using namespace title;
    // Writes through the same camera record as the set-up, so kCameraPointer must already point at
    // one.
    vm_write32(vm_read32(kCameraPointer) + kCameraMode, low(ctx->gpr[3]));
}
