/*
 * Drives the title screen, the character select and the entry into a fight by writing the game's
 * own mode, phase and selection words in guest memory. menus_options and menus_begin set things
 * up; after that menus_scene_holds runs once a frame, turns pad words into fresh presses and
 * passes them to the screen of the current mode. Guest entry points can also switch modes between
 * frames, through the same select_enter and set_mode. State that must last from frame to frame
 * lives in the Words block in guest memory, not in C++ variables.
 */
#include "title/game/title_menus.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "control/select_layout.h"
#include "title/game/functions.h"
#include "title/game/system.h"
#include "title/game/title_control.h"
#include "title/game/title_fighters.h"
#include "title/game/word_block.h"

namespace title {

namespace {

constexpr uint16_t kUp = 0x0010, kRight = 0x0020, kDown = 0x0040, kLeft = 0x0080, kStart = 0x0008;
constexpr uint16_t kTriangle = 0x1000, kCircle = 0x2000, kCross = 0x4000, kSquare = 0x8000;
constexpr uint16_t kFace = 0xF000;
constexpr uint32_t kRows = 3, kCells = 36, kSharedCell = 23, kRandomCell = 24, kBossCell = 35;
constexpr uint32_t kBossCharacter = 35, kBossModel = 82, kSharedLow = 11, kSharedHigh = 12;
constexpr uint32_t kBuildFrames = 2, kObjectBytes = 16, kNameBytes = 32;
constexpr uint32_t kLifeDefault = 100, kLifeMax = 150, kRoundsMax = 5;
enum ModeObject : uint32_t { MO_TITLE = 0, MO_SELECT_A = 1, MO_SELECT_B = 2, MO_FIGHT = 3, MO_COUNT = 4 };
constexpr char kAutosaveName[] = "savedata_autosave";
constexpr uint32_t kAutosaveStack = 0x4000;
constexpr uint64_t kUsPerMs = 1000;
constexpr uint32_t kAutosaveTitleFrames = 45;
constexpr const char* kClassNames[MO_COUNT] = {"9TitleMode", "10SelectMode", "10SelectMode", "9FightMode"};

using Words = WordBlock<kMenusWords, MenusWord>;

uint32_t mode_word(uint32_t offset) {
    return vm_read32(kModeManager + offset);
}
// The manager holds the mode number and the address of its object, and both must change together.
// Objects are 16 bytes apart, so MO_FIGHT is at kModeObjects + 48.
void set_mode(GameMode m, ModeObject object) {
    vm_write32(kModeManager + kModeCurrent, m);
    vm_write32(kModeManager + kModeObjectWord, kModeObjects + object * kObjectBytes);
}

bool boss_open() {
    return (vm_read8(kSaveUnlockByte) & kUnlockIdBoss) != 0;
}

uint32_t rec(uint32_t p) {
    return kSelectBlock + kSelectCell[p];
}
uint8_t state(uint32_t p) {
    return vm_read8(kSelectBlock + kSelectState[p]);
}
void set_state(uint32_t p, uint32_t s) {
    vm_write8(kSelectBlock + kSelectState[p], static_cast<uint8_t>(s));
}

// The select screen from its start: both cursors on cell 0, choosing; built over two frames.
void select_enter(uint32_t game_type) {
    // The two select objects take turns, so entering select again from select still changes the
    // object address in the manager. After menus_begin the first entry uses MO_SELECT_A.
    ModeObject object = Words::get(MW_OBJECT) == MO_SELECT_A ? MO_SELECT_B : MO_SELECT_A;
    Words::set(MW_OBJECT, object);
    set_mode(GM_SELECT, object);
    // Clears the request that may have led here; left in place, menus_scene_holds would rebuild
    // the screen every frame.
    vm_write32(kModeManager + kModeNext, GM_NO_CHANGE);
    vm_write32(kFightGameType, game_type);
    vm_write32(kFightPhase, kMenuBuildPhase);
    Words::set(MW_BUILDING, kBuildFrames);
    for (uint32_t p = 0; p < 2; p++) {
        vm_write32(rec(p), 0);
        vm_write32(kSelectBlock + kSelectModel[p], 0);
        set_state(p, kMenuRecordChoosing);
    }
    vm_write8(kFightDecided, 0);
}

// The pad word of a port as the game's ring holds it (digital1 high), as PadButtons.
uint16_t pad_buttons(uint32_t p) {
    // The newest entry is the one before the ring position. Adding kPadRingEntries - 1 before the
    // modulo makes position 0 wrap to the last entry without going negative.
    uint32_t entry = (vm_read32(kPadRingPosition) + kPadRingEntries - 1) % kPadRingEntries;
    uint16_t w = vm_read16(kPadRings + p * kPadRingP2 + 2 * entry);
    // Swaps the two bytes to match the masks above: a ring word of 0x1000 becomes 0x0010, kUp, and
    // 0x0040 becomes 0x4000, kCross.
    return static_cast<uint16_t>(w >> 8 | (w & 0xFF) << 8);
}

// Gives the character on a cell, or -1 when there is none to pick, such as the boss cell while it
// is locked. Cell 23 holds two characters told apart by the button: CROSS or CIRCLE gives 12, the
// others 11.
int32_t character_of(uint32_t cell, uint16_t button) {
    if (cell == kBossCell) return boss_open() ? static_cast<int32_t>(kBossCharacter) : -1;
    if (cell == kSharedCell) return button & (kCross | kCircle) ? kSharedHigh : kSharedLow;
    for (int32_t c = 0; c < 35; c++)
        if (SELECT_CELL_OF[c] == static_cast<int32_t>(cell)) return c;
    return -1;
}

// Moves the cursor one step with wrap-around. Row 1 holds cells 0 to 11, row 2 cells 12 to 23 and
// row 0 cells 24 to 35. While the boss is locked, row 0 loses both end columns, so a vertical move
// into one is pushed inwards: UP from cell 0 goes to row 0, column 0, then column 1, which is cell
// 25.
uint32_t moved(uint32_t cell, uint16_t edge) {
    uint32_t row = cell < 12 ? 1 : cell < 24 ? 2 : 0;
    uint32_t first = row == 1 ? 0 : row == 2 ? 12 : 24;
    int32_t col = static_cast<int32_t>(cell - first);
    bool narrow = !boss_open();
    auto width = static_cast<int32_t>(row == 0 && narrow ? kMenuRowZeroLocked : kMenuGridWidth);
    int32_t lo = row == 0 && narrow ? 1 : 0;
    if (edge & kRight) col = lo + (col - lo + 1) % width;
    // Adding width before subtracting 1 keeps the left operand of the modulo from going negative
    // at the first column.
    if (edge & kLeft) col = lo + (col - lo + width - 1) % width;
    if (edge & (kDown | kUp)) {
        row = (edge & kDown) ? (row + 1) % kRows : (row + kRows - 1) % kRows;
        if (row == 0 && narrow && (col == 0 || col == static_cast<int32_t>(kMenuGridWidth) - 1))
            col = col == 0 ? 1 : 10;
    }
    first = row == 1 ? 0 : row == 2 ? 12 : 24;
    return first + static_cast<uint32_t>(col);
}

// A call from inside the scene update keeps the update's argument registers.
struct Saved {
    PpuContext* ctx;
    uint64_t gpr[8];
    // Copies gpr[3] to gpr[10]; the destructor puts them back, so the object must stay in scope
    // until the last call that may change them.
    explicit Saved(PpuContext* c) : ctx(c) { std::memcpy(gpr, &c->gpr[3], sizeof gpr); }
    ~Saved() { std::memcpy(&ctx->gpr[3], gpr, sizeof gpr); }
};

void say(PpuContext* ctx, const char* line) {
    Saved saved(ctx);
    console_print(ctx, line);
}

// Reads a player's banner as 16-bit units up to a zero or kHudBannerUnits. Units of 0x80 and above
// become '?' so that the console line stays ASCII.
std::string banner(uint32_t block, uint32_t p) {
    std::string s;
    for (uint32_t i = 0; i < kHudBannerUnits; i++) {
        uint16_t u = vm_read16(block + p * kHudPlayerBytes + kHudBanner + 2 * i);
        if (!u) break;
        s += static_cast<char>(u < 0x80 ? u : '?');
    }
    return s;
}

// The fight from its first intro phase; its words are read once it is under way.
void fight_enter() {
    set_mode(GM_FIGHT, MO_FIGHT);
    vm_write32(kFightPhase, kMenuStagePhase);
    vm_write32(kFightRound, 1);
    vm_write32(kFightRoundFrames, 0);
    // Must be cleared here: while it is set, menus_scene_holds keeps returning true in the fight
    // and START leads back to select.
    vm_write8(kFightDecided, 0);
    vm_write8(kFightWinner, 0);
    pad_fighters_begin();
    for (uint32_t n = 0; n < 2; n++)
        vm_write8(pad_fighter_field(n, PF_ROUNDS), 0);
    Words::set(MW_ANNOUNCE, 1);
}

// The first round under way: the health the life words give, and the fight's line from the
// game's own words and banners.
void fight_announce(PpuContext* ctx) {
    // Cleared first, so the health is set and the line printed once for each fight_enter.
    Words::set(MW_ANNOUNCE, 0);
    for (uint32_t n = 0; n < 2; n++) {
        uint32_t life = vm_read32(kLifeWords[n]);
        // A life word of 0 or above 150 counts as 100. The product is taken before the division,
        // so 150 gives one and a half times kPadFighterHp without losing the fraction early.
        if (life == 0 || life > kLifeMax) life = kLifeDefault;
        set_pad_fighter_hp(n, kPadFighterHp * life / kLifeDefault);
    }
    uint32_t block = vm_read32(kHudBlockWord);
    int32_t who[2];
    // The cell alone does not settle the character on the shared cell, so the button saved by
    // select_frame goes in as well.
    for (uint32_t p = 0; p < 2; p++)
        who[p] = character_of(vm_read32(rec(p)),
                              static_cast<uint16_t>(Words::get(static_cast<MenusWord>(MW_BUTTON + p))));
    char line[192];
    std::snprintf(
        line, sizeof line,
        "Lantern Clash: fight %d vs %d on stage %u, first to %u, P1 '%s' rank %d, P2 '%s' rank %d\n", who[0],
        who[1], vm_read32(kStageWord), menus_rounds_to_win(kFightRoundsToWin), banner(block, 0).c_str(),
        vm_read8(block + kHudRank), banner(block, 1).c_str(), vm_read8(block + kHudPlayerBytes + kHudRank));
    say(ctx, line);
}

// The title screen: its first frame starts the autosave thread when one is asked for, and the
// stage pack loads through the reader for its first frames.
void title_frame(PpuContext* ctx) {
    uint32_t n = Words::get(MW_TITLE_FRAMES);
    Words::set(MW_TITLE_FRAMES, n + 1);
    if (n == 0 && Words::get(MW_AUTOSAVE_MS)) {
        // The 64-bit thread id is written 8 bytes past the parameters, behind the two words that
        // hold the entry descriptor and a zero.
        uint32_t params = Words::address(MW_THREAD), id = params + 8, name = Words::address(MW_THREAD_NAME);
        vm_write32(params, kOpdAutosaveThread);
        vm_write32(params + 4, 0);
        write_guest_bytes(name, kAutosaveName, sizeof kAutosaveName);
        Saved saved(ctx);
        // The delay in milliseconds is passed as the thread's argument and reaches
        // f_autosave_thread in gpr[3].
        system_call(ctx, SC_PPU_THREAD_CREATE,
                    {id, params, Words::get(MW_AUTOSAVE_MS), 0, 1000, kAutosaveStack, 0, name});
        system_call(ctx, SC_PPU_THREAD_START, {vm_read64(id)});
    }
    bool loading = n < kStagePackFrames;
    vm_write32(kReader + kReaderBusy, loading ? 1 : 0);
    vm_write32(kReader + kReaderHead, loading ? kReaderPool : 0);
}

void select_frame(const uint16_t edge[2]) {
    // With kBuildFrames at 2, the first call takes the count to 1 and the second to 0, which opens
    // the select phase. Presses during these frames are dropped.
    if (uint32_t b = Words::get(MW_BUILDING)) {
        Words::set(MW_BUILDING, b - 1);
        if (b == 1) vm_write32(kFightPhase, kMenuSelectPhase);
        return;
    }
    // The stage screen follows both picks: CROSS starts the fight.
    if (state(0) == kMenuRecordDone && state(1) == kMenuRecordDone && ((edge[0] | edge[1]) & kCross))
        return fight_enter();
    for (uint32_t p = 0; p < 2; p++) {
        uint32_t cell = vm_read32(rec(p));
        if (state(p) == kMenuRecordChoosing) {
            if (edge[p] & (kUp | kDown | kLeft | kRight)) vm_write32(rec(p), moved(cell, edge[p]));
            if (edge[p] & kFace) {
                int32_t c = character_of(cell, edge[p]);
                // A cell without a character leaves the player choosing, with the model and button
                // words untouched.
                if (cell == kRandomCell || c < 0) continue;
                uint32_t model = c == static_cast<int32_t>(kBossCharacter)
                                     ? kBossModel
                                     : static_cast<uint32_t>(SELECT_MODEL_BASE[c]);
                vm_write32(kSelectBlock + kSelectModel[p], model);
                Words::set(static_cast<MenusWord>(MW_BUTTON + p), edge[p] & kFace);
                set_state(p, kMenuRecordCostume);
            }
        } else if (state(p) == kMenuRecordCostume && (edge[p] & (kCross | kTriangle))) {
            set_state(p, kMenuRecordDone);
        }
    }
}

} // namespace

void practice_fight_enter() {
    fight_enter();
}

void menus_options(const char* arg) {
    if (std::strcmp(arg, "menus") == 0) Words::set(MW_ON, 1);
    // A value that is not a number reads as 0, which title_frame takes as no autosave thread.
    if (std::strncmp(arg, "autosave=", 9) == 0)
        Words::set(MW_AUTOSAVE_MS, static_cast<uint32_t>(std::strtoul(arg + 9, nullptr, 10)));
}

bool menus_on() {
    return Words::get(MW_ON) != 0;
}

void menus_begin() {
    // Reset even with the menus off, since menus_clock_tick counts without asking menus_on.
    vm_write64(kGameClock, 0);
    if (!menus_on()) return;
    // Builds what a reader of class names follows: the object's first word points to the vtable,
    // the word just before the vtable to the type record, and that record's second word to the
    // name. The loop bound includes the terminating zero.
    for (uint32_t o = 0; o < MO_COUNT; o++) {
        uint32_t vtable = kModeVtables + o * kObjectBytes + 4, type = kModeTypes + o * 8,
                 name = kModeNames + o * kNameBytes;
        vm_write32(kModeObjects + o * kObjectBytes, vtable);
        vm_write32(vtable - 4, type);
        vm_write32(type, 0);
        vm_write32(type + 4, name);
        for (size_t i = 0; i <= std::strlen(kClassNames[o]); i++)
            vm_write8(name + static_cast<uint32_t>(i), static_cast<uint8_t>(kClassNames[o][i]));
    }
    set_mode(GM_TITLE, MO_TITLE);
    vm_write32(kModeManager + kModeNext, GM_NO_CHANGE);
    vm_write32(kFightPhase, 0);
    // MW_ON and MW_AUTOSAVE_MS are not in this list, so options given before this call survive it.
    // The second player's pad and button words have no name of their own and are cleared below.
    for (MenusWord w :
         {MW_PAD, MW_BUTTON, MW_OBJECT, MW_BUILDING, MW_ENTRY_TOC, MW_STARTS, MW_ANNOUNCE, MW_TITLE_FRAMES})
        Words::set(w, 0);
    Words::set(static_cast<MenusWord>(MW_PAD + 1), 0);
    Words::set(static_cast<MenusWord>(MW_BUTTON + 1), 0);
}

void menus_clock_tick() {
    vm_write64(kGameClock, vm_read64(kGameClock) + 1);
}

// The game's byte counts only with the menus on and between 1 and 5; otherwise the caller's value
// is returned.
uint32_t menus_rounds_to_win(uint32_t otherwise) {
    uint32_t r = vm_read8(kRoundsToWin);
    return menus_on() && r >= 1 && r <= kRoundsMax ? r : otherwise;
}

// Returns true when the menus have taken the frame: on the title, on select, and in a fight that
// has been decided. An undecided fight returns false.
bool menus_scene_holds(PpuContext* ctx, uint32_t) {
    if (!menus_on()) return false;
    uint16_t edge[2];
    for (uint32_t p = 0; p < 2; p++) {
        uint16_t b = pad_buttons(p);
        MenusWord w = static_cast<MenusWord>(MW_PAD + p);
        // Keeps only buttons that were up last frame: 0x4000 held, then 0x4010, gives 0x0010. The
        // new word is stored at once, so a second call in the same frame would see no presses.
        edge[p] = static_cast<uint16_t>(b & ~Words::get(w));
        Words::set(w, b);
    }
    control_frame(ctx);
    uint32_t mode = mode_word(kModeCurrent);
    // A restart asked of the manager: the select mode ends and is built again.
    if (mode == GM_SELECT && mode_word(kModeNext) == GM_SELECT && mode_word(kModeRequestParameter) == 0) {
        select_enter(vm_read32(kFightGameType));
        return true;
    }
    if (mode == GM_TITLE) {
        title_frame(ctx);
        return true;
    }
    // control_select_frame gets the presses first; select_frame sees them only when it returns
    // false.
    if (mode == GM_SELECT && control_select_frame(ctx, edge)) return true;
    if (mode == GM_SELECT) {
        select_frame(edge);
        return true;
    }
    if (Words::get(MW_ANNOUNCE) && vm_read32(kFightPhase) == kFightPhaseFight) fight_announce(ctx);
    if (vm_read8(kFightDecided) && ((edge[0] | edge[1]) & kStart)) {
        select_enter(kFightGameTypeVersus);
        return true;
    }
    return vm_read8(kFightDecided) != 0;
}

// Records the caller's TOC and counts the call before looking at the mode, so calls made during a
// fight are counted too, though they start nothing. From title or select, the pair (4, 3) opens
// versus and (kGameTypePractice, 1) practice.
void f_start_game(PpuContext* ctx) {
    Words::set(MW_ENTRY_TOC, low(ctx->gpr[2]));
    Words::bump(MW_STARTS);
    uint32_t a = low(ctx->gpr[3]), b = low(ctx->gpr[4]);
    uint32_t mode = mode_word(kModeCurrent);
    if (mode != GM_TITLE && mode != GM_SELECT) return;
    if (a == 4 && b == 3) select_enter(kFightGameTypeVersus);
    if (a == kGameTypePractice && b == 1) select_enter(kGameTypePractice);
    ctx->gpr[3] = 0;
}

// The save takes its time, and never ends before the title has shown its first frames: whoever
// waits on the title sees it running however slowly the frames come.
void f_autosave_thread(PpuContext* ctx) {
    // Widened to 64 bits before the multiplication, so a long delay cannot overflow; 250 ms
    // becomes 250,000 microseconds.
    system_call(ctx, SC_TIMER_USLEEP, {uint64_t{low(ctx->gpr[3])} * kUsPerMs});
    while (Words::get(MW_TITLE_FRAMES) < kAutosaveTitleFrames)
        system_call(ctx, SC_TIMER_USLEEP, {kUsPerMs});
    system_call(ctx, SC_PPU_THREAD_EXIT, {0});
}

// Select is rebuilt with the game type already in force. A return to the title leaves
// MW_TITLE_FRAMES running on, so the autosave thread is not started a second time.
void f_mode_request(PpuContext* ctx) {
    uint32_t m = low(ctx->gpr[3]);
    if (m == GM_SELECT) select_enter(vm_read32(kFightGameType));
    if (m == GM_TITLE) {
        set_mode(GM_TITLE, MO_TITLE);
        vm_write32(kFightPhase, 0);
    }
    ctx->gpr[3] = 0;
}

} // namespace title
