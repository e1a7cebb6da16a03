#pragma once
// The offline rollback test harness (QV_RB_MODE=test): after a start frame every frame is committed
// and its hashes recorded; every few frames a rollback point is set, a few frames run on, the point
// is restored and the same frames are simulated again with the same scripted inputs, each compared
// with its first run down to the differing pages and words. It also drives the write-fault tracer,
// the sampling profiler and the syscall timeline around chosen frames, and ticks the game's input
// step once the key-read thread has parked. Addresses are the US build's.
#include <cstdint>
#include <string>

#include "src/core/calls/ppu_context.h"

constexpr uint32_t RB_TEST_RING = 4096;
constexpr uint32_t RB_TEST_SLOTS = 16;
constexpr uint32_t RB_TEST_CAPTURE_PAGES = 16384; // 64 MB of copies per rollback point
constexpr uint32_t RB_TEST_DIFF_PAGES = 64;
constexpr uint32_t RB_TEST_POINTS_SPAN = 100000;
constexpr uint32_t RB_TEST_PAGE_LINES = 12, RB_TEST_PAGE_WORDS = 12, RB_TEST_GAMEPLAY_WORDS = 16;
constexpr size_t RB_TEST_RUN_TEXT = 900;
constexpr uint32_t RB_TEST_WFT_OFFSET = 25, RB_TEST_TRACE_OFFSET = 30;
constexpr uint32_t RB_TEST_SAMPLE_LEAD = 45, RB_TEST_SAMPLE_SPAN = 30;
constexpr uint32_t RB_TEST_PRESTART_EVERY = 100, RB_TEST_PADDBG_EVERY = 100, RB_TEST_PADDBG_FRAMES = 2;

// The settings, read once (decimal numbers; a missing or malformed one keeps its default).
struct RbTestSettings {
    uint32_t start = 2700;
    bool start_auto = false;
    uint32_t start_delay = 300;
    uint32_t save_every = 60; // at least 1
    uint32_t resim = 8;       // at least 1
    uint32_t rollbacks = 1000000;
    bool paddbg = false;
    uint32_t sample = 0;
    uint32_t sample_n = 3;
    uint32_t cut_tail = 1;
    bool skipsound = false;
    int32_t stage = -1;
    uint32_t wft_frames = 1;
    uint32_t wft_at = 0;
    bool trace = false;
    std::string hash_exclude;
    bool training_trace = false;
};
// `get` reads one setting (null: unset).
RbTestSettings rb_test_settings(const char* (*get)(const char* name));
// Whether a re-simulated boundary is final: the test is unsigned, so a tail of 0 makes every one final.
inline bool rb_test_final(uint32_t remaining, uint32_t cut_tail) {
    return remaining <= cut_tail - 1u;
}

void rb_test_frame();
// The frame hook's form (the context is the main thread's, unused).
void rb_test_frame_hook(PpuContext* ctx);
void rb_test_capture_page(uint32_t page, uint64_t hash, uint64_t delta);
void rb_test_tick_pads();
uint64_t thread_cycles_now();
