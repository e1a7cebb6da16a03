#pragma once
// A scripted game in fake guest memory, as the match driver sees one: the mode manager with its
// title, select screen and fight, the select records moved by the held pads, the fight's phase and
// its end, the file reader and the frame clock. Each tick is one game frame.
#include <cstring>
#include <string>

#include "control/df_addrs.h"
#include "control/df_startup.h"
#include "control/df_unit.h"
#include "control/driver.h"
#include "control/select_tables.h"
#include "src/core/memory/hle_store.h"
#include "src/platform/guest_diag.h"
#include "src/platform/hook_state.h"
#include "src/platform/mode_manager.h"

struct GameModel {
    static constexpr uint32_t kManager = 0x10108000, kModeObjects = 0x10108800;
    uint32_t frame = 0;
    uint64_t now_ms = 0;
    uint16_t previous[2] = {0, 0};
    uint8_t chosen_button[2] = {0, 0};
    // The fight's script: frames at phase 17 before the end, and the end's bytes.
    uint32_t fight_frames = 0, end_after = 50;
    uint8_t won[2] = {1, 0}, end_kind = 1, fallback = 0;
    bool decided = false;
    uint32_t mode_object = kModeObjects;
    uint32_t start_calls = 0, request_calls = 0, building = 0;
    uint64_t last_call[3] = {};
    static inline GameModel* current = nullptr;
    static inline uint64_t clock_ms = 0;

    void boot() {
        current = this;
        clock_ms = 0;
        fight_now_ms = [] { return clock_ms; };
        fight_guest_caller = call;
        std::memset(vm_base + kManager, 0, 0x200);
        hle_store_be32(kManager, MODE_MANAGER_VTABLE_US);
        set_mode(MODE_TITLE);
        hle_store_be32(kManager + MODE_MANAGER_NEXT, MODE_NO_CHANGE);
        hle_store_be32(kManager + 108, mode_object);
        std::memset(vm_base + df_addrs.select, 0, 2 * DF_SELECT_RECORD);
        std::memset(vm_base + 0x1008EB00, 0, 0x1000); // the match words
        std::memset(vm_base + df_addrs.reader, 0, 0x40);
        hle_store_be32(df_addrs.hud_pointer, 0x10300000);
        std::memset(vm_base + 0x10300000, 0, 1000);
        hle_store_be32(df_addrs.frame_sem, 0);
    }
    static void shutdown() {
        std::memset(vm_base + kManager, 0, 0x200);
        fight_guest_caller = nullptr;
        current = nullptr;
    }

    static uint64_t call(uint32_t function, uint64_t a, uint64_t b, uint64_t c) {
        GameModel& g = *current;
        g.last_call[0] = a;
        g.last_call[1] = b;
        g.last_call[2] = c;
        if (function == df_addrs.start_game) {
            g.start_calls++;
            if (g.mode() == MODE_TITLE || g.mode() == MODE_SELECT) {
                g.to_select(a == 10 ? 10 : 4);
                g.set_phase(2);
            }
        } else if (function == df_addrs.mode_request) {
            g.request_calls++;
            if (a == MODE_SELECT) g.to_select(4);
            if (a == MODE_TITLE) g.set_mode(MODE_TITLE);
        }
        return 0;
    }

    int32_t mode() const { return static_cast<int32_t>(game_peek32(kManager + MODE_MANAGER_CURRENT)); }
    void set_mode(int32_t m) { hle_store_be32(kManager + MODE_MANAGER_CURRENT, static_cast<uint32_t>(m)); }
    uint32_t phase() const { return game_peek32(df_addrs.phase); }
    void set_phase(uint32_t p) { hle_store_be32(df_addrs.phase, p); }
    uint32_t rec(int p) const { return df_addrs.select + static_cast<uint32_t>(p) * DF_SELECT_RECORD; }
    uint8_t state(int p) const { return vm_base[rec(p) + DF_SELECT_STATE]; }
    void set_state(int p, uint8_t s) { vm_base[rec(p) + DF_SELECT_STATE] = s; }
    int32_t cell(int p) const { return static_cast<int32_t>(game_peek32(rec(p))); }

    void to_select(uint32_t game_type) {
        set_mode(MODE_SELECT);
        set_phase(3);
        hle_store_be32(df_addrs.game_type, game_type);
        for (int p = 0; p < 2; p++) {
            set_state(p, DF_RECORD_CHOOSING);
            hle_store_be32(rec(p), 0);
        }
        vm_base[df_addrs.match_end] = 0;
        vm_base[df_addrs.rounds_won[0]] = vm_base[df_addrs.rounds_won[1]] = 0;
        decided = false;
        fight_frames = 0;
    }

    // The pads as the game reads them: the driver's holds, or the netplay hook unit's when the
    // netplay layer owns them.
    uint16_t held(int p) const {
        if (df_unit.netplay_driven)
            return (hook_fbc.hold_mask.load() & (1u << p)) ? hook_fbc.held[p].load() : 0;
        return (df_unit.held_mask.load() & (1u << p)) ? df_unit.held[p].load() : 0;
    }

    // The cursor on the wrapped 3 x 12 grid, row 0 ten wide while the boss is locked.
    static int32_t moved(int32_t c, uint16_t edge) {
        int row = c < 12 ? 1 : c < 24 ? 2 : 0;
        int32_t first = row == 1 ? 0 : row == 2 ? 12 : 24;
        int32_t col = c - first;
        if (edge & DF_BUTTON_RIGHT) col = row == 0 ? (col % 10) + 1 : (col + 1) % 12;
        if (edge & DF_BUTTON_LEFT) col = row == 0 ? ((col - 2 + 10) % 10) + 1 : (col + 11) % 12;
        if (edge & (DF_BUTTON_DOWN | DF_BUTTON_UP)) {
            row = (edge & DF_BUTTON_DOWN) ? (row + 1) % 3 : (row + 2) % 3;
            if (row == 0 && (col == 0 || col == 11)) col = col == 0 ? 1 : 10;
        }
        first = row == 1 ? 0 : row == 2 ? 12 : 24;
        return first + col;
    }

    void tick() {
        // A select screen being built shows phase 2 for a frame; a restart request (next mode 6)
        // ends the select mode and builds a new one.
        if (mode() == MODE_SELECT && game_peek32(kManager + MODE_MANAGER_NEXT) == MODE_SELECT) {
            mode_object += 0x100;
            hle_store_be32(kManager + 108, mode_object);
            hle_store_be32(kManager + MODE_MANAGER_NEXT, MODE_NO_CHANGE);
            to_select(game_peek32(df_addrs.game_type));
            set_phase(2);
        } else if (mode() == MODE_SELECT && phase() == 2 && ++building >= 2) {
            building = 0;
            set_phase(3);
        }
        uint16_t edge[2];
        for (int p = 0; p < 2; p++) {
            uint16_t b = held(p);
            edge[p] = static_cast<uint16_t>(b & ~previous[p]);
            previous[p] = b;
        }
        if (mode() == MODE_SELECT && phase() == 3) {
            // The stage screen follows both picks: a CROSS after they settled starts the fight.
            bool both = state(0) == DF_RECORD_DONE && state(1) == DF_RECORD_DONE;
            if (both && ((edge[0] | edge[1]) & DF_BUTTON_CROSS)) {
                set_mode(MODE_FIGHT);
                set_phase(4);
                edge[0] = edge[1] = 0;
            }
            for (int p = 0; p < 2; p++) {
                if (state(p) == DF_RECORD_CHOOSING) {
                    if (edge[p] & DF_DPAD)
                        hle_store_be32(rec(p), static_cast<uint32_t>(moved(cell(p), edge[p])));
                    if (edge[p] & 0xF000) {
                        int32_t ch = select_character_of_cell(cell(p), false);
                        int32_t index = select_button_index(edge[p]);
                        if (cell(p) == SELECT_SHARED_CELL && (index == 3 || index == 4)) ch = 12;
                        hle_store_be32(rec(p) + DF_SELECT_MODEL,
                                       static_cast<uint32_t>(select_model_base(ch)));
                        set_state(p, DF_RECORD_COSTUME);
                    }
                } else if (state(p) == DF_RECORD_COSTUME &&
                           (edge[p] & (DF_BUTTON_CROSS | DF_BUTTON_TRIANGLE))) {
                    set_state(p, DF_RECORD_DONE);
                }
            }
        } else if (mode() == MODE_FIGHT) {
            if (phase() < DF_PHASE_FIGHT) {
                set_phase(phase() + 1);
            } else if (!decided && ++fight_frames >= end_after) {
                decided = true;
                vm_base[df_addrs.rounds_won[0]] = won[0];
                vm_base[df_addrs.rounds_won[1]] = won[1];
                vm_base[df_addrs.fallback_winner] = fallback;
                vm_base[df_addrs.match_end] = end_kind;
            } else if (decided && ((edge[0] | edge[1]) & DF_BUTTON_START)) {
                to_select(4);
            }
        }
        hle_store_be64(df_addrs.frame_clock, frame + 1);
    }

    // One game frame: the game's step, then the frame boundary's hook.
    void step() {
        tick();
        fight_frame_hook(frame);
        frame++;
        clock_ms += 16;
    }
    template <typename Pred> bool run_until(uint32_t limit, Pred done) {
        for (uint32_t i = 0; i < limit; i++) {
            step();
            if (done()) return true;
        }
        return false;
    }
};
