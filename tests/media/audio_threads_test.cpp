// The library's two threads with a guest writer: Init, a port and a notify queue, the writer
// woken by every block, then Quit. Run under ThreadSanitizer too.
#include <thread>

#include "fake_audio.h"
#include "kernel/kernel_test_support.h"
#include "libs/cellAudio.h"
#include "src/kernel/lv2_event_queue.h"

namespace {

constexpr uint32_t kBlocksAhead = 4;
constexpr int kEvents = 24;

void write_block(uint32_t ring, uint64_t block, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    uint32_t at = ring + static_cast<uint32_t>(block) * audio_block_bytes(2);
    for (uint32_t i = 0; i < AUDIO_MIX_SAMPLES; i++)
        vm_write32(at + 4 * i, bits);
}

TEST(AudioThreads, AGuestWriterKeepsUpWithTheMixer) {
    FakeAudioScope fakes{false};
    TestGuest g;
    ASSERT_EQ(cell_audio_init(), 0u);
    uint32_t param = test_scratch(32), port_out = test_scratch(4), id = test_scratch(4),
             key = test_scratch(8);
    vm_write64(param, 2);
    vm_write64(param + 8, 8);
    ASSERT_EQ(cell_audio_port_open(param, port_out), 0u);
    uint32_t port = be32_at(port_out);
    ASSERT_EQ(cell_audio_create_notify_event_queue(id, key), 0u);
    ASSERT_EQ(cell_audio_port_start(port), 0u);
    std::atomic<int> events{0};
    std::thread writer([&] {
        uint32_t status = test_scratch(4);
        uint64_t cursor = 0;
        Lv2Event ev{};
        while (events < kEvents && lv2_event_queue_pop_within(be32_at(id), 2000, &ev) == 0) {
            // Each event follows a block consumed: the writer keeps ahead of that count (the read
            // index is the mixer's to store while the guest reads it, outside any lock).
            auto read = static_cast<uint64_t>(events.load());
            for (; cursor < read + kBlocksAhead; cursor++)
                write_block(audio_ring_addr(port), cursor % 8, 0.25f);
            cell_audio_port_get_status(port, status);
            events++;
        }
    });
    writer.join();
    EXPECT_EQ(events.load(), kEvents);
    ASSERT_SOON(fake_audio().writes > 0);
    EXPECT_EQ(cell_audio_port_stop(port), 0u);
    EXPECT_EQ(cell_audio_remove_notify_event_queue(be64_at(key)), 0u);
    EXPECT_EQ(cell_audio_port_close(port), 0u);
    EXPECT_EQ(cell_audio_quit(), 0u);
    EXPECT_EQ(g.sc(SYS_EVENT_QUEUE_DESTROY, {be32_at(id)}), 0);
}

} // namespace
