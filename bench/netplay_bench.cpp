// Taking in a full keyed inputs message (64 inputs, 8 hashes, 4 marks: its tag, its checks, the
// stores into the rings and the sync check they start) against the floor of any receiver: one
// SipHash-2-4 of its bytes and a copy of them.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "netplay/lifecycle.h"
#include "netplay/receive.h"
#include "netplay/session.h"
#include "netplay/wire.h"

namespace {

// Datagrams are made once by a second session acting as the peer, through the sender's own build
// and framing calls, then handed one per iteration to the receiver in the global session. The two
// sides must agree on the session id, the peer's instance id, the key words and the hash formula,
// or the sync check would not pass. When a ring's worth has gone in, the receiver's state is
// checked and rebuilt with the clock stopped. The floor runs over datagrams from the same builder.
constexpr uint32_t kBatches = NET_RING / NET_INPUTS_MAX; // one ring's worth of frames
constexpr HostNetAddr kPeer = {0x7F000001, 40001};

std::vector<std::vector<uint8_t>> peer_datagrams() {
    auto peer = std::make_unique<NetSession>();
    peer->session_id = 0x1111;
    peer->instance_id = 0x3335;
    peer->slot = 1;
    peer->input_delay = 0;
    peer->keyed = true;
    peer->match_key[0] = 0x0706050403020100ull;
    peer->match_key[1] = 0x0F0E0D0C0B0A0908ull;
    peer->barrier_count = 4;
    for (uint32_t b = 0; b < 4; b++)
        peer->local_barriers[b] = b * 10 + 1;
    std::vector<std::vector<uint8_t>> out;
    for (uint32_t k = 0; k < kBatches; k++) {
        for (uint32_t i = 0; i < NET_INPUTS_MAX; i++) {
            // The tags hold f + 1, so a slot that is still zero cannot pass for one holding frame
            // 0: that frame's tag is 1.
            uint32_t f = peer->local_input_count++;
            peer->local_inputs[f & NET_RING_MASK] = {static_cast<uint16_t>(f), 0x80, 0x80, 0x80, 0x80};
            peer->local_input_tags[f & NET_RING_MASK] = f + 1;
            peer->local_hashes[f & NET_RING_MASK] = f * 0x9E3779B97F4A7C15ull;
            peer->local_hash_tags[f & NET_RING_MASK] = f + 1;
            peer->local_hash_count = f + 1;
        }
        // With 64 inputs a batch, the second message sees a count of 128 and an ack of 64, so it
        // again carries a full 64.
        peer->peer_ack = peer->local_input_count - NET_INPUTS_MAX; // the receiver holds all but these
        NetMessage m;
        net_build_inputs(*peer, &m);
        uint8_t bytes[NET_DATAGRAM_MAX];
        size_t n = net_frame_datagram(*peer, m.bytes, m.size, bytes);
        out.emplace_back(bytes, bytes + n);
    }
    return out;
}

// Rebuilds the global session as the host that the peer's datagrams are meant for. Its own hashes
// cover the whole ring beforehand, so a received hash has a local one of the same frame to be
// compared with.
void fresh_receiver() {
    net_session_test_reset();
    NetSession& s = net_session();
    std::lock_guard<std::mutex> lock(net_session_mutex());
    s.mode = NET_MODE_HOST;
    s.session_id = 0x1111;
    s.instance_id = 0x2223;
    s.peer_addr = kPeer;
    s.peer_addr_known = true;
    s.peer_instance_id = 0x3335;
    s.connected = true;
    s.started_once = true;
    s.keyed = true;
    s.match_key[0] = 0x0706050403020100ull;
    s.match_key[1] = 0x0F0E0D0C0B0A0908ull;
    s.local_input_count = NET_RING;
    for (uint32_t f = 0; f < NET_RING; f++) {
        s.local_hashes[f] = f * 0x9E3779B97F4A7C15ull;
        s.local_hash_tags[f] = f + 1;
    }
    s.local_hash_count = NET_RING;
}

void BM_NetTakeKeyedInputs(benchmark::State& state) {
    static const std::vector<std::vector<uint8_t>> datagrams = peer_datagrams();
    net_datagram_sink = [](const uint8_t*, size_t, const HostNetAddr&) {};
    fresh_receiver();
    uint32_t k = 0;
    for (auto _ : state) {
        const std::vector<uint8_t>& d = datagrams[k];
        net_rx_datagram(d.data(), d.size(), kPeer, false);
        // The ring is full here, so a total other than NET_RING means that some message was not
        // taken. The same datagrams can count as new only to a fresh receiver.
        if (++k == kBatches) {
            state.PauseTiming();
            if (net_session().peer_input_count != NET_RING || net_session().mismatch_count != 0)
                state.SkipWithError("the messages were not all taken");
            fresh_receiver();
            k = 0;
            state.ResumeTiming();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * datagrams[0].size()));
    net_session_test_reset();
    net_datagram_sink = nullptr;
}
BENCHMARK(BM_NetTakeKeyedInputs);

void BM_NetSipHashAndCopy(benchmark::State& state) {
    static const std::vector<std::vector<uint8_t>> datagrams = peer_datagrams();
    uint8_t copy[NET_DATAGRAM_MAX];
    uint32_t k = 0;
    for (auto _ : state) {
        const std::vector<uint8_t>& d = datagrams[k];
        // The hash leaves out the trailing NET_TAG bytes, while the copy below takes the whole
        // datagram.
        uint64_t tag =
            net_siphash24(0x0706050403020100ull, 0x0F0E0D0C0B0A0908ull, d.data(), d.size() - NET_TAG);
        std::memcpy(copy, d.data(), d.size());
        benchmark::DoNotOptimize(tag);
        benchmark::DoNotOptimize(copy);
        if (++k == kBatches) k = 0;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * datagrams[0].size()));
}
BENCHMARK(BM_NetSipHashAndCopy);

} // namespace
