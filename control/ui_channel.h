#pragma once
// The in-game prompt's file side: the switches that turn it on, the channel shared with the
// on-screen side, and the UI file thread that reads ui.json and writes ui_action.json and
// ui_ready.json every 50 ms.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "control/ui_prompt.h"

constexpr uint64_t UI_CYCLE_MS = 50, UI_READY_REFRESH_MS = 500;
constexpr size_t UI_READ_CHUNK = 2048;

struct UiChannel {
    std::string ui_dir, generation, session;
    bool enabled = false;
    std::mutex lock;              // guards the two slots
    std::condition_variable wake; // the thread's sleep; signalled only at shutdown
    bool stop = false;            // under lock
    std::atomic<bool> ready{false};
    std::atomic<uint64_t> frame_counter{0}, adopted_rev{0};
    UiPrompt prompt_slot;
    UiAction action_slot;
    std::thread thread;
};
extern UiChannel ui_channel;

// What the thread remembers between cycles.
struct UiThreadState {
    uint64_t accepted_rev = 0, written_seq = 0;
    std::string ready_key;
    uint64_t ready_written_ms = 0;
    bool ready_written = false;
};

// The millisecond tick of both sides (tests replace it).
extern uint64_t (*ui_now_ms)();

// Once per process, from the on-screen side's first call.
void ui_open();
void ui_close();
// One cycle of the thread's work (without its sleep).
void ui_file_cycle(UiChannel& c, UiThreadState& t);
void ui_file_thread(UiChannel* c);
// Replaces the file whole; true only when it was replaced.
bool ui_write_file(const std::string& path, const std::string& content);
std::string ui_action_line(const UiAction& a);
std::string ui_ready_line(const UiChannel& c);
// The rule that turns the feature on, from the four settings (null reads as empty).
bool ui_enabled_by(const char* ingame_rematch, const char* dir, const char* generation, const char* session);
// Tests: the channel back to its start (its thread stopped).
void ui_reset();
