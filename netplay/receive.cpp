/*
 * Takes in the opponent's datagrams and runs the timed side of a netplay session. The receive
 * thread passes each datagram to net_rx_datagram, which checks size, version and tag, then hands
 * it to the hello, refusal or session handler. The tick thread calls net_tick_step, which sends
 * hellos while waiting, repeats unconfirmed agreements once connected, and ends sessions that stay
 * silent. Both threads work on the one NetSession under net_session_mutex, and the helpers here
 * expect it to be held already. Messages may arrive late, twice or out of order, so the handlers
 * store by frame, key or hash and let repeats pass.
 */
#include "netplay/receive.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "host/sched.h"
#include "host/thread.h"
#include "netplay/delay.h"
#include "netplay/firewall.h"
#include "netplay/lifecycle.h"
#include "netplay/lockstep.h"
#include "netplay/match_setup.h"
#include "netplay/session.h"
#include "netplay/wire.h"
#include "src/core/sched/sched.h"

namespace {

constexpr uint32_t kLoggedPerKind = 5;
constexpr uint32_t kAddressLogsMax = 20;
// After more silence than this, a packet from a new address is followed even when it brings
// nothing new.
constexpr uint64_t kFollowSilenceMs = 999;
constexpr size_t kHelloMin = 24, kHelloFields = 12;
constexpr size_t kTaggedMin = 24, kOtherVersionTaggedMin = 14, kMagicMin = 6;
// Round trips of two seconds or more are discarded. That also catches an impossible echo, whose
// unsigned difference wraps to a huge number.
constexpr uint32_t kRttMaxUs = 1999999;
constexpr uint8_t kNoDelay = 255;
constexpr uint64_t kTickMs = 50, kHelloEveryMs = 100, kIdleSendMs = 200, kPickEveryMs = 100,
                   kCostumeEveryMs = 100;
constexpr uint64_t kRulesFastMs = 100, kRulesSlowMs = 200, kWaitLogStartMs = 4000, kWaitLogEveryMs = 5000;
constexpr uint64_t kFailureReportMs = 8000;
constexpr int kChunksPerTick = 3;
constexpr int kRxPriority = 2, kTickPriority = 1;
constexpr uint32_t kDefaultLoadSeconds = 120;
constexpr int kNoSocketSleepMs = 10;

bool same_addr(const HostNetAddr& a, const HostNetAddr& b) {
    return a.ip == b.ip && a.port == b.port;
}

// Keeps counting past the limit, so the counter stays a true total while the log gets the first
// five.
bool logged_under(uint32_t& count) {
    return ++count <= kLoggedPerKind;
}

// Inputs message geometry; false when the counts claim more than it carries.
struct InputsView {
    uint32_t ack, first, ni, nh, na;
    const uint8_t *inputs, *hashes, *marks;
};
// The inputs, hashes and marks lie back to back after the fixed part, so each start depends on the
// counts before it. The counts are single bytes, which keeps the size sum small. The pointers lead
// into m and last no longer than the datagram.
bool view_inputs(const uint8_t* m, size_t size, InputsView* v) {
    if (size < NET_INPUTS_FIXED) return false;
    v->ack = net_get32(m + 16);
    v->first = net_get32(m + 20);
    v->ni = m[24], v->nh = m[25], v->na = m[26];
    size_t need =
        NET_INPUTS_FIXED + NET_INPUT_BYTES * v->ni + NET_HASH_BYTES * v->nh + NET_MARK_BYTES * v->na;
    if (size < need) return false;
    v->inputs = m + NET_INPUTS_FIXED;
    v->hashes = v->inputs + NET_INPUT_BYTES * v->ni;
    v->marks = v->hashes + NET_HASH_BYTES * v->nh;
    return true;
}

// A frame before sync_checked wraps to a huge unsigned difference, so one comparison tests both
// ends of the window.
bool hash_in_window(const NetSession& s, uint32_t f) {
    return f - s.sync_checked < NET_PEER_HASH_WINDOW;
}

// The scene change may lie on either side of this side's count, but its frame may not run further
// ahead than the load timeout allows, or 120 seconds' worth of frames when no timeout is set. The
// 64-bit sum cannot wrap.
bool mark_in_window(const NetSession& s, uint32_t b, uint32_t frame) {
    uint32_t distance = b >= s.barrier_count ? b - s.barrier_count : s.barrier_count - b;
    if (distance >= NET_MARK_BARRIER_WINDOW) return false;
    uint64_t seconds = s.load_timeout_s > 0 ? static_cast<uint64_t>(s.load_timeout_s) : kDefaultLoadSeconds;
    uint64_t here = std::max(s.local_input_count, s.local_hash_count);
    return frame <= here + seconds * NET_FRAMES_PER_SECOND;
}

void apply_inputs(NetSession& s, const uint8_t* m, size_t size) {
    InputsView v;
    if (!view_inputs(m, size, &v)) return;
    // Once set, peer_input_seen rules out following a restart of the opponent's game.
    if (v.ni > 0) s.peer_input_seen = s.peer_started = true;
    // The peer cannot hold more of this side's frames than this side has made.
    s.peer_ack = std::max(s.peer_ack, std::min(v.ack, s.local_input_count));
    s.peer_frame_advantage = static_cast<int8_t>(m[27]);
    if (s.mode == NET_MODE_JOIN && m[28] != kNoDelay) s.host_rb_delay = m[28];
    for (uint32_t i = 0; i < v.ni; i++) {
        uint32_t f = v.first + i;
        // Skips frames already counted as well as those too far ahead. With 100 frames counted,
        // frame 99 gives 99 - 100 = 4294967295, which is outside the window.
        if (f - s.peer_input_count >= NET_PEER_INPUT_WINDOW) continue;
        s.peer_inputs[f & NET_RING_MASK] = net_get_input(v.inputs + NET_INPUT_BYTES * i);
        // The tag is the frame plus one, so 0 means an empty slot and frame 0 is still distinct.
        // It also tells this frame from one that used the same slot a turn of the ring earlier.
        s.peer_input_tags[f & NET_RING_MASK] = f + 1;
    }
    // Advances over unbroken frames only. If 11 and 12 came early and the count is 10, the arrival
    // of 10 moves it to 13.
    while (s.peer_input_tags[s.peer_input_count & NET_RING_MASK] == s.peer_input_count + 1)
        s.peer_input_count++;
    for (uint32_t i = 0; i < v.nh; i++) {
        const uint8_t* h = v.hashes + NET_HASH_BYTES * i;
        uint32_t f = net_get32(h);
        if (f < s.sync_checked) continue; // settled already: a repeat
        if (!hash_in_window(s, f)) {
            if (logged_under(s.bad_hash_count))
                net_log("peer hash for frame %u dropped (outside frames %u..%u)", f, s.sync_checked,
                        s.sync_checked + NET_PEER_HASH_WINDOW - 1);
            continue;
        }
        s.peer_hashes[f & NET_RING_MASK] = net_get64(h + 4);
        s.peer_hash_tags[f & NET_RING_MASK] = f + 1;
        // Marks the highest hash seen, plus one. Unlike the input count, it may pass over gaps.
        s.peer_hash_count = std::max(s.peer_hash_count, f + 1);
    }
    for (uint32_t i = 0; i < v.na; i++) {
        uint32_t b = net_get32(v.marks + NET_MARK_BYTES * i),
                 frame = net_get32(v.marks + NET_MARK_BYTES * i + 4);
        if (!mark_in_window(s, b, frame)) {
            if (logged_under(s.bad_mark_count))
                net_log("peer scene change %u at frame %u dropped (here %u scene changes, frame %u)", b,
                        frame, s.barrier_count, std::max(s.local_input_count, s.local_hash_count));
            continue;
        }
        // Stored plus one, so that 0 can mean no mark; net_packet_has_news relies on this.
        s.peer_barriers[b & NET_BARRIER_MASK] = frame + 1;
    }
    // The check must come after the new hashes and marks are stored, and the signal after both, so
    // a woken waiter sees the finished state.
    net_sync_check();
    net_event_signal();
}

// The signed difference keeps the order right when the 32-bit microsecond clock wraps, about every
// 71 minutes: 0x00000100 after 0xFFFFFF00 is 512 newer. A stored 0 means no clock has been heard
// yet.
bool timing_is_news(const NetSession& s, const uint8_t* m) {
    uint32_t clock = net_get32(m + 21);
    return s.peer_clock_us == 0 || static_cast<int32_t>(clock - s.peer_clock_us) > 0;
}

void apply_timing(NetSession& s, const uint8_t* m, size_t size) {
    // A late or repeated copy carries nothing newer: its clock would move the echo back.
    if (size < NET_TIMING || !timing_is_news(s, m)) return;
    uint8_t flags = m[16];
    s.peer_verifies_rules = flags & NET_TIMING_RULES;
    s.peer_flags_known = true;
    if (flags & NET_TIMING_STARTED) s.peer_started = true;
    if (flags & NET_TIMING_LOADING) s.peer_loading_ms = net_tick_ms();
    // The rollback offer is frozen once the match has started, so a later message cannot change
    // what was agreed.
    if (!s.match_started) s.peer_offers_rollback = flags & NET_TIMING_ROLLBACK;
    s.peer_frames_run = net_get32(m + 17);
    uint64_t c = net_clock_us();
    uint32_t echo = net_get32(m + 25), hold = net_get32(m + 29);
    if (echo != 0) {
        // The echo is this side's own clock sent back, and hold is how long the opponent kept it.
        // At clock 50000 with echo 20000 and hold 5000, the round trip is 25000 us, stored as 25.0
        // ms.
        uint32_t rtt = static_cast<uint32_t>(c) - (echo + hold);
        if (rtt <= kRttMaxUs)
            s.rtt_ms[s.rtt_count++ & (NET_RTT_SAMPLES - 1)] = static_cast<float>(rtt) / 1000.0f;
    }
    s.peer_clock_us = net_get32(m + 21);
    s.peer_clock_rx_us = c;
    if (s.mode == NET_MODE_JOIN && m[33] != kNoDelay) s.host_rb_delay = m[33];
}

// A message with a zero key or pick carries only the echo. A repeated pick renews the three
// replies, because a repeat suggests that the earlier echoes were lost. An echo counts only for
// the current key, so a late one for an old key does not stop the resending.
void apply_pick(NetSession& s, const uint8_t* m, size_t size) {
    if (size < NET_PICK) return;
    uint32_t key = net_get32(m + 16), pick = net_get32(m + 20), echo = net_get32(m + 24);
    if (key != 0 && pick != 0) {
        if (key != s.peer_pick_key || pick != s.peer_pick)
            net_log("the opponent's pick for match key %08X: %08X", key, pick);
        s.peer_pick_key = key;
        s.peer_pick = pick;
        s.pick_replies = 3;
    }
    if (s.pick_key != 0 && echo == s.pick_key) s.pick_acked = echo;
}

// Messages must carry this session's id and the known instance of the opponent's game; others are
// dropped without a reply. Those that pass refresh peer_heard_ms, which feeds the silence timeout.
void session_message(NetSession& s, const uint8_t* m, size_t size, const HostNetAddr& from, bool acceptable) {
    uint8_t type = m[4];
    if (net_get32(m + 8) != s.session_id) return;
    uint32_t instance = net_get32(m + 12);
    if (!s.connected) {
        // A host may be connected by an ordinary session message too: its id shows that the joiner
        // has had the host's hello, even if the joiner's answering hello was lost. A goodbye
        // cannot open a session.
        if (s.mode != NET_MODE_HOST || type == NET_MSG_BYE || !acceptable) return;
        if (s.peer_instance_id != 0 && s.peer_instance_id != instance) return;
        s.peer_addr = from;
        s.peer_addr_known = true;
        s.peer_instance_id = instance;
        net_on_connected();
    }
    if (instance != s.peer_instance_id) return;
    if (!same_addr(from, s.peer_addr)) {
        // The news test has to run before the message is applied, since afterwards its content
        // would be old. A delayed copy from a former address therefore cannot pull the address
        // back while the opponent is still being heard.
        if (net_packet_has_news(m, size) || net_tick_ms() - s.peer_heard_ms > kFollowSilenceMs) {
            net_follow_peer_address(from);
        } else {
            if (logged_under(s.stale_copy_count))
                net_log("old packet of the opponent's from %s dropped (a copy, not a new address)",
                        net_addr_text(from).c_str());
            return;
        }
    }
    s.packets_in++;
    s.peer_heard_ms = net_tick_ms();
    switch (type) {
    case NET_MSG_INPUTS:
        apply_inputs(s, m, size);
        // Returns directly because apply_inputs signals the event itself; the cases that break
        // share the signal at the end.
        return;
    case NET_MSG_BYE:
        if (size >= NET_BYE_LOAD && m[16] == 1)
            net_peer_lost("peer_load_timeout",
                          "the opponent's game ended the match: its loading took too long");
        else
            net_peer_lost("peer_quit", "the opponent left (its game was closed)");
        return;
    case NET_MSG_TIMING:
        apply_timing(s, m, size);
        break;
    case NET_MSG_PICK:
        apply_pick(s, m, size);
        break;
    case NET_MSG_COSTUME:
        if (size >= NET_COSTUME_FIXED)
            net_on_costume_chunk(m + 16, m + NET_COSTUME_FIXED, size - NET_COSTUME_FIXED);
        break;
    case NET_MSG_RULES:
        // The exact size works because net_rx_datagram has already taken the tag off the length.
        if (size == NET_RULES && s.peer_verifies_rules) {
            uint32_t match = net_get32(m + 16);
            if (!net_rules_accept(match, net_get32(m + 20), net_get32(m + 24)))
                net_cannot_connect("build_mismatch", "the opponent's rules differ for match %u", match);
        }
        break;
    default:
        return;
    }
    net_event_signal();
}

// Reads eight bytes: the feel, the capacity, and three 16-bit times in microseconds, so 1234
// prints as 1.23 ms.
void log_feel(const uint8_t* block) {
    static const char* const names[] = {"responsive", "balanced", "smooth"};
    uint8_t feel = block[0], cap = block[1];
    char cap_text[24];
    if (cap == NET_CAPACITY_UNKNOWN)
        std::snprintf(cap_text, sizeof cap_text, "not measured yet");
    else
        std::snprintf(cap_text, sizeof cap_text, "%u frame(s)", cap);
    net_log("the opponent's online feel: %s, rollback capacity %s (live frame %.2f ms, restore %.2f ms, "
            "re-simulated "
            "frame %.2f ms)",
            feel <= 2 ? names[feel] : "unknown", cap_text, net_get16(block + 2) / 1000.0,
            net_get16(block + 4) / 1000.0, net_get16(block + 6) / 1000.0);
}

// Handles a first hello, a repeated one and one from a restarted game, told apart by connected and
// the instance id. The host answers with its own hello and connects once the joiner's carries its
// session id; the joiner learns that id from the host's hello and connects at once.
void hello(NetSession& s, const uint8_t* m, size_t size, const HostNetAddr& from, bool from_peer,
           bool acceptable) {
    if (size < kHelloMin) return;
    uint8_t fields[kHelloFields] = {};
    // A short hello leaves the remaining fields at zero. At the 24-byte minimum only build and
    // seed are present, so the flags read 0: no rollback offer, and program kind 1.
    std::memcpy(fields, m + 16, std::min(kHelloFields, size - 16));
    uint32_t build = net_get32(fields), seed = net_get32(fields + 4), flags = net_get32(fields + 8);
    uint32_t instance = net_get32(m + 12);
    std::string source = net_addr_text(from);
    if (!acceptable && !s.connected) {
        if (logged_under(s.ignored_count))
            net_log("hello from %s ignored: not the opponent's address", source.c_str());
        return;
    }
    // A zero build id on either side switches the comparison off.
    if (build != 0 && s.build_id != 0 && build != s.build_id) {
        if (s.connected) return;
        net_send_refusal(from, NET_REFUSE_BUILD);
        // A stranger's hello may not end a session that names no peer and has no key.
        if (s.peer_configured || s.keyed)
            net_cannot_connect("build_mismatch",
                               "%s runs a different build (QV_NET_BUILD id %08X, ours %08X)", source.c_str(),
                               build, s.build_id);
        else if (logged_under(s.ignored_count))
            net_log("hello from %s refused: it runs a different build (QV_NET_BUILD id %08X, ours %08X)",
                    source.c_str(), build, s.build_id);
        return;
    }
    // The same instance again is a repeat. The host answers it because the joiner may have missed
    // the earlier answer. From a different address it counts only after silence; otherwise it is
    // taken for an old copy.
    if (s.connected && instance == s.peer_instance_id) {
        bool silent = net_tick_ms() - s.peer_heard_ms > kFollowSilenceMs;
        if (!from_peer && !silent) {
            s.stale_copy_count++;
            return;
        }
        if (!from_peer) net_follow_peer_address(from);
        s.peer_heard_ms = net_tick_ms();
        s.peer_verifies_rules = flags & NET_HELLO_RULES;
        s.peer_flags_known = true;
        if (s.mode == NET_MODE_HOST) net_send_hello();
        return;
    }
    if (s.connected) {
        // A different instance means a restarted game. Without a key, that is believed only from
        // the address already in use.
        if (!s.keyed && !from_peer) {
            s.ignored_count++;
            return;
        }
        if (!net_can_follow_restart()) {
            net_send_refusal(from, NET_REFUSE_SESSION);
            net_peer_lost("peer_restarted", "the opponent's game at %s restarted in the middle of the match",
                          source.c_str());
            return;
        }
        net_log("the opponent's game was restarted before the match began (%s); connecting to the new one",
                source.c_str());
        // Clears connected, so the code below treats this hello as a first one.
        net_reset_peer_state();
    }
    s.peer_verifies_rules = flags & NET_HELLO_RULES;
    s.peer_flags_known = true;
    uint32_t kind = (flags >> NET_HELLO_KIND_SHIFT) & 0xF;
    // Kind 0 is read as kind 1, so a hello without that field still yields a usable kind.
    if (kind == 0) kind = 1;
    if (kind != s.peer_program_kind && kind != net_program_kind())
        net_log("the opponent's game is another program than this one (%u, ours %u): the state hash compares "
                "the fight "
                "in the US program's layout (docs/EU.md \"Cross-play\")",
                kind, net_program_kind());
    s.peer_program_kind = kind;
    s.peer_offers_rollback = flags & NET_HELLO_ROLLBACK;
    if (flags & NET_HELLO_ROLLBACK)
        s.peer_rb_delay_setting = static_cast<int32_t>((flags >> NET_HELLO_DELAY_SHIFT) & 0xFF);
    if ((flags & NET_HELLO_FEEL_BLOCK) && size >= NET_HELLO_FEEL) {
        if (!s.peer_feel_known || std::memcmp(s.peer_feel_block, m + 28, 8) != 0) log_feel(m + 28);
        std::memcpy(s.peer_feel_block, m + 28, 8);
        s.peer_feel_known = true;
    }
    if (s.mode == NET_MODE_JOIN) {
        // The joiner takes the session id, delay and seed from the host, and they must be in place
        // before net_on_connected and the answering hello. The delay byte is capped at
        // NET_DELAY_MAX.
        s.session_id = net_get32(m + 8);
        uint32_t delay = std::min<uint32_t>(m[6], NET_DELAY_MAX);
        if (delay != s.input_delay) net_log("using the host's input delay %u (was %u)", delay, s.input_delay);
        s.input_delay = delay;
        s.seed = seed;
        s.peer_addr = from;
        s.peer_addr_known = true;
        s.peer_instance_id = instance;
        net_on_connected();
        net_send_hello();
        return;
    }
    if (!(from_peer && instance == s.peer_instance_id)) net_log("peer %s says hello", source.c_str());
    s.peer_addr = from;
    s.peer_addr_known = true;
    s.peer_instance_id = instance;
    net_send_hello();
    // The joiner's first hello cannot match, as the host's id has not reached it yet. The one it
    // sends after the host's answer does, and that completes the handshake.
    if (net_get32(m + 8) == s.session_id) net_on_connected();
}

// During a connection, only a refusal from the current instance counts, and build refusals are
// ignored. Whether inputs were ever received decides between a lost opponent and a failed
// connection.
void refusal(NetSession& s, const uint8_t* m, size_t size, const HostNetAddr& from, bool acceptable) {
    if (!acceptable) return;
    bool build = size >= NET_REFUSAL && m[16] == NET_REFUSE_BUILD;
    std::string source = net_addr_text(from);
    if (s.connected) {
        if (net_get32(m + 12) != s.peer_instance_id || build) return;
        if (s.peer_input_seen)
            net_peer_lost("peer_restarted", "the opponent's game no longer knows this session");
        else
            net_cannot_connect("rejected",
                               "%s is playing another session (its game was not restarted with ours)",
                               source.c_str());
        return;
    }
    // Before the connection only the configured peer, or a keyed one, may end the attempt.
    if (!s.peer_configured && !s.keyed) {
        if (logged_under(s.ignored_count))
            net_log("refusal from %s ignored: not the opponent's", source.c_str());
        return;
    }
    if (build)
        net_cannot_connect("build_mismatch", "%s refused us: it runs a different build", source.c_str());
    else
        net_cannot_connect("rejected", "%s is playing another session (its game was not restarted with ours)",
                           source.c_str());
}

// Only a hello received before the connection can end the attempt here. With a key its tag must be
// valid; without one it must come from the configured address. Others are just logged.
void other_version(NetSession& s, const uint8_t* m, size_t size, const HostNetAddr& from) {
    if (s.connected || size < kMagicMin || m[4] != NET_MSG_HELLO) return;
    bool counts = s.keyed ? size >= kOtherVersionTaggedMin && net_tag_valid(s, m, size)
                          : s.peer_configured && from.ip == s.configured_peer_ip;
    std::string source = net_addr_text(from);
    if (counts) {
        net_cannot_connect("build_mismatch",
                           "%s speaks netplay protocol v%u, this game v%u (a different build)",
                           source.c_str(), m[5], NET_VERSION);
        return;
    }
    if (logged_under(s.ignored_count))
        net_log("packet of netplay protocol v%u from %s ignored (not the opponent's)", m[5], source.c_str());
}

// Sends up to three chunks the opponent lacks, continuing where the last round stopped. With five
// chunks, a start at 3 and chunk 3 already held, it sends 4, 0 and 1, and the next round starts at
// 2.
void send_costume_round(NetSession& s) {
    uint32_t size = static_cast<uint32_t>(s.costume_table.size());
    uint32_t n = (size + NET_COSTUME_CHUNK - 1) / NET_COSTUME_CHUNK;
    int sent = 0;
    uint32_t start = s.costume_next_chunk;
    for (uint32_t visit = 0; visit < n && sent < kChunksPerTick; visit++) {
        uint32_t i = (start + visit) % n;
        if (s.costume_peer_mask & (1u << i)) continue;
        net_send_costume_chunk(static_cast<int32_t>(i));
        s.costume_next_chunk = i + 1;
        sent++;
    }
    // The opponent reports every chunk but has not confirmed the hash. Chunk 0 is sent again
    // because a chunk with data makes the receiver owe fresh replies.
    if (sent == 0) net_send_costume_chunk(0);
    // A chunk message also tells what this side holds, so it serves as one of the owed replies.
    if (s.costume_acks_due > 0) s.costume_acks_due--;
}

// Each kind of message has its own send time, so one falling due does not delay another. The tick
// sends timing messages, and inputs during loading, when no inputs have gone out for 200 ms.
void connected_tick(NetSession& s, uint64_t now) {
    if (now - s.inputs_sent_ms >= kIdleSendMs) {
        if (s.loading) net_send_inputs();
        net_send_timing();
    }
    // Sent while replies are owed or this side's pick is unconfirmed, so a side whose own pick is
    // settled can still confirm the other's.
    if ((s.pick_replies > 0 || (s.pick_key != 0 && s.pick_acked != s.pick_key)) &&
        now - s.pick_sent_ms >= kPickEveryMs) {
        if (s.pick_replies > 0) s.pick_replies--;
        NetMessage msg;
        net_build_pick(s, &msg);
        net_send(msg.bytes, msg.size, nullptr);
        s.pick_sent_ms = now;
    }
    if (now - s.costume_sent_ms >= kCostumeEveryMs) {
        if (s.costume_offered && !s.costume_delivered) {
            send_costume_round(s);
        } else if (s.costume_acks_due > 0) {
            // With nothing left to deliver, the owed replies go out as messages without data.
            s.costume_acks_due--;
            net_send_costume_chunk(-1);
        }
    }
    if (s.rules_match != 0 && s.peer_verifies_rules) {
        // Agreement needs the same match, the same flags and the opponent's echo. Sending goes on
        // more slowly after that, so an opponent that missed the last message can still catch up.
        bool acked = s.peer_rules_match == s.rules_match && s.peer_rules_flags == s.rules_flags &&
                     s.peer_rules_ack == s.rules_match;
        if (now - s.rules_sent_ms >= (acked ? kRulesSlowMs : kRulesFastMs)) {
            NetMessage msg;
            net_build_rules(s, &msg);
            net_send(msg.bytes, msg.size, nullptr);
            s.rules_sent_ms = now;
        }
    }
    // A timeout of 0 or less means waiting without limit.
    if (s.peer_timeout_s > 0 && now - s.peer_heard_ms >= static_cast<uint64_t>(s.peer_timeout_s) * 1000)
        net_peer_lost("peer_timeout", "nothing from the opponent's game for %d s", s.peer_timeout_s);
}

// The joiner sends hellos from the start, while the host waits until an address is known. The log
// begins after four seconds and repeats at five-second intervals. A connect timeout of 0 or less
// never ends the wait.
void waiting_tick(NetSession& s, uint64_t now) {
    if (now - s.hello_sent_ms >= kHelloEveryMs && (s.mode == NET_MODE_JOIN || s.peer_addr_known))
        net_send_hello();
    bool arrived = s.datagrams_in.load() != 0;
    if (now - s.started_ms >= kWaitLogStartMs && now - s.waiting_logged_ms >= kWaitLogEveryMs) {
        s.waiting_logged_ms = now;
        net_log("waiting for the opponent's game to answer (%llus, %s)...",
                static_cast<unsigned long long>((now - s.started_ms) / 1000),
                arrived ? "packets arrive" : "nothing arrived yet");
    }
    if (s.connect_timeout_s > 0 && now - s.started_ms >= static_cast<uint64_t>(s.connect_timeout_s) * 1000)
        net_cannot_connect(
            "no_peer", "no answer from the opponent's game within %d s (%s; %s)", s.connect_timeout_s,
            s.peer_addr_known ? net_addr_text(s.peer_addr).c_str() : "its address is not known",
            arrived ? "packets arrived, none completed the handshake" : "nothing arrived");
}

} // namespace

// Tells whether a message holds anything this side lacks, without changing state. Its tests mirror
// apply_inputs and apply_timing, including the cap on the acknowledged frame, so a change to those
// belongs here too. Message types not listed count as no news.
bool net_packet_has_news(const uint8_t* m, size_t size) {
    NetSession& s = net_session();
    if (size < NET_HEADER) return false;
    switch (m[4]) {
    case NET_MSG_BYE:
        return true;
    case NET_MSG_TIMING:
        return size >= NET_TIMING && timing_is_news(s, m);
    case NET_MSG_INPUTS: {
        InputsView v;
        if (!view_inputs(m, size, &v)) return false;
        if (std::min(v.ack, s.local_input_count) > s.peer_ack) return true;
        for (uint32_t i = 0; i < v.ni; i++) {
            uint32_t f = v.first + i;
            if (f - s.peer_input_count < NET_PEER_INPUT_WINDOW &&
                s.peer_input_tags[f & NET_RING_MASK] != f + 1)
                return true;
        }
        for (uint32_t i = 0; i < v.nh; i++) {
            uint32_t f = net_get32(v.hashes + NET_HASH_BYTES * i);
            if (hash_in_window(s, f) && f + 1 > s.peer_hash_count) return true;
        }
        for (uint32_t i = 0; i < v.na; i++) {
            uint32_t b = net_get32(v.marks + NET_MARK_BYTES * i);
            if (s.peer_barriers[b & NET_BARRIER_MASK] == 0) return true;
        }
        return false;
    }
    default:
        return false;
    }
}

void net_follow_peer_address(const HostNetAddr& from) {
    NetSession& s = net_session();
    // The limit applies to the log alone; the address is followed each time. The line must come
    // before the assignment, because it prints the old address.
    if (++s.addr_change_logs <= kAddressLogsMax)
        net_log("the peer's address changed from %s to %s (NAT rebinding?) -- following it",
                net_addr_text(s.peer_addr).c_str(), net_addr_text(from).c_str());
    s.peer_addr = from;
}

// A restarted game can be taken in only while none of its inputs were used, and, if the match has
// already started here, only with a nonzero seed.
bool net_can_follow_restart() {
    NetSession& s = net_session();
    return !s.peer_input_seen && (!s.match_started || s.seed != 0);
}

// Forgets what was agreed with the old instance, this side's rules included, so these must be set
// again. Zeroing costume_peer_mask makes all chunks of this side's table due for the new instance.
void net_reset_peer_state() {
    NetSession& s = net_session();
    s.connected = false;
    s.peer_instance_id = 0;
    s.peer_ack = 0;
    s.peer_started = false;
    s.peer_offers_rollback = s.peer_verifies_rules = s.peer_flags_known = false;
    s.peer_program_kind = 0;
    s.rules_match = s.rules_flags = s.peer_rules_match = s.peer_rules_flags = s.peer_rules_ack = 0;
    s.rules_sent_ms = s.rules_set_ms = 0;
    s.costume_peer_mask = 0;
    s.costume_delivered = false;
    // The empty table also restarts the chunk mask: net_on_costume_chunk resets it when the stored
    // size differs from the announced one.
    s.peer_costume_table.clear();
    s.peer_costume_complete = false;
    s.peer_costume_hash = 0;
    s.peer_costume_size = 0;
}

// Returns false only when flags conflict for the same match. Zero, older matches and those more
// than one ahead are ignored with true. One ahead is stored, since the opponent may get there
// first: with match 3 here, 4 is kept and 5 ignored. The stored flags are compared once this side
// reaches that match and the message repeats.
bool net_rules_accept(uint32_t m, uint32_t f, uint32_t e) {
    NetSession& s = net_session();
    if (m == 0 || m < s.peer_rules_match || m > s.rules_match + 1) return true;
    if (m == s.peer_rules_match && f != s.peer_rules_flags) return false;
    s.peer_rules_match = m;
    s.peer_rules_flags = f;
    if (m == s.rules_match) {
        if (f != s.rules_flags) return false;
        if (e == m) s.peer_rules_ack = m;
    }
    return true;
}

// One message serves both directions: mask and holds describe how much of this side's table the
// opponent has, while the other fields carry a piece of the opponent's table.
void net_on_costume_chunk(const uint8_t* h, const uint8_t* data, size_t data_size) {
    NetSession& s = net_session();
    uint32_t hash = net_get32(h);
    uint32_t size = net_get16(h + 4), offset = net_get16(h + 6), length = net_get16(h + 8);
    uint16_t mask = net_get16(h + 10);
    uint32_t holds = net_get32(h + 12);
    if (s.costume_offered && !s.costume_delivered) {
        if (holds != 0 && holds == s.costume_hash) {
            s.costume_delivered = true;
            net_log("the opponent has this player's costume table (%u bytes)",
                    static_cast<unsigned>(s.costume_table.size()));
        } else {
            s.costume_peer_mask = mask;
        }
    }
    if (length == 0) return;
    // Each chunk must start on a chunk boundary and be full, except that the last holds just the
    // remainder. This keeps the copy below inside the table. The mask has 16 bits, so
    // NET_COSTUME_MAX must not allow more than 16 chunks.
    if (offset >= size || offset % NET_COSTUME_CHUNK != 0 || size == 0 || size > NET_COSTUME_MAX ||
        data_size < length || length != std::min(size - offset, NET_COSTUME_CHUNK))
        return;
    // Set even when the table is already complete, because the opponent keeps sending until it
    // hears that the whole table is held.
    s.costume_acks_due = 3;
    if (s.peer_costume_complete) return;
    // A new hash or size means another table, so the pieces gathered so far are dropped.
    if (hash != s.peer_costume_hash || size != s.peer_costume_size || s.peer_costume_table.size() != size) {
        s.peer_costume_table.assign(size, 0);
        s.peer_costume_hash = hash;
        s.peer_costume_size = static_cast<uint16_t>(size);
        s.peer_costume_mask = 0;
    }
    std::memcpy(s.peer_costume_table.data() + offset, data, length);
    s.peer_costume_mask |= static_cast<uint16_t>(1u << (offset / NET_COSTUME_CHUNK));
    uint32_t chunks = (size + NET_COSTUME_CHUNK - 1) / NET_COSTUME_CHUNK;
    // Complete when the low bits are all set: three chunks give 1 << 3, minus 1, which is 7.
    if (s.peer_costume_mask != (1u << chunks) - 1) return;
    if (net_fnv1a32(s.peer_costume_table.data(), size) == hash) {
        s.peer_costume_complete = true;
        net_log("the opponent's costume table is here (%u bytes, hash %08X)", size, hash);
    } else {
        net_log("the opponent's costume table did not match its hash -- asking for it again");
        s.peer_costume_mask = 0;
    }
}

// Checks run from the cheapest to the strictest, and the handlers run inside the lock taken here.
// The datagram counter rises before the checks, so waiting_tick can tell silence from packets that
// were not accepted.
void net_rx_datagram(const uint8_t* data, size_t size, const HostNetAddr& from, bool cut) {
    NetSession& s = net_session();
    s.datagrams_in++;
    std::lock_guard<std::mutex> lock(net_session_mutex());
    if (cut) {
        if (logged_under(s.cut_count))
            net_log("datagram from %s longer than %u bytes dropped (cut)", net_addr_text(from).c_str(),
                    static_cast<unsigned>(NET_DATAGRAM_MAX));
        return;
    }
    if (size < kMagicMin || std::memcmp(data, "QVNP", 4) != 0) return;
    // The version is compared before the header size and the tag, because another version may
    // differ in both. The six bytes already checked are enough to read type and version.
    if (data[5] != NET_VERSION) {
        other_version(s, data, size, from);
        return;
    }
    if (size < NET_HEADER) return;
    if (s.keyed) {
        if (size < kTaggedMin) return;
        if (!net_tag_valid(s, data, size)) {
            if (logged_under(s.bad_tag_count))
                net_log(
                    "packet from %s with a wrong authentication tag dropped (another match, or a stranger)",
                    net_addr_text(from).c_str());
            return;
        }
        // The handlers see the length without the tag, so their size checks are the same with and
        // without a key.
        size -= NET_TAG;
    }
    bool from_peer = s.peer_addr_known && same_addr(from, s.peer_addr);
    // With a key, the valid tag is proof enough. Without one, only the configured address is
    // compared, not its port, since NAT may change the port.
    bool acceptable = !s.peer_configured || s.keyed || from.ip == s.configured_peer_ip;
    switch (data[4]) {
    case NET_MSG_REFUSAL:
        refusal(s, data, size, from, acceptable);
        return;
    case NET_MSG_HELLO:
        hello(s, data, size, from, from_peer, acceptable);
        return;
    default:
        session_message(s, data, size, from, acceptable);
        return;
    }
}

// After a failure nothing more is sent, and the callback is called once, more than eight seconds
// later, if the program is still running.
void net_tick_step() {
    NetSession& s = net_session();
    std::unique_lock<std::mutex> lock(net_session_mutex());
    if (s.mode != NET_MODE_HOST && s.mode != NET_MODE_JOIN) return;
    uint64_t now = net_tick_ms();
    if (!s.connect_failure.empty() || (s.connected && s.failed)) {
        if (s.on_failure && !s.failure_reported && now - s.failed_ms > kFailureReportMs) {
            s.failure_reported = true;
            std::string reason = !s.connect_failure.empty() ? s.connect_failure : s.lost_reason;
            auto callback = s.on_failure;
            // The reason and the callback are copied first and the lock is released, so a callback
            // that needs the session mutex does not deadlock.
            lock.unlock();
            callback(reason.c_str());
        }
        return;
    }
    if (s.connected)
        connected_tick(s, now);
    else
        waiting_tick(s, now);
}

// Polls every 10 ms while there is no socket. The socket may be replaced during a blocking
// receive, so it is loaded again afterwards, and results from an old one are dropped.
void net_rx_thread() {
    sched_apply_thread_policy(SCHED_ROLE_TIMER, 0, "netplay-rx");
    host_sched_set_priority(kRxPriority);
    NetSession& s = net_session();
    uint8_t buffer[NET_DATAGRAM_MAX];
    for (;;) {
        HostSocket sock = s.sock.load();
        if (sock == HOST_SOCKET_NONE) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kNoSocketSleepMs));
            continue;
        }
        HostNetAddr from = {};
        bool cut = false;
        int64_t n = host_net_receive(sock, buffer, sizeof buffer, 0, &from, &cut);
        if (n == 0) continue;
        if (n < 0) {
            int32_t e = static_cast<int32_t>(-n);
            // These errors concern a single datagram or a wait that ran out, not the socket
            // itself. A UDP socket can report a reset on Windows just because an earlier send
            // reached a closed port. Any other error on the current socket ends the thread.
            if (e == NET_EMSGSIZE || e == NET_ECONNRESET || e == NET_ETIMEDOUT || e == NET_EAGAIN) continue;
            if (s.sock.load() != sock) continue;
            net_log("recvfrom failed (%d); receive thread stops", e);
            return;
        }
        if (!net_firewall_pass(sock, from)) continue;
        if (s.sock.load() != sock) continue;
        net_rx_datagram(buffer, static_cast<size_t>(n), from, cut);
    }
}

// The sleep follows the step, so a round lasts slightly over 50 ms. The send intervals are
// measured by the clock and take effect at the first tick after they run out.
void net_tick_thread() {
    sched_apply_thread_policy(SCHED_ROLE_TIMER, 0, "netplay-tick");
    host_sched_set_priority(kTickPriority);
    for (;;) {
        net_tick_step();
        std::this_thread::sleep_for(std::chrono::milliseconds(kTickMs));
    }
}
