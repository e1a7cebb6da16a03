#pragma once
// The spectator's side of a live stream: the file tailed while the recording PC still writes it,
// its records applied to the playback record, the waits for data that has not come yet, the
// buffer kept ahead of the played frame, the end poll and the status file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "replay/bytes.h"

namespace rp {

constexpr uint32_t LIVE_BUFFER_FRAMES_MAX = 3600;
constexpr uint32_t LIVE_TIMEOUT_MIN_S = 5, LIVE_TIMEOUT_MAX_S = 3600;
constexpr uint32_t LIVE_AHEAD_FRAMES = 16; // the buffering threshold beyond the played frame
constexpr uint32_t LIVE_PUMP_EVERY = 8;    // frames between pumps while the buffer is ample
constexpr size_t LIVE_PENDING_HASHES_MAX = 100000;
constexpr size_t LIVE_PROGRESS_MAX = 64, LIVE_PROGRESS_DROP = 32;
constexpr uint32_t LIVE_LOGGED_SKIPS = 5, LIVE_LOGGED_WAITS = 20;
constexpr uint32_t LIVE_WAIT_STEP_MS = 10;
constexpr uint64_t LIVE_STATUS_PERIOD_MS = 1000;
constexpr size_t LIVE_STATUS_MAX = 511;
constexpr uint32_t LIVE_DELAY_EVERY = 60;
// A pump reads at most two of the largest records before applying what it holds: the reader's
// memory stays bounded however fast the file grows.
constexpr size_t LIVE_PUMP_BOUND = 2 * (5 + size_t{0x1000000});

// The reader's clocks: a monotonic tick and the wall clock in milliseconds, and the wait's
// sleep. Tests replace them to run time-outs without waiting.
struct LiveClocks {
    uint64_t (*tick_ms)();
    uint64_t (*wall_ms)();
    void (*sleep_ms)(uint32_t ms);
};
LiveClocks& replay_live_clocks();

bool replay_live_open(const std::string& path);
void replay_live_pump();
bool replay_live_record_apply(uint8_t type, const uint8_t* payload, size_t size);
// A u16 length and that many bytes; a short payload marks the cursor and gives empty text.
std::string replay_read_short_string(ReplayCursor& c);
void replay_set_wait_callback(int (*callback)());
// 1: went on at once, 2: had to buffer, 0: the callback asked to stop.
int replay_live_buffer_wait(uint32_t frame, int (*callback)());
// The end reason once the stream ended while a match record that playback needs never came.
const char* replay_live_poll_end();
void replay_live_status_write(uint32_t frame, bool forced);
// The status line as it stands for a frame (what the status file holds).
std::string replay_live_status_json(uint32_t frame);

enum class LiveWait { INPUTS, SYNC_POINT, DATA };
// Waits until `done` holds, the stream ends, its time-out passes or the wait callback asks to stop.
void replay_live_wait(LiveWait what, bool (*done)(uint64_t arg), uint64_t arg);

} // namespace rp
