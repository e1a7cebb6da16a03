// The host-socket layer on real loopback sockets. The P2P socket binds port 0, never the fixed
// port, so that test programs running at once never collide.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "kernel/kernel_test_support.h"
#include "libs/hle_overrides.h"
#include "libs/sys_net.h"
#include "np/nphb.h"

namespace {

// These are the guest's numbers, not the host's: Linux, for one, uses 1 for the socket level.
// Tests must pass these and leave the translation to the layer.
constexpr int32_t kStream = 1, kDatagram = 2;
constexpr uint32_t kSolSocket = 0xFFFF;

// Starting and finalizing around each test matters because many tests leave sockets open, while
// others, such as the one that fills the table, expect to find it empty.
struct Net : testing::Test {
    void SetUp() override {
        test_guest_memory();
        sys_net_initialize_network_ex(0, 0, 0, 0, 0, 0, 0, 0);
    }
    void TearDown() override { sys_net_finalize_network(0, 0, 0, 0, 0, 0, 0, 0); }
};

// The 64-bit answer is narrowed to a signed number, so a failed call shows as a negative
// descriptor.
int32_t open_socket(int32_t type) {
    return static_cast<int32_t>(sys_net_bnet_socket(SYS_NET_AF_INET, static_cast<uint64_t>(type), 0, 0, 0, 0, 0, 0));
}

// A guest address record.
uint32_t sockaddr(uint32_t ip, uint16_t port, uint16_t virtual_port = 0) {
    uint32_t at = test_scratch(16);
    // The record starts with its own length in one byte and the family in the next, followed by
    // port, address and virtual port. All numbers are stored big-endian by the vm_write calls.
    vm_write8(at, 16);
    vm_write8(at + 1, 2);
    vm_write16(at + 2, port);
    vm_write32(at + 4, ip);
    vm_write16(at + 8, virtual_port);
    return at;
}

// Sockets are bound to port 0 and the host picks the number, so a test has to ask for it here. It
// must do so while the socket is still open.
uint16_t port_of(int32_t d) {
    uint32_t at = test_scratch(16), length = test_scratch(4);
    EXPECT_EQ(sys_net_bnet_getsockname(d, at, length, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(be32_at(length), 16u);
    return vm_read16(at + 2);
}

// A socket of `type` bound to a free loopback port.
int32_t bound(int32_t type) {
    int32_t d = open_socket(type);
    EXPECT_GT(d, 0);
    EXPECT_EQ(sys_net_bnet_bind(d, sockaddr(SYS_NET_IPV4_LOOPBACK, 0), 0, 0, 0, 0, 0, 0), 0u);
    return d;
}

uint32_t guest_bytes(const char* text, uint32_t n) {
    uint32_t at = test_scratch(n);
    std::memcpy(vm_base + at, text, n);
    return at;
}

// The destination is given as a descriptor and its port is looked up, so `to` must be a bound
// socket of this process.
int64_t send_to(int32_t d, const char* text, uint32_t n, int32_t to) {
    return static_cast<int64_t>(
        sys_net_bnet_sendto(d, guest_bytes(text, n), n, 0, sockaddr(SYS_NET_IPV4_LOOPBACK, port_of(to)), 0, 0, 0));
}

// -1 with `number` as the error.
void expect_error(uint64_t r, int32_t number, const char* what) {
    // The result is an argument, so the call under test has finished before the error is read.
    // Another failing call in between could replace the number.
    EXPECT_EQ(r, kCallFailed) << what;
    EXPECT_EQ(sys_net_error(), number) << what;
}

TEST_F(Net, DatagramsLongerThanTheBufferAreCutAndCarryTheirSource) {
    int32_t a = bound(kDatagram), b = bound(kDatagram);
    char payload[100];
    for (int i = 0; i < 100; i++) payload[i] = static_cast<char>(i);
    EXPECT_EQ(send_to(a, payload, 100, b), 100);
    uint32_t buffer = test_scratch(32), from = test_scratch(16), length = test_scratch(4);
    std::memset(vm_base + buffer, 0xEE, 32);
    EXPECT_EQ(sys_net_bnet_recvfrom(b, buffer, 10, 0, from, length, 0, 0), 10u);
    EXPECT_EQ(std::memcmp(vm_base + buffer, payload, 10), 0);
    // The byte after the ten requested must keep its filler, which shows that the cut happens
    // before the copy into guest memory.
    EXPECT_EQ(vm_base[buffer + 10], 0xEE);
    EXPECT_EQ(vm_read8(from), 16u);
    EXPECT_EQ(vm_read8(from + 1), 2u);
    EXPECT_EQ(vm_read16(from + 2), port_of(a));
    EXPECT_EQ(vm_read32(from + 4), SYS_NET_IPV4_LOOPBACK);
    EXPECT_EQ(be32_at(length), 16u);
    // A length past the guest space is cut at its end.
    EXPECT_EQ(send_to(a, payload, 100, b), 100);
    uint32_t top = static_cast<uint32_t>(VM_GUEST_SPACE - 16);
    // Only 16 bytes lie between this address and the end, so 16 of the 100 are delivered. They are
    // the start of the second datagram: the 90 bytes cut from the first were dropped, not kept for
    // the next receive.
    EXPECT_EQ(sys_net_bnet_recv(b, top, 0xFFFFFFFF, 0, 0, 0, 0, 0), 16u);
    EXPECT_EQ(std::memcmp(vm_base + top, payload, 16), 0);
    EXPECT_EQ(sys_net_bnet_send(a, top, 0xFFFFFFFF, 0, 0, 0, 0, 0), kCallFailed);  // not connected
}

TEST_F(Net, BadDescriptorsAndHostileRecordsAnswerTheirErrors) {
    int32_t d = bound(kDatagram);
    uint32_t top4 = static_cast<uint32_t>(VM_GUEST_SPACE - 4), out = test_scratch(16);
    // Open descriptors lie between 1 and 127. The list takes both sides of that range and 127
    // itself, which is in range but not open here.
    for (int32_t bad : {0, -1, 127, 128, 1000}) {
        expect_error(sys_net_bnet_bind(bad, out, 0, 0, 0, 0, 0, 0), 9, "bind");
        expect_error(sys_net_bnet_recv(bad, out, 4, 0, 0, 0, 0, 0), 9, "recv");
        expect_error(sys_net_bnet_sendto(bad, out, 4, 0, out, 0, 0, 0), 9, "sendto");
        expect_error(sys_net_bnet_setsockopt(bad, kSolSocket, 4, 0, 0, 0, 0, 0), 9, "setsockopt");
        expect_error(sys_net_bnet_close(bad, 0, 0, 0, 0, 0, 0, 0), 9, "close");
    }
    expect_error(sys_net_bnet_socket(3, 2, 0, 0, 0, 0, 0, 0), 22, "domain 3");
    expect_error(sys_net_bnet_socket(2, 3, 0, 0, 0, 0, 0, 0), 22, "type 3");
    expect_error(sys_net_bnet_bind(d, 0, 0, 0, 0, 0, 0, 0), 22, "no address");
    expect_error(sys_net_bnet_connect(d, 0, 0, 0, 0, 0, 0, 0), 22, "no address");
    // A null address answers 22, while one that starts inside the guest space and runs past it
    // answers 14. Here 4 of the 16 bytes fit.
    expect_error(sys_net_bnet_bind(d, top4, 0, 0, 0, 0, 0, 0), 14, "address past the end");
    // Nothing is queued, so a receive that got as far as the host would answer 35. The 14 shows
    // that the source record is checked first.
    expect_error(sys_net_bnet_recvfrom(d, out, 4, SYS_NET_DONT_WAIT, top4, 0, 0, 0), 14, "source past the end");
    expect_error(sys_net_bnet_getsockname(d, out, top4 + 2, 0, 0, 0, 0, 0), 14, "length past the end");
    expect_error(sys_net_bnet_setsockopt(d, kSolSocket, 0x1006, top4, 16, 0, 0, 0), 14, "time value past the end");
    uint32_t negative = test_scratch(4);
    vm_write32(negative, static_cast<uint32_t>(-5));
    expect_error(sys_net_bnet_setsockopt(d, kSolSocket, 0x1005, negative, 4, 0, 0, 0), 22, "negative time-out");
    // An unknown option or level succeeds without effect. The negative value refused just above
    // does not matter here, because it is not looked at.
    EXPECT_EQ(sys_net_bnet_setsockopt(d, kSolSocket, 0x7777, negative, 4, 0, 0, 0), 0u);  // ignored
    EXPECT_EQ(sys_net_bnet_setsockopt(d, 99, 1, negative, 4, 0, 0, 0), 0u);
    expect_error(sys_net_bnet_poll(0, 1, 0, 0, 0, 0, 0, 0), 22, "no records");
    expect_error(sys_net_bnet_poll(out, 65, 0, 0, 0, 0, 0, 0), 22, "65 records");
    expect_error(sys_net_bnet_poll(top4, 2, 0, 0, 0, 0, 0, 0), 14, "records past the end");
    // The count is too large as well, and that alone would answer 22. The 14 shows that the range
    // of the set is checked before the count.
    expect_error(sys_net_bnet_select(1024, top4, 0, 0, 0, 0, 0, 0), 14, "set past the end");
}

TEST_F(Net, DoNotWaitAndNonBlockingModeAnswer35) {
    int32_t d = bound(kDatagram);
    uint32_t buffer = test_scratch(16), value = test_scratch(4), length = test_scratch(4);
    expect_error(sys_net_bnet_recv(d, buffer, 16, SYS_NET_DONT_WAIT, 0, 0, 0, 0), 35, "do not wait");
    vm_write32(value, 1);
    EXPECT_EQ(sys_net_bnet_setsockopt(d, kSolSocket, 0x1100, value, 4, 0, 0, 0), 0u);
    EXPECT_EQ(sys_net_bnet_getsockopt(d, kSolSocket, 0x1100, value, length, 0, 0, 0), 0u);
    EXPECT_EQ(be32_at(value), 1u);
    EXPECT_EQ(be32_at(length), 4u);
    // This call passes no flag, so its 35 comes from the mode set on the socket, where the first
    // receive needed the flag.
    expect_error(sys_net_bnet_recv(d, buffer, 16, 0, 0, 0, 0, 0), 35, "non-blocking");
    EXPECT_EQ(sys_net_bnet_getsockopt(d, kSolSocket, 0x1008, value, 0, 0, 0, 0), 0u);
    EXPECT_EQ(be32_at(value), 2u);
}

TEST_F(Net, ReceiveTimeOutAnswers60) {
    int32_t d = bound(kDatagram);
    uint32_t value = test_scratch(16), buffer = test_scratch(16);
    for (uint32_t length : {4u, 16u}) {
        vm_write32(value, 30);  // 30 ms as a word; as a time value 30 s + 30 ms: not waited out
        // Both forms mean 30 ms. With length 4 the shift puts 30 into the first big-endian word,
        // which is read as milliseconds; with length 16 the seconds are 0 and the next line
        // supplies 30000 microseconds.
        vm_write64(value, length == 4 ? uint64_t{30} << 32 : 0);
        vm_write64(value + 8, 30000);
        EXPECT_EQ(sys_net_bnet_setsockopt(d, kSolSocket, 0x1006, value, length, 0, 0, 0), 0u);
        // On Linux an expired receive time-out and an empty non-blocking socket give the same host
        // error, so the layer has to tell them apart: 60 here, 35 there.
        expect_error(sys_net_bnet_recv(d, buffer, 16, 0, 0, 0, 0, 0), 60, "time-out");
    }
}

TEST_F(Net, RefusedConnectAnswers61) {
    int32_t gone = bound(kStream);
    // The port has to be read before the close. Afterwards nothing listens on it, which is what
    // makes the connect below fail at once.
    uint16_t port = port_of(gone);
    sys_net_bnet_close(gone, 0, 0, 0, 0, 0, 0, 0);
    int32_t d = open_socket(kStream);
    expect_error(sys_net_bnet_connect(d, sockaddr(SYS_NET_IPV4_LOOPBACK, port), 0, 0, 0, 0, 0, 0), 61, "refused");
}

TEST_F(Net, StreamHelloThroughSelectSendAndRecv) {
    int32_t listener = bound(kStream);
    EXPECT_EQ(sys_net_bnet_listen(listener, 4, 0, 0, 0, 0, 0, 0), 0u);
    int32_t client = open_socket(kStream);
    // The connect completes before anybody accepts, because the host queues it for the listening
    // socket. That is why one thread can play both sides.
    EXPECT_EQ(sys_net_bnet_connect(client, sockaddr(SYS_NET_IPV4_LOOPBACK, port_of(listener)), 0, 0, 0, 0, 0, 0), 0u);
    uint32_t peer = test_scratch(16), length = test_scratch(4);
    int32_t server = static_cast<int32_t>(sys_net_bnet_accept(listener, peer, length, 0, 0, 0, 0, 0));
    ASSERT_GT(server, 0);
    EXPECT_EQ(vm_read16(peer + 2), port_of(client));
    EXPECT_EQ(sys_net_bnet_send(client, guest_bytes("hello", 5), 5, 0, 0, 0, 0, 0), 5u);
    uint32_t sets = test_scratch(256), tv = test_scratch(16);
    // A set is an array of big-endian words with the lowest descriptor in the lowest bit:
    // descriptor 3 is bit 3 of word 0, and 33 would be bit 1 of word 1. The read set comes first,
    // the write set 128 bytes later.
    vm_write32(sets + 4 * (server / 32), 1u << (server % 32));
    vm_write32(sets + 128 + 4 * (server / 32), 1u << (server % 32));
    vm_write64(tv, 5);
    // The same descriptor is readable and writable, and it counts once per set, hence 2. The first
    // argument is the highest descriptor plus one.
    EXPECT_EQ(sys_net_bnet_select(server + 1, sets, sets + 128, 0, tv, 0, 0, 0), 2u);
    EXPECT_EQ(vm_read32(sets + 4 * (server / 32)), 1u << (server % 32));
    uint32_t buffer = test_scratch(8);
    EXPECT_EQ(sys_net_bnet_recv(server, buffer, 5, 0x40, 0, 0, 0, 0), 5u);
    EXPECT_EQ(std::memcmp(vm_base + buffer, "hello", 5), 0);
    EXPECT_EQ(sys_net_bnet_getpeername(server, peer, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(vm_read16(peer + 2), port_of(client));
}

// A descriptor that is not an open socket shows 0x20 and ends the wait at once.
TEST_F(Net, PollTranslatesEventsAndMarksClosedDescriptors) {
    int32_t idle = bound(kDatagram), busy = bound(kDatagram), sender = bound(kDatagram);
    EXPECT_EQ(send_to(sender, "x", 1, busy), 1);
    uint32_t records = test_scratch(24);
    const int32_t fds[3] = {100, idle, busy};
    for (uint32_t i = 0; i < 3; i++) {
        vm_write32(records + 8 * i, static_cast<uint32_t>(fds[i]));
        // The returned half starts with all bits set, so a record that is merely left alone cannot
        // pass for one without events.
        vm_write32(records + 8 * i + 4, 0x00010000 | 0xFFFF);
    }
    // The time-out is endless, so the call returns only because two records already have an
    // answer: the unopened descriptor 100 and the socket with a datagram waiting. The idle one
    // adds nothing to the count.
    EXPECT_EQ(sys_net_bnet_poll(records, 3, static_cast<uint64_t>(-1), 0, 0, 0, 0, 0), 2u);
    EXPECT_EQ(vm_read16(records + 6), 0x20u);
    EXPECT_EQ(vm_read16(records + 14), 0u);
    EXPECT_EQ(vm_read16(records + 22), 0x1u);
    // Asked for writing, an idle datagram socket is writable.
    vm_write16(records + 12, 0x4);
    // The pointer starts at the second record, so the idle socket is the only one polled.
    EXPECT_EQ(sys_net_bnet_poll(records + 8, 1, 0, 0, 0, 0, 0, 0), 1u);
    EXPECT_EQ(vm_read16(records + 14), 0x4u);
}

TEST_F(Net, SelectRefusesMoreThan64Descriptors) {
    uint32_t sets = test_scratch(128);
    std::memset(vm_base + sets, 0xFF, 128);
    expect_error(sys_net_bnet_select(65, sets, 0, 0, 0, 0, 0, 0), 22, "65 descriptors");
    // 64 descriptors that are no sockets: no bits, at once.
    uint32_t tv = test_scratch(16);
    vm_write64(tv, 100);
    // Unlike poll, select does not report descriptors that are not open; it clears their bits.
    // With no socket left to wait for it must not sit out the 100 seconds.
    EXPECT_EQ(sys_net_bnet_select(64, sets, 0, 0, tv, 0, 0, 0), 0u);
    EXPECT_EQ(vm_read32(sets), 0u);
}

TEST_F(Net, The128thSocketAnswers12) {
    std::vector<int32_t> open;
    for (;;) {
        int32_t d = open_socket(kDatagram);
        // The loop ends only when the table is full, and the error of that last attempt is still
        // there to be checked below. Each entry is a host socket, so the host must allow the
        // process that many.
        if (d < 0) break;
        open.push_back(d);
    }
    EXPECT_EQ(open.size(), 127u);
    EXPECT_EQ(open.front(), 1);
    EXPECT_EQ(open.back(), 127);
    EXPECT_EQ(sys_net_error(), 12);
    EXPECT_EQ(sys_net_bnet_close(42, 0, 0, 0, 0, 0, 0, 0), 0u);
    // With 127 numbers in use, 42 is the only one free, so a closed descriptor has to become
    // available again.
    EXPECT_EQ(open_socket(kDatagram), 42);
}

// The blocked receive wakes; the descriptor, reused, never hands the old caller new data.
TEST_F(Net, CloseWakesABlockedReceive) {
    int32_t d = bound(kDatagram), sender = bound(kDatagram);
    uint32_t buffer = test_scratch(16);
    std::atomic<uint64_t> got{0};
    std::thread receiver([&] { got = sys_net_bnet_recv(d, buffer, 16, 0, 0, 0, 0, 0); });
    // The close must not come before the receive is under way. Otherwise the receive would just
    // find a closed descriptor, and nothing would have been woken.
    ASSERT_SOON(sys_net_calls_in_flight(d) == 1);
    EXPECT_EQ(sys_net_bnet_close(d, 0, 0, 0, 0, 0, 0, 0), 0u);
    // If the close failed to wake the receive, the test would hang here.
    receiver.join();
    // How the woken call ends is left open, since hosts differ. It must only not claim to have
    // received one byte.
    EXPECT_NE(got.load(), 1u);
    EXPECT_EQ(sys_net_calls_in_flight(d), 0);
    int32_t again = bound(kDatagram);
    EXPECT_EQ(again, d);
    EXPECT_EQ(send_to(sender, "n", 1, again), 1);
    // The new socket has the old number and a datagram on its way, but the old caller's buffer
    // must stay untouched.
    EXPECT_EQ(vm_read8(buffer), 0u);
}

TEST_F(Net, P2pSocketBindsLoopbackAndHidesTheClientsDatagrams) {
    // Unset, unreadable and explicit settings must all end on the loopback address. The
    // environment is set before the socket is opened and bound, and lasts for one pass.
    for (const char* bind_to : {static_cast<const char*>(nullptr), "not an address", "127.0.0.1"}) {
        TestEnvScope env({{"PS3_NET_P2P_PORT", "0"}, {"PS3_NET_BIND", bind_to}});
        int32_t p2p = open_socket(SYS_NET_TYPE_P2P), peer = bound(kDatagram);
        // The requested port 9999 is not used: the setting decides, and its 0 lets the host
        // choose. The virtual port is kept and shows up again in the source record of a receive.
        EXPECT_EQ(sys_net_bnet_bind(p2p, sockaddr(0, 9999, 0x1234), 0, 0, 0, 0, 0, 0), 0u);
        uint32_t local = test_scratch(16);
        EXPECT_EQ(sys_net_bnet_getsockname(p2p, local, 0, 0, 0, 0, 0, 0), 0u);
        EXPECT_EQ(vm_read32(local + 4), SYS_NET_IPV4_LOOPBACK);
        EXPECT_NE(vm_read16(local + 2), 9999u);
        ASSERT_NE(nphb_p2p_sender(), nullptr);
        EXPECT_EQ(send_to(peer, "NPHBping", 8, p2p), 8);
        EXPECT_EQ(send_to(peer, "NPHB", 4, p2p), 4);  // the magic alone is the game's
        uint32_t buffer = test_scratch(16), from = test_scratch(16);
        // The first datagram was longer than the magic, so it goes to the client and the game
        // never sees it. The answer of 4, not 8, shows that the receive passed over it to the
        // second.
        EXPECT_EQ(sys_net_bnet_recvfrom(p2p, buffer, 16, 0, from, 0, 0, 0), 4u);
        EXPECT_EQ(std::memcmp(vm_base + buffer, "NPHB", 4), 0);
        EXPECT_EQ(vm_read16(from + 8), 0x1234u);
        // The client's sends leave through the P2P socket.
        uint32_t ip_be = 0x0100007F;
        uint16_t port = port_of(peer);
        // The address is passed in network byte order, 7F 00 00 01 in memory on a little-endian
        // host, while the port is an ordinary number.
        EXPECT_EQ(nphb_p2p_sender()("pong", 4, &ip_be, port), 4);
        EXPECT_EQ(sys_net_bnet_recvfrom(peer, buffer, 16, 0, from, 0, 0, 0), 4u);
        EXPECT_EQ(vm_read16(from + 2), vm_read16(local + 2));
        EXPECT_EQ(sys_net_bnet_close(p2p, 0, 0, 0, 0, 0, 0, 0), 0u);
        // Closing the socket withdraws the sender, so the pointer must not be kept and called
        // after that.
        EXPECT_EQ(nphb_p2p_sender(), nullptr);
        sys_net_bnet_close(peer, 0, 0, 0, 0, 0, 0, 0);
    }
}

TEST_F(Net, NamesAndAddressTexts) {
    // The allocator has to be handed over before the calls below, whose answers are guest
    // addresses: a host record and an errno word.
    sys_net_register_online(hle_scratch_alloc);
    uint32_t text = guest_bytes("10.0.0.1", 9), name = guest_bytes("localhost", 10);
    EXPECT_EQ(sys_net_bnet_inet_addr(text, 0, 0, 0, 0, 0, 0, 0), 0x0A000001u);
    // Only dotted texts are understood here; a name is refused, not looked up.
    EXPECT_EQ(sys_net_bnet_inet_addr(name, 0, 0, 0, 0, 0, 0, 0), 0xFFFFFFFFu);
    EXPECT_EQ(sys_net_bnet_inet_addr(0, 0, 0, 0, 0, 0, 0, 0), 0xFFFFFFFFu);
    uint32_t numeric = guest_bytes("127.0.0.1", 10);
    uint32_t block = static_cast<uint32_t>(sys_net_bnet_gethostbyname(numeric, 0, 0, 0, 0, 0, 0, 0));
    ASSERT_NE(block, 0u);
    EXPECT_EQ(be32_at(block + 8), 2u);
    EXPECT_EQ(be32_at(block + 12), 4u);
    // Three reads are needed: the field at 16 points to a list, the first entry of the list points
    // to the address, and the address is read from there.
    EXPECT_EQ(be32_at(be32_at(be32_at(block + 16))), SYS_NET_IPV4_LOOPBACK);
    EXPECT_STREQ(reinterpret_cast<const char*>(vm_base + be32_at(block)), "127.0.0.1");
    EXPECT_EQ(sys_net_bnet_gethostbyname(0, 0, 0, 0, 0, 0, 0, 0), 0u);
    uint32_t errno_word = static_cast<uint32_t>(sys_net_errno_loc(0, 0, 0, 0, 0, 0, 0, 0));
    sys_net_bnet_socket(9, 0, 0, 0, 0, 0, 0, 0);
    // The location was fetched before the failing call, so this shows that a failure updates the
    // word in place.
    EXPECT_EQ(be32_at(errno_word), 22u);
}

TEST_F(Net, ListedOptionsReachTheHost) {
    int32_t udp = bound(kDatagram), tcp = open_socket(kStream);
    uint32_t value = test_scratch(16), length = test_scratch(4);
    vm_write32(value, 1);
    // One buffer serves every row: 4-byte options read 1, the 8-byte one reads 1 and 2, and the
    // 16-byte time value takes both words as its seconds, 0x100000002. That last row leaves udp
    // with a huge time-out, so a blocking receive on it must not follow.
    vm_write32(value + 4, 2);
    struct Row {
        int32_t d;
        uint32_t level, option, length;
    };
    for (Row r : {Row{udp, kSolSocket, 0x4, 4}, Row{udp, kSolSocket, 0x200, 4}, Row{tcp, kSolSocket, 0x8, 4},
                  Row{udp, kSolSocket, 0x20, 4}, Row{tcp, kSolSocket, 0x80, 8}, Row{udp, kSolSocket, 0x1101, 4},
                  Row{udp, kSolSocket, 0x1102, 4}, Row{tcp, 6, 1, 4}, Row{udp, kSolSocket, 0x1006, 16}})
        EXPECT_EQ(sys_net_bnet_setsockopt(r.d, r.level, r.option, value, r.length, 0, 0, 0), 0u) << r.option;
    vm_write32(value, 0x10000);
    EXPECT_EQ(sys_net_bnet_setsockopt(udp, kSolSocket, 0x1002, value, 4, 0, 0, 0), 0u);
    EXPECT_EQ(sys_net_bnet_getsockopt(udp, kSolSocket, 0x1002, value, length, 0, 0, 0), 0u);
    // A host may grant more than was asked; Linux reports twice the requested buffer size. An
    // exact comparison would fail there.
    EXPECT_GE(be32_at(value), 0x10000u);
    EXPECT_EQ(be32_at(length), 4u);
    struct Read {
        int32_t d;
        uint32_t level, option, value;
    };
    for (Read r : {Read{tcp, kSolSocket, 0x1008, 1}, Read{udp, kSolSocket, 0x1008, 2}, Read{udp, kSolSocket, 0x1007, 0},
                   Read{udp, kSolSocket, 0x1234, 0}, Read{udp, 6, 1, 0}}) {
        // The filler proves that a 0 was really written. Options that are unknown or do not fit
        // the socket still succeed and read as 0.
        put_be32(value, 0xEEEEEEEE);
        EXPECT_EQ(sys_net_bnet_getsockopt(r.d, r.level, r.option, value, 0, 0, 0, 0), 0u) << r.option;
        EXPECT_EQ(be32_at(value), r.value) << r.option;
    }
}

TEST(NpClientUdp, OnlyLongerDatagramsWithTheMagicAreTheClients) {
    struct Row {
        const char* data;
        uint32_t length;
        int theirs;
    };
    uint32_t ip = 0x0100007F;
    // The magic must stand at the very start and be followed by at least one more byte: "NPHBx" is
    // the client's, the four letters alone are not.
    for (Row r : {Row{"NPHB", 4, 0}, Row{"NPHBx", 5, 1}, Row{"NPHA!", 5, 0}, Row{"", 0, 0}, Row{"xNPHB", 5, 0}})
        EXPECT_EQ(nphb_on_udp_packet(r.data, r.length, &ip, 1), r.theirs) << r.data;
    struct Port {
        const char* setting;
        uint16_t port;
    };
    // Zero is a valid setting and differs from unset. Text that is no number or lies outside 0 to
    // 65535 falls back to 3658; narrowed to 16 bits instead, 65536 would become 0 and -1 would
    // become 65535.
    for (Port p : {Port{nullptr, 3658}, Port{"0", 0}, Port{"4000", 4000}, Port{"junk", 3658}, Port{"65536", 3658}, Port{"65535", 65535}, Port{"-1", 3658}}) {
        TestEnvScope env({{"PS3_NET_P2P_PORT", p.setting}});
        EXPECT_EQ(nphb_p2p_port(), p.port) << (p.setting ? p.setting : "unset");
    }
}

} // namespace
