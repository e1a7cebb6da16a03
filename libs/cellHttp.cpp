// cellHttp's clients and transactions: each SendRequest opens a new connection, RecvResponse reads
// the head into its own buffer and then the body straight into the game's.
#include "libs/cellHttp.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>

#include "host/net.h"
#include "host/vm.h"
#include "libs/guest_text.h"
#include "libs/hle_args.h"
#include "libs/http_response.h"
#include "src/core/memory/hle_store.h"
#include "src/core/process/env.h"

namespace {

// Time-outs stay in microseconds, as the guest gives them, and go through http_timeout_ms when
// used: 30000000 becomes 30000 ms.
constexpr uint32_t kDefaultResolveUs = 30000000, kDefaultConnectUs = 30000000;
constexpr uint32_t kDefaultSendUs = 120000000, kDefaultRecvUs = 120000000;
constexpr uint32_t kMethodBytes = 16, kUrlBytes = 1024, kHostBytes = 256, kPathBytes = 512;
constexpr uint32_t kHeaderNameBytes = 128, kHeaderValueBytes = 512;
constexpr uint32_t kDefaultPort = 80;
constexpr uint32_t kUsPerMs = 1000;
// The guest's URI record: words at 0, 4 and 8 are the addresses of scheme, host and path, and the
// word at 20 is the port. The words at 12 and 16 are not read here.
constexpr uint32_t kUriRecordBytes = 24, kUriPortAt = 20;

// The slot's index in g_clients is the id the guest holds. The time-outs are shared by all
// transactions of the client.
struct HttpClientSlot {
    uint32_t in_use, resolve_us, connect_us, send_us, recv_us;
};

// Holds copies of the text, so the guest may reuse its own strings once AddRequestHeader returns.
struct HttpHeader {
    char name[kHeaderNameBytes];
    char value[kHeaderValueBytes];
};

// One request and the state of its current connection. The request side (method, host, path,
// headers, declared length) outlives connection_reset, so the same transaction can be sent again.
struct HttpTransaction {
    uint32_t in_use;
    uint32_t client;
    char method[kMethodBytes];
    char url[kUrlBytes];
    char host[kHostBytes];
    char path[kPathBytes];
    uint32_t port;
    // Not cleared by connection_reset, so the status can still be queried after the connection is
    // gone.
    int32_t status;
    // Taken from Content-Length, or set to the bytes received when a body without that header
    // ends.
    uint64_t response_length;
    uint32_t response_length_known;
    uint64_t request_length;
    uint32_t request_length_set;
    // Stays set until CreateTransaction fills the slot anew; sending again does not lift it.
    uint32_t aborted;
    HttpHeader headers[HTTP_HEADERS_MAX];
    uint32_t header_count;
    HostSocket socket;
    uint32_t headers_parsed;
    uint32_t body_received;
    uint32_t end_of_stream;
    // May also catch the first body bytes, because a receive does not stop at the end of the head.
    uint8_t head[HTTP_HEAD_BUFFER];
    uint32_t head_fill;
    // Body bytes that arrived together with the head. RecvResponse hands them out before it reads
    // the socket again.
    std::unique_ptr<uint8_t[]> leftover;
    uint32_t leftover_length;
};

bool g_init = false;
bool g_net_started = false;
std::atomic<bool> g_offline_said{false};
HttpClientSlot g_clients[HTTP_CLIENTS];
HttpTransaction g_trans[HTTP_TRANSACTIONS];

// The range test comes first, so an id from the guest never indexes past the table. A free slot
// gives null, as does an id out of range.
HttpClientSlot* client_of(uint32_t id) {
    return id < HTTP_CLIENTS && g_clients[id].in_use ? &g_clients[id] : nullptr;
}

HttpTransaction* trans_of(uint32_t id) {
    return id < HTTP_TRANSACTIONS && g_trans[id].in_use ? &g_trans[id] : nullptr;
}

// The guest span whole and backed by memory, so the host may read or write all of it.
bool guest_span(uint32_t at, uint32_t size) {
    // An empty span needs no backing, so host_vm_commit is called only for a size above 0.
    return vm_in_guest_space(at, size) && (!size || host_vm_commit(vm_base + at, size));
}

// The count is an optional output: address 0 or one outside guest space is skipped, and the call's
// own result does not change.
void store_count(uint32_t at, uint32_t value) {
    if (at && vm_in_guest_space(at, 4)) hle_store_be32(at, value);
}

// Closes the socket and forgets all receive progress, but keeps the request, the status and the
// response length. Setting HOST_SOCKET_NONE makes a second call close nothing.
void connection_reset(HttpTransaction& t) {
    if (t.socket != HOST_SOCKET_NONE) host_net_close(t.socket);
    t.socket = HOST_SOCKET_NONE;
    t.head_fill = 0;
    t.headers_parsed = 0;
    t.body_received = 0;
    t.end_of_stream = 0;
    t.leftover.reset();
    t.leftover_length = 0;
}

void clear_tables() {
    for (HttpClientSlot& c : g_clients)
        c = {};
    // Transactions need connection_reset to close their sockets. Their other fields may stay,
    // since CreateTransaction overwrites the whole slot.
    for (HttpTransaction& t : g_trans) {
        connection_reset(t);
        t.in_use = 0;
    }
}

// Needs an open t.socket. The values are read from the client at this moment, so each SendRequest
// picks up the latest ones.
void apply_timeouts(HttpTransaction& t) {
    const HttpClientSlot& c = g_clients[t.client];
    host_net_set_option(t.socket, HOST_OPT_SEND_TIMEOUT, static_cast<int32_t>(http_timeout_ms(c.send_us)), 0);
    host_net_set_option(t.socket, HOST_OPT_RECEIVE_TIMEOUT, static_cast<int32_t>(http_timeout_ms(c.recv_us)),
                        0);
}

// A connect that gives up after the client's connect time-out (0: no limit of its own).
bool connect_within(HostSocket s, HostNetAddr to, uint32_t connect_us) {
    uint32_t limit = http_timeout_ms(connect_us);
    if (!limit) return host_net_connect(s, to) == 0;
    // A blocking connect could outlast the limit, so the connect is only started here and the poll
    // below does the waiting, for example 30000 ms for the default time-out.
    host_net_set_nonblocking(s, true);
    int32_t r = host_net_connect(s, to);
    // Results are negated NET_ codes. These three mean the connect is still under way; any other
    // value is already final.
    if (r == -NET_EINPROGRESS || r == -NET_EAGAIN || r == -NET_EALREADY) {
        HostPollEntry e{s, HOST_POLL_WRITE, 0};
        // Stands if the poll runs out or fails. Otherwise the socket's own error replaces it,
        // which is 0 for a completed connect.
        int32_t pending = NET_ETIMEDOUT;
        if (host_net_poll(&e, 1, static_cast<int32_t>(limit)) > 0)
            host_net_get_option(s, HOST_OPT_ERROR, &pending);
        r = -pending;
    }
    // Restored on success and failure alike: send_all and the receive loops treat a call that
    // would block as an error, so they need a blocking socket.
    host_net_set_nonblocking(s, false);
    return r == 0;
}

// A send may take only part of the data: if 1000 of 1500 bytes go out, p moves on by 1000 and 500
// remain. A result of 0 or less ends the attempt.
bool send_all(HostSocket s, const uint8_t* p, uint32_t n) {
    while (n) {
        int64_t r = host_net_send(s, p, n, nullptr);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<uint32_t>(r);
    }
    return true;
}

// The request head into `out`; 0 when it does not fit (it is refused, never cut).
int build_head(const HttpTransaction& t, uint32_t body_size, char* out, size_t size) {
    size_t at = 0;
    // snprintf returns the length it wanted, without the terminator, so a result equal to the room
    // left already means the text was cut. With 96 bytes left, 95 characters pass and 96 are
    // refused. This also keeps `at` below `size`, so size - at cannot reach 0.
    auto put = [&](int n) {
        if (n < 0 || static_cast<size_t>(n) >= size - at) return false;
        at += static_cast<size_t>(n);
        return true;
    };
    if (!put(std::snprintf(out, size, "%s %s HTTP/1.1\r\nHost: %s\r\n", t.method, t.path, t.host))) return 0;
    // The size of the body passed to SendRequest wins over a length set with
    // SetRequestContentLength. With neither, no Content-Length line is written.
    if (body_size) {
        if (!put(std::snprintf(out + at, size - at, "Content-Length: %u\r\n", body_size))) return 0;
    } else if (t.request_length_set) {
        if (!put(std::snprintf(out + at, size - at, "Content-Length: %llu\r\n",
                               static_cast<unsigned long long>(t.request_length))))
            return 0;
    }
    // Headers go out as stored, in the order they were added. AddRequestHeader has already refused
    // line breaks in them.
    for (uint32_t i = 0; i < t.header_count; i++)
        if (!put(std::snprintf(out + at, size - at, "%s: %s\r\n", t.headers[i].name, t.headers[i].value)))
            return 0;
    if (!put(std::snprintf(out + at, size - at, "\r\n"))) return 0;
    return static_cast<int>(at);
}

// Dropping the socket makes a later RecvResponse report that there is no connection, instead of
// waiting for an answer to a request that was only partly sent.
uint32_t send_failed(HttpTransaction& t, const char* what, uint32_t sent_at) {
    std::printf("[cellHttp]   %s\n", what);
    host_net_close(t.socket);
    t.socket = HOST_SOCKET_NONE;
    store_count(sent_at, 0);
    return HTTP_E_SEND;
}

// After this the transaction has no socket, so further RecvResponse calls return HTTP_E_CONNECT
// until a new SendRequest succeeds.
uint32_t recv_failed(HttpTransaction& t, uint32_t count_at) {
    connection_reset(t);
    store_count(count_at, 0);
    return HTTP_E_RECV;
}

// The head phase; 0 once the head is parsed.
uint32_t read_head(HttpTransaction& t, uint32_t id, uint32_t count_at) {
    std::printf("[cellHttp] RecvResponse(trans=%u) - reading response headers\n", id);
    // Each pass appends what arrived and searches the buffer from its start, so a blank line split
    // across two receives is still found.
    for (;;) {
        // Tested before the receive, so the size passed to it is at least 1. The head and any body
        // bytes caught with it can fill at most 8191 of the 8192 bytes.
        if (t.head_fill >= HTTP_HEAD_BUFFER - 1) {
            std::printf("[cellHttp]   Header buffer overflow, no \\r\\n\\r\\n found\n");
            return recv_failed(t, count_at);
        }
        int64_t n =
            host_net_receive(t.socket, t.head + t.head_fill, HTTP_HEAD_BUFFER - 1 - t.head_fill, 0, nullptr);
        // A peer that closes before the head is complete (n is 0) counts as a failure, just like a
        // receive error.
        if (n <= 0) {
            std::printf("[cellHttp]   recv() failed during header read (n=%d)\n",
                        static_cast<int>(n < 0 ? -1 : 0));
            return recv_failed(t, count_at);
        }
        t.head_fill += static_cast<uint32_t>(n);
        // The closing \r\n\r\n is four bytes long, so a shorter fill cannot contain it.
        uint32_t end = t.head_fill >= 4 ? http_head_end(t.head, t.head_fill) : 0;
        if (!end) continue;
        if (!http_status_line(t.head, end, &t.status)) {
            std::printf("[cellHttp]   Failed to parse status line\n");
            return recv_failed(t, count_at);
        }
        std::printf("[cellHttp]   Response status: %d\n", t.status);
        // connection_reset leaves this flag alone, so without clearing it the length of an earlier
        // response would limit this body.
        t.response_length_known = 0;
        if (http_content_length(t.head, end, &t.response_length)) {
            t.response_length_known = 1;
            std::printf("[cellHttp]   Content-Length: %llu\n",
                        static_cast<unsigned long long>(t.response_length));
        }
        // `end` is the offset just past the head: with 1500 bytes filled and a head of 1200, 300
        // body bytes are kept for RecvResponse.
        t.leftover_length = t.head_fill - end;
        if (t.leftover_length) {
            t.leftover.reset(new uint8_t[t.leftover_length]);
            std::memcpy(t.leftover.get(), t.head + end, t.leftover_length);
        }
        t.headers_parsed = 1;
        return 0;
    }
}

bool has_line_break(const char* s) {
    return std::strpbrk(s, "\r\n") != nullptr;
}

} // namespace

// 500 us becomes 1 ms, since 0 would mean no limit; 1500 us also becomes 1 ms, as the division
// rounds down. The largest input gives 4294967, so the callers' casts to int32_t cannot overflow.
uint32_t http_timeout_ms(uint32_t microseconds) {
    if (!microseconds) return 0;
    return microseconds < kUsPerMs ? 1 : microseconds / kUsPerMs;
}

uint64_t cellHttpInit(HLE_ARGS) {
    std::printf("[cellHttp] Init(pool=0x%08X, size=%u)\n", hle_u32(r3), hle_u32(r4));
    if (g_init) return HTTP_E_ALREADY_INIT;
    // If the network does not start, g_init stays false and the guest may call Init again.
    if (!g_net_started) {
        if (!host_net_start()) {
            std::printf("[cellHttp] WSAStartup failed\n");
            return HTTP_E_NET_START;
        }
        g_net_started = true;
    }
    // Ids from an earlier session must not resolve in the new one, so the tables are emptied
    // before g_init is set.
    clear_tables();
    g_init = true;
    return 0;
}

uint64_t cellHttpEnd(HLE_ARGS) {
    if (!g_init) return HTTP_E_NOT_INIT;
    std::printf("[cellHttp] End()\n");
    // Closes every open connection and frees all slots, so the guest need not destroy its
    // transactions and clients first.
    clear_tables();
    g_init = false;
    g_net_started = false;
    return 0;
}

uint64_t cellHttpCreateClient(HLE_ARGS) {
    if (!g_init) return HTTP_E_NOT_INIT;
    uint32_t at = hle_u32(r3);
    // Checked before a slot is taken, so a bad address does not use one up.
    if (!hle_record_ok(at, 4)) return HTTP_E_ARG;
    // The lowest free slot is used, so the id of a destroyed client can be given out again.
    for (uint32_t i = 0; i < HTTP_CLIENTS; i++) {
        if (g_clients[i].in_use) continue;
        g_clients[i] = {1, kDefaultResolveUs, kDefaultConnectUs, kDefaultSendUs, kDefaultRecvUs};
        hle_store_be32(at, i);
        std::printf("[cellHttp] CreateClient(id=%u)\n", i);
        return 0;
    }
    return HTTP_E_NO_SLOT;
}

uint64_t cellHttpDestroyClient(HLE_ARGS) {
    if (!g_init) return HTTP_E_NOT_INIT;
    uint32_t id = hle_u32(r3);
    if (!client_of(id)) return HTTP_E_BAD_ID;
    // A transaction refers to its client by index, and SendRequest uses that index without
    // checking it. Transactions therefore end with their client; otherwise they would run on a
    // free slot or on the next client's time-outs.
    for (HttpTransaction& t : g_trans)
        if (t.in_use && t.client == id) {
            connection_reset(t);
            t.in_use = 0;
        }
    g_clients[id] = {};
    std::printf("[cellHttp] DestroyClient(id=%u)\n", id);
    return 0;
}

uint64_t cellHttpCreateTransaction(HLE_ARGS) {
    if (!g_init) return HTTP_E_NOT_INIT;
    uint32_t id_at = hle_u32(r3), client = hle_u32(r4), method = hle_u32(r5), uri = hle_u32(r6);
    if (!hle_record_ok(id_at, 4) || !method || !hle_record_ok(uri, kUriRecordBytes)) return HTTP_E_ARG;
    uint32_t scheme = vm_read32(uri), host = vm_read32(uri + 4), path = vm_read32(uri + 8);
    uint32_t port = vm_read32(uri + kUriPortAt);
    if (!client_of(client)) return HTTP_E_BAD_ID;
    uint32_t id = 0;
    // Stops at the first free slot; reaching HTTP_TRANSACTIONS means that all are taken.
    while (id < HTTP_TRANSACTIONS && g_trans[id].in_use)
        id++;
    if (id == HTTP_TRANSACTIONS) return HTTP_E_NO_SLOT;
    HttpTransaction& t = g_trans[id];
    // Must come before the assignment below, which would overwrite a socket handle without closing
    // it.
    connection_reset(t);
    t = HttpTransaction{};
    t.in_use = 1;
    t.client = client;
    // The struct gives the socket no default of its own, and the rest of the code recognises "no
    // connection" only by this value.
    t.socket = HOST_SOCKET_NONE;
    guest_read_text(method, t.method, sizeof t.method);
    if (host)
        guest_read_text(host, t.host, sizeof t.host);
    else
        text_copy(t.host, sizeof t.host, "unknown");
    if (path)
        guest_read_text(path, t.path, sizeof t.path);
    else
        text_copy(t.path, sizeof t.path, "/");
    t.port = port ? port : kDefaultPort;
    char scheme_text[kMethodBytes];
    if (scheme)
        guest_read_text(scheme, scheme_text, sizeof scheme_text);
    else
        text_copy(scheme_text, sizeof scheme_text, "http");
    char url[kUrlBytes];
    // The url text is only used in log lines; SendRequest works from host, port and path. The
    // longest result is 15 + 3 + 255 + 1 + 10 + 511 = 795 characters, which fits url.
    std::snprintf(url, sizeof url, "%s://%s:%u%s", scheme_text, t.host, t.port, t.path);
    text_copy(t.url, sizeof t.url, url);
    hle_store_be32(id_at, id);
    std::printf("[cellHttp] CreateTransaction(client=%u, %s %s) -> trans=%u\n", client, t.method, t.url, id);
    return 0;
}

uint64_t cellHttpDestroyTransaction(HLE_ARGS) {
    if (!g_init) return HTTP_E_NOT_INIT;
    HttpTransaction* t = trans_of(hle_u32(r3));
    if (!t) return HTTP_E_BAD_ID;
    connection_reset(*t);
    // From here the id gives HTTP_E_BAD_ID until a new transaction takes the slot.
    t->in_use = 0;
    std::printf("[cellHttp] DestroyTransaction(trans=%u)\n", hle_u32(r3));
    return 0;
}

uint64_t cellHttpSendRequest(HLE_ARGS) {
    if (!g_init) return HTTP_E_NOT_INIT;
    uint32_t id = hle_u32(r3), body = hle_u32(r4), body_size = hle_u32(r5), sent_at = hle_u32(r6);
    HttpTransaction* tp = trans_of(id);
    if (!tp) return HTTP_E_BAD_ID;
    HttpTransaction& t = *tp;
    if (t.aborted) {
        std::printf("[cellHttp] SendRequest(trans=%u) - transaction aborted\n", id);
        return HTTP_E_ABORTED;
    }
    std::printf("[cellHttp] SendRequest(trans=%u, %s %s, bodySize=%u)\n", id, t.method, t.url, body_size);
    // Each send starts on a new connection, so unread parts of an earlier response are dropped
    // here, even if this send then fails.
    connection_reset(t);
    // Tested before the host name is resolved, so that being offline prevents the name lookup too.
    if (!env_get("PS3_NET_ONLINE")) {
        // exchange returns the previous value, so the notice is printed only the first time.
        if (!g_offline_said.exchange(true))
            std::printf("[cellHttp]   offline (PS3_NET_ONLINE is not set): no request leaves the machine\n");
        store_count(sent_at, 0);
        return HTTP_E_CONNECT;
    }
    uint32_t ip = 0;
    if (!host_net_resolve(t.host, &ip)) {
        std::printf("[cellHttp]   getaddrinfo failed for '%s': %d\n", t.host, -1);
        store_count(sent_at, 0);
        return HTTP_E_CONNECT;
    }
    if (host_net_open(HOST_SOCKET_STREAM, 0, &t.socket) != 0) {
        t.socket = HOST_SOCKET_NONE;
        std::printf("[cellHttp]   socket() failed\n");
        store_count(sent_at, 0);
        return HTTP_E_CONNECT;
    }
    // Set before connecting, so the limits already hold for the first send. The connect time-out
    // is not a socket option here and goes to connect_within.
    apply_timeouts(t);
    if (!connect_within(t.socket, {ip, static_cast<uint16_t>(t.port)}, g_clients[t.client].connect_us)) {
        std::printf("[cellHttp]   connect() failed to %s:%u\n", t.host, t.port);
        host_net_close(t.socket);
        t.socket = HOST_SOCKET_NONE;
        store_count(sent_at, 0);
        return HTTP_E_CONNECT;
    }
    std::printf("[cellHttp]   Connected to %s:%u\n", t.host, t.port);
    char head[HTTP_REQUEST_HEAD_BUFFER];
    int head_length = build_head(t, body_size, head, sizeof head);
    if (!head_length) return send_failed(t, "Request head does not fit its buffer", sent_at);
    if (!send_all(t.socket, reinterpret_cast<const uint8_t*>(head), static_cast<uint32_t>(head_length)))
        return send_failed(t, "Failed to send request headers", sent_at);
    if (body_size && body) {
        // The span is checked first because the send reads straight from guest memory. By now the
        // head has gone out, so a bad body address also ends the connection.
        if (!guest_span(body, body_size) || !send_all(t.socket, vm_base + body, body_size))
            return send_failed(t, "Failed to send request body", sent_at);
    }
    std::printf("[cellHttp]   Request sent (%d header bytes + %u body bytes)\n", head_length, body_size);
    store_count(sent_at, body_size);
    return 0;
}

uint64_t cellHttpRecvResponse(HLE_ARGS) {
    if (!g_init) return HTTP_E_NOT_INIT;
    uint32_t id = hle_u32(r3), buffer = hle_u32(r4), size = hle_u32(r5), count_at = hle_u32(r6);
    HttpTransaction* tp = trans_of(id);
    if (!tp) return HTTP_E_BAD_ID;
    HttpTransaction& t = *tp;
    if (t.aborted) {
        std::printf("[cellHttp] RecvResponse(trans=%u) - transaction aborted\n", id);
        store_count(count_at, 0);
        return HTTP_E_ABORTED;
    }
    // True before the first send, and also after a failed send or a failed head read.
    if (t.socket == HOST_SOCKET_NONE) {
        std::printf("[cellHttp] RecvResponse(trans=%u) - no socket (send first)\n", id);
        store_count(count_at, 0);
        return HTTP_E_CONNECT;
    }
    // Runs before the buffer and size are looked at, so a call with size 0 can fetch just the
    // status and headers. Later calls on the same connection skip it.
    if (!t.headers_parsed)
        if (uint32_t r = read_head(t, id, count_at)) return r;
    // The end of the body is reported as success with a count of 0, which is how the game knows to
    // stop calling.
    if (!buffer || !size || (t.response_length_known && t.body_received >= t.response_length) ||
        t.end_of_stream) {
        store_count(count_at, 0);
        return 0;
    }
    // Nothing lands in guest memory before the whole span is known to be there.
    if (!guest_span(buffer, size)) {
        store_count(count_at, 0);
        return HTTP_E_RECV;
    }
    uint32_t delivered = 0;
    // These bytes came before anything still in the socket, so they go out first. With 300 kept
    // and a size of 100, 100 are copied and the other 200 move to the front for the next call.
    if (t.leftover_length) {
        uint32_t n = t.leftover_length < size ? t.leftover_length : size;
        std::memcpy(vm_base + buffer, t.leftover.get(), n);
        t.body_received += n;
        delivered = n;
        t.leftover_length -= n;
        if (t.leftover_length)
            std::memmove(t.leftover.get(), t.leftover.get() + n, t.leftover_length);
        else
            t.leftover.reset();
    }
    // Short receives do not end the call: it goes on until the buffer is full, the known length is
    // reached, the peer closes or a receive fails.
    while (delivered < size) {
        uint64_t want = size - delivered;
        if (t.response_length_known) {
            // Asking for no more than the body still owes avoids waiting on a connection the peer
            // keeps open: with a length of 1000 and 900 received, `want` is 100 even for a
            // 4096-byte buffer. The comparison keeps the unsigned subtraction from wrapping.
            uint64_t left = t.response_length > t.body_received ? t.response_length - t.body_received : 0;
            if (left < want) want = left;
            if (!want) break;
        }
        int64_t n =
            host_net_receive(t.socket, vm_base + buffer + delivered, static_cast<size_t>(want), 0, nullptr);
        if (n > 0) {
            delivered += static_cast<uint32_t>(n);
            t.body_received += static_cast<uint32_t>(n);
            continue;
        }
        if (n == 0) {
            // Without a Content-Length the close marks the end of the body, so the total becomes
            // the response length that the guest can query.
            t.end_of_stream = 1;
            if (!t.response_length_known) {
                t.response_length = t.body_received;
                t.response_length_known = 1;
            }
            break;
        }
        // An error after some bytes have arrived is not reported now: the bytes are delivered as a
        // success, and the next call tries the socket again. Unlike a failed head read, this
        // leaves the connection open.
        if (!delivered) {
            std::printf("[cellHttp]   recv() error during body read\n");
            store_count(count_at, 0);
            return HTTP_E_RECV;
        }
        break;
    }
    store_count(count_at, delivered);
    return 0;
}

uint64_t cellHttpGetStatusCode(HLE_ARGS) {
    if (!g_init) return HTTP_E_NOT_INIT;
    HttpTransaction* t = trans_of(hle_u32(r3));
    if (!t) return HTTP_E_BAD_ID;
    if (!hle_record_ok(hle_u32(r4), 4)) return HTTP_E_ARG;
    // Reads 0 on a new transaction until RecvResponse has parsed a status line.
    hle_store_be32(hle_u32(r4), static_cast<uint32_t>(t->status));
    return 0;
}

uint64_t cellHttpGetResponseContentLength(HLE_ARGS) {
    if (!g_init) return HTTP_E_NOT_INIT;
    HttpTransaction* t = trans_of(hle_u32(r3));
    if (!t) return HTTP_E_BAD_ID;
    if (!hle_record_ok(hle_u32(r4), 8)) return HTTP_E_ARG;
    hle_store_be64(hle_u32(r4), t->response_length);
    return 0;
}

namespace {

// The values index the `field` array in set_timeout, so both must keep the same order.
enum TimeoutKind { TIMEOUT_RESOLVE, TIMEOUT_CONNECT, TIMEOUT_SEND, TIMEOUT_RECV };

// The id names a transaction, but the value is stored on its client, so the client's other
// transactions use it too from their next SendRequest.
uint64_t set_timeout(uint32_t id, uint32_t us, TimeoutKind kind, const char* name) {
    if (!g_init) return HTTP_E_NOT_INIT;
    HttpTransaction* t = trans_of(id);
    if (!t) return HTTP_E_BAD_ID;
    HttpClientSlot& c = g_clients[t->client];
    uint32_t* field[] = {&c.resolve_us, &c.connect_us, &c.send_us, &c.recv_us};
    *field[kind] = us;
    // Send and receive limits also reach this transaction's open connection at once.
    if (t->socket != HOST_SOCKET_NONE && (kind == TIMEOUT_SEND || kind == TIMEOUT_RECV))
        host_net_set_option(t->socket,
                            kind == TIMEOUT_SEND ? HOST_OPT_SEND_TIMEOUT : HOST_OPT_RECEIVE_TIMEOUT,
                            static_cast<int32_t>(http_timeout_ms(us)), 0);
    std::printf("[cellHttp] Set%sTimeOut(trans=%u, %u us)\n", name, id, us);
    return 0;
}

// Takes a client id and changes only the client's slot. Connections already open keep their limits
// until their transaction is sent again.
uint64_t client_timeout(uint32_t id, uint64_t us, bool recv) {
    if (!g_init) return HTTP_E_NOT_INIT;
    HttpClientSlot* c = client_of(id);
    if (!c) return HTTP_E_BAD_ID;
    (recv ? c->recv_us : c->send_us) = static_cast<uint32_t>(us);
    std::printf("[cellHttp] ClientSet%sTimeout(id=%u, %lld us)\n", recv ? "Recv" : "Send", id,
                static_cast<long long>(us));
    return 0;
}

} // namespace

uint64_t cellHttpSetResolveTimeOut(HLE_ARGS) {
    return set_timeout(hle_u32(r3), hle_u32(r4), TIMEOUT_RESOLVE, "Resolve");
}
uint64_t cellHttpSetConnectTimeOut(HLE_ARGS) {
    return set_timeout(hle_u32(r3), hle_u32(r4), TIMEOUT_CONNECT, "Connect");
}
uint64_t cellHttpSetSendTimeOut(HLE_ARGS) {
    return set_timeout(hle_u32(r3), hle_u32(r4), TIMEOUT_SEND, "Send");
}
uint64_t cellHttpSetRecvTimeOut(HLE_ARGS) {
    return set_timeout(hle_u32(r3), hle_u32(r4), TIMEOUT_RECV, "Recv");
}
uint64_t cellHttpClientSetRecvTimeout(HLE_ARGS) {
    return client_timeout(hle_u32(r3), r4, true);
}
uint64_t cellHttpClientSetSendTimeout(HLE_ARGS) {
    return client_timeout(hle_u32(r3), r4, false);
}

uint64_t cellHttpSetRequestContentLength(HLE_ARGS) {
    if (!g_init) return HTTP_E_NOT_INIT;
    HttpTransaction* t = trans_of(hle_u32(r3));
    if (!t) return HTTP_E_BAD_ID;
    // Only used by build_head, and only when SendRequest gets a body size of 0. It stays set for
    // later sends of the transaction.
    t->request_length = r4;
    t->request_length_set = 1;
    std::printf("[cellHttp] SetRequestContentLength(trans=%u, %llu)\n", hle_u32(r3),
                static_cast<unsigned long long>(r4));
    return 0;
}

uint64_t cellHttpAddRequestHeader(HLE_ARGS) {
    if (!g_init) return HTTP_E_NOT_INIT;
    HttpTransaction* t = trans_of(hle_u32(r3));
    if (!t) return HTTP_E_BAD_ID;
    if (!hle_u32(r4) || !hle_u32(r5)) return HTTP_E_ARG;
    // Keeps header_count within the array; the limit is 16 headers per transaction.
    if (t->header_count >= HTTP_HEADERS_MAX) {
        std::printf("[cellHttp] AddRequestHeader - too many custom headers\n");
        return HTTP_E_TOO_MANY_HEADERS;
    }
    // Built in a local first, so a refused header leaves the transaction's list unchanged.
    HttpHeader h;
    guest_read_text(hle_u32(r4), h.name, sizeof h.name);
    guest_read_text(hle_u32(r5), h.value, sizeof h.value);
    // A line break would end the header early and let the rest pose as headers of its own.
    if (has_line_break(h.name) || has_line_break(h.value)) {
        std::printf("[cellHttp] AddRequestHeader(trans=%u) - a line break in the name or value\n",
                    hle_u32(r3));
        return HTTP_E_ARG;
    }
    // Always appended: adding the same name twice sends two lines. The list also stays for later
    // sends.
    t->headers[t->header_count++] = h;
    std::printf("[cellHttp] AddRequestHeader(trans=%u, '%s: %s')\n", hle_u32(r3), h.name, h.value);
    return 0;
}

uint64_t cellHttpAbortTransaction(HLE_ARGS) {
    if (!g_init) return HTTP_E_NOT_INIT;
    HttpTransaction* t = trans_of(hle_u32(r3));
    if (!t) return HTTP_E_BAD_ID;
    // Later sends and receives return HTTP_E_ABORTED. The slot stays taken, and its status can
    // still be read, until DestroyTransaction.
    t->aborted = 1;
    connection_reset(*t);
    std::printf("[cellHttp] AbortTransaction(trans=%u)\n", hle_u32(r3));
    return 0;
}
