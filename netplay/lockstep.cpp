/*
 * Runs the per-frame exchange of inputs and state hashes between the game loop and the shared
 * NetSession. In lockstep one call per frame stores the hash and this side's input, sends it,
 * blocks until the peer's input for that frame is there and returns the pair. A rollback loop uses
 * separate push, read and wait calls instead, so it can run ahead of the peer. Inputs and hashes
 * live in rings where a slot belongs to frame f only when its tag is f + 1. Frame 0 has to come
 * first, because it fills the delay frames that nobody samples.
 */
#include "netplay/lockstep.h"

#include <algorithm>

#include "display/pacing.h"
#include "host/module.h"
#include "libs/cellPad.h"
#include "netplay/delay.h"
#include "netplay/lifecycle.h"
#include "netplay/local_input.h"
#include "netplay/wire.h"
#include "src/core/calls/game_library.h"
#include "src/core/process/fpenv.h"
#include "src/core/replay_playback_slots.h"
#include "src/core/replay_slots.h"

namespace {

constexpr uint32_t kLockstepWaitMs = 4, kRollbackWaitMs = 2;
// The rollback waits test with > and the others with >=, so 14 and 15 both mean a resend once 15
// ms have passed.
constexpr uint64_t kResendMs = 15, kRollbackResendMs = 14;
constexpr uint64_t kLockstepLogMs = 1000, kRollbackLogMs = 5000;
// Two speed samples further apart than this are not added to the totals, so a long pause does not
// drag the average down.
constexpr uint64_t kSpeedGapUs = 4999999;
constexpr uint64_t kSpeedLineFrames = 600;
constexpr uint64_t kSpeedStatsMinFrames = 60;
constexpr uint32_t kFlushEvery = 60;

bool online(const NetSession& s) {
    return s.mode == NET_MODE_HOST || s.mode == NET_MODE_JOIN;
}

// The tag is f + 1 rather than f, so a zero tag cannot be taken for frame 0. Storing a frame
// replaces the one a full ring length earlier, and readers notice that by the tag.
void store_tagged(NetInput* ring, uint32_t* tags, uint32_t f, const NetInput& in) {
    ring[f & NET_RING_MASK] = in;
    tags[f & NET_RING_MASK] = f + 1;
}

// The count covers only an unbroken run from frame 0. With a count of 5 and frames 5, 6 and 8
// stored, it moves to 7 and stops; frame 8 is counted once frame 7 has been stored.
void advance_peer_count(NetSession& s) {
    while (s.peer_input_tags[s.peer_input_count & NET_RING_MASK] == s.peer_input_count + 1)
        s.peer_input_count++;
}

// The count is the highest stored frame plus one, not a number of stored hashes. Frames left out
// below it are found by their tags in net_sync_check.
void store_local_hash(NetSession& s, uint32_t frame, uint64_t hash) {
    s.local_hashes[frame & NET_RING_MASK] = hash;
    s.local_hash_tags[frame & NET_RING_MASK] = frame + 1;
    s.local_hash_count = std::max(s.local_hash_count, frame + 1);
}

void store_peer_hash(NetSession& s, uint32_t frame, uint64_t hash) {
    s.peer_hashes[frame & NET_RING_MASK] = hash;
    s.peer_hash_tags[frame & NET_RING_MASK] = frame + 1;
    s.peer_hash_count = std::max(s.peer_hash_count, frame + 1);
}

// Fills every frame from the current count through `last` with the same input and leaves frames
// below the count alone, since they may already have been sent. With a count of 3 and last 5 it
// writes 3, 4 and 5; with last 2 it writes nothing. A delay that has grown therefore leaves no
// hole.
void fill_local(NetSession& s, uint32_t last, const NetInput& in) {
    for (uint32_t f = s.local_input_count; f <= last; f++)
        store_tagged(s.local_inputs, s.local_input_tags, f, in);
    if (last + 1 > s.local_input_count) s.local_input_count = last + 1;
}

// The second player at this PC: host pad port 1, then its scripts and pad file.
NetInput second_local_player(NetSession& s, uint32_t target) {
    NetInput in = NET_INPUT_NEUTRAL;
    if (s.local_devices) {
        PadData pad;
        // A failed read or an empty packet leaves the input neutral.
        if (pad_lib().sample_local(1, &pad) == 0 && pad.len > 0)
            in = net_input_from_pad(pad.button, net_input_controls().block_start.load() != 0);
    }
    // Scripted and file presses are OR-ed in, so they add to the buttons held on the pad and
    // cannot release one.
    in.buttons |= net_presses_at(s.presses2, target);
    in.buttons |= net_padfile_press(s.padfile2, target);
    return in;
}

// In local mode this imitates network lag by hiding the newest inputs of the second player. With
// lag frame 10, delay 2 and lag 4, ahead is 13 and 9 frames (0 to 8) are visible. The floor lets a
// wait reveal more, but never more than is stored. Without lag, or online, it is the plain count.
uint32_t visible_peer_frames(NetSession& s) {
    if (s.mode != NET_MODE_LOCAL || s.local_lag <= 0) return s.peer_input_count;
    uint64_t ahead = uint64_t{s.local_lag_frame} + s.input_delay + 1;
    uint32_t v = ahead < static_cast<uint64_t>(s.local_lag) ? 0 : static_cast<uint32_t>(ahead - s.local_lag);
    return std::min(std::max(v, s.local_lag_floor), s.peer_input_count);
}

const char* game_march() {
    if (!ppu_game.module) return "unknown";
    auto text = static_cast<const char*>(
        host_module_symbol(static_cast<HostModule*>(ppu_game.module), "qvra_game_march"));
    return text ? text : "unknown";
}

// Expects the mutex held and returns with it held, but gives it up during the wait for the
// connection, so session state read before the call may have changed.
void frame0_start(NetSession& s, std::unique_lock<std::mutex>& lock, bool rollback) {
    if (online(s)) {
        lock.unlock();
        net_wait_connected_impl();
        lock.lock();
    }
    // Input sampled at frame f is meant for f + delay, so no sample ever covers frames 0 to delay
    // - 1. Both sides get neutral input there; without it the peer's count could not leave 0 and
    // the first wait would have nothing to find.
    for (uint32_t f = 0; f < s.input_delay; f++) {
        store_tagged(s.local_inputs, s.local_input_tags, f, NET_INPUT_NEUTRAL);
        store_tagged(s.peer_inputs, s.peer_input_tags, f, NET_INPUT_NEUTRAL);
    }
    s.local_input_count = std::max(s.local_input_count, s.input_delay);
    // Peer inputs that arrived before the start may already follow the neutral frames, so the
    // count can jump past the delay here.
    advance_peer_count(s);
    s.match_started = true;
    if (s.offers_rollback && (s.peer_offers_rollback || s.mode == NET_MODE_LOCAL))
        net_choose_rollback_delay();
    if (s.connected && !s.failed) net_send_timing();
    net_log("%s starts: frame 0, delay %d", rollback ? "rollback mode" : "lockstep",
            static_cast<int>(s.input_delay));
    // The mask drops the six sticky exception flags in MXCSR's low bits and keeps the control
    // bits, such as rounding and denormal handling, which affect results.
    net_log("fp: game code -march=%s, main thread %s 0x%04X", game_march(), "MXCSR", _mm_getcsr() & 0xFFC0);
}

// Also reports the peer lost when it returns true. A time-out of 0 or less turns the check off,
// and a heard time of 0 means there is nothing to measure from. The >= now test keeps the unsigned
// subtraction below from wrapping when the stamp is not older than the caller's clock reading.
bool silent_too_long(NetSession& s, uint64_t now) {
    if (s.peer_timeout_s <= 0 || s.peer_heard_ms == 0 || s.peer_heard_ms >= now) return false;
    if (now - s.peer_heard_ms < static_cast<uint64_t>(s.peer_timeout_s) * 1000) return false;
    net_peer_lost("peer_timeout", "nothing from the opponent's game for %d s", s.peer_timeout_s);
    return true;
}

// The stall rule both waits share: the time-out runs from the last change of the peer's count or
// start, and time the peer reports loading does not count.
struct StallWatch {
    // stall_base is the time of the last change, excused the loading time added since then, and
    // prev the time of the previous expired() call.
    uint64_t t0, stall_base, prev, excused = 0, last_log;
    uint32_t last_count;
    bool last_started;
    StallWatch(const NetSession& s, uint64_t now)
        : t0(now), stall_base(now), prev(now), last_log(now), last_count(s.peer_input_count),
          last_started(s.peer_started) {}
    // True (the peer lost) when the applicable time-out passed without a change.
    bool expired(NetSession& s, uint64_t now, uint32_t frame, bool loading) {
        // Until the peer has started its match the start time-out applies, and after that the peer
        // time-out.
        int32_t timeout = s.peer_started ? s.peer_timeout_s : s.start_timeout_s;
        // Any progress restarts the measurement and drops the excused time, which belonged to the
        // old base.
        if (s.peer_input_count != last_count || s.peer_started != last_started) {
            stall_base = prev = now;
            excused = 0;
            last_count = s.peer_input_count;
            last_started = s.peer_started;
        }
        // The whole interval since the previous call counts as loading, so the precision depends
        // on how often the wait loop comes round.
        if (loading) excused += now - prev;
        prev = now;
        // With a time-out of 10 s and 4 s of loading, the peer is given up 14 s after the last
        // change. A time-out below 1 never expires.
        if (timeout < 1 || now - (stall_base + excused) < static_cast<uint64_t>(timeout) * 1000) return false;
        if (s.peer_started)
            net_peer_lost("peer_stalled", "no input from the opponent for %d s at frame %u", s.peer_timeout_s,
                          frame);
        else
            net_peer_lost("start_timeout",
                          "the opponent's game did not reach the start of the match within %d s",
                          s.start_timeout_s);
        return true;
    }
    // True once every `every_ms`: time for a progress line.
    bool progress_due(uint64_t now, uint64_t every_ms) {
        // last_log begins at the construction time, so a wait shorter than the interval logs
        // nothing.
        if (now - last_log < every_ms) return false;
        last_log = now;
        return true;
    }
};

// The lockstep wait for the peer's input of `frame`; neutral when the session fails first.
NetInput lockstep_wait(NetSession& s, std::unique_lock<std::mutex>& lock, uint32_t frame) {
    StallWatch w(s, net_tick_ms());
    for (;;) {
        // Failure is tested before the ring on each pass, so a failed session gives neutral input
        // even if the frame's input is stored.
        if (s.failed) return NET_INPUT_NEUTRAL;
        if (s.peer_input_tags[frame & NET_RING_MASK] == frame + 1)
            return s.peer_inputs[frame & NET_RING_MASK];
        uint64_t now = net_tick_ms();
        // The peer may be waiting for our input in the same way; without the repeat, one lost
        // message could leave both sides waiting for each other.
        if (now - s.inputs_sent_ms >= kResendMs) net_send_inputs();
        // A peer that sends nothing at all is gone, not stalled: the silence comes first.
        if (silent_too_long(s, now)) return NET_INPUT_NEUTRAL;
        bool loading = net_peer_loading(s, now);
        if (w.progress_due(now, kLockstepLogMs))
            net_log("frame %u: waiting for the peer's input (%llus; peer has our inputs up to %u%s%s)", frame,
                    static_cast<unsigned long long>((now - w.t0) / 1000), s.peer_ack,
                    s.peer_started ? "" : "; it has not started the match yet",
                    loading ? "; its game is loading" : "");
        if (w.expired(s, now, frame, loading)) return NET_INPUT_NEUTRAL;
        // The wait is kept short so that the resend and the time-outs above are still handled when
        // nothing arrives.
        net_event_wait(lock, kLockstepWaitMs);
    }
}

void log_frame_line(uint32_t frame, const NetInput out[2], uint64_t hash, const char* suffix, bool flush) {
    net_log_file_line("%u I %04X%02X%02X%02X%02X %04X%02X%02X%02X%02X %016llx%s\n", frame, out[0].buttons,
                      out[0].lx, out[0].ly, out[0].rx, out[0].ry, out[1].buttons, out[1].lx, out[1].ly,
                      out[1].rx, out[1].ry, static_cast<unsigned long long>(hash), suffix);
    if (flush && frame % kFlushEvery == 0) net_log_file_flush();
}

// A played-back frame: the recorded pair, the hash compared with the recording's and kept as both
// sides' hash of the frame.
void replay_frame(NetSession& s, std::unique_lock<std::mutex>& lock, uint32_t frame, uint64_t hash,
                  NetInput out[2]) {
    if (frame == 0) frame0_start(s, lock, false);
    // The mutex is not held during the replay calls and is taken again for the hash rings.
    lock.unlock();
    replay_inputs_at(frame, out);
    replay_compare_hash(frame, hash);
    lock.lock();
    store_local_hash(s, frame, hash);
    // With the same hash on both sides the sync check advances without finding a mismatch; the
    // comparison that matters in playback is the one with the recording.
    store_peer_hash(s, frame, hash);
    net_sync_check();
    lock.unlock();
    log_frame_line(frame, out, hash, "", false);
}

NetInput replay_pair_side(uint32_t frame, uint32_t side) {
    NetInput pair[2];
    replay_inputs_at(frame, pair);
    return pair[side & 1];
}

} // namespace

// Takes the mutex itself, so the caller must not hold it. The neutral result for a frame already
// filled does no harm, because fill_local does not write below the count.
NetInput net_local_input_for_frame(uint32_t frame) {
    uint32_t count;
    {
        std::lock_guard<std::mutex> lock(net_session_mutex());
        count = net_session().local_input_count;
    }
    return frame < count ? NET_INPUT_NEUTRAL : net_local_input(frame);
}

// The order matters: the hash and input are stored and sent before the wait, because the peer
// needs them to get through its own wait for this frame. The mutex is held for ring access and
// given up for the recorder, the pacing clock and the pad.
void net_lockstep_frame_impl(uint32_t frame, uint64_t hash, NetInput out[2], bool neutral_local) {
    NetSession& s = net_session();
    // Set before any return, so a caller always gets a defined pair, also when the session is off.
    out[0] = out[1] = NET_INPUT_NEUTRAL;
    net_session_start_once_impl();
    std::unique_lock<std::mutex> lock(net_session_mutex());
    if (s.mode == NET_MODE_OFF) return;
    if (s.replay_mode) {
        replay_frame(s, lock, frame, hash, out);
        return;
    }
    if (online(s)) {
        lock.unlock();
        pacing_clock_new_epoch();
        lock.lock();
    }
    if (frame == 0) frame0_start(s, lock, false);
    uint32_t delay = s.input_delay;
    bool record = !s.replay_mode;
    lock.unlock();
    // Without the session mutex: the recorder takes its own.
    if (record) replay_record_hash(frame, hash);
    // The pad read now takes effect `delay` frames later: at frame 100 with delay 3 it becomes the
    // input of frame 103.
    NetInput mine = neutral_local ? NET_INPUT_NEUTRAL : net_local_input_for_frame(frame + delay);
    lock.lock();
    store_local_hash(s, frame, hash);
    // Uses the session's current delay, not the copy taken before the unlock; fill_local covers
    // the difference if it has grown.
    fill_local(s, frame + s.input_delay, mine);
    net_send_inputs();
    NetInput local = s.local_inputs[frame & NET_RING_MASK], other;
    if (online(s)) {
        uint64_t before = net_clock_us();
        other = lockstep_wait(s, lock, frame);
        // The wait hands the lock to net_event_wait, so the local slot is read again afterwards
        // and used only if its tag still names this frame.
        local = s.local_input_tags[frame & NET_RING_MASK] == frame + 1 ? s.local_inputs[frame & NET_RING_MASK]
                                                                       : NET_INPUT_NEUTRAL;
        net_speed_sample(net_clock_us() - before);
    } else {
        // The second local player is read for the current frame, without the input delay, and
        // shares this program's state, so its hash is the same one.
        other = second_local_player(s, frame);
        store_tagged(s.peer_inputs, s.peer_input_tags, frame, other);
        advance_peer_count(s);
        store_peer_hash(s, frame, hash);
    }
    // The pair is ordered by slot, not by local and remote, so two machines with different slots
    // give their games the same order.
    out[s.slot & 1] = local;
    out[1 - (s.slot & 1)] = other;
    net_sync_check();
    net_record_confirmed_frames();
    lock.unlock();
    log_frame_line(frame, out, hash, "", true);
}

// Can be called on every frame; only frame 0 does the start work.
void net_rollback_mode_start(uint32_t frame) {
    NetSession& s = net_session();
    net_session_start_once_impl();
    std::unique_lock<std::mutex> lock(net_session_mutex());
    if (frame != 0 || s.mode == NET_MODE_OFF) return;
    frame0_start(s, lock, true);
}

// The rollback counterpart of the lockstep frame: stores and sends this side's input for frame +
// delay and returns without waiting for the peer.
void net_push_local_input(uint32_t frame, bool neutral, const NetInput* explicit_input) {
    NetSession& s = net_session();
    uint32_t delay;
    {
        std::lock_guard<std::mutex> lock(net_session_mutex());
        if (s.mode == NET_MODE_OFF || s.replay_mode) return;
        delay = s.input_delay;
    }
    // The pad is sampled only when neither an explicit nor a neutral input was asked for, and
    // without the mutex, which the sampling function takes itself.
    NetInput in = explicit_input ? *explicit_input
                  : neutral      ? NET_INPUT_NEUTRAL
                                 : net_local_input_for_frame(frame + delay);
    std::lock_guard<std::mutex> lock(net_session_mutex());
    uint32_t last = frame + s.input_delay;
    fill_local(s, last, in);
    if (s.mode == NET_MODE_LOCAL) {
        // Moves the simulated lag forward: visible_peer_frames measures from the latest pushed
        // frame.
        s.local_lag_frame = frame;
        NetInput other = second_local_player(s, last);
        if (explicit_input) other = *explicit_input;
        if (neutral) other = NET_INPUT_NEUTRAL;
        if (s.peer_input_count <= last)
            for (uint32_t f = s.peer_input_count; f <= last; f++)
                store_tagged(s.peer_inputs, s.peer_input_tags, f, other);
        advance_peer_count(s);
    } else {
        net_send_inputs();
        net_record_confirmed_frames();
    }
}

// Neutral when the ring does not hold the frame, either because it was not stored yet or because a
// newer frame took its slot. In playback the recording answers instead.
NetInput net_local_input_at(uint32_t frame) {
    NetSession& s = net_session();
    std::unique_lock<std::mutex> lock(net_session_mutex());
    if (s.replay_mode) {
        uint32_t side = s.slot;
        lock.unlock();
        return replay_pair_side(frame, side);
    }
    return s.local_input_tags[frame & NET_RING_MASK] == frame + 1 ? s.local_inputs[frame & NET_RING_MASK]
                                                                  : NET_INPUT_NEUTRAL;
}

// False means the peer's input is not available, and `out` is then left untouched.
bool net_peer_input_at(uint32_t frame, NetInput* out) {
    NetSession& s = net_session();
    std::unique_lock<std::mutex> lock(net_session_mutex());
    if (s.replay_mode) {
        uint32_t side = 1 - (s.slot & 1);
        lock.unlock();
        *out = replay_pair_side(frame, side);
        return true;
    }
    if (s.peer_input_tags[frame & NET_RING_MASK] != frame + 1) return false;
    // The input is in the ring, but the simulated lag still hides it.
    if (s.mode == NET_MODE_LOCAL && s.local_lag > 0 && frame >= visible_peer_frames(s)) return false;
    *out = s.peer_inputs[frame & NET_RING_MASK];
    return true;
}

// Each frame below the returned count has had its input stored without a gap. In playback the
// result is a very large count, so no frame looks missing.
uint32_t net_peer_input_count() {
    NetSession& s = net_session();
    std::lock_guard<std::mutex> lock(net_session_mutex());
    if (s.replay_mode) return NET_REPLAY_ALL_FRAMES;
    return visible_peer_frames(s);
}

// Waits at most about max_ms for the input of `frame` and returns the count in every case, so the
// caller has to compare it with the frame. With max_ms 0 it looks once, resends if due and
// returns.
uint32_t net_wait_peer_inputs(uint32_t frame, uint32_t max_ms) {
    NetSession& s = net_session();
    std::unique_lock<std::mutex> lock(net_session_mutex());
    if (s.replay_mode) return NET_REPLAY_ALL_FRAMES;
    uint64_t t0 = net_tick_ms();
    for (;;) {
        if (s.mode == NET_MODE_LOCAL) {
            // Waiting would bring nothing in local mode, so the floor is raised to uncover the
            // frame at once, as if it had just arrived.
            s.local_lag_floor = std::max(s.local_lag_floor, frame + 1);
            return visible_peer_frames(s);
        }
        uint32_t result = s.peer_input_count;
        if (s.mode == NET_MODE_OFF || frame < result || s.failed) return result;
        uint64_t now = net_tick_ms();
        if (now - s.inputs_sent_ms > kRollbackResendMs) net_send_inputs();
        if (now - t0 >= max_ms || silent_too_long(s, now)) return s.peer_input_count;
        net_event_wait(lock, kRollbackWaitMs);
    }
}

// Has no limit of its own: it ends when the frame is there, the session fails or switches off, or
// a time-out reports the peer lost. A result not above `frame` means the input did not come.
uint32_t net_wait_peer_input_frame(uint32_t frame) {
    NetSession& s = net_session();
    std::unique_lock<std::mutex> lock(net_session_mutex());
    if (s.replay_mode) return NET_REPLAY_ALL_FRAMES;
    StallWatch w(s, net_tick_ms());
    for (;;) {
        if (s.mode == NET_MODE_LOCAL) {
            s.local_lag_floor = std::max(s.local_lag_floor, frame + 1);
            return visible_peer_frames(s);
        }
        if (s.mode == NET_MODE_OFF || s.peer_input_count > frame || s.failed) return s.peer_input_count;
        uint64_t now = net_tick_ms();
        if (now - s.inputs_sent_ms >= kResendMs) net_send_inputs();
        // Without a peer time-out the wait lasts as asked; the progress line and a failure still end it.
        if (silent_too_long(s, now)) return s.peer_input_count;
        bool loading = net_peer_loading(s, now);
        if (w.progress_due(now, kRollbackLogMs))
            net_log("rollback: waiting for the peer's input for frame %u (%llus; peer has our inputs up to "
                    "%u%s%s)",
                    frame, static_cast<unsigned long long>((now - w.t0) / 1000), s.peer_ack,
                    s.peer_started ? "" : "; it has not started the match yet",
                    loading ? "; its game is loading" : "");
        if (w.expired(s, now, frame, loading)) return s.peer_input_count;
        net_event_wait(lock, kRollbackWaitMs);
    }
}

// Gives the hash to the replay code before the mutex is taken. Depending on the session it is
// compared with a recording or added to one.
void net_store_local_hash(uint32_t frame, uint64_t hash) {
    NetSession& s = net_session();
    if (net_read_locked(&NetSessionState::replay_mode))
        replay_compare_hash(frame, hash);
    else
        replay_record_hash(frame, hash);
    net_log_file_line("%u F %016llx\n", frame, static_cast<unsigned long long>(hash));
    std::lock_guard<std::mutex> lock(net_session_mutex());
    store_local_hash(s, frame, hash);
    if (s.mode == NET_MODE_LOCAL) store_peer_hash(s, frame, hash);
    net_sync_check();
}

// Keeps inputs flowing while the rollback loop has nothing new to push, and checks again because a
// peer hash may have arrived after the local one was stored.
void net_rollback_tick() {
    NetSession& s = net_session();
    std::lock_guard<std::mutex> lock(net_session_mutex());
    if (!online(s)) return;
    if (s.connected && !s.failed && net_tick_ms() - s.inputs_sent_ms > kRollbackResendMs) net_send_inputs();
    net_sync_check();
}

void net_log_input_line(uint32_t frame, const NetInput inputs[2], uint64_t hash, bool predicted, bool flag) {
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, " %c %c", predicted ? 'P' : 'R', flag ? 'C' : 'U');
    log_frame_line(frame, inputs, hash, suffix, true);
}

bool net_session_failed() {
    return net_read_locked(&NetSessionState::failed);
}

void net_set_rollback_offered(bool on) {
    std::lock_guard<std::mutex> lock(net_session_mutex());
    net_session().offers_rollback = on;
}

// In local mode one program plays both sides, so its own offer is enough; online both offers and a
// connection are needed.
bool net_rollback_agreed() {
    NetSession& s = net_session();
    std::lock_guard<std::mutex> lock(net_session_mutex());
    if (s.mode == NET_MODE_LOCAL) return s.offers_rollback;
    return s.offers_rollback && s.peer_offers_rollback && s.connected;
}

// The limit of 100 fits int8_t, so the cast keeps the value: 300 becomes 100 instead of wrapping
// to 44.
void net_set_frame_advantage(int32_t advantage) {
    constexpr int32_t kLimit = 100;
    std::lock_guard<std::mutex> lock(net_session_mutex());
    net_session().frame_advantage = static_cast<int8_t>(std::clamp(advantage, -kLimit, kLimit));
}

int8_t net_peer_frame_advantage() {
    return net_read_locked(&NetSessionState::peer_frame_advantage);
}

uint32_t net_mismatch_count() {
    return net_read_locked(&NetSessionState::mismatch_count);
}

uint32_t net_peer_ack_frame() {
    return net_read_locked(&NetSessionState::peer_ack);
}

// Takes no lock; the lockstep frame calls it with the mutex held. It keeps two sets of totals: one
// restarts with each log line, the other in net_mismatch_window_start_impl. The first call only
// sets the time stamp. For 600 frames in 10 s with 2 s of waiting, the line shows 60 fps and 75
// fps without the waits.
void net_speed_sample(uint64_t waited_us) {
    NetSession& s = net_session();
    if (online(s)) pacing_clock_new_epoch();
    uint64_t now = net_clock_us();
    if (s.speed_last_us != 0 && now - s.speed_last_us <= kSpeedGapUs) {
        uint64_t delta = now - s.speed_last_us;
        s.speed_frames++;
        s.speed_log_frames++;
        s.speed_us += delta;
        s.speed_log_us += delta;
        s.speed_wait_us += waited_us;
        s.speed_log_wait_us += waited_us;
    }
    s.speed_last_us = now;
    if (s.speed_log_frames < kSpeedLineFrames) return;
    double frames = static_cast<double>(s.speed_log_frames), us = static_cast<double>(s.speed_log_us);
    // If the waits reach the whole measured time, 1 us stands in, so the division below stays
    // defined.
    double own = s.speed_log_wait_us < s.speed_log_us ? us - static_cast<double>(s.speed_log_wait_us) : 1.0;
    net_log("speed: %.1f fps, this PC %.1f fps without the waits for the peer (waited %.1f s of %.1f s)",
            us > 0 ? frames * 1e6 / us : 0.0, frames * 1e6 / own,
            static_cast<double>(s.speed_log_wait_us) / 1e6, us / 1e6);
    s.speed_log_frames = s.speed_log_us = s.speed_log_wait_us = 0;
}

// Compares each frame at most once, in order, from sync_checked upward. A frame is passed over
// when it has no local hash, compared when both are there, given up when the peer's hash is not
// expected any more, and otherwise left for a later call.
void net_sync_check() {
    NetSession& s = net_session();
    while (s.sync_checked < s.local_hash_count) {
        uint32_t c = s.sync_checked;
        if (s.local_hash_tags[c & NET_RING_MASK] != c + 1) {
            s.sync_checked = c + 1;
            continue;
        }
        if (s.peer_hash_tags[c & NET_RING_MASK] == c + 1) {
            uint64_t mine = s.local_hashes[c & NET_RING_MASK], theirs = s.peer_hashes[c & NET_RING_MASK];
            if (mine != theirs) {
                // Only the log lines and the queue are limited; the counters below go on past both
                // limits.
                if (s.mismatch_count < NET_DESYNC_LINES)
                    net_log("DESYNC at frame %u: local state hash %016llx, peer %016llx", c,
                            static_cast<unsigned long long>(mine), static_cast<unsigned long long>(theirs));
                if (s.first_mismatch_frame == -1) s.first_mismatch_frame = static_cast<int32_t>(c);
                s.mismatch_count++;
                if (c >= s.mismatch_window_start) s.mismatch_window_count++;
                if (s.mismatch_queue.size() < NET_MISMATCH_QUEUE_MAX) s.mismatch_queue.push_back(c);
            }
            s.sync_checked = c + 1;
            // The line comes after frames 599, 1199 and so on, when a multiple of 600 frames has
            // been passed.
            if ((c + 1) % NET_SYNC_LINE_EVERY == 0)
                net_log("sync check through frame %u: %u mismatching frame(s)%s", c, s.mismatch_count,
                        s.mismatch_count == 0 ? " -- in sync" : "");
            continue;
        }
        // The peer's hash is missing. It is given up when the local side is over 512 frames ahead,
        // or when the peer has already sent a hash for a later frame. For c = 10 that means a
        // local count of 523 or a peer count of 12.
        if (s.local_hash_count - c > NET_PEER_HASH_GIVE_UP || s.peer_hash_count > c + 1) {
            s.sync_checked = c + 1;
            continue;
        }
        break;
    }
}

// Records frames in order and once each, as soon as both inputs are known. With peer count 120 and
// local count 118 it stops after frame 117. While no recording is active frames_recorded stays
// put, so a later call begins at the same frame.
void net_record_confirmed_frames() {
    NetSession& s = net_session();
    if (s.mode == NET_MODE_LOCAL || !replay_recording_active()) return;
    for (uint32_t end = std::min(s.peer_input_count, s.local_input_count); s.frames_recorded < end;
         ++s.frames_recorded) {
        uint32_t f = s.frames_recorded, i = f & NET_RING_MASK;
        NetInput local = s.local_input_tags[i] == f + 1 ? s.local_inputs[i] : NET_INPUT_NEUTRAL;
        NetInput peer = s.peer_input_tags[i] == f + 1 ? s.peer_inputs[i] : NET_INPUT_NEUTRAL;
        // The recording holds slot 0 first, so both players' files have the same order.
        if (s.slot == 0)
            replay_record_inputs(f, local, peer);
        else
            replay_record_inputs(f, peer, local);
    }
}

// Begins a new measuring stretch: mismatches count towards it from `frame` on, and the speed
// totals restart with it. The overall mismatch count and the totals for the log line carry on.
void net_mismatch_window_start_impl(uint32_t frame) {
    NetSession& s = net_session();
    std::lock_guard<std::mutex> lock(net_session_mutex());
    s.mismatch_window_start = frame;
    s.mismatch_window_count = 0;
    s.speed_frames = s.speed_us = s.speed_wait_us = 0;
}

uint32_t net_mismatch_count_since_impl() {
    return net_read_locked(&NetSessionState::mismatch_window_count);
}

uint32_t net_sync_checked_through_impl() {
    return net_read_locked(&NetSessionState::sync_checked);
}

// Frames per second without the time spent waiting: 120 frames in 3 s with 1 s of waiting give 60.
// It is 0.0 for fewer than 60 frames or when no time remains after the waits.
double net_speed_stats_impl() {
    NetSession& s = net_session();
    std::lock_guard<std::mutex> lock(net_session_mutex());
    if (s.speed_frames < kSpeedStatsMinFrames || s.speed_us <= s.speed_wait_us) return 0.0;
    return static_cast<double>(s.speed_frames) * 1e6 / static_cast<double>(s.speed_us - s.speed_wait_us);
}

// Returns mismatching frames oldest first and removes them. Frames found while the queue was full
// are missing here, though they were counted.
bool net_pop_mismatch_frame_impl(uint32_t* frame) {
    NetSession& s = net_session();
    std::lock_guard<std::mutex> lock(net_session_mutex());
    if (s.mismatch_queue.empty()) return false;
    *frame = s.mismatch_queue.front();
    s.mismatch_queue.erase(s.mismatch_queue.begin());
    return true;
}

uint32_t net_match_seed_impl() {
    return net_read_locked(&NetSessionState::seed);
}

// A seed of 0 counts as not set, and the session id takes its place.
uint32_t net_match_seed_or_session_impl() {
    NetSession& s = net_session();
    std::lock_guard<std::mutex> lock(net_session_mutex());
    return s.seed != 0 ? s.seed : s.session_id;
}

void net_log_frame_note_impl(uint32_t frame, const char* text) {
    net_log_file_line("%u X %s\n", frame, text);
}

uint32_t net_scene_change_count_impl() {
    return net_read_locked(&NetSessionState::barrier_count);
}

void net_flush_confirmed_frames_impl() {
    std::lock_guard<std::mutex> lock(net_session_mutex());
    net_record_confirmed_frames();
}

// The buttons are written before the switch; the other way round, a reader could see forcing on
// with the previous buttons.
void net_force_local_buttons_impl(bool on, uint16_t buttons) {
    NetInputControls& c = net_input_controls();
    c.forced_buttons = buttons;
    c.forced = on;
}

// A peer kind of 0 gives false, so a peer whose kind is not filled in does not count as a
// different program.
bool net_cross_program_match_impl() {
    NetSession& s = net_session();
    std::lock_guard<std::mutex> lock(net_session_mutex());
    return s.peer_program_kind != 0 && s.peer_program_kind != net_program_kind();
}
