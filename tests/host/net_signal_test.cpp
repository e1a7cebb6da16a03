// Blocking socket calls under a storm of signals, as the profilers' sampling makes one: each call
// goes on with the time it has left and ends as it would have without them.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "host/net.h"
#include "test_support.h"

namespace {

constexpr int32_t kSignalTimeoutMs = 200;
constexpr double kStallMs = 2000.0;

std::atomic<int> g_signals{0};
void on_signal(int) { g_signals.fetch_add(1, std::memory_order_relaxed); }

// Interrupts `target` with SIGUSR1 until `done`, at most for the test's wait limit.
void storm(pthread_t target, const std::atomic<bool>& done) {
    auto deadline = std::chrono::steady_clock::now() + TEST_WAIT_LIMIT;
    while (!done.load() && std::chrono::steady_clock::now() < deadline) {
        pthread_kill(target, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

struct SignalStorm : testing::Test {
    struct sigaction old{};
    HostSocket s = HOST_SOCKET_NONE;
    void SetUp() override {
        struct sigaction a{};
        a.sa_handler = on_signal;  // no SA_RESTART: every wait sees EINTR
        sigaction(SIGUSR1, &a, &old);
        ASSERT_EQ(host_net_open(HOST_SOCKET_DATAGRAM, 0, &s), 0);
        ASSERT_EQ(host_net_bind(s, {TEST_LOOPBACK, 0}), 0);
    }
    void TearDown() override {
        host_net_close(s);
        sigaction(SIGUSR1, &old, nullptr);
    }
    // Runs `call` on a thread of its own under the storm; its result and its time in ms.
    template <typename Call> std::pair<int64_t, double> stormed(Call call) {
        std::atomic<bool> done{false};
        int64_t result = 0;
        double ms = 0;
        g_signals = 0;
        std::thread t([&] {
            auto start = std::chrono::steady_clock::now();
            result = call();
            ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            done = true;
        });
        storm(t.native_handle(), done);
        t.join();
        EXPECT_GT(g_signals.load(), 0);
        return {result, ms};
    }
};

TEST_F(SignalStorm, ReceiveTimeOutIsKeptAndAnswers60) {
    ASSERT_EQ(host_net_set_option(s, HOST_OPT_RECEIVE_TIMEOUT, kSignalTimeoutMs, 0), 0);
    char buffer[16];
    auto [result, ms] = stormed([&] { return host_net_receive(s, buffer, sizeof buffer, 0, nullptr); });
    EXPECT_EQ(result, -NET_ETIMEDOUT);
    EXPECT_LT(ms, kSignalTimeoutMs + kStallMs);
}

TEST_F(SignalStorm, PollTimeOutIsKept) {
    HostPollEntry e{s, HOST_POLL_READ, 0};
    auto [result, ms] = stormed([&] { return int64_t{host_net_poll(&e, 1, kSignalTimeoutMs)}; });
    EXPECT_EQ(result, 0);
    EXPECT_LT(ms, kSignalTimeoutMs + kStallMs);
}

// A datagram that comes during the storm is received whole.
TEST_F(SignalStorm, ReceiveGoesOnUntilDataComes) {
    HostNetAddr to{};
    ASSERT_EQ(host_net_local_address(s, &to), 0);
    char buffer[16] = {};
    auto [result, ms] = stormed([&] {
        std::thread sender([&] {
            while (g_signals.load() < 20) std::this_thread::yield();
            HostSocket out;
            host_net_open(HOST_SOCKET_DATAGRAM, 0, &out);
            host_net_send(out, "storm", 5, &to);
            host_net_close(out);
        });
        int64_t r = host_net_receive(s, buffer, sizeof buffer, 0, nullptr);
        sender.join();
        return r;
    });
    EXPECT_EQ(result, 5);
    EXPECT_STREQ(buffer, "storm");
}

} // namespace
