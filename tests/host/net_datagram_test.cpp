// A datagram longer than the receive buffer arrives cut on both hosts, and the receive says so.
#include <gtest/gtest.h>

#include <vector>

#include "host/net.h"
#include "test_support.h"

namespace {

constexpr int32_t kTimeoutMs = 2000;

TEST(HostDatagram, ACutDatagramIsReported) {
    ASSERT_TRUE(host_net_start());
    HostSocket rx = HOST_SOCKET_NONE, tx = HOST_SOCKET_NONE;
    ASSERT_EQ(host_net_open(HOST_SOCKET_DATAGRAM, 0, &rx), 0);
    ASSERT_EQ(host_net_open(HOST_SOCKET_DATAGRAM, 0, &tx), 0);
    // Port 0 lets the system pick a free port; the local address read below tells the sender which
    // one.
    ASSERT_EQ(host_net_bind(rx, {TEST_LOOPBACK, 0}), 0);
    // A datagram that never arrives then fails the test instead of hanging it.
    ASSERT_EQ(host_net_set_option(rx, HOST_OPT_RECEIVE_TIMEOUT, kTimeoutMs, 0), 0);
    HostNetAddr at = {};
    ASSERT_EQ(host_net_local_address(rx, &at), 0);
    // Against the 2048-byte buffer below, the first is too long and the second fits.
    std::vector<uint8_t> big(3000, 0x5A), small(100, 0x33);
    ASSERT_EQ(host_net_send(tx, big.data(), big.size(), &at), static_cast<int64_t>(big.size()));
    ASSERT_EQ(host_net_send(tx, small.data(), small.size(), &at), static_cast<int64_t>(small.size()));
    uint8_t buffer[2048];
    bool cut = false;
    HostNetAddr from = {};
    EXPECT_EQ(host_net_receive(rx, buffer, sizeof buffer, 0, &from, &cut), 2048);
    EXPECT_TRUE(cut);
    EXPECT_EQ(from.ip, TEST_LOOPBACK);
    // The 952 bytes cut from the first datagram are gone, so this receive starts at the second
    // one, and it must set cut back to false.
    EXPECT_EQ(host_net_receive(rx, buffer, sizeof buffer, 0, &from, &cut), 100);
    EXPECT_FALSE(cut);
    host_net_close(rx);
    host_net_close(tx);
}

} // namespace
