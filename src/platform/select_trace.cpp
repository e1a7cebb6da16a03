// The select trace (QV_SELECT_TRACE=1): every change of the select screen's cells, states and
// models, the two fighter words and the game's state word; with QV_SELECT_SCAN, small words
// changing in the game's match data.
#include <cstring>
#include <vector>

#include "src/core/memory/vm.h"
#include "src/core/pending.h"
#include "src/core/process/env.h"
#include "src/platform/control_slots.h"
#include "src/platform/game_build.h"
#include "src/platform/guest_diag.h"
#include "src/platform/qv_addr.h"
#include "src/platform/unlocks.h"

namespace {

// Byte offsets from the start of the select block, one per player. Each field of the second player
// lies 120 bytes after the first player's: 12 and 132, 32 and 152.
constexpr uint32_t kCell[2] = {0, 120}, kModel[2] = {12, 132}, kState[2] = {32, 152};
// The lengths count 32-bit words, not bytes: 0x5C00 words from 0x1008E000 end just before
// 0x100A5000.
constexpr uint32_t kScanUs = 0x1008E000, kScanUsWords = 0x5C00, kScanOther = 0x1008E840,
                   kScanOtherWords = 0x5C68;
constexpr uint32_t kScanLow = 0x10000, kScanHigh = 0x10023;

// The all-ones start values cannot equal a state, which is one byte, so the first traced frame
// logs a line for both players.
struct SelectTrace {
    bool read = false, on = false;
    uint32_t frame = 0;
    uint32_t cell[2] = {~0u, ~0u}, state[2] = {~0u, ~0u}, model[2] = {~0u, ~0u};
    uint32_t fighter[2] = {~0u, ~0u}, state_word = ~0u;
    std::vector<uint32_t> scan;
};
SelectTrace g_trace;

void select_scan() {
    uint32_t program = game_program_id();
    bool us = program == GAME_BUILD_US || program == GAME_BUILD_NONE;
    uint32_t from = us ? kScanUs : kScanOther, words = us ? kScanUsWords : kScanOtherWords;
    // A new length, as on the first pass, refills the copy with zeros. That pass then logs each
    // word already in the range as a change from 0.
    if (g_trace.scan.size() != words) g_trace.scan.assign(words, 0);
    for (uint32_t i = 0; i < words; i++) {
        uint32_t address = from + i * 4, f = game_peek32(address);
        uint32_t& last = g_trace.scan[i];
        // Only the new value is tested. A word going from 0x10005 to 0 is stored without a line,
        // and its return to 0x10005 is logged again.
        if (f != last && f >= kScanLow && f <= kScanHigh)
            fight_log("select scan %u: [0x%08X] 0x%08X -> 0x%08X", g_trace.frame, address, last, f);
        last = f;
    }
}

} // namespace

void game_select_trace() {
    SelectTrace& t = g_trace;
    if (!t.read) {
        t.read = true;
        const char* v = env_get("QV_SELECT_TRACE");
        t.on = v && v[0] == '1';
    }
    // Frames are counted after this test, so the numbers in the log count traced calls and not the
    // game's own frames.
    if (!t.on || !vm_base) return;
    t.frame++;
    uint32_t block = game_addr(unlock_us::SELECT_BLOCK, 1);
    for (int p = 0; p < 2; p++) {
        uint32_t cell = game_peek32(block + kCell[p]), model = game_peek32(block + kModel[p]);
        // The state is the top byte of its word: 0x05000000 gives 5.
        uint32_t state = game_peek32(block + kState[p]) >> 24;
        if (cell != t.cell[p] || state != t.state[p] || model != t.model[p])
            fight_log("select trace %u: P%d cell %u state %02X model 0x%X", t.frame, p + 1, cell, state,
                      model);
        t.cell[p] = cell;
        t.state[p] = state;
        t.model[p] = model;
    }
    uint32_t fighter = game_addr(unlock_us::FIGHTER_WORD, 1);
    for (int p = 0; p < 2; p++) {
        uint32_t w = game_peek32(fighter + p * UNLOCK_SECOND_FIGHTER);
        if (w != t.fighter[p]) fight_log("select trace %u: P%d fighter word 0x%08X", t.frame, p + 1, w);
        t.fighter[p] = w;
    }
    uint32_t state_word = game_peek32(game_addr(unlock_us::STATE_WORD, 1));
    if (state_word != t.state_word) fight_log("select trace %u: state word %u", t.frame, state_word);
    t.state_word = state_word;
    // Whatever value env_get returns turns the scan on, "0" included, but the scan runs only while
    // the trace itself is on.
    if (env_get("QV_SELECT_SCAN")) select_scan();
}

void game_select_trace_reset() {
    // This clears `read` too, so the next call reads the environment again and logs the current
    // values anew.
    g_trace = SelectTrace{};
}
