// The library's two threads with a guest writer: Init, a port and a notify queue, the writer
// woken by every block, then Quit. Run under ThreadSanitizer too.
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "fake_audio.h"
#include "kernel/kernel_test_support.h"
#include "libs/cellAudio.h"
#include "media/audio_threads.h"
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
    ASSERT_SOON([] {
        std::lock_guard hold(fake_audio().lock); // the mixer thread is still writing
        return fake_audio().writes > 0;
    }());
    EXPECT_EQ(cell_audio_port_stop(port), 0u);
    EXPECT_EQ(cell_audio_remove_notify_event_queue(be64_at(key)), 0u);
    EXPECT_EQ(cell_audio_port_close(port), 0u);
    EXPECT_EQ(cell_audio_quit(), 0u);
    EXPECT_EQ(g.sc(SYS_EVENT_QUEUE_DESTROY, {be32_at(id)}), 0);
}

constexpr uint32_t kShortStopMs = 20;

// Holds the device thread inside its open until released: a thread that outlives Quit's bound.
struct OpenGate {
    std::mutex lock;
    std::condition_variable changed;
    bool held = true;
    int inside = 0;
    void enter() {
        std::unique_lock hold(lock);
        inside++;
        changed.notify_all();
        changed.wait(hold, [this] { return !held; });
    }
    void release() {
        std::lock_guard hold(lock);
        held = false;
        changed.notify_all();
    }
    bool released() {
        std::lock_guard hold(lock);
        return !held;
    }
    int entered() {
        std::lock_guard hold(lock);
        return inside;
    }
};
OpenGate* g_gate;

// Whatever the case ends with: the gate open, the waiting Init back, the bounds restored.
struct LeftRunningScope {
    OpenGate gate;
    std::thread init;
    LeftRunningScope() { g_gate = &gate; }
    ~LeftRunningScope() {
        gate.release();
        if (init.joinable()) init.join();
        audio_threads_set_stop_ms(0, 0);
        cell_audio_quit();
        g_gate = nullptr;
    }
};

TEST(AudioThreads, AThreadPastItsBoundIsLeftRunningAndTheNextInitWaitsForIt) {
    FakeAudioScope fakes{false};
    LeftRunningScope scope;
    fake_audio().on_open = [] { g_gate->enter(); };
    audio_threads_set_stop_ms(0, kShortStopMs);
    ASSERT_EQ(cell_audio_init(), 0u);
    ASSERT_SOON(scope.gate.entered() == 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(cell_audio_quit(), 0u);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[cellAudio] the audio-device thread did not stop in " + std::to_string(kShortStopMs) +
                       " ms -- left running\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("the audio-mix thread"), std::string::npos) << out;

    uint32_t waits = audio_threads_waits();
    std::atomic<bool> init_done{false}, released_first{false};
    std::atomic<uint32_t> init_result{~0u};
    scope.init = std::thread([&] {
        init_result = cell_audio_init();
        released_first = scope.gate.released();
        init_done = true;
    });
    ASSERT_SOON(audio_threads_waits() == waits + 1);
    EXPECT_FALSE(init_done.load());
    EXPECT_EQ(scope.gate.entered(), 1); // no second device thread while the first one runs
    fake_audio().on_open = nullptr;
    scope.gate.release();
    scope.init.join();
    EXPECT_EQ(init_result.load(), 0u);
    EXPECT_TRUE(released_first.load());
    ASSERT_SOON([] {
        std::lock_guard hold(fake_audio().lock);
        return fake_audio().opens == 2;
    }());
}

} // namespace
