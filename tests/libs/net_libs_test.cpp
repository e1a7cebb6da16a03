// cellNetCtl, cellNet's resolver, cellRudp, cellSsl and cellHttps: states, records and codes.
#include <cstring>

#include "libs/ipv4_text.h"
#include "libs/net_libs.h"
#include "sysutil_support.h"

namespace {

// Each library keeps state between calls, so all four are reset before a test and again after it.
// TearDown reuses SetUp, which also renews the guest memory.
struct NetLibs : testing::Test {
    void SetUp() override {
        test_guest_memory();
        netctl_reset();
        cellnet_reset();
        rudp_reset();
        ssl_reset();
    }
    void TearDown() override { SetUp(); }
};

// The setting is read by running the same calls twice, with the variable unset and with "1".
// Unset, GetState answers NETCTL_E_NOT_INIT although Init has succeeded, and it still writes 0
// over the 0xEE.
TEST_F(NetLibs, NetCtlStateFollowsTheOnlineSetting) {
    struct Row {
        const char* online;
        uint64_t result;
        uint32_t state, link;
    };
    for (Row r : {Row{nullptr, NETCTL_E_NOT_INIT, 0, 0}, Row{"1", 0, 3, 1}}) {
        // Without this reset the second pass would fail at Init, which answers
        // NETCTL_E_ALREADY_INIT on a running library.
        netctl_reset();
        TestEnvScope env({{"PS3_NET_ONLINE", r.online}});
        ASSERT_EQ(hle(cellNetCtlInit), 0u);
        uint32_t state = test_scratch(4), info = test_scratch(NETCTL_INFO_BYTES);
        put_be32(state, 0xEE);
        EXPECT_EQ(hle(cellNetCtlGetState, state), r.result);
        EXPECT_EQ(be32_at(state), r.state);
        ASSERT_EQ(hle(cellNetCtlGetInfo, 4, info), 0u);
        EXPECT_EQ(be32_at(info), r.link);
    }
}

TEST_F(NetLibs, NetCtlRecordsHandlersAndCodes) {
    uint32_t info = test_scratch(NETCTL_INFO_BYTES), id = test_scratch(4);
    EXPECT_EQ(hle(cellNetCtlGetInfo, 3, info), NETCTL_E_NOT_INIT);
    ASSERT_EQ(hle(cellNetCtlInit), 0u);
    EXPECT_EQ(hle(cellNetCtlInit), NETCTL_E_ALREADY_INIT);
    // An unknown code is refused, but the whole record is cleared first, so the caller finds no
    // old bytes in it.
    std::memset(vm_base + info, 0xEE, NETCTL_INFO_BYTES);
    EXPECT_EQ(hle(cellNetCtlGetInfo, 7, info), NETCTL_E_CODE);
    for (uint32_t i = 0; i < NETCTL_INFO_BYTES; i++)
        ASSERT_EQ(vm_base[info + i], 0) << i;
    ASSERT_EQ(hle(cellNetCtlGetInfo, 2, info), 0u);
    // The bytes are compared with a fixed length of 6 because the first one is zero, which would
    // end a string comparison at once.
    EXPECT_EQ(std::memcmp(vm_base + info, "\x00\x04\x1F\xAB\xCD\xEF", 6), 0);
    ASSERT_EQ(hle(cellNetCtlGetInfo, 3, info), 0u);
    EXPECT_EQ(be32_at(info), 1500u);
    ASSERT_EQ(hle(cellNetCtlGetInfo, 17, info), 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(vm_base + info), "255.255.255.0");
    ASSERT_EQ(hle(cellNetCtlGetInfo, 16, info), 0u);
    uint32_t ip = 0;
    // The address may differ from one host to another, so it only has to parse as IPv4 text; the
    // mask above has a fixed value.
    EXPECT_TRUE(ipv4_parse_text(reinterpret_cast<const char*>(vm_base + info), 16, &ip))
        << reinterpret_cast<const char*>(vm_base + info);
    EXPECT_EQ(hle(cellNetCtlGetInfo, 3, 0), NETCTL_E_NULL);
    // There are three slots and their ids are the slot numbers. Deleting 3 is out of range, while
    // deleting 1 twice names a slot that is valid but empty, and the two have different codes.
    for (uint32_t i = 0; i < 3; i++) {
        ASSERT_EQ(hle(cellNetCtlAddHandler, 0x1000, 0, id), 0u);
        EXPECT_EQ(be32_at(id), i);
    }
    EXPECT_EQ(hle(cellNetCtlAddHandler, 0x1000, 0, id), NETCTL_E_NO_HANDLER_SLOT);
    EXPECT_EQ(hle(cellNetCtlAddHandler, 0, 0, id), NETCTL_E_NULL);
    EXPECT_EQ(hle(cellNetCtlDelHandler, 3), NETCTL_E_HANDLER_ID);
    EXPECT_EQ(hle(cellNetCtlDelHandler, 1), 0u);
    EXPECT_EQ(hle(cellNetCtlDelHandler, 1), NETCTL_E_HANDLER_FREE);
    // The caller puts the record's size, 20 bytes, in the first word. The last word starts as 0xEE
    // to show that it is cleared too.
    uint32_t nat = test_scratch(20);
    put_be32(nat, 20);
    put_be32(nat + 16, 0xEE);
    ASSERT_EQ(hle(cellNetCtlGetNatInfo, nat), 0u);
    EXPECT_EQ(be32_at(nat + 4), 1u);
    EXPECT_EQ(be32_at(nat + 12), 2u);
    EXPECT_EQ(be32_at(nat + 16), 0u);
}

TEST_F(NetLibs, TheResolverWritesNetworkOrderAndStaysLocalOffline) {
    TestEnvScope env({{"PS3_NET_ONLINE", nullptr}});
    uint32_t id = test_scratch(4), status = test_scratch(4), out = test_scratch(4);
    ASSERT_EQ(hle(cellNetResolverCreate, id), 0u);
    uint32_t r = be32_at(id);
    ASSERT_EQ(hle(cellNetResolverPollDNS, r, status), 0u);
    EXPECT_EQ(be32_at(status), 1u);
    // Copies the text with its terminator into guest memory, in a block of 64 bytes that the
    // string must fit.
    auto text = [](const char* s) {
        uint32_t at = test_scratch(64);
        std::memcpy(vm_base + at, s, std::strlen(s) + 1);
        return at;
    };
    ASSERT_EQ(hle(cellNetResolverStartAsynDNS, r, text("localhost"), out), 0u);
    EXPECT_EQ(std::memcmp(vm_base + out, "\x7F\x00\x00\x01", 4), 0);
    ASSERT_EQ(hle(cellNetResolverStartAsynDNS, r, text("10.20.30.40"), out), 0u);
    EXPECT_EQ(std::memcmp(vm_base + out, "\x0A\x14\x1E\x28", 4), 0);
    EXPECT_EQ(hle(cellNetResolverStartAsynDNS, r, text("lantern.example"), out), NET_E_ARG);
    ASSERT_EQ(hle(cellNetResolverPollDNS, r, status), 0u);
    EXPECT_EQ(be32_at(status), 0u); // done, also after the failed lookup
    EXPECT_EQ(hle(cellNetResolverStartAsynDNS, r, 0, out), NET_E_ARG);
    EXPECT_EQ(hle(cellNetResolverDestroy, r), 0u);
    EXPECT_EQ(hle(cellNetResolverDestroy, r), NET_E_ARG);
    EXPECT_EQ(hle(cellNetResolverPollDNS, 8, status), NET_E_ARG);
    EXPECT_EQ(hle(cellNetFinalize), NET_E_NOT_INIT);
}

// A context can be created, bound, polled and closed, but connecting, sending and receiving answer
// RUDP_E_OFFLINE.
TEST_F(NetLibs, RudpRefusesEveryTransfer) {
    uint32_t id = test_scratch(4), count = test_scratch(4);
    EXPECT_EQ(hle(cellRudpCreateContext, 0, 0, 0, id), RUDP_E_NOT_INIT);
    ASSERT_EQ(hle(cellRudpInit), 0u);
    EXPECT_EQ(hle(cellRudpInit), RUDP_E_ALREADY_INIT);
    ASSERT_EQ(hle(cellRudpCreateContext, 0, 1, 2, id), 0u);
    uint32_t c = be32_at(id);
    put_be32(count, 7);
    struct Row {
        uint64_t r, code;
    };
    // The calls run while the list is being built, and a braced list is evaluated from left to
    // right. Order therefore matters: Flush comes after DestroyContext and must find the id gone.
    for (Row r : {Row{hle(cellRudpConnect, c), RUDP_E_OFFLINE}, Row{hle(cellRudpConnect, 9), RUDP_E_BAD_ID},
                  Row{hle(cellRudpSend, c), RUDP_E_OFFLINE}, Row{hle(cellRudpBind, c), 0},
                  Row{hle(cellRudpRecv, c, 0, 0, count), RUDP_E_OFFLINE},
                  Row{hle(cellRudpGetState, c, 0), RUDP_E_NULL}, Row{hle(cellRudpPoll, c), 0},
                  Row{hle(cellRudpClose, c), 0}, Row{hle(cellRudpDestroyContext, c), 0},
                  Row{hle(cellRudpFlush, c), RUDP_E_BAD_ID}})
        EXPECT_EQ(r.r, r.code);
    // The count was set to 7 earlier, so the refused receive must have cleared it.
    EXPECT_EQ(be32_at(count), 0u);
}

TEST_F(NetLibs, SslAnswersAndRandomBytes) {
    ASSERT_EQ(hle(cellSslInit), 0u);
    EXPECT_EQ(hle(cellSslInit), SSL_E_ALREADY_INIT);
    uint32_t serial = test_scratch(8), length = test_scratch(4);
    // Three bytes are too few for the four-byte serial number. The call still returns 0, leaving
    // the length at 3 and the serial unwritten; with 4 the number is stored.
    put_be32(length, 3);
    ASSERT_EQ(hle(cellSslCertGetSerialNumber, 0, serial, length), 0u);
    EXPECT_EQ(be32_at(length), 3u);
    EXPECT_EQ(be32_at(serial), 0u);
    put_be32(length, 4);
    ASSERT_EQ(hle(cellSslCertGetSerialNumber, 0, serial, length), 0u);
    EXPECT_EQ(be32_at(serial), 0x01000001u);
    EXPECT_EQ(hle(cellSslCertGetSerialNumber, 0, 0, length), SSL_E_NULL);
    uint32_t when = test_scratch(8);
    ASSERT_EQ(hle(cellSslCertGetNotAfter, 0, when), 0u);
    EXPECT_EQ(be32_at(when), 0xFFFFFFFFu);
    uint32_t random = test_scratch(64);
    ASSERT_EQ(hle(cellSslGetRandomNumber, random, 64), 0u);
    // One non-zero byte is enough. With 64 random bytes the chance that all are zero is 1 in
    // 2^512, so the check does not fail by accident.
    bool any = false;
    for (uint32_t i = 0; i < 64; i++)
        any = any || vm_base[random + i];
    EXPECT_TRUE(any);
    EXPECT_EQ(hle(cellSslGetRandomNumber, 0, 64), SSL_E_NULL);
    EXPECT_EQ(hle(cellSslGetRandomNumber, random, 0), SSL_E_NULL);
    EXPECT_EQ(hle(cellSslEnd), 0u);
    EXPECT_EQ(hle(cellSslEnd), SSL_E_NOT_INIT);
}

// No handle is ever given out, so each call that takes one is refused even after Init. The closing
// End leaves the library down, as the first line expects.
TEST_F(NetLibs, HttpsHasNoHandles) {
    EXPECT_EQ(hle(cellHttpsEnd), HTTPS_E_NOT_INIT);
    ASSERT_EQ(hle(cellHttpsInit, 2), 0u);
    EXPECT_EQ(hle(cellHttpsInit, 2), HTTPS_E_ALREADY_INIT);
    for (HleHandler h : {cellHttpsSetCACert, cellHttpsSetClientCert, cellHttpsClearCerts,
                         cellHttpsSetVerifyLevel, cellHttpsGetCertInfo})
        EXPECT_EQ(hle(h, 0), HTTPS_E_HANDLE);
    EXPECT_EQ(hle(cellHttpsEnd), 0u);
}

} // namespace
