// The spectator's waits: for the next frame's inputs, the next sync point or a buffer's worth of
// frames, each bounded by the stream's time-out; the lag behind the recording PC; the end poll and
// the status file.
#include <algorithm>
#include <cstdio>

#include "host/fs.h"
#include "replay/live_reader.h"
#include "replay/playback.h"
#include "replay/recorder.h"
#include "replay/writer.h"

namespace rp {

namespace {

// About 16.683 ms; measure_delay uses it to carry a progress stamp forward to a later frame.
constexpr double kMsPerFrame = 1000.0 / 59.94;
constexpr int kStatusTries = 1;

const char* wait_text(LiveWait what) {
    switch (what) {
    case LiveWait::INPUTS:
        return "the inputs of the next frame";
    case LiveWait::SYNC_POINT:
        return "the next sync point";
    case LiveWait::DATA:
        break;
    }
    return "the live data";
}

// The stream's time-out measured from its last data; true when it struck now.
bool timed_out(ReplayPlayback& p) {
    // The limit itself still passes: with a time-out of 10 s, 10000 ms of silence go on and 10001
    // end the stream. Callers test live_ended first, so the end is set and logged once.
    const uint64_t now = replay_live_clocks().tick_ms();
    if (now - p.live_last_data_tick <= uint64_t{p.live_timeout_s} * 1000) return false;
    p.live_ended = true;
    p.live_end_text = "the live data stopped coming";
    replay_log("live stream: nothing new for %u s -- the end", p.live_timeout_s);
    return true;
}

bool received_at_least(uint64_t need) {
    return replay_playback().content.p1_inputs.size() >= need;
}

// Takes the progress stamp of the highest frame not after r and works out when r was recorded. A
// stamp of 50000 ms at frame 600 puts frame 660 at about 51001 ms; a wall clock of 53001 then
// gives a delay of 2.0 s. A negative result means the two wall clocks disagree, and it is left out
// of the statistics.
void measure_delay(ReplayPlayback& p, int64_t r) {
    const std::pair<uint32_t, uint64_t>* best = nullptr;
    for (const auto& e : p.live_progress)
        if (int64_t{e.first} <= r && (!best || e.first > best->first)) best = &e;
    if (!best) return;
    const double behind =
        static_cast<double>(replay_live_clocks().wall_ms()) -
        (static_cast<double>(best->second) + static_cast<double>(r - best->first) * kMsPerFrame);
    const double delay = behind / 1000.0;
    if (delay < 0) return;
    p.live_delay_last = delay;
    p.live_delay_total += delay;
    p.live_delay_samples++;
    p.live_delay_max = std::max(p.live_delay_max, delay);
}

} // namespace

void replay_set_wait_callback(int (*callback)()) {
    replay_playback().live_wait_callback = callback;
}

// Returns nothing, so the caller must test its condition again: the wait also ends when the
// callback asks for it, the stream ends or the time-out strikes. A last-data tick of 0 is set to
// the start first, or the time-out would be measured from tick 0. done is asked before timed_out,
// so data from the last pump still counts.
void replay_live_wait(LiveWait what, bool (*done)(uint64_t arg), uint64_t arg) {
    ReplayPlayback& p = replay_playback();
    const LiveClocks& clock = replay_live_clocks();
    const uint64_t started = clock.tick_ms();
    if (p.live_last_data_tick == 0) p.live_last_data_tick = started;
    p.live_waits++;
    bool logged = false;
    for (;;) {
        if (p.live_wait_callback && p.live_wait_callback()) break;
        replay_live_pump();
        if (done(arg) || p.live_ended || timed_out(p)) break;
        if (!logged && p.live_waits <= LIVE_LOGGED_WAITS) {
            logged = true;
            replay_log("live stream: waiting for %s", wait_text(what));
        }
        clock.sleep_ms(LIVE_WAIT_STEP_MS);
    }
    const double seconds = static_cast<double>(clock.tick_ms() - started) / 1000.0;
    p.live_seconds_waited += seconds;
    if (logged) replay_log("live stream: went on after %.2f s", seconds);
}

// Returns 0 when the callback asks to stop, 2 when the buffer was short and 1 otherwise. Buffering
// starts when the received frames no longer exceed ahead, but ends only at ahead plus
// live_buffer_frames, so playback does not stall again on the next frame. With ahead at 1010 and a
// buffer of 120, it starts at 1010 received frames and fills up to 1130.
int replay_live_buffer_wait(uint32_t frame, int (*callback)()) {
    ReplayPlayback& p = replay_playback();
    if (!p.live || p.over) return 1;
    const int64_t r = int64_t{frame} - p.sync_offset;
    const int64_t ahead = r + LIVE_AHEAD_FRAMES;
    if (++p.live_pump_count >= LIVE_PUMP_EVERY || static_cast<int64_t>(p.content.p1_inputs.size()) <= ahead) {
        p.live_pump_count = 0;
        replay_live_pump();
    }
    bool short_buffer = false;
    if (!p.live_ended && (p.live_buffering || static_cast<int64_t>(p.content.p1_inputs.size()) <= ahead)) {
        p.live_buffering = true;
        const int64_t need = ahead + p.live_buffer_frames;
        if (static_cast<int64_t>(p.content.p1_inputs.size()) < need) {
            short_buffer = true;
            int (*cb)() = callback ? callback : p.live_wait_callback;
            // Leaves live_buffering set, so the next call goes on filling to the full level even
            // if the frames already exceed ahead.
            if (cb && cb()) return 0;
            if (static_cast<int64_t>(p.content.p1_inputs.size()) < need && !p.live_ended)
                replay_live_wait(LiveWait::DATA, received_at_least,
                                 static_cast<uint64_t>(std::max<int64_t>(need, 0)));
        }
        p.live_buffering = false;
    }
    if (frame % LIVE_DELAY_EVERY == 0 && !p.live_progress.empty()) measure_delay(p, r);
    replay_live_status_write(frame, short_buffer);
    return short_buffer ? 2 : 1;
}

// Gives a text only when the stream has ended with fewer matches than live_awaited_match, which
// counts from 1, with 0 for none awaited. The pointer may lead into live_end_text and holds only
// until that string changes.
const char* replay_live_poll_end() {
    ReplayPlayback& p = replay_playback();
    if (!p.loaded || !p.live || p.over || p.live_awaited_match == 0) return nullptr;
    replay_live_pump();
    if (p.live_last_data_tick == 0) p.live_last_data_tick = replay_live_clocks().tick_ms();
    if (!p.live_ended) timed_out(p);
    if (!p.live_ended || p.content.matches.size() >= p.live_awaited_match) return nullptr;
    return p.live_end_text.empty() ? "the live match is over" : p.live_end_text.c_str();
}

std::string replay_live_status_json(uint32_t frame) {
    const ReplayPlayback& p = replay_playback();
    char line[LIVE_STATUS_MAX + 1];
    std::snprintf(line, sizeof line,
                  "{\"frame\": %u, \"received\": %zu, \"match\": %u, \"matches\": %zu, \"delay\": %.1f, "
                  "\"buffering\": %s, \"ended\": %s, \"hashes_compared\": %u, \"hash_mismatches\": %u}",
                  frame, p.content.p1_inputs.size(), p.current_match, p.content.matches.size(),
                  p.live_delay_last, p.live_buffering ? "true" : "false", p.live_ended ? "true" : "false",
                  p.hashes_compared, p.hash_mismatches);
    return line;
}

void replay_live_status_write(uint32_t frame, bool forced) {
    ReplayPlayback& p = replay_playback();
    if (p.status_path.empty()) return;
    const uint64_t now = replay_live_clocks().tick_ms();
    // A forced write, made when the buffer ran short, passes the period; a tick of 0 means nothing
    // was written yet.
    if (!forced && p.live_status_tick != 0 && now - p.live_status_tick < LIVE_STATUS_PERIOD_MS) return;
    p.live_status_tick = now;
    const std::string line = replay_live_status_json(frame);
    host_fs_replace(
        p.status_path.c_str(),
        [&](std::FILE* f) { return std::fwrite(line.data(), 1, line.size(), f) == line.size(); },
        kStatusTries);
}

} // namespace rp
