/*
 * Takes a netplay session from its settings through the socket, the connection and the scene
 * changes to its end. A start reads the settings and opens the socket under the session mutex,
 * then starts the recorder and the threads after releasing it. The game then waits until the
 * handshake marks the session connected, and meets the peer at each scene change in the barrier.
 * An end says goodbye, stops the recorder, closes the socket and resets the shared NetSession; a
 * restart is an end followed by a new start.
 */
#include "netplay/lifecycle.h"

#include <cstring>

#include "display/pacing.h"
#include "host/process.h"
#include "host/thread.h"
#include "host/tick_clock.h"
#include "netplay/firewall.h"
#include "netplay/local_input.h"
#include "netplay/lockstep.h"
#include "netplay/receive.h"
#include "netplay/session.h"
#include "netplay/wire.h"
#include "src/core/replay_playback_slots.h"
#include "src/core/replay_slots.h"

namespace {

constexpr int32_t kReceiveTimeoutMs = 200;
constexpr uint32_t kConnectWaitMs = 50, kBarrierWaitMs = 2;
constexpr uint64_t kConnectLogMs = 3000, kBarrierLogMs = 1000, kBarrierResendMs = 15;
constexpr uint32_t kLifecycleLoopback = 0x7F000001;
constexpr size_t kThreadStack = 256 * 1024;
constexpr int kReplayCannotOpenExit = 8;
constexpr char kFramePrefix[] = "frame:";

std::once_flag g_at_exit_once;

void close_log_at_exit() {
    net_log_file_flush();
}

// Mixes the process id with clock readings, so that two starts or two processes are unlikely to
// share ids. The final | 1 makes both ids odd and so never zero, which lets net_on_connected use
// session_id in place of a zero seed.
void ids(NetSession& s) {
    uint64_t pid = host_process_id();
    uint64_t pc = static_cast<uint64_t>(host_ticks_read());
    s.session_id =
        (static_cast<uint32_t>(pc >> 32) ^ static_cast<uint32_t>(pc) ^ static_cast<uint32_t>(pid << 16)) | 1;
    uint64_t x = (pid << 32) ^ net_tick_ms() ^ (pc * 0x9E3779B97F4A7C15ull);
    x = (x ^ (x >> 29)) * 0xBF58476D1CE4E5B9ull;
    s.instance_id = (static_cast<uint32_t>(x >> 32) ^ static_cast<uint32_t>(x)) | 1;
}

std::string ip_text(uint32_t ip) {
    char t[20];
    std::snprintf(t, sizeof t, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
    return t;
}

// Host and join from step 9 on: the socket, its address and the peer. False when the start ends
// here (the mutex stays held by the caller).
bool open_socket(NetSession& s, bool first) {
    // Kept for the whole process: networking is started once, and a failed start is tried again by
    // the next session.
    static bool net_started = false;
    if (!net_started && !host_net_start()) {
        net_log("WSAStartup failed -- netplay off");
        s.mode = NET_MODE_OFF;
        return false;
    }
    net_started = true;
    HostSocket sock = HOST_SOCKET_NONE;
    if (host_net_open(HOST_SOCKET_DATAGRAM, 0, &sock) < 0) {
        net_log("socket() failed -- netplay off");
        s.mode = NET_MODE_OFF;
        return false;
    }
    host_net_set_option(sock, HOST_OPT_RECEIVE_TIMEOUT, kReceiveTimeoutMs, 0);
    NetEnvText port_text = net_env_lookup("QV_NET_PORT");
    // A host needs a port the peer can know in advance, while a joining side lets the system
    // choose with 0.
    int64_t port = s.mode == NET_MODE_HOST ? NET_DEFAULT_PORT : 0;
    if (port_text && !port_text.text.empty()) port = net_parse_decimal(port_text.text.c_str());
    // A number out of range also means a port chosen by the system: 70000 becomes 0, for a host as
    // well.
    if (port < 0 || port > 0xFFFF) port = 0;
    NetEnvText bind = net_env_lookup("QV_NET_BIND"), peer = net_env_lookup("QV_NET_PEER"),
               match = net_env_lookup("QV_NET_MATCH");
    uint32_t ip = 0;
    const char* label = "default";
    if (bind && !bind.text.empty()) {
        if (net_parse_ipv4(bind.text.c_str(), &ip)) {
            label = "QV_NET_BIND";
        } else {
            net_log("QV_NET_BIND=%s is not an IPv4 address -- binding every interface", bind.text.c_str());
            label = "QV_NET_BIND is not an IPv4 address";
            ip = 0;
        }
    } else if ((!match || match.text.empty()) && net_is_loopback_peer(peer.c_str())) {
        // Reached only when no bind address and no match are set and the peer is on this machine.
        // The socket then cannot be reached from other machines.
        ip = kLifecycleLoopback;
        label = "loopback peer";
    }
    std::string at = ip_text(ip);
    int32_t err = host_net_bind(sock, {ip, static_cast<uint16_t>(port)});
    // Unlike the failures above, this one keeps the mode and records a connect failure.
    // net_connect_failure_reason_impl can then report "bind_failed", and net_wait_connected_impl
    // returns instead of waiting.
    if (err < 0) {
        s.connect_failure = "bind_failed";
        s.failed = true;
        s.failed_ms = net_tick_ms();
        net_log("cannot connect (bind_failed): UDP %s:%d is not free (%d)", at.c_str(),
                static_cast<int>(port), -err);
        host_net_close(sock);
        return false;
    }
    HostNetAddr bound = {};
    // With port 0 the real number is known only after the bind. If the query fails, the requested
    // number stays.
    if (host_net_local_address(sock, &bound) == 0) port = bound.port;
    s.bound_port = static_cast<uint16_t>(port);
    s.datagrams_in = 0;
    NetEnvText inbound = net_env_lookup("QV_NET_TEST_INBOUND");
    // Must come before the socket is stored in the session: a thread that finds it there would
    // otherwise meet the previous session's emulation state.
    net_firewall_sim_init(sock, inbound.c_str());
    s.sock.store(sock);
    HostNetAddr resolved = {};
    bool have_peer = peer && net_resolve_peer(peer.text.c_str(), &resolved);
    if (have_peer) {
        s.peer_addr = resolved;
        s.peer_addr_known = s.peer_configured = true;
        s.configured_peer_ip = resolved.ip;
    }
    if (s.mode == NET_MODE_JOIN) {
        // A host may do without a peer address and wait to be called, but a joining side has
        // nobody to contact without one.
        if (!have_peer) {
            net_log("join needs QV_NET_PEER=<host ip>:<port> -- netplay off");
            s.sock.store(HOST_SOCKET_NONE);
            host_net_close(sock);
            s.mode = NET_MODE_OFF;
            return false;
        }
        net_log("joining %s from UDP %s:%d (bind: %s)", peer.text.c_str(), at.c_str(), static_cast<int>(port),
                label);
    } else {
        net_log("hosting on UDP %s:%d (bind: %s)", at.c_str(), static_cast<int>(port), label);
        if (have_peer) net_log("calling %s while waiting (lobby punch / relay path)", peer.text.c_str());
    }
    net_log("handshake from %s on: %s, connect timeout %d s, peer timeout %d s, start timeout %d s",
            first ? "boot" : "now",
            s.keyed ? "authenticated (match key)" : "not authenticated (no QV_NET_KEY / match id + seed)",
            s.connect_timeout_s, s.peer_timeout_s, s.start_timeout_s);
    return true;
}

// QV_RB_NET_START from the process environment: "frame:" and a frame, or a number; unset is 0.
bool rollback_start_below_2() {
    const char* v = host_getenv("QV_RB_NET_START");
    if (!v) return true;
    // Both forms give the same number: "frame:120" and "120" are compared as 120 and fail the
    // test, "frame:1" passes it.
    if (std::strncmp(v, kFramePrefix, sizeof kFramePrefix - 1) == 0) v += sizeof kFramePrefix - 1;
    return net_parse_decimal(v) < 2;
}

// Slot, delay, seed and session id as the replay recorded them.
void take_replay_settings(NetSession& s) {
    s.slot = replay_recorded_slot();
    s.input_delay = replay_recorded_delay();
    s.seed = replay_recorded_seed();
    // On a start this replaces the id that ids() has just made.
    s.session_id = replay_recorded_match_seed();
}

// The threads are detached and nothing here joins them. The flag keeps a restart from adding a
// second pair.
void start_threads(NetSession& s) {
    if (s.threads_started) return;
    s.threads_started = true;
    host_thread_start_detached([](void*) { net_rx_thread(); }, nullptr, kThreadStack, "netplay-rx");
    host_thread_start_detached([](void*) { net_tick_thread(); }, nullptr, kThreadStack, "netplay-tick");
}

} // namespace

// The work is split by the session mutex. Settings, ids and socket are handled while it is held;
// `record`, `replay_fails` and `bound` carry the results out to the steps that run after its
// release.
void net_session_start() {
    NetSession& s = net_session();
    NetEnvText mode = net_env_lookup("QV_NET_MODE");
    if (!mode || mode.text.empty()) return;
    bool bound = false, replay_fails = false, record = false;
    uint32_t slot = 0, seed = 0;
    std::string replay_path;
    {
        std::lock_guard<std::mutex> lock(net_session_mutex());
        if (!net_read_settings(s)) {
            s.mode = NET_MODE_OFF;
            return;
        }
        ids(s);
        s.started_ms = net_tick_ms();
        s.session_number++;
        bool first = s.session_number == 1;
        net_log("mode %s, slot P%d, delay %d, local devices %s, %u scripted press(es)%s", mode.text.c_str(),
                static_cast<int>(s.slot + 1), static_cast<int>(s.input_delay), s.local_devices ? "on" : "off",
                static_cast<unsigned>(s.presses.size()), first ? "" : " (a new session in the running game)");
        if (s.replay_mode) {
            replay_path = net_getenv_string("QV_REPLAY_FILE");
            if (!replay_file_open(replay_path.c_str())) {
                replay_fails = true;
            } else {
                take_replay_settings(s);
                s.local_devices = false;
                net_log("replay: playing back as P%d, delay %d, %s", static_cast<int>(s.slot + 1),
                        static_cast<int>(s.input_delay),
                        replay_recorded_rollback() ? "rollback" : "lockstep");
                // A replay has no peer and no handshake, so it counts as connected from the start.
                // Otherwise net_session_end_impl and other users of the flag would treat it as
                // still connecting.
                s.connected = true;
            }
        } else if (s.mode == NET_MODE_LOCAL) {
            // Local play is connected at once too, and returns before the recorder, the exit
            // handlers and the threads.
            s.connected = true;
            return;
        } else {
            record = true;
            // Copied while the mutex is held, because the recorder starts after its release.
            slot = s.slot;
            seed = s.seed;
            bound = open_socket(s, first);
        }
    }
    if (record) {
        // Outside the session mutex: a recording still running is written out on this thread.
        std::string build = net_getenv_string("QV_NET_BUILD");
        replay_recorder_start(slot, build.empty() ? nullptr : build.c_str(), seed);
    }
    if (replay_fails) {
        const char* error = replay_last_error();
        replay_error_result(replay_path.c_str(), error);
        net_log("replay: cannot play %s: %s -- the game closes",
                replay_path.empty() ? "(QV_REPLAY_FILE not set)" : replay_path.c_str(), error);
        // At once, as the other fatal ends do: the runtime's threads are running under this one.
        std::fflush(nullptr);
        host_exit_now(kReplayCannotOpenExit);
    }
    // Registered once per process however many sessions follow, so that restarts do not pile up
    // goodbyes at exit.
    std::call_once(g_at_exit_once, [] {
        host_at_exit([] { net_send_bye(); });
        host_at_exit(close_log_at_exit);
    });
    if (bound) start_threads(s);
}

void net_replay_live_reload() {
    NetSession& s = net_session();
    std::lock_guard<std::mutex> lock(net_session_mutex());
    if (!s.replay_mode) return;
    take_replay_settings(s);
    // This can only withdraw the offer: a lockstep recording clears it, and a rollback recording
    // leaves it as the settings had it.
    if (!replay_recorded_rollback()) s.offers_rollback = false;
    net_log("replay: the live session: playing back as P%d, delay %d, %s", static_cast<int>(s.slot + 1),
            static_cast<int>(s.input_delay), replay_recorded_rollback() ? "rollback" : "lockstep");
}

void net_session_start_once_impl() {
    NetSession& s = net_session();
    {
        std::lock_guard<std::mutex> lock(net_session_mutex());
        // Test and set happen under one lock, so two threads calling together cannot both start
        // the session.
        if (s.started_once) return;
        s.started_once = true;
    }
    // Called after the release because net_session_start locks the same mutex, which is not
    // recursive.
    net_session_start();
}

// The mutex is held only to read the flag, since both branches lock it themselves. The result says
// whether a mode is on, not whether a peer is connected: a failed bind keeps its mode and still
// gives true.
bool net_session_restart_impl() {
    NetSession& s = net_session();
    bool started;
    {
        std::lock_guard<std::mutex> lock(net_session_mutex());
        started = s.started_once;
    }
    if (!started) {
        net_session_start_once_impl();
    } else {
        net_session_end_impl("a new session");
        net_session_start();
    }
    std::lock_guard<std::mutex> lock(net_session_mutex());
    return s.mode != NET_MODE_OFF;
}

void net_session_end_impl(const char* reason) {
    NetSession& s = net_session();
    std::unique_lock<std::mutex> lock(net_session_mutex());
    if (s.mode == NET_MODE_OFF) return;
    // The goodbye needs the socket, so it goes out before the close below. The confirmed frames
    // are likewise handed over before the recorder stops.
    if (s.connected && !s.failed) net_send_bye_now(false);
    net_record_confirmed_frames();
    // The recorder's last write runs on this thread: not under the session mutex, which the
    // receive thread takes for every datagram.
    lock.unlock();
    replay_recorder_stop(reason);
    lock.lock();
    // Tested again because another thread may have ended the session while the mutex was free;
    // without this the session would be logged and reset twice.
    if (s.mode == NET_MODE_OFF) return;
    net_log("session %u ends (%s): %llu packets in, %llu out, %u mismatching frame(s)", s.session_number,
            reason ? reason : "", static_cast<unsigned long long>(s.packets_in),
            static_cast<unsigned long long>(s.packets_out), s.mismatch_count);
    if (uint64_t dropped = net_firewall_dropped())
        net_log("TEST: the emulated inbound firewall dropped %llu datagram(s) in this session",
                static_cast<unsigned long long>(dropped));
    // The socket is taken out of the session before it is closed, so that whoever reads the field
    // afterwards finds none instead of a closed handle.
    HostSocket old = s.sock.exchange(HOST_SOCKET_NONE);
    if (old != HOST_SOCKET_NONE) {
        host_net_interrupt(old);
        host_net_close(old);
    }
    net_session_reset(s);
    // Forced input lives in the process-wide controls, not in the session, so it needs its own
    // reset or it would carry over into the next session.
    net_input_controls().forced = 0;
    net_event_signal();
}

void net_on_connected() {
    NetSession& s = net_session();
    // A repeated completion changes nothing, so the recorder is told of the handshake once per
    // connection.
    if (s.connected) return;
    s.connected = true;
    s.peer_heard_ms = net_tick_ms();
    net_log("connected (%s), delay %d, peer %s%s", s.mode == NET_MODE_HOST ? "host, P1" : "join, P2",
            static_cast<int>(s.input_delay), net_addr_text(s.peer_addr).c_str(),
            s.keyed ? ", packets authenticated" : "");
    if (replay_recording_active()) {
        // Recorded as rollback only if both sides offer it and this side's configured start is
        // below 2.
        bool rollback = s.peer_offers_rollback && s.offers_rollback && rollback_start_below_2();
        // A peer program kind of 0 does not count as a mixed match.
        bool mixed = s.peer_program_kind != 0 && s.peer_program_kind != net_program_kind();
        replay_live_handshake(s.seed ? s.seed : s.session_id, rollback, s.input_delay, mixed);
    }
    // Wakes net_wait_connected_impl without leaving it to its 50 ms poll.
    net_event_signal();
}

void net_wait_connected_impl() {
    NetSession& s = net_session();
    net_session_start_once_impl();
    std::unique_lock<std::mutex> lock(net_session_mutex());
    if (s.mode != NET_MODE_HOST && s.mode != NET_MODE_JOIN) return;
    lock.unlock();
    // The pacing call runs without the session mutex. The state may change meanwhile, so the loop
    // below tests all its conditions afresh.
    pacing_clock_new_epoch();
    lock.lock();
    uint64_t t0 = net_tick_ms(), logged = t0;
    // There is no deadline here. The loop ends when other code connects the session, records a
    // connect failure or turns the mode off, so a caller must ask which of these happened.
    while (!s.connected && s.connect_failure.empty() && s.mode != NET_MODE_OFF) {
        uint64_t now = net_tick_ms();
        if (now - logged >= kConnectLogMs) {
            logged = now;
            net_log("waiting for the peer to connect (%llus)...",
                    static_cast<unsigned long long>((now - t0) / 1000));
        }
        net_event_wait(lock, kConnectWaitMs);
    }
}

// Pairs this side's nth scene change with the peer's nth and returns the frame at which both go
// on, the later of the two: here at 100 and the peer at 103, both get 103. When there is nobody to
// wait for, or the wait fails, the caller's own frame comes back. Both sides must therefore pass
// the same scene changes in the same order, or the counts pair the wrong ones.
uint32_t net_scene_change_barrier_impl(uint32_t f) {
    NetSession& s = net_session();
    net_session_start_once_impl();
    std::unique_lock<std::mutex> lock(net_session_mutex());
    uint32_t n = s.barrier_count++;
    // Stored plus one so that 0 can mean "not there yet": frame 0 is kept as 1. The peer's mark is
    // read back the same way below.
    s.local_barriers[n & NET_BARRIER_MASK] = f + 1;
    if (s.replay_mode) {
        lock.unlock();
        return replay_sync_point(n, f);
    }
    // Depends on the order of the mode values: those below NET_MODE_HOST have no peer to meet.
    if (s.mode < NET_MODE_HOST || s.failed) return f;
    net_send_inputs();
    lock.unlock();
    pacing_clock_new_epoch();
    lock.lock();
    uint64_t start = net_tick_ms(), prev = start, excluded = 0, logged = start;
    uint32_t p = f;
    for (;;) {
        if (uint32_t mark = s.peer_barriers[n & NET_BARRIER_MASK]) {
            p = mark - 1;
            break;
        }
        if (s.failed) break;
        // Fills up with neutral input until this side is one frame ahead of what it has from the
        // peer, as no frames run here to produce any. With 10 local and 12 peer inputs it writes
        // frames 10, 11 and 12 and leaves the count at 13.
        while (s.local_input_count <= s.peer_input_count) {
            uint32_t at = s.local_input_count++;
            s.local_inputs[at & NET_RING_MASK] = NET_INPUT_NEUTRAL;
            s.local_input_tags[at & NET_RING_MASK] = at + 1;
        }
        uint64_t now = net_tick_ms();
        // Datagrams can be lost, so the inputs are repeated once 15 ms have passed since the last
        // send.
        if (now - s.inputs_sent_ms >= kBarrierResendMs) net_send_inputs();
        bool loading = net_peer_loading(s, now);
        // Time the peer spends loading is not held against it: after 12 s of waiting with 5 s of
        // loading, 7 s count towards the timeout below. Each pass adds the time since the pass
        // before.
        if (loading) excluded += now - prev;
        prev = now;
        if (now - logged >= kBarrierLogMs) {
            logged = now;
            net_log("scene change %u at frame %u: waiting for the peer to get there (%llus%s)", n, f,
                    static_cast<unsigned long long>((now - start) / 1000),
                    loading ? "; its game is loading" : "");
        }
        // A timeout of zero or less switches the limit off.
        if (s.peer_timeout_s > 0 &&
            now - start - excluded >= static_cast<uint64_t>(s.peer_timeout_s) * 1000) {
            net_peer_lost("peer_stalled", "the opponent's game never reached scene change %u (%d s)", n,
                          s.peer_timeout_s);
            break;
        }
        net_event_wait(lock, kBarrierWaitMs);
    }
    uint32_t both = std::max(f, p);
    if (p != f)
        net_log("scene change %u: here at frame %u, peer at %u -> both continue at %u", n, f, p, both);
    return both;
}

// Returns string literals instead of the session's own text, so the pointer stays valid after the
// mutex is released and the session reset. An unlisted failure becomes "rejected".
const char* net_connect_failure_reason_impl() {
    NetSession& s = net_session();
    std::lock_guard<std::mutex> lock(net_session_mutex());
    if (s.connect_failure.empty()) return nullptr;
    for (const char* known : {"no_peer", "build_mismatch", "bind_failed"})
        if (s.connect_failure == known) return known;
    return "rejected";
}

const char* net_peer_lost_reason_impl() {
    NetSession& s = net_session();
    std::lock_guard<std::mutex> lock(net_session_mutex());
    // Connect failures belong to net_connect_failure_reason_impl, so a failed bind, which also
    // sets `failed`, is not reported as a lost peer.
    if (!s.connect_failure.empty() || !s.failed) return nullptr;
    for (const char* known : {"peer_quit", "peer_timeout", "load_timeout", "peer_stalled", "start_timeout",
                              "peer_restarted", "peer_load_timeout"})
        if (s.lost_reason == known) return known;
    return "peer_lost";
}

void net_send_bye() {
    NetSession& s = net_session();
    // Checked before locking, so the exit handler leaves the mutex alone when there is no socket.
    if (s.sock.load() == HOST_SOCKET_NONE) return;
    std::lock_guard<std::mutex> lock(net_session_mutex());
    if (s.connected) net_send_bye_now(false);
}

void net_set_loading_impl(bool loading) {
    NetSession& s = net_session();
    std::lock_guard<std::mutex> lock(net_session_mutex());
    if (loading == s.loading) return;
    s.loading = loading;
    // Only the beginning of a load is sent at once; its end just changes the flag here.
    if (loading && s.connected && !s.failed && s.sock.load() != HOST_SOCKET_NONE) net_send_timing();
}

void net_abort_match_impl(const char* reason, const char* text) {
    NetSession& s = net_session();
    std::lock_guard<std::mutex> lock(net_session_mutex());
    // The first failure stands: a later abort does not replace its reason.
    if (s.mode == NET_MODE_OFF || s.failed || !s.connect_failure.empty()) return;
    if (std::strcmp(reason, "load_timeout") == 0 && s.connected && s.sock.load() != HOST_SOCKET_NONE)
        net_send_bye_now(true);
    // The text is passed as an argument, so a percent sign in it is not read as a format.
    net_peer_lost(reason, "%s", text);
}

void net_set_failure_callback_impl(uint8_t (*failed)(const char* reason)) {
    std::lock_guard<std::mutex> lock(net_session_mutex());
    net_session().on_failure = failed;
}

void net_session_test_reset() {
    NetSession& s = net_session();
    std::lock_guard<std::mutex> lock(net_session_mutex());
    HostSocket old = s.sock.exchange(HOST_SOCKET_NONE);
    if (old != HOST_SOCKET_NONE) {
        host_net_interrupt(old);
        host_net_close(old);
    }
    net_session_reset(s);
    // Together with the session number below, this makes the next start count as the first one
    // again.
    s.started_once = false;
    s.offers_rollback = false;
    s.local_lag = 0;
    s.local_lag_frame = s.local_lag_floor = 0;
    s.on_failure = nullptr;
    s.session_number = 0;
    s.drop_percent = -1;
    s.datagrams_in = 0;
    // Taken out of the session before closing, so the field never points to a closed file.
    std::FILE* log = s.log_file;
    s.log_file = nullptr;
    if (log) std::fclose(log);
}
