#pragma once
// Re-simulation cuts: while a rolled-back frame is simulated again, indirect calls to chosen draw
// passes are skipped on the main thread and on the draw threads, and gated direct calls are
// skipped through detours; the rand shield gives the draw passes a rand() state of their own; a
// timing mode measures indirect calls for the offline test harness.
#include <atomic>
#include <cstdint>
#include <string>

#include "src/core/calls/ppu_context.h"

constexpr uint32_t CUT_SET_SLOTS = 1024;
constexpr uint32_t CUT_SET_STEP_FACTOR = 433;
constexpr uint32_t CUT_GATES = 32;
constexpr uint32_t CUT_RAND_STATE_US = 0x1074F218, CUT_RAND_STATE_BYTES = 0x10C;
constexpr uint32_t CUT_PHASE_FIGHT = 17;
constexpr uint32_t CUT_TIMING_OPEN_MAX = 1024;
constexpr uint32_t CUT_TIMING_TARGETS = 8192, CUT_TIMING_STEP_FACTOR = 0x19B1;
constexpr uint32_t CUT_REPORT_EXCLUSIVE_LINES = 80, CUT_REPORT_INCLUSIVE_LINES = 60;

// A set of guest code addresses with open addressing; 0 marks an empty slot.
struct CutSet {
    uint32_t slot[CUT_SET_SLOTS];
    uint32_t count;
};
// False when the target is 0, already present, or finds no empty slot.
bool cut_set_insert(CutSet* set, uint32_t target);
inline bool cut_set_find(const CutSet& set, uint32_t target) {
    uint32_t i = (target * CUT_SET_STEP_FACTOR) & (CUT_SET_SLOTS - 1);
    for (uint32_t n = 0; n < CUT_SET_SLOTS; n++) {
        uint32_t v = set.slot[i];
        if (v == target) return true;
        if (v == 0) return false;
        i = (i + 1) & (CUT_SET_SLOTS - 1);
    }
    return false;
}
// Inserts each hexadecimal address of a list separated by runs of commas and blanks, up to the
// first item without digits; returns the addresses read.
uint32_t cut_set_parse(CutSet* set, const char* text);

// The settings as the environment gives them (null = unset).
struct CutSettings {
    const char* timing = nullptr; // QV_RB_ICALL_TIMING
    const char* shield = nullptr; // QV_RB_RANDSHIELD
    const char* tid = nullptr;    // QV_RB_ICALL_TID
    const char* cut = nullptr;    // QV_RB_CUT
    const char* cut2 = nullptr;   // QV_RB_CUT2
};
// Fills both sets and installs the indirect-call hook from `s`; `hook_cut_init` reads the
// environment and runs this once per process.
void hook_cut_setup(const CutSettings& s);
void hook_cut_init();
// Both sets, for the tests and the report of the mode's set-up.
const CutSet& hook_cut_draw_set();
const CutSet& hook_cut_thread_set();

bool hook_icall_filter(PpuContext* ctx, uint32_t target);
// The kernel-object tracer has opened its log: every indirect call is offered to it from now on,
// whatever the cuts' settings. Called before any guest thread runs.
void hook_cut_tracer_on();
// Installs the gates over the direct-call targets once the game library is bound (one start);
// `list` is QV_RB_DCUT's value. `hook_dcut_install` reads it.
void hook_dcut_install_from(const char* list);
void hook_dcut_install();
uint8_t hook_cut_arm(uint8_t on);
bool hook_cut_armed();
uint64_t hook_cut_skipped_calls();
uint64_t hook_cut_skipped_icalls();
void hook_icall_timing_start();
void hook_icall_timing_report(const char* label);
// Whether the rand shield is on (after the set-up).
bool hook_cut_shield_on();

// Everything back to before the set-up, the hook removed (tests).
void hook_cut_reset();
