// Any datagrams, from the peer's address, a stranger's or a new port of the peer, cut or whole,
// through the receive steps in each state of a session (waiting host or joiner, with or without a
// configured peer, connected, keyed, failed), with ticks between them: whatever arrives, the peer's
// counts stay inside their windows and the session's record stays consistent.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_require.h"
#include "netplay/lifecycle.h"
#include "netplay/lockstep.h"
#include "netplay/receive.h"
#include "netplay/session.h"
#include "netplay/wire.h"

namespace {

uint64_t g_now = 1000000;

void set_state(NetSession& s, uint8_t state) {
    s.mode = state & 1 ? NET_MODE_JOIN : NET_MODE_HOST;
    s.slot = s.mode == NET_MODE_JOIN;
    s.session_id = 0x1111;
    s.instance_id = 0x2223;
    s.build_id = state & 0x20 ? 0x77 : 0;
    s.started_once = true;
    s.started_ms = g_now;
    if (state & 2) {
        s.peer_configured = true;
        s.configured_peer_ip = 0x7F000001;
        s.peer_addr = {0x7F000001, 40001};
        s.peer_addr_known = true;
    }
    if (state & 4) {
        s.connected = true;
        s.peer_addr = {0x7F000001, 40001};
        s.peer_addr_known = true;
        s.peer_instance_id = 0x3335;
        s.peer_heard_ms = g_now;
    }
    if (state & 8) {
        s.keyed = true;
        s.match_key[0] = 1;
        s.match_key[1] = 2;
    }
    if (state & 0x10) {
        s.failed = true;
        s.lost_reason = "peer_quit";
    }
    if (state & 0x40) s.local_hash_count = s.local_input_count = 700;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    net_log_quiet = true;
    net_test_clock_ms = [] { return g_now; };
    net_test_clock_us = [] { return g_now * 1000; };
    net_datagram_sink = [](const uint8_t*, size_t, const HostNetAddr&) {};
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    net_session_test_reset();
    NetSession& s = net_session();
    {
        std::lock_guard<std::mutex> lock(net_session_mutex());
        set_state(s, data[0]);
    }
    const HostNetAddr sources[4] = {
        {0x7F000001, 40001}, {0x0A000002, 40002}, {0x7F000001, 50000}, {0x7F000001, 40001}};
    size_t at = 1;
    while (at + 3 <= size) {
        uint8_t how = data[at];
        size_t n = data[at + 1] | static_cast<size_t>(data[at + 2]) << 8;
        at += 3;
        if (n > size - at) n = size - at;
        net_rx_datagram(data + at, n, sources[how & 3], (how & 0x80) != 0);
        at += n;
        if (how & 0x40) {
            g_now += (how & 0x3C) * 100;
            net_tick_step();
        }
        std::lock_guard<std::mutex> lock(net_session_mutex());
        require(s.peer_hash_count <= s.sync_checked + NET_PEER_HASH_WINDOW || s.peer_hash_count == 0);
        require(s.sync_checked <= s.local_hash_count || s.local_hash_count == 0);
        require(s.peer_ack <= s.local_input_count);
        require(s.mismatch_queue.size() <= NET_MISMATCH_QUEUE_MAX);
        require(s.peer_costume_table.size() <= NET_COSTUME_MAX);
        require(s.input_delay <= NET_DELAY_MAX);
        require(!s.connected || s.peer_addr_known);
        for (uint32_t b = 0; b < NET_BARRIERS; b += 511)
            require(s.peer_barriers[b] == 0 || b < NET_MARK_BARRIER_WINDOW);
    }
    return 0;
}
