/*
 * Checks the byte ring that carries render packets from a recording thread to a consuming one. A
 * producer reserves room, fills the payload and publishes it; ld_ring_consume then hands each
 * packet to a callback, here collect, which notes what arrived. The tests cover packet sizes, the
 * wrap at the end of the buffer, waiting on a full ring and order across threads. The last two
 * expect the process to stop on a call or packet that cannot be recorded.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "live_draw/list_calls.h"
#include "live_draw/packet_ring.h"

namespace {

constexpr uint32_t kTestOpcode = 30;

// Entry i of both vectors belongs to the same packet. There is no lock, so only the consuming
// thread may touch it until the threads are joined.
struct SeenPacket {
    std::vector<uint32_t> opcodes, values;
};

void collect(void* context, uint32_t opcode, const uint8_t* payload, uint32_t bytes) {
    auto* s = static_cast<SeenPacket*>(context);
    s->opcodes.push_back(opcode);
    uint32_t v = 0;
    // A payload under 4 bytes is noted as 0 instead of being read past its end.
    if (bytes >= 4) std::memcpy(&v, payload, 4);
    s->values.push_back(v);
}

// The payload must be at least 4 bytes, as the value is copied whole, and it must be written
// before the publish makes it visible to the consumer.
void put(LdPacketRing* r, uint32_t payload, uint32_t value) {
    void* p = ld_ring_reserve(r, kTestOpcode, payload);
    std::memcpy(p, &value, sizeof value);
    ld_ring_publish(r, false);
}

// The sizes fit an 8-byte header plus the payload, rounded up to 16: 8 + 8 = 16, but 9 + 8 = 17
// becomes 32.
TEST(LdPacketRing, PacketSizes) {
    EXPECT_EQ(ld_packet_size(40), 48u);
    EXPECT_EQ(ld_packet_size(112), 128u);
    EXPECT_EQ(ld_packet_size(0), 16u);
    EXPECT_EQ(ld_packet_size(8), 16u);
    EXPECT_EQ(ld_packet_size(9), 32u);
}

TEST(LdPacketRing, AFillerCoversTheEndAndThePacketStartsAtZero) {
    static uint8_t buffer[256];
    LdPacketRing r;
    ld_ring_init(&r, buffer, sizeof buffer);
    SeenPacket seen;
    for (uint32_t i = 0; i < 4; i++)
        put(&r, 40, i); // 4 x 48 = 192
    // Room must be freed first: the filler and the next packet need 64 + 128 = 192 bytes, and this
    // single thread could not consume while it waits in reserve.
    EXPECT_TRUE(ld_ring_consume(&r, collect, &seen));
    // 64 bytes are left before the end: a 112-byte payload (128) goes to offset 0 behind a filler.
    auto* p = static_cast<uint8_t*>(ld_ring_reserve(&r, kTestOpcode, 112));
    EXPECT_EQ(p, buffer + LD_PACKET_HEADER);
    LdPacketHeader filler;
    std::memcpy(&filler, buffer + 192, sizeof filler);
    EXPECT_EQ(filler.opcode, static_cast<uint32_t>(LD_OP_FILLER));
    EXPECT_EQ(filler.size, 64u);
    uint32_t v = 99;
    std::memcpy(p, &v, 4);
    ld_ring_publish(&r, false);
    EXPECT_TRUE(ld_ring_consume(&r, collect, &seen));
    EXPECT_EQ(seen.values, (std::vector<uint32_t>{0, 1, 2, 3, 99}));
    // The position counts on past the buffer size instead of wrapping, and it includes the filler,
    // which collect never saw.
    EXPECT_EQ(r.read_pos.load(), 192 + 64 + 128);
}

constexpr std::chrono::seconds kFullWaitBound{30};

TEST(LdPacketRing, AFullRingWaitsForTheConsumer) {
    static uint8_t buffer[256];
    LdPacketRing r;
    ld_ring_init(&r, buffer, sizeof buffer);
    SeenPacket seen;
    std::atomic<bool> stop{false};
    // The producer writes 40 packets of 48 bytes into 256: it waits whenever the ring is full.
    std::thread producer([&] {
        // Five packets take 240 bytes. The sixth does not fit in the last 16, so it needs a filler
        // and 48 bytes at the start that are still unread.
        for (uint32_t i = 0; i < 40; i++)
            put(&r, 40, i);
        ld_ring_publish(&r, true);
        // stop may be set only after all 40 packets are consumed, because the loop below ends as
        // soon as it sees it.
        ld_ring_wait_idle(&r, r.write_pos.load());
        stop.store(true);
    });
    // Consumption starts only once the producer was seen waiting on a full ring; the bound is one of
    // time, as a count of yields ran out on a loaded machine before the producer got to run.
    const auto until = std::chrono::steady_clock::now() + kFullWaitBound;
    while (r.full_waits.load() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    EXPECT_GT(r.full_waits.load(), 0u);
    while (!stop.load())
        ld_ring_consume(&r, collect, &seen);
    producer.join();
    ASSERT_EQ(seen.values.size(), 40u);
    for (uint32_t i = 0; i < 40; i++)
        EXPECT_EQ(seen.values[i], i);
}

TEST(LdPacketRing, HandOffBetweenThreadsKeepsOrder) {
    static std::vector<uint8_t> buffer(LD_RING_BYTES);
    LdPacketRing r;
    ld_ring_init(&r, buffer.data(), buffer.size());
    constexpr uint32_t kPackets = 50000;
    SeenPacket seen;
    std::atomic<bool> done{false};
    std::thread consumer([&] {
        // Being done is not enough to leave: the loop also runs until everything published has
        // been read.
        while (!done.load() || r.read_pos.load() != r.published_pos.load())
            ld_ring_consume(&r, collect, &seen);
    });
    // Payloads of 4 to 124 bytes give packets of 16 to 144 bytes, so the offsets do not follow one
    // fixed step.
    for (uint32_t i = 0; i < kPackets; i++)
        put(&r, 4 + (i % 7) * 20, i);
    ld_ring_publish(&r, true);
    ld_ring_wait_idle(&r, r.write_pos.load());
    done.store(true);
    consumer.join();
    ASSERT_EQ(seen.values.size(), kPackets);
    for (uint32_t i = 0; i < kPackets; i++)
        ASSERT_EQ(seen.values[i], i);
}

TEST(LdPacketRing, AnUnrecordedCallStops) {
    static uint8_t buffer[256];
    static LdPacketRing r;
    ld_ring_init(&r, buffer, sizeof buffer);
    ld_set_recording_ring(&r);
    EXPECT_DEATH(ld_recording_calls.close(nullptr),
                 "a command-list call the recorder does not know: stopping");
    // The array really holds one constant more than the limit, so the count alone is what stops
    // the call. Each death test runs in a child process, which leaves the ring here unchanged.
    uint32_t many[LD_MAX_ROOT_CONSTANTS + 1] = {};
    EXPECT_DEATH(ld_recording_calls.set_root_constants(nullptr, 0, many, LD_MAX_ROOT_CONSTANTS + 1),
                 "a command-list call the recorder does not know");
}

TEST(LdPacketRing, APacketLargerThanTheRingIsFatal) {
    static uint8_t buffer[256];
    static LdPacketRing r;
    ld_ring_init(&r, buffer, sizeof buffer);
    // No amount of consuming could make room for this packet, so reserve has to exit with code 12
    // instead of waiting.
    EXPECT_EXIT(ld_ring_reserve(&r, 7, 4096), testing::ExitedWithCode(12),
                "a render packet of opcode 7 with 4096 payload bytes does not fit the 256-byte ring");
}

} // namespace
