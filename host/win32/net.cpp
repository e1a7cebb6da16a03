/*
 * Maps the host socket calls onto Winsock for IPv4. Addresses and ports are in host byte order
 * outside and are swapped on the way in and out. Most calls return 0 or a count on success and a
 * negated guest error number on failure, taken from the thread's last Winsock error. Winsock is
 * started on demand by opening a socket, resolving a name or asking for the host name, so the
 * other calls rely on a socket opened here.
 */
#include "host/net.h"
#include "host/net_poll.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <mutex>

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace {

constexpr int kWinsockBase = 10000;

// Winsock numbers its errors as the guest's plus 10000.
int32_t guest_number(int code) {
    // WSAEWOULDBLOCK, 10035, becomes 35. Codes outside 10000 to 10099, such as the resolver's
    // 11001, become NET_EINVAL.
    int n = code - kWinsockBase;
    return n >= 0 && n <= 99 ? n : NET_EINVAL;
}

// Must run straight after the failed call, since another Winsock call may replace the thread's
// last error.
int32_t failure() { return -guest_number(WSAGetLastError()); }

SOCKET sock_of(HostSocket s) { return static_cast<SOCKET>(s); }

sockaddr_in to_host(HostNetAddr a) {
    // Zeroed first so that the structure's padding bytes are 0.
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(a.port);
    s.sin_addr.s_addr = htonl(a.ip);
    return s;
}

HostNetAddr from_host(const sockaddr_in& s) { return {ntohl(s.sin_addr.s_addr), ntohs(s.sin_port)}; }

int32_t check(int r) { return r == 0 ? 0 : failure(); }

int32_t set_value(SOCKET s, int level, int option, const void* value, int size) {
    return check(setsockopt(s, level, option, static_cast<const char*>(value), size));
}

int32_t set_int(SOCKET s, int level, int option, int value) { return set_value(s, level, option, &value, sizeof value); }

int32_t set_ms(SOCKET s, int option, int32_t ms) {
    // Winsock takes socket timeouts as a DWORD of milliseconds, not as a timeval; 0 means no
    // timeout.
    DWORD v = static_cast<DWORD>(ms);
    return set_value(s, SOL_SOCKET, option, &v, sizeof v);
}

// getsockname and getpeername share this signature, so one helper serves both.
int32_t address_of(SOCKET s, HostNetAddr* out, int (WSAAPI* query)(SOCKET, sockaddr*, int*)) {
    sockaddr_in a{};
    int len = sizeof a;
    if (query(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) return failure();
    *out = from_host(a);
    return 0;
}

} // namespace

bool host_net_start() {
    static std::once_flag once;
    static bool started = false;
    // Runs once per process, and threads arriving meanwhile wait for it. A failed start is
    // remembered and not retried.
    std::call_once(once, [] {
        WSADATA data;
        started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    });
    return started;
}

int32_t host_net_open(HostSocketKind kind, int32_t protocol, HostSocket* out) {
    // The result can be ignored: without a started Winsock, socket() itself fails and its error is
    // returned.
    host_net_start();
    SOCKET s = socket(AF_INET, kind == HOST_SOCKET_STREAM ? SOCK_STREAM : SOCK_DGRAM, protocol);
    if (s == INVALID_SOCKET) return failure();
    if (kind == HOST_SOCKET_DATAGRAM) {
        // An ICMP port-unreachable answer would otherwise fail the next receive.
        BOOL report = FALSE;
        DWORD returned = 0;
        // A refusal is not treated as an error; the socket is still handed out.
        WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
    }
    *out = static_cast<HostSocket>(s);
    return 0;
}

void host_net_close(HostSocket s) { closesocket(sock_of(s)); }

void host_net_interrupt(HostSocket s) {
    // Shutdown ends both directions and CancelIoEx cancels requests pending on the socket,
    // whichever thread issued them. The socket stays open, so host_net_close is still due.
    shutdown(sock_of(s), SD_BOTH);
    CancelIoEx(reinterpret_cast<HANDLE>(sock_of(s)), nullptr);
}

int32_t host_net_bind(HostSocket s, HostNetAddr at) {
    sockaddr_in a = to_host(at);
    return check(bind(sock_of(s), reinterpret_cast<sockaddr*>(&a), sizeof a));
}

int32_t host_net_listen(HostSocket s, int32_t backlog) { return check(listen(sock_of(s), backlog)); }

int32_t host_net_accept(HostSocket s, HostSocket* out, HostNetAddr* peer) {
    sockaddr_in a{};
    int len = sizeof a;
    SOCKET n = accept(sock_of(s), reinterpret_cast<sockaddr*>(&a), &len);
    if (n == INVALID_SOCKET) return failure();
    *out = static_cast<HostSocket>(n);
    // The peer's address is optional; pass null to skip it.
    if (peer) *peer = from_host(a);
    return 0;
}

int32_t host_net_connect(HostSocket s, HostNetAddr to) {
    sockaddr_in a = to_host(to);
    return check(connect(sock_of(s), reinterpret_cast<sockaddr*>(&a), sizeof a));
}

int32_t host_net_shutdown(HostSocket s, int32_t how) { return check(shutdown(sock_of(s), how)); }

int64_t host_net_send(HostSocket s, const void* data, size_t size, const HostNetAddr* to) {
    // Winsock lengths are ints, so larger sizes are clamped. The return value tells the caller how
    // much was really taken.
    int n = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size);
    sockaddr_in a{};
    if (to) a = to_host(*to);
    // Without a target the data goes to the connected peer.
    int r = sendto(sock_of(s), static_cast<const char*>(data), n, 0, to ? reinterpret_cast<sockaddr*>(&a) : nullptr,
                   to ? sizeof a : 0);
    return r == SOCKET_ERROR ? failure() : r;
}

int64_t host_net_receive(HostSocket s, void* data, size_t size, int flags, HostNetAddr* from, bool* cut) {
    int n = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size);
    int host_flags = (flags & HOST_NET_WAIT_ALL ? MSG_WAITALL : 0) | (flags & HOST_NET_PEEK ? MSG_PEEK : 0);
    sockaddr_in a{};
    int len = sizeof a;
    int r = recvfrom(sock_of(s), static_cast<char*>(data), n, host_flags, reinterpret_cast<sockaddr*>(&a), &len);
    if (cut) *cut = false;
    if (r == SOCKET_ERROR) {
        // A datagram longer than the buffer arrives cut, as on other hosts.
        if (WSAGetLastError() != WSAEMSGSIZE) return failure();
        // Winsock fills the buffer and then reports an error; here it becomes a normal result. A
        // 300-byte datagram read into 100 bytes returns 100 with cut set.
        r = n;
        if (cut) *cut = true;
    }
    // The structure starts zeroed, so a receive that supplies no sender address yields address 0
    // and port 0.
    if (from) *from = len >= static_cast<int>(sizeof a) ? from_host(a) : HostNetAddr{0, 0};
    return r;
}

int32_t host_net_local_address(HostSocket s, HostNetAddr* out) { return address_of(sock_of(s), out, getsockname); }

int32_t host_net_peer_address(HostSocket s, HostNetAddr* out) { return address_of(sock_of(s), out, getpeername); }

int32_t host_net_set_option(HostSocket s, HostNetOption option, int32_t value, int32_t value2) {
    SOCKET h = sock_of(s);
    switch (option) {
    case HOST_OPT_REUSE_ADDRESS: return set_int(h, SOL_SOCKET, SO_REUSEADDR, value);
    case HOST_OPT_KEEP_ALIVE: return set_int(h, SOL_SOCKET, SO_KEEPALIVE, value);
    case HOST_OPT_BROADCAST: return set_int(h, SOL_SOCKET, SO_BROADCAST, value);
    case HOST_OPT_LINGER: {
        // value switches lingering on or off and value2 is the time in seconds; value2 matters for
        // no other option.
        linger l{static_cast<u_short>(value != 0), static_cast<u_short>(value2)};
        return set_value(h, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    case HOST_OPT_SEND_BUFFER: return set_int(h, SOL_SOCKET, SO_SNDBUF, value);
    case HOST_OPT_RECEIVE_BUFFER: return set_int(h, SOL_SOCKET, SO_RCVBUF, value);
    case HOST_OPT_SEND_TIMEOUT: return set_ms(h, SO_SNDTIMEO, value);
    case HOST_OPT_RECEIVE_TIMEOUT: return set_ms(h, SO_RCVTIMEO, value);
    case HOST_OPT_NO_DELAY: return set_int(h, IPPROTO_TCP, TCP_NODELAY, value);
    // The pending error can only be read, so setting it ends in -NET_EINVAL.
    case HOST_OPT_ERROR: break;
    }
    return -NET_EINVAL;
}

int32_t host_net_get_option(HostSocket s, HostNetOption option, int32_t* value) {
    int host_option;
    switch (option) {
    case HOST_OPT_SEND_BUFFER: host_option = SO_SNDBUF; break;
    case HOST_OPT_RECEIVE_BUFFER: host_option = SO_RCVBUF; break;
    case HOST_OPT_ERROR: host_option = SO_ERROR; break;
    // Only the two buffer sizes and the pending error can be read back.
    default: return -NET_EINVAL;
    }
    int v = 0, len = sizeof v;
    if (getsockopt(sock_of(s), SOL_SOCKET, host_option, reinterpret_cast<char*>(&v), &len) != 0) return failure();
    *value = option == HOST_OPT_ERROR && v ? guest_number(v) : v;
    return 0;
}

int32_t host_net_set_nonblocking(HostSocket s, bool on) {
    u_long mode = on ? 1 : 0;
    return check(ioctlsocket(sock_of(s), FIONBIO, &mode));
}

namespace {
// One table for both directions, so the events asked for and those reported use the same bits.
constexpr HostPollBits kPollBits = {POLLRDNORM, POLLWRNORM, POLLERR, POLLHUP, POLLNVAL};
} // namespace

int32_t host_net_poll(HostPollEntry* entries, uint32_t count, int32_t timeout_ms) {
    constexpr uint32_t kMax = 64;
    // The descriptors live in a fixed array on the stack, so larger sets are refused, not split.
    if (count > kMax) return -NET_EINVAL;
    WSAPOLLFD fds[kMax];
    for (uint32_t i = 0; i < count; i++)
        fds[i] = {sock_of(entries[i].socket),
                  static_cast<SHORT>(host_poll_events(entries[i].want, kPollBits)),
                  0};
    // Any negative timeout waits without limit.
    int r = WSAPoll(fds, count, timeout_ms < 0 ? -1 : timeout_ms);
    if (r == SOCKET_ERROR) return failure();
    int32_t showing = 0;
    for (uint32_t i = 0; i < count; i++) {
        entries[i].seen = host_poll_seen(fds[i].revents, kPollBits);
        // Counted from the translated bits, not taken from WSAPoll's result, so the total matches
        // the entries whose seen is nonzero.
        showing += entries[i].seen != 0;
    }
    return showing;
}

bool host_net_resolve(const char* name, uint32_t* ip) {
    // getaddrinfo needs a started Winsock, and a name may be resolved before any socket is opened.
    host_net_start();
    addrinfo hints{};
    // Restricting the family to IPv4 is what makes the cast to sockaddr_in below valid. Only the
    // first address found is used.
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0 || !found) return false;
    *ip = ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(found);
    return true;
}

bool host_net_host_name(char* out, size_t size) {
    // Size 0 is refused first, because the last byte is written below.
    if (!size || !host_net_start() || gethostname(out, static_cast<int>(size)) != 0) return false;
    // Guarantees a terminator even if the name filled the buffer.
    out[size - 1] = 0;
    return true;
}
