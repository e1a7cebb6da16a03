// The client's TCP side: the one connect attempt, frames out, the pump's receive and dispatch, and
// the connection's loss, which completes every pending request.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "libs/ipv4_text.h"
#include "np/nphb_state.h"
#include "src/core/process/env.h"

namespace {

constexpr uint32_t kServerTextMax = 255;
// The silence is measured from the last successful send, so a client that keeps sending requests
// sends no keepalive.
constexpr uint64_t kKeepaliveMs = 20000;
constexpr uint64_t kFlushMs = 1000;
// One deadline for the whole reply, head and payload together, not for each read.
constexpr uint64_t kBlockingReadMs = 5000;
constexpr uint64_t kBlockingRetryMs = 5;
constexpr uint64_t kSendRetryMs = 1;
// A send that cannot go on for this long has lost its peer: waiting longer under the lock would
// hold every guest thread that touches the client.
constexpr uint64_t kSendStallMs = 2000;
// Also the size of the reply buffer in nphb_connect; a longer body is refused before any of it is
// read.
constexpr uint32_t kBlockingPayloadMax = 64;
// Reads and dispatches of one pump, so a server that never stops sending cannot hold a guest thread.
constexpr uint32_t kPumpRounds = 16;

// Null means the steady clock; nphb_set_clock puts another time source in its place for every
// timeout here.
uint64_t (*g_clock)() = nullptr;
NphbState g_state;

uint64_t steady_ms() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void sleep_ms(uint64_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

enum SendResult { SEND_OK, SEND_FAILED, SEND_STALLED };

// Sends the whole range or says why not. The stall timer starts at the first refusal and is
// cleared by each byte accepted, so the limit is on time without progress: a peer that takes 100
// of 300 bytes, pauses 1500 ms and takes the rest still gives SEND_OK. A zero length returns
// SEND_OK without touching data, so the keepalive can pass a null payload.
SendResult send_all(NphbState& s, const uint8_t* data, uint32_t length) {
    uint64_t stalled_since = 0;
    while (length) {
        int64_t r = host_net_send(s.socket, data, length, nullptr);
        if (r == -NET_EAGAIN) {
            uint64_t now = nphb_now_ms();
            if (!stalled_since) stalled_since = now;
            if (now - stalled_since > kSendStallMs) return SEND_STALLED;
            sleep_ms(kSendRetryMs);
            continue;
        }
        if (r <= 0) return SEND_FAILED;
        stalled_since = 0;
        data += r;
        length -= static_cast<uint32_t>(r);
    }
    return SEND_OK;
}

// Can be called again on a closed state: the handle is reset to HOST_SOCKET_NONE, so it is not
// closed twice.
void close_socket(NphbState& s) {
    if (s.socket != HOST_SOCKET_NONE) host_net_close(s.socket);
    s.socket = HOST_SOCKET_NONE;
    s.connected.store(false);
}

// Called with the lock held; completes every pending request, the lock released around each.
void lose_connection(std::unique_lock<std::mutex>& hold) {
    NphbState& s = g_state;
    std::printf("[nphb] connection lost\n");
    // The connected flag must fall before the first completion runs: a completion that calls
    // nphb_request is then refused instead of filling a slot this loop is walking over.
    close_socket(s);
    s.rx_fill = 0;
    for (NphbPending& p : s.pending) {
        if (!p.request_id) continue;
        // The entry is copied and its slot freed before the lock goes, so no other path can
        // complete the same request a second time.
        NphbPending taken = p;
        p = {};
        hold.unlock();
        // Type 0 with no payload is how a completion learns that no answer will come.
        NphbFrame empty{0, 0, nullptr, 0};
        if (taken.done) taken.done(&empty, taken.user);
        hold.lock();
    }
}

// The frame writer with the lock held; a stalled send is a loss.
int send_frame_locked(std::unique_lock<std::mutex>& hold, uint8_t type, uint32_t id, const void* payload,
                      uint32_t length) {
    NphbState& s = g_state;
    uint8_t head[NPHB_HEAD + NPHB_ID_BYTES];
    // A head length of 0 means the payload does not fit in a frame, so nothing has been sent yet
    // and the stream is intact.
    uint32_t head_length = nphb_frame_head(head, type, id, length);
    if (!head_length || s.socket == HOST_SOCKET_NONE) return -1;
    SendResult r = send_all(s, head, head_length);
    if (r == SEND_OK) {
        s.last_send_ms = nphb_now_ms();
        r = send_all(s, static_cast<const uint8_t*>(payload), length);
    }
    if (r == SEND_OK) {
        s.last_send_ms = nphb_now_ms();
        return 0;
    }
    // Only a stall on an established connection runs the completions, which releases the lock for
    // a while, so callers must not rely on state read before the call once it returns -1. During
    // the hello, connected is still false and nphb_connect closes the socket itself.
    if (r == SEND_STALLED && s.connected.load()) lose_connection(hold);
    return -1;
}

// Cuts the text at its first colon, in place, so host is left ready for the resolver; it must hold
// kServerTextMax + 1 bytes, and longer text is truncated. "name:5000" gives "name" and 5000, while
// "name" or "name:0" gives the default port.
bool split_server(const char* text, char* host, uint16_t* port) {
    std::snprintf(host, kServerTextMax + 1, "%s", text);
    *port = NPHB_SERVER_PORT_DEFAULT;
    char* colon = std::strchr(host, ':');
    if (!colon) return true;
    *colon = 0;
    uint32_t value = 0;
    if (ipv4_parse_port(colon + 1, SIZE_MAX, &value) && value)
        *port = static_cast<uint16_t>(value);
    else
        std::printf("[nphb] NPHB_SERVER port \"%s\" is not a port (1-65535): %u kept\n", colon + 1,
                    NPHB_SERVER_PORT_DEFAULT);
    return true;
}

// Fixed-width fields: communication id, online id, then the P2P port in big-endian. The memset
// pads short texts with zeros, and a text that fills its field has no terminator. A null comm_id
// leaves its field zero.
void hello_payload(const char* comm_id, uint8_t* out) {
    std::memset(out, 0, NPHB_HELLO_BYTES);
    if (comm_id) std::memcpy(out, comm_id, strnlen(comm_id, NPHB_COMM_ID_BYTES));
    const char* id = nphb_online_id();
    std::memcpy(out + NPHB_COMM_ID_BYTES, id, strnlen(id, NPHB_ONLINE_ID_BYTES));
    nphb_put16(out + NPHB_COMM_ID_BYTES + NPHB_ONLINE_ID_BYTES, nphb_p2p_port());
}

// Reads the receive buffer full or until the socket would block; false on a loss.
bool read_some(NphbState& s, bool* would_block) {
    *would_block = false;
    // Leaving the loop with a full buffer keeps would_block false, which tells nphb_poll that more
    // may be waiting and another round is due.
    while (s.rx_fill < NPHB_RX_BYTES) {
        int64_t r = host_net_receive(s.socket, s.rx + s.rx_fill, NPHB_RX_BYTES - s.rx_fill, 0, nullptr);
        if (r == -NET_EAGAIN) {
            *would_block = true;
            return true;
        }
        // Zero is the peer closing the stream, so it counts as a loss like an error does.
        if (r <= 0) return false;
        s.rx_fill += static_cast<uint32_t>(r);
    }
    return true;
}

} // namespace

// Steps 8 and 9 of a pump: every whole frame handed on, the rest moved to the front.
void nphb_dispatch(std::unique_lock<std::mutex>& hold) {
    NphbState& s = g_state;
    uint32_t at = 0;
    // Tested again after each handler, because the lock was released and the connection may have
    // been lost meanwhile.
    while (s.connected.load()) {
        NphbSplit f;
        uint32_t used = nphb_split_next(s.rx + at, s.rx_fill - at, &f);
        if (!used) break;
        at += used;
        if (f.skip) continue;
        NphbPending found{};
        if (f.request_id) {
            for (NphbPending& p : s.pending)
                if (p.request_id == f.request_id) {
                    found = p;
                    // Freed before the completion runs, so the completion can start a new request
                    // in this slot and a repeated answer with the same id finds nothing.
                    p = {};
                    break;
                }
        }
        if (nphb_trace_on()) std::printf("[nphb] <- %02X req %u (%u B)\n", f.type, f.request_id, f.length);
        // Loaded for each frame, so a handler changed by a callback applies from the next frame
        // on.
        NphbPushFn push = s.push.load();
        bool to_push = !f.request_id && push;
        if (!to_push && !found.done) continue;
        // The handler runs without the lock, which is what guards s.rx, so it gets its own copy.
        // The copy is freed after the call; a handler that needs the bytes later must copy them.
        std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[f.length ? f.length : 1]);
        if (!copy) continue;
        if (f.length) std::memcpy(copy.get(), f.payload, f.length);
        NphbFrame frame{f.type, f.request_id, copy.get(), f.length};
        hold.unlock();
        if (to_push)
            push(&frame);
        else
            found.done(&frame, found.user);
        hold.lock();
    }
    // A loss has set rx_fill to 0, and subtracting the bytes already consumed would wrap it to a
    // huge count.
    if (!s.connected.load()) return;
    std::memmove(s.rx, s.rx + at, s.rx_fill - at);
    s.rx_fill -= at;
}

NphbState& nphb_state() {
    return g_state;
}

uint64_t nphb_now_ms() {
    return g_clock ? g_clock() : steady_ms();
}

void nphb_set_clock(uint64_t (*now_ms)()) {
    g_clock = now_ms;
}

int nphb_connected() {
    return g_state.connected.load();
}

// Set by the hello answer and cleared only by nphb_reset, so a lost connection leaves the last
// value in place.
uint8_t nphb_server_caps() {
    return g_state.caps;
}

uint32_t nphb_user_id() {
    return g_state.user_id;
}

// The address is in network byte order, as the server sent it; a null pointer is ignored.
void nphb_public_ip(uint32_t* out_be) {
    if (out_be) *out_be = g_state.public_ip_be;
}

void nphb_set_push_handler(NphbPushFn fn) {
    g_state.push.store(fn);
}

void nphb_set_poll_hook(NphbPollHookFn fn) {
    g_state.poll_hook.store(fn);
}

// Takes the lock, so code that already holds it must use send_frame_locked. Push handlers and
// completions run unlocked and may call this.
int nphb_send_frame(uint8_t type, uint32_t request_id, const void* payload, uint32_t length) {
    std::unique_lock<std::mutex> hold(g_state.lock);
    return send_frame_locked(hold, type, request_id, payload, length);
}

// Returns the body length, request id included, or -1 on a timeout, a loss or an oversized body.
// It takes no lock because nphb_connect calls it with the lock held. The type is stored before the
// payload arrives, so it can be set even when the result is -1.
int32_t nphb_recv_blocking(uint8_t* out_type, uint8_t* buffer) {
    NphbState& s = g_state;
    uint64_t deadline = nphb_now_ms() + kBlockingReadMs;
    auto read_exact = [&](uint8_t* to, uint32_t n) {
        while (n) {
            int64_t r = host_net_receive(s.socket, to, n, 0, nullptr);
            if (r == -NET_EAGAIN) {
                if (nphb_now_ms() >= deadline) return false;
                sleep_ms(kBlockingRetryMs);
                continue;
            }
            if (r <= 0) return false;
            to += r;
            n -= static_cast<uint32_t>(r);
        }
        return true;
    };
    uint8_t head[NPHB_HEAD];
    if (!read_exact(head, NPHB_HEAD)) return -1;
    uint32_t length = nphb_be16(head + 1);
    if (length > kBlockingPayloadMax) return -1;
    *out_type = head[0];
    if (length && !read_exact(buffer, length)) return -1;
    return static_cast<int32_t>(length);
}

int nphb_connect(const char* comm_id) {
    NphbState& s = g_state;
    if (!nphb_online()) return -1;
    if (s.connected.load()) return 0;
    // Set before the work starts and left set on failure, so later calls return -1 without
    // touching the network until nphb_reset. This also rules out a reconnect after a loss.
    if (s.attempted.exchange(true)) return -1;
    char host[kServerTextMax + 1];
    uint16_t port;
    // nphb_online has already found NPHB_SERVER set, so the text is not null here.
    split_server(env_get("NPHB_SERVER"), host, &port);
    uint32_t ip = 0;
    if (!host_net_start() || !host_net_resolve(host, &ip)) {
        std::printf("[nphb] cannot resolve %s -- NP stays offline\n", host);
        return -1;
    }
    std::unique_lock<std::mutex> hold(s.lock);
    if (host_net_open(HOST_SOCKET_STREAM, 0, &s.socket) != 0) {
        s.socket = HOST_SOCKET_NONE;
        return -1;
    }
    s.server_ip = ip;
    s.server_port = port;
    if (host_net_connect(s.socket, {ip, port}) != 0) {
        std::printf("[nphb] could not reach %s:%u -- NP stays offline\n", host, port);
        close_socket(s);
        return -1;
    }
    host_net_set_option(s.socket, HOST_OPT_NO_DELAY, 1, 0);
    // From here on the sends and reads depend on -NET_EAGAIN to run their own time limits; on a
    // blocking socket a silent server would hold them past those limits.
    host_net_set_nonblocking(s.socket, true);
    uint8_t hello[NPHB_HELLO_BYTES];
    hello_payload(comm_id, hello);
    // The hello carries a non-zero request id, so its answer starts with an id that the parsing
    // below skips.
    if (send_frame_locked(hold, NPHB_HELLO, s.next_id++, hello, sizeof hello) != 0) {
        close_socket(s);
        return -1;
    }
    uint8_t type = 0, reply[kBlockingPayloadMax];
    int32_t n = nphb_recv_blocking(&type, reply);
    const char* id = nphb_online_id();
    // The sizes are cast to signed so that a result of -1 fails the test instead of comparing as a
    // huge unsigned number.
    if (type == NPHB_HELLO_ACK && n >= static_cast<int32_t>(NPHB_ID_BYTES + NPHB_HELLO_ACK_MIN)) {
        const uint8_t* p = reply + NPHB_ID_BYTES;
        s.user_id = nphb_be32(p);
        std::memcpy(&s.public_ip_be, p + 4, 4);
        s.token = nphb_be32(p + 8);
        s.caps = p[12];
        s.rx_fill = 0;
        // Stored last, so a thread that sees connected also sees the user id, token and caps
        // written above.
        s.connected.store(true);
        std::printf("[nphb] connected to %s:%u as \"%s\" (%s), user %u, seen from %u.%u.%u.%u, p2p port %u\n",
                    host, port, id, comm_id ? comm_id : "", s.user_id, p[4], p[5], p[6], p[7],
                    nphb_p2p_port());
        return 0;
    }
    if (type == NPHB_ERROR && n >= static_cast<int32_t>(NPHB_ID_BYTES + NPHB_ERROR_MIN) &&
        nphb_be32(reply + NPHB_ID_BYTES) == NPHB_ERROR_ID_IN_USE)
        std::printf("[nphb] %s:%u: another player there is already \"%s\" -- set PS3_NP_ONLINE_ID. NP stays "
                    "offline\n",
                    host, port, id);
    else
        std::printf("[nphb] no HELLO_ACK from %s:%u -- NP stays offline\n", host, port);
    close_socket(s);
    return -1;
}

// Returns the request id, or 0 if nothing was sent, in which case done is not registered. The lock
// is held from the send until the slot is filled, so the pump cannot dispatch the answer before
// its entry exists.
uint32_t nphb_request(uint8_t type, const void* payload, uint32_t length, NphbCompletionFn done,
                      uint64_t user) {
    NphbState& s = g_state;
    uint32_t id = 0;
    {
        std::unique_lock<std::mutex> hold(s.lock);
        NphbPending* slot = nullptr;
        for (NphbPending& p : s.pending)
            if (!p.request_id) {
                slot = &p;
                break;
            }
        if (s.connected.load() && slot) {
            uint32_t next = s.next_id++;
            if (send_frame_locked(hold, type, next, payload, length) == 0) {
                // The slot may have been taken while a loss released the lock; a sent frame means none.
                *slot = {next, done, user};
                id = next;
            }
        }
    }
    if (nphb_trace_on())
        std::printf("[nphb] -> %02X req %u (%u B)%s\n", type, id, length, id ? "" : " NOT SENT");
    return id;
}

void nphb_poll() {
    NphbState& s = g_state;
    // Turns away a second thread and also a hook or completion that calls nphb_poll from inside
    // the pump.
    if (s.polling.exchange(true)) return;
    if (NphbPollHookFn hook = s.poll_hook.load()) hook();
    // Runs before the lock below is taken, since it takes the same non-recursive mutex itself.
    if (s.sender.load() && s.connected.load()) nphb_udp_pump();
    uint64_t now = nphb_now_ms();
    if (now - s.last_flush_ms > kFlushMs && nphb_online()) {
        s.last_flush_ms = now;
        std::fflush(stdout);
    }
    if (s.connected.load()) {
        std::unique_lock<std::mutex> hold(s.lock);
        // The clock is read again because the hook and the UDP work may have taken time since now
        // was read.
        if (nphb_now_ms() - s.last_send_ms > kKeepaliveMs)
            send_frame_locked(hold, NPHB_KEEPALIVE, 0, nullptr, 0);
        for (uint32_t round = 0; round < kPumpRounds && s.connected.load(); round++) {
            bool would_block = false;
            if (!read_some(s, &would_block)) {
                lose_connection(hold);
                break;
            }
            if (would_block && s.rx_fill < NPHB_HEAD) break;
            nphb_dispatch(hold);
            // The socket is drained and its whole frames are out; any partial frame waits in the
            // buffer for the next pump.
            if (would_block) break;
        }
    }
    s.polling.store(false);
}

// Pending requests are dropped without calling their completions, unlike in a connection loss. The
// P2P sender stays installed, but its registration is forgotten, so it registers again after the
// next connect.
void nphb_reset() {
    NphbState& s = g_state;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        close_socket(s);
        s.attempted.store(false);
        s.user_id = s.public_ip_be = s.token = 0;
        s.caps = 0;
        s.server_ip = 0;
        s.server_port = 0;
        // Ids start at 1 because 0 marks a free slot and a frame without an id.
        s.next_id = 1;
        s.last_send_ms = 0;
        s.rx_fill = 0;
        for (NphbPending& p : s.pending)
            p = {};
        for (NphbPeer& p : s.peers)
            p = {};
        s.registered.store(false);
        s.next_register_ms.store(0);
        s.last_flush_ms = 0;
    }
    s.push.store(nullptr);
    s.poll_hook.store(nullptr);
    nphb_settings_reset();
}
