// cellHttp against the test server's HTTP paths on 127.0.0.1, and cellHttpUtil's tables.
#include <cstring>
#include <string>
#include <vector>

#include "kernel/kernel_test_support.h"
#include "libs/cellHttp.h"
#include "libs/http_response.h"
#include "libs/http_util.h"
#include "tests/libs/np_fixture.h"

namespace {

// Copies the NUL as well, because the handlers receive an address with no length.
uint32_t guest_text(const std::string& s) {
    uint32_t at = test_scratch(static_cast<uint32_t>(s.size() + 1));
    std::memcpy(vm_base + at, s.c_str(), s.size() + 1);
    return at;
}

// Guest memory is big-endian, so the word at the lower address is the high half.
uint64_t be64_at(uint32_t at) {
    return uint64_t{be32_at(at)} << 32 | be32_at(at + 4);
}

// Starts the test server, initialises the library and makes one client, whose id the cases use
// through transaction(). The handlers are called directly, so unused registers are written out as
// zeros. Being online is not part of the fixture: a case that needs the network sets
// PS3_NET_ONLINE itself.
struct Http : testing::Test {
    NpFixture server;
    uint32_t client = 0;
    void SetUp() override {
        test_guest_memory();
        ASSERT_TRUE(server.start());
        ASSERT_EQ(cellHttpInit(0, 0, 0, 0, 0, 0, 0, 0), 0u);
        uint32_t id = test_scratch(4);
        ASSERT_EQ(cellHttpCreateClient(id, 0, 0, 0, 0, 0, 0, 0), 0u);
        client = be32_at(id);
    }
    void TearDown() override {
        // The library is ended while the server still runs, so its connections are gone before the
        // server stops. The result is not checked.
        cellHttpEnd(0, 0, 0, 0, 0, 0, 0, 0);
        server.stop();
    }
    // A transaction of GET `path` on the server, or on `host` and `port` when given.
    uint32_t transaction(const char* path, const char* host = "127.0.0.1", uint32_t port = 0) {
        // The 24-byte URI record holds guest addresses of strings: scheme at 0, host at 4 and path
        // at 8, with the port as a number at 20. The words between stay zero.
        uint32_t uri = test_scratch(24), id = test_scratch(4);
        std::memset(vm_base + uri, 0, 24);
        put_be32(uri, guest_text("http"));
        put_be32(uri + 4, host ? guest_text(host) : 0);
        put_be32(uri + 8, path ? guest_text(path) : 0);
        // Port 0 stands for the test server's own port, which is known once it has started.
        put_be32(uri + 20, port ? port : server.http_port);
        // An EXPECT, because an ASSERT returns without a value and can't be used in a function
        // that returns one.
        EXPECT_EQ(cellHttpCreateTransaction(id, client, guest_text("GET"), uri, 0, 0, 0, 0), 0u);
        return be32_at(id);
    }
    uint64_t send(uint32_t t) {
        uint32_t sent = test_scratch(4);
        return cellHttpSendRequest(t, 0, 0, sent, 0, 0, 0, 0);
    }
    // Receives in `chunk`-byte calls until a call delivers nothing.
    std::string receive_all(uint32_t t, uint32_t chunk, uint64_t* last = nullptr) {
        // The cap on calls ends the loop even if the handler kept delivering bytes forever. An
        // error and a zero count both end it, and last tells them apart.
        uint32_t buffer = test_scratch(chunk), got = test_scratch(4);
        std::string body;
        for (int calls = 0; calls < 10000; calls++) {
            uint64_t r = cellHttpRecvResponse(t, buffer, chunk, got, 0, 0, 0, 0);
            if (last) *last = r;
            if (r || !be32_at(got)) break;
            body.append(reinterpret_cast<const char*>(vm_base + buffer), be32_at(got));
        }
        return body;
    }
};

TEST_F(Http, NewsWithItsLengthComesWholeAndTheHeadIsOurs) {
    // Set before the send, as that is where the connection is made.
    TestEnvScope env({{"PS3_NET_ONLINE", "1"}});
    uint32_t t = transaction("/lantern/news.txt");
    // Headers belong to the request head, so they are added before it is sent.
    ASSERT_EQ(cellHttpAddRequestHeader(t, guest_text("X-Lantern"), guest_text("1"), 0, 0, 0, 0, 0), 0u);
    ASSERT_EQ(send(t), 0u);
    // A call with no buffer reads the head only.
    uint32_t got = test_scratch(4), status = test_scratch(4), length = test_scratch(8);
    ASSERT_EQ(cellHttpRecvResponse(t, 0, 0, got, 0, 0, 0, 0), 0u);
    EXPECT_EQ(be32_at(got), 0u);
    ASSERT_EQ(cellHttpGetStatusCode(t, status, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(be32_at(status), 200u);
    ASSERT_EQ(cellHttpGetResponseContentLength(t, length, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(be64_at(length), std::strlen(NpFixture::NEWS));
    // Seven-byte calls split the text, which shows that pieces join without loss or overlap.
    EXPECT_EQ(receive_all(t, 7), NpFixture::NEWS);
    ASSERT_EQ(server.http_heads().size(), 1u);
    // The whole head is compared, so a header the library added on its own would fail the case.
    // Host comes first and has no port, and the caller's headers follow.
    EXPECT_EQ(server.http_heads()[0],
              "GET /lantern/news.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Lantern: 1\r\n\r\n");
}

TEST_F(Http, BodyBytesThatCameWithTheHeadAreHandedOutFirst) {
    TestEnvScope env({{"PS3_NET_ONLINE", "1"}});
    uint32_t t = transaction("/lantern/news.txt");
    ASSERT_EQ(send(t), 0u);
    // The server writes head and body at once: the first call's bytes are the leftover's.
    uint32_t buffer = test_scratch(4), got = test_scratch(4);
    ASSERT_EQ(cellHttpRecvResponse(t, buffer, 4, got, 0, 0, 0, 0), 0u);
    EXPECT_EQ(be32_at(got), 4u);
    EXPECT_EQ(std::memcmp(vm_base + buffer, NpFixture::NEWS, 4), 0);
    // Picks up at the fifth byte: what the first call delivered is not handed out again.
    EXPECT_EQ(receive_all(t, 1000), std::string(NpFixture::NEWS + 4));
}

TEST_F(Http, WithoutALengthTheBodyRunsUntilClose) {
    TestEnvScope env({{"PS3_NET_ONLINE", "1"}});
    uint32_t t = transaction("/close");
    ASSERT_EQ(send(t), 0u);
    // The server gives no length for this path, so the end of the body is the end of the
    // connection.
    EXPECT_EQ(receive_all(t, 5), NpFixture::NEWS);
    uint32_t length = test_scratch(8), buffer = test_scratch(8), got = test_scratch(4);
    cellHttpGetResponseContentLength(t, length, 0, 0, 0, 0, 0, 0);
    // Asked after the body has been read, the length is the number of bytes that arrived.
    EXPECT_EQ(be64_at(length), std::strlen(NpFixture::NEWS));
    // A stale 99 shows that a call at the end of the body writes its zero count and doesn't just
    // leave the word alone.
    put_be32(got, 99);
    EXPECT_EQ(cellHttpRecvResponse(t, buffer, 8, got, 0, 0, 0, 0), 0u);
    EXPECT_EQ(be32_at(got), 0u);
}

TEST_F(Http, AHeadPastItsBufferIsRefusedAndTheConnectionReset) {
    TestEnvScope env({{"PS3_NET_ONLINE", "1"}});
    uint32_t t = transaction("/bighead");
    ASSERT_EQ(send(t), 0u);
    uint32_t buffer = test_scratch(16), got = test_scratch(4);
    // The capture begins just before the call that prints, and must be collected before the
    // comparison.
    testing::internal::CaptureStdout();
    EXPECT_EQ(cellHttpRecvResponse(t, buffer, 16, got, 0, 0, 0, 0), HTTP_E_RECV);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Header buffer overflow, no \\r\\n\\r\\n found"),
              std::string::npos);
    // The second failure has a different code: the first call dropped the connection, so there is
    // nothing left to receive from.
    EXPECT_EQ(cellHttpRecvResponse(t, buffer, 16, got, 0, 0, 0, 0), HTTP_E_CONNECT);
}

TEST_F(Http, ASilentServerEndsAtTheReceiveTimeOut) {
    TestEnvScope env({{"PS3_NET_ONLINE", "1"}});
    uint32_t t = transaction("/silent");
    // Given in microseconds, so the wait is 50 ms. It is set before the receive that has to
    // observe it.
    ASSERT_EQ(cellHttpSetRecvTimeOut(t, 50000, 0, 0, 0, 0, 0, 0), 0u);
    ASSERT_EQ(send(t), 0u);
    uint32_t buffer = test_scratch(16), got = test_scratch(4);
    EXPECT_EQ(cellHttpRecvResponse(t, buffer, 16, got, 0, 0, 0, 0), HTTP_E_RECV);
}

TEST_F(Http, AnAbortIsFinal) {
    TestEnvScope env({{"PS3_NET_ONLINE", "1"}});
    uint32_t t = transaction("/lantern/news.txt");
    ASSERT_EQ(send(t), 0u);
    // The request has already gone out, so this aborts a live transaction. From then on both send
    // and receive report the abort, and not a connection error.
    ASSERT_EQ(cellHttpAbortTransaction(t, 0, 0, 0, 0, 0, 0, 0), 0u);
    uint32_t buffer = test_scratch(16), got = test_scratch(4);
    EXPECT_EQ(send(t), HTTP_E_ABORTED);
    EXPECT_EQ(cellHttpRecvResponse(t, buffer, 16, got, 0, 0, 0, 0), HTTP_E_ABORTED);
}

TEST_F(Http, OfflineNothingLeavesTheMachine) {
    // A null value removes the variable, so the case holds even where the environment has it set.
    TestEnvScope env({{"PS3_NET_ONLINE", nullptr}});
    uint32_t t = transaction("/lantern/news.txt");
    EXPECT_EQ(send(t), HTTP_E_CONNECT);
    // Repeated to show that a refused send leaves nothing half open that a second one could use.
    EXPECT_EQ(send(t), HTTP_E_CONNECT);
    uint32_t buffer = test_scratch(16), got = test_scratch(4);
    EXPECT_EQ(cellHttpRecvResponse(t, buffer, 16, got, 0, 0, 0, 0), HTTP_E_CONNECT);
    // The error codes alone wouldn't prove that no request went out, so the server's own record is
    // checked.
    EXPECT_TRUE(server.http_heads().empty());
}

TEST_F(Http, TheBodyLandsOnlyInWholeGuestMemory) {
    TestEnvScope env({{"PS3_NET_ONLINE", "1"}});
    uint32_t t = transaction("/lantern/news.txt");
    ASSERT_EQ(send(t), 0u);
    uint32_t got = test_scratch(4);
    // Eight bytes remain before the end of guest space and the call asks for 64, so the range as a
    // whole doesn't fit. Nothing is delivered, not even the eight bytes that would.
    uint32_t near_top = static_cast<uint32_t>(VM_GUEST_SPACE - 8);
    EXPECT_EQ(cellHttpRecvResponse(t, near_top, 64, got, 0, 0, 0, 0), HTTP_E_RECV);
    EXPECT_EQ(be32_at(got), 0u);
    // The head was read: the body is still there for a whole buffer.
    EXPECT_EQ(receive_all(t, 64), NpFixture::NEWS);
}

TEST_F(Http, HeadersAreCheckedAndTheHeadNeverPassesItsBuffer) {
    TestEnvScope env({{"PS3_NET_ONLINE", "1"}});
    uint32_t t = transaction("/lantern/news.txt");
    // A line break in a value would start a header of its own in the request head, so the call
    // refuses it. The next line checks the same for names.
    EXPECT_EQ(cellHttpAddRequestHeader(t, guest_text("X-A"), guest_text("1\r\nX-Evil: 2"), 0, 0, 0, 0, 0),
              HTTP_E_ARG);
    EXPECT_EQ(cellHttpAddRequestHeader(t, guest_text("X\nB"), guest_text("1"), 0, 0, 0, 0, 0), HTTP_E_ARG);
    EXPECT_EQ(cellHttpAddRequestHeader(t, 0, guest_text("1"), 0, 0, 0, 0, 0), HTTP_E_ARG);
    // A line made from these takes 127 + 2 + 511 + 2 = 642 bytes, counting the colon, space and
    // line break. The adds succeed one by one; it is the head built from them that becomes too
    // long.
    std::string name(127, 'n'), value(511, 'v');
    for (uint32_t i = 0; i < HTTP_HEADERS_MAX; i++)
        ASSERT_EQ(cellHttpAddRequestHeader(t, guest_text(name), guest_text(value), 0, 0, 0, 0, 0), 0u);
    // A short header is refused too, because here the limit is on the number of headers and not on
    // their size.
    EXPECT_EQ(cellHttpAddRequestHeader(t, guest_text("X"), guest_text("1"), 0, 0, 0, 0, 0),
              HTTP_E_TOO_MANY_HEADERS);
    EXPECT_EQ(send(t), HTTP_E_SEND);
    // The server notes a connection on its own time, so the case waits for the entry before
    // looking at it.
    EXPECT_EQ(test_wait_until([&] { return !server.http_heads().empty(); }), true);
    EXPECT_TRUE(server.http_heads()[0].empty()); // the connection closed before any byte
}

TEST_F(Http, CreateTransactionDefaultsAndIdChecks) {
    uint32_t uri = test_scratch(24), id = test_scratch(4);
    // An empty record brings out the defaults: scheme http, host "unknown", port 80 and path "/".
    std::memset(vm_base + uri, 0, 24);
    testing::internal::CaptureStdout();
    ASSERT_EQ(cellHttpCreateTransaction(id, client, guest_text("GET"), uri, 0, 0, 0, 0), 0u);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("GET http://unknown:80/) -> trans=0"),
              std::string::npos);
    struct Row {
        uint64_t r, code;
    };
    // The calls run in order while the list is built, before the first comparison. Transaction 0
    // exists from the call above, so the status row fails for its null output address and not for
    // its id. The ids 7, 32, 5 and 8 were not created here.
    for (Row r : {Row{cellHttpCreateTransaction(0, client, guest_text("GET"), uri, 0, 0, 0, 0), HTTP_E_ARG},
                  Row{cellHttpCreateTransaction(id, 7, guest_text("GET"), uri, 0, 0, 0, 0), HTTP_E_BAD_ID},
                  Row{cellHttpSendRequest(32, 0, 0, 0, 0, 0, 0, 0), HTTP_E_BAD_ID},
                  Row{cellHttpSendRequest(5, 0, 0, 0, 0, 0, 0, 0), HTTP_E_BAD_ID},
                  Row{cellHttpDestroyClient(8, 0, 0, 0, 0, 0, 0, 0), HTTP_E_BAD_ID},
                  Row{cellHttpGetStatusCode(0, 0, 0, 0, 0, 0, 0, 0), HTTP_E_ARG},
                  Row{cellHttpInit(0, 0, 0, 0, 0, 0, 0, 0), HTTP_E_ALREADY_INIT}})
        EXPECT_EQ(r.r, r.code);
    // Ends the library early to see the not-initialised codes.
    cellHttpEnd(0, 0, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(cellHttpCreateClient(id, 0, 0, 0, 0, 0, 0, 0), HTTP_E_NOT_INIT);
    EXPECT_EQ(cellHttpEnd(0, 0, 0, 0, 0, 0, 0, 0), HTTP_E_NOT_INIT);
    // Initialised again so that TearDown finds the library as the fixture left it.
    cellHttpInit(0, 0, 0, 0, 0, 0, 0, 0);
}

TEST_F(Http, AClosedPortIsAConnectFailure) {
    TestEnvScope env({{"PS3_NET_ONLINE", "1"}});
    HostSocket s;
    ASSERT_EQ(host_net_open(HOST_SOCKET_STREAM, 0, &s), 0);
    // Port 0 lets the system choose a free port, which is then read back with the local address.
    // 0x7F000001 is 127.0.0.1.
    ASSERT_EQ(host_net_bind(s, {0x7F000001, 0}), 0);
    HostNetAddr at{};
    host_net_local_address(s, &at);
    host_net_close(s); // the port is free and nobody listens
    uint32_t t = transaction("/", "127.0.0.1", at.port);
    // 200000 microseconds, a limit of 200 ms should the connection not be refused at once.
    ASSERT_EQ(cellHttpSetConnectTimeOut(t, 200000, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(send(t), HTTP_E_CONNECT);
}

TEST_F(Http, ConnectKeepsItsTimeOut) {
    TestEnvScope env({{"PS3_NET_ONLINE", "1"}});
    // A listener whose accept queue is full and never taken: a further connection waits unanswered.
    HostSocket listener;
    ASSERT_EQ(host_net_open(HOST_SOCKET_STREAM, 0, &listener), 0);
    ASSERT_EQ(host_net_bind(listener, {0x7F000001, 0}), 0);
    // The smallest accept queue that can be asked for, so that few connections fill it.
    ASSERT_EQ(host_net_listen(listener, 0), 0);
    HostNetAddr at{};
    host_net_local_address(listener, &at);
    std::vector<HostSocket> queued;
    // Systems may round a queue of 0 up a little, so several connections are made. They are
    // non-blocking because one that doesn't fit would otherwise hold up the test itself.
    for (int i = 0; i < 4; i++) {
        HostSocket s;
        ASSERT_EQ(host_net_open(HOST_SOCKET_STREAM, 0, &s), 0);
        host_net_set_nonblocking(s, true);
        host_net_connect(s, {0x7F000001, at.port});
        // Kept open until after the send: closing them earlier could free places in the queue.
        queued.push_back(s);
    }
    uint32_t t = transaction("/", "127.0.0.1", at.port);
    // Without this 200 ms limit, the send would wait for the default time.
    ASSERT_EQ(cellHttpSetConnectTimeOut(t, 200000, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(send(t), HTTP_E_CONNECT);
    for (HostSocket s : queued)
        host_net_close(s);
    host_net_close(listener);
}

// Whole milliseconds are cut down, but a nonzero time never becomes 0: 1 and 999 give 1, and 1999
// gives 1 as well. Zero stays zero.
TEST(HttpTimeouts, MicrosecondsBecomeMilliseconds) {
    struct Row {
        uint32_t us, ms;
    };
    for (Row r : {Row{0, 0}, Row{1, 1}, Row{999, 1}, Row{1000, 1}, Row{1999, 1}, Row{120000000, 120000}})
        EXPECT_EQ(http_timeout_ms(r.us), r.ms) << r.us;
}

TEST(HttpResponse, HeadEndStatusAndLength) {
    auto b = [](const char* s) { return reinterpret_cast<const uint8_t*>(s); };
    // The X-Note header carries a false content-length inside its value, and the real one is in
    // mixed case with extra spaces. A plain search of the text would find the 5 first.
    const char* head =
        "HTTP/1.1 404 Not Found\r\nX-Note: content-length: 5\r\ncOnTeNt-LeNgTh:   12\r\n\r\nbody";
    uint32_t n = static_cast<uint32_t>(std::strlen(head));
    // The end is the offset just past the blank line. The four letters of "body" come after it,
    // hence n - 4.
    EXPECT_EQ(http_head_end(b(head), n), n - 4);
    int32_t status = 0;
    EXPECT_TRUE(http_status_line(b(head), n, &status));
    EXPECT_EQ(status, 404);
    uint64_t length = 0;
    EXPECT_TRUE(http_content_length(b(head), n, &length));
    EXPECT_EQ(length, 12u); // not the 5 inside another header's value
    struct Row {
        const char* head;
        bool status_ok, length_ok;
    };
    // A status line without a reason phrase is accepted, but one without a minor version is not.
    // The last length has 21 digits, more than 64 bits can hold, and is refused instead of
    // wrapping. Status and length are judged separately, so a bad length doesn't spoil a good
    // status.
    for (Row r : {Row{"HTTP/1.0 200 OK\r\n\r\n", true, false}, Row{"HTTP/1 200\r\n\r\n", false, false},
                  Row{"HTTX/1.1 200\r\n\r\n", false, false},
                  Row{"HTTP/1.1 200\r\nContent-Length: x\r\n\r\n", true, false},
                  Row{"HTTP/1.1 200\r\nContent-Length: 123456789012345678901\r\n\r\n", true, false}}) {
        uint32_t len = static_cast<uint32_t>(std::strlen(r.head));
        EXPECT_EQ(http_status_line(b(r.head), len, &status), r.status_ok) << r.head;
        EXPECT_EQ(http_content_length(b(r.head), len, &length), r.length_ok) << r.head;
    }
    // The blank line lacks its last byte. Zero means the end has not arrived yet, which can't be
    // mistaken for a real end.
    EXPECT_EQ(http_head_end(b("a\r\n\r"), 4), 0u);
}

TEST(HttpUtil, ParseUriTable) {
    struct Row {
        const char* text;
        uint32_t r;
        const char *scheme, *host, *path, *query, *fragment, *user, *password;
        uint32_t port;
    };
    // Without a port the scheme decides: 443 for https, 80 for http and 0 for ftp. A colon with no
    // digits after it gives 0, not the scheme's default. 65535 is the highest port accepted, and a
    // missing path becomes "/".
    for (const Row& r : {
             // No "//" follows the first colon, so it separates user and password and doesn't end
             // a scheme.
             Row{"me:secret@host:8080/a/b?x=1#top", 0, "", "host", "/a/b", "x=1", "top", "me", "secret",
                 8080},
             Row{"https://example.org", 0, "https", "example.org", "/", "", "", "", "", 443},
             Row{"http://h/p?q", 0, "http", "h", "/p", "q", "", "", "", 80},
             Row{"ftp://h", 0, "ftp", "h", "/", "", "", "", "", 0},
             Row{"http://h:", 0, "http", "h", "/", "", "", "", "", 0},
             Row{"http://u@h:65535", 0, "http", "h", "/", "", "", "u", "", 65535},
             Row{"http://h:65536/", HTTP_UTIL_E_BAD_PORT, "", "", "", "", "", "", "", 0},
             Row{"http://h:123456/", HTTP_UTIL_E_BAD_PORT, "", "", "", "", "", "", "", 0},
             Row{"http://h:8x/", HTTP_UTIL_E_BAD_PORT, "", "", "", "", "", "", "", 0},
         }) {
        HttpUri u;
        ASSERT_EQ(http_uri_parse(r.text, std::strlen(r.text), &u), r.r) << r.text;
        // After a failed parse the parts mean nothing, so only the code is compared.
        if (r.r) continue;
        EXPECT_STREQ(u.scheme, r.scheme) << r.text;
        EXPECT_STREQ(u.host, r.host) << r.text;
        EXPECT_STREQ(u.path, r.path) << r.text;
        EXPECT_STREQ(u.query, r.query) << r.text;
        EXPECT_STREQ(u.fragment, r.fragment) << r.text;
        EXPECT_STREQ(u.user, r.user) << r.text;
        EXPECT_STREQ(u.password, r.password) << r.text;
        EXPECT_EQ(u.port, r.port) << r.text;
    }
}

TEST(HttpUtil, BuildUriCountsWhatItCut) {
    HttpUri u;
    ASSERT_EQ(http_uri_parse("https://example.org", 19, &u), 0u);
    char out[64];
    uint32_t written = 0;
    EXPECT_EQ(http_uri_build(u, out, sizeof out, &written), 0u);
    EXPECT_STREQ(out, "https://example.org/");
    // The 19 characters given plus the "/" that parsing supplied. Port 443 is left out because it
    // is the default for https.
    EXPECT_EQ(written, 20u);
    ASSERT_EQ(http_uri_parse("http://h:81/p?q#f", 17, &u), 0u);
    EXPECT_EQ(http_uri_build(u, out, sizeof out, &written), 0u);
    EXPECT_STREQ(out, "http://h:81/p?q#f");
    std::memset(out, 'Z', sizeof out);
    EXPECT_EQ(http_uri_build(u, out, 10, &written), HTTP_UTIL_E_SPACE);
    // The count is the full length without the NUL, not what fitted, so a caller can learn the
    // size it needs.
    EXPECT_EQ(written, 17u);
    EXPECT_STREQ(out, "http://h:");
    EXPECT_EQ(out[10], 'Z');
}

TEST(HttpUtil, EscapesFormsAndBase64) {
    char out[64];
    uint32_t n = 0;
    EXPECT_EQ(http_escape(reinterpret_cast<const uint8_t*>("a b~"), 4, out, sizeof out, &n), 0u);
    EXPECT_STREQ(out, "a%20b~");
    // The space grows to three characters and the other three stay as they are: 3 + 3 = 6.
    EXPECT_EQ(n, 6u);
    // The escaped text takes five characters and a NUL, and the buffer has three bytes.
    EXPECT_EQ(http_escape(reinterpret_cast<const uint8_t*>("a b"), 3, out, 3, &n), HTTP_UTIL_E_SPACE);
    struct Un {
        const char* in;
        const char* out;
    };
    // A percent sign without two hex digits after it is copied as it stands, and a plus sign
    // doesn't become a space.
    for (Un u : {Un{"%4", "%4"}, Un{"%41b", "Ab"}, Un{"a+b", "a+b"}, Un{"%zz%2f", "%zz/"}, Un{"%", "%"}}) {
        uint8_t o[16];
        // 64 is an upper bound on the input. These strings are shorter, so reading stops at their
        // NUL.
        ASSERT_EQ(http_unescape(u.in, 64, o, sizeof o, &n), 0u) << u.in;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(o), n), u.out) << u.in;
    }
    // A null output makes this a counting call: it reports the two bytes that decoding would give.
    EXPECT_EQ(http_unescape("%41%42", 64, nullptr, 0, &n), 0u);
    EXPECT_EQ(n, 2u);
    uint8_t tiny[1];
    EXPECT_EQ(http_unescape("ab", 64, tiny, 1, &n), HTTP_UTIL_E_SPACE);
    // Name and value are escaped separately and then joined, so the "&" inside the value can't be
    // read as the start of another field.
    EXPECT_EQ(http_form_encode("a b", 64, "c&d", 64, out, sizeof out, &n), 0u);
    EXPECT_STREQ(out, "a%20b=c%26d");
    struct B64 {
        const char* plain;
        const char* coded;
    };
    // Three, two and one input bytes cover the three padding cases: none, one "=" and two. Each
    // result is decoded again to check the way back.
    for (B64 b : {B64{"abc", "YWJj"}, B64{"ab", "YWI="}, B64{"a", "YQ=="}, B64{"", ""}}) {
        size_t len = std::strlen(b.plain);
        ASSERT_EQ(http_base64_encode(reinterpret_cast<const uint8_t*>(b.plain), len, out, sizeof out, &n),
                  0u);
        EXPECT_STREQ(out, b.coded);
        uint8_t back[16];
        ASSERT_EQ(http_base64_decode(b.coded, std::strlen(b.coded), back, sizeof back, &n), 0u);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(back), n), b.plain);
    }
    // Four characters need a fifth byte for the NUL.
    EXPECT_EQ(http_base64_encode(reinterpret_cast<const uint8_t*>("abc"), 3, out, 4, &n), HTTP_UTIL_E_SPACE);
    uint8_t back[16];
    EXPECT_EQ(http_base64_decode("*AAA", 4, back, sizeof back, &n), HTTP_UTIL_E_BASE64);
    EXPECT_EQ(http_base64_decode("Y", 1, back, sizeof back, &n), 0u); // a missing second reads as 'A'
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(http_base64_decode("YWJj", 4, back, 2, &n), 0u); // cut without an error
    EXPECT_EQ(n, 2u);
    // No room at all is an error, whereas the two-byte buffer above was filled and the rest
    // dropped.
    EXPECT_EQ(http_base64_decode("YWJj", 4, back, 0, &n), HTTP_UTIL_E_SPACE);
}

// Repeats a few conversions through guest memory, where strings are passed as addresses, the URI
// is a fixed-layout record and a zero address has its own error code.
TEST(HttpUtil, GuestHandlersWriteTheRecordAndCheckTheirAddresses) {
    test_guest_memory();
    uint32_t record = test_scratch(HTTP_URI_BYTES), text = guest_text("http://h:8080/x?y#z");
    ASSERT_EQ(cellHttpUtilParseUri(record, text, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(vm_base + record + HTTP_URI_HOST), "h");
    EXPECT_EQ(be32_at(record + HTTP_URI_PORT), 8080u);
    uint32_t out = test_scratch(64), length = test_scratch(4);
    ASSERT_EQ(cellHttpUtilBuildUri(out, 64, record, length, 0, 0, 0, 0), 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(vm_base + out), "http://h:8080/x?y#z");
    // The rebuilt text has the same 19 characters as the input. Port 8080 is kept because it is
    // not the default for http.
    EXPECT_EQ(be32_at(length), 19u);
    EXPECT_EQ(cellHttpUtilParseUri(0, text, 0, 0, 0, 0, 0, 0), HTTP_UTIL_E_NULL);
    // The length address is zero in this call too, but the missing output alone is enough for the
    // error.
    EXPECT_EQ(cellHttpUtilBuildUri(0, 64, record, 0, 0, 0, 0, 0), HTTP_UTIL_E_NULL);
    EXPECT_EQ(cellHttpUtilUnescapeUri(0, 0, text, 0, 0, 0, 0, 0), HTTP_UTIL_E_NULL);
    uint32_t in = guest_text("abc");
    ASSERT_EQ(cellHttpUtilBase64Encode(out, 64, in, 3, length, 0, 0, 0), 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(vm_base + out), "YWJj");
    ASSERT_EQ(cellHttpUtilEscapeUri(out, 64, guest_text("a b"), 3, length, 0, 0, 0), 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(vm_base + out), "a%20b");
}

} // namespace
