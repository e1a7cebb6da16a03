#pragma once
// The match driver's debug tools: scripted pads, memory dumps at chosen frames and at changes of
// the game's mode, pokes, watched words, a text search of guest memory, screenshots through the
// live-draw renderer's gate file, write guards and hardware watchpoints. All read once at start-up
// and run inside the per-frame hook on the main guest thread.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "control/df_lists.h"

constexpr uint32_t DF_PAGE = 0x1000;
constexpr uint32_t DF_FIND_FROM = 0x10000, DF_FIND_TO = 0xFFFF0000u;
constexpr uint32_t DF_FIND_MATCHES_MAX = 200;
constexpr uint32_t DF_SHOT_HOLD_FRAMES = 30;
constexpr uint32_t DF_SHOT_WAIT_MS = 150;
constexpr uint32_t DF_GUARD_REPORTS_MAX = 32;
constexpr uint32_t DF_WATCH_REPORTS_MAX = 400;
constexpr uint32_t DF_WATCH_PAIRS_MAX = 400;
constexpr uint32_t DF_GUARD_BACKTRACE = 12, DF_WATCH_BACKTRACE = 8;
constexpr uint32_t DF_NO_FRAME = 0xFFFFFFFFu;

struct DfTools {
    std::vector<DfScriptEntry> script[2];
    std::vector<DfFrame> dumps;
    std::vector<DfRange> dump_ranges;
    bool probe = false, dump_modes = false;
    std::vector<DfPoke> pokes;
    std::vector<uint32_t> watch_words, watch_last;
    std::vector<DfRange> guards;
    int32_t guard_at = -1;
    std::vector<uint32_t> watchpoints;
    bool watch_rw = false;
    uint32_t watch_at = 0;
    int64_t start_vs = -1; // frames after the title shows to start a versus game; -1 off
    std::vector<DfFind> finds;
    std::vector<DfFrame> shots;
    std::vector<uint32_t> shot_frames; // absolute, after conversion
    std::string gate;
    std::string dump_dir; // where the dump files go: the current folder ("", a test seam otherwise)
    // State.
    std::atomic<bool> guards_armed{false};
    bool watchpoints_armed = false;
    uint32_t mode_dumps = 0;
    int64_t last_mode = -1, last_next = -1, last_object = -1;
    uint32_t pending_shot = DF_NO_FRAME;
    uint32_t last_fight_start = 0;
    uint32_t title_seen = DF_NO_FRAME;
    bool start_vs_done = false;
    std::atomic<uint32_t> guard_reports{0}, watch_reports{0};
};
extern DfTools df_tools;

// Reads the tools' switches (the start-up calls it once).
void fight_debug_config();
// The tools' work of hook frame `frame`.
void fight_debug_frame(uint32_t frame);
// The scripted buttons of `port` at the current hook frame; false when the port has no script.
bool fight_debug_pad(uint32_t port, uint16_t* buttons);

// One range to `f`: pages that are not backed or not readable are written as zeros, untouched.
void fight_dump_range(std::FILE* f, uint32_t start, uint32_t length);
// Every dump range to its file with `tag`, then the "memory dumped" line.
void fight_dump_all(uint32_t frame, const char* tag);
// The searches of `frame`.
void fight_find_text(uint32_t frame);
// Matches of `text` and its UTF-16BE form in readable guest memory from `from` to `to`, in
// ascending address order, at most `max` logged; the count.
uint32_t fight_find_in(const std::string& text, uint32_t frame, uint32_t from, uint32_t to, uint32_t max);
void fight_request_shots(uint32_t frame);
// QV_DF_STARTVS: the game's start-game(4, 3) called once, the given frames after the title showed.
void fight_start_vs(uint32_t frame);
// Whether the mode manager is known and shows the title.
bool fight_title_mode_now();
void fight_probe_mode(uint32_t frame);

// Guards and watchpoints (df_guards.cpp).
void fight_arm_guards(uint32_t frame);
void fight_arm_watchpoints(uint32_t frame);

// Tests: the tools back to their state before the start-up.
void fight_debug_reset();
