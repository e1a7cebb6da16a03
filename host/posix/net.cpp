/*
 * Gives IPv4 sockets to a guest whose error numbers follow BSD. Calls with an integer result
 * return 0 or a count, or minus the guest's error number, which failure() makes from errno.
 * Addresses cross in host byte order. Transfers, connects and polls go on waiting after a signal
 * instead of reporting it. The blocking mode decides how EAGAIN reads, so host_net_set_nonblocking
 * also changes which error the guest sees.
 */
#include "host/net.h"
#include "host/net_poll.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

struct ErrorPair {
    int host;
    NetError guest;
};

// Linux numbers most of these differently from the guest's BSD numbering.
constexpr ErrorPair kErrors[] = {
    {EAGAIN, NET_EAGAIN},           {EINPROGRESS, NET_EINPROGRESS},     {EALREADY, NET_EALREADY},
    {ENOTSOCK, NET_ENOTSOCK},       {EMSGSIZE, NET_EMSGSIZE},           {ENOPROTOOPT, NET_ENOPROTOOPT},
    {EOPNOTSUPP, NET_EOPNOTSUPP},   {EADDRINUSE, NET_EADDRINUSE},       {EADDRNOTAVAIL, NET_EADDRNOTAVAIL},
    {ENETUNREACH, NET_ENETUNREACH}, {ECONNABORTED, NET_ECONNABORTED},   {ECONNRESET, NET_ECONNRESET},
    {ENOBUFS, NET_ENOBUFS},         {EISCONN, NET_EISCONN},             {ENOTCONN, NET_ENOTCONN},
    {ETIMEDOUT, NET_ETIMEDOUT},     {ECONNREFUSED, NET_ECONNREFUSED},   {EHOSTUNREACH, NET_EHOSTUNREACH},
    {EBADF, NET_EBADF},             {EACCES, NET_EACCES},               {EFAULT, NET_EFAULT},
    {EINVAL, NET_EINVAL},           {EMFILE, NET_EMFILE},
};

// An errno outside the table, such as EPIPE, becomes NET_EINVAL. So does 0, so callers must rule
// out success first.
int32_t guest_error(int e) {
    for (const ErrorPair& p : kErrors)
        if (p.host == e) return p.guest;
    return NET_EINVAL;
}

int fd_of(HostSocket s) { return static_cast<int>(s); }

bool blocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && !(flags & O_NONBLOCK);
}

// Minus the guest number of errno. A blocking socket's EAGAIN is its time-out running out.
int32_t failure(int fd) {
    // Saved first, since fcntl in blocking() may overwrite errno. Callers without a socket pass
    // -1, and EAGAIN then stays EAGAIN.
    int e = errno;
    if (e == EAGAIN && fd >= 0 && blocking(fd)) return -NET_ETIMEDOUT;
    return -guest_error(e);
}

sockaddr_in to_host(HostNetAddr a) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(a.port);
    s.sin_addr.s_addr = htonl(a.ip);
    return s;
}

HostNetAddr from_host(const sockaddr_in& s) { return {ntohl(s.sin_addr.s_addr), ntohs(s.sin_port)}; }

using Clock = std::chrono::steady_clock;

int ms_since(Clock::time_point start) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// poll(2) that goes on after a signal with the time it has left.
int poll_left(pollfd* fds, nfds_t n, int timeout_ms) {
    auto start = Clock::now();
    for (;;) {
        int left = timeout_ms;
        // Zero and negative values reach poll as they are: no wait, and a wait without end. Of 500
        // ms, a signal after 200 leaves 300.
        if (timeout_ms > 0) {
            left = timeout_ms - ms_since(start);
            if (left < 0) left = 0;
        }
        int r = poll(fds, n, left);
        if (r >= 0 || errno != EINTR) return r;
    }
}

// The time-out option of a socket in milliseconds; -1 when it has none.
int timeout_of(int fd, int option) {
    timeval tv{};
    socklen_t len = sizeof tv;
    if (getsockopt(fd, SOL_SOCKET, option, &tv, &len) != 0) return -1;
    // 2 s and 500000 microseconds give 2500. The kernel reports no time-out as zero, which poll
    // would take as no wait at all, hence -1. Values beyond int are capped.
    long long ms = static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
    return ms ? static_cast<int>(ms > 0x7FFFFFFF ? 0x7FFFFFFF : ms) : -1;
}

// Runs a blocking transfer. A signal during it makes it wait for the socket with poll for the
// time left of the socket's time-out, then try again without waiting.
template <typename Op> ssize_t transfer(int fd, short events, int timeout_option, Op op) {
    ssize_t r = op(0);
    if (r >= 0 || errno != EINTR) return r;
    int limit = timeout_of(fd, timeout_option);
    auto start = Clock::now();
    for (;;) {
        int left = limit < 0 ? -1 : limit - ms_since(start);
        if (limit >= 0 && left <= 0) {
            errno = EAGAIN;  // the time-out of a blocking socket
            return -1;
        }
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, left);
        if (n < 0 && errno != EINTR) return -1;
        // Time run out or another signal: the top of the loop works out what is left and, at zero,
        // ends with EAGAIN, which failure() reports as a time-out.
        if (n <= 0) continue;
        // Another thread may have taken the data since the poll. An op that passes the flag on
        // then gets EAGAIN, and the loop waits again within the limit.
        r = op(MSG_DONTWAIT);
        if (r >= 0 || (errno != EINTR && errno != EAGAIN)) return r;
    }
}

// Fits only calls that return 0 on success, and must run before anything else changes errno.
int32_t check(int fd, int r) { return r == 0 ? 0 : failure(fd); }

int32_t set_int(int fd, int level, int option, int value) {
    return check(fd, setsockopt(fd, level, option, &value, sizeof value));
}

int32_t set_timeout(int fd, int option, int32_t ms) {
    // 1500 gives 1 s and 500000 microseconds; 0 means no time-out.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    return check(fd, setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv));
}

} // namespace

bool host_net_start() { return true; }

int32_t host_net_open(HostSocketKind kind, int32_t protocol, HostSocket* out) {
    int type = kind == HOST_SOCKET_STREAM ? SOCK_STREAM : SOCK_DGRAM;
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) return failure(-1);
    *out = fd;
    return 0;
}

void host_net_close(HostSocket s) { close(fd_of(s)); }

// Wakes threads blocked on the socket but keeps the descriptor, so its number cannot pass to
// another file before host_net_close.
void host_net_interrupt(HostSocket s) { shutdown(fd_of(s), SHUT_RDWR); }

int32_t host_net_bind(HostSocket s, HostNetAddr at) {
    sockaddr_in a = to_host(at);
    return check(fd_of(s), bind(fd_of(s), reinterpret_cast<sockaddr*>(&a), sizeof a));
}

int32_t host_net_listen(HostSocket s, int32_t backlog) { return check(fd_of(s), listen(fd_of(s), backlog)); }

int32_t host_net_accept(HostSocket s, HostSocket* out, HostNetAddr* peer) {
    int fd = fd_of(s);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ssize_t r = transfer(fd, POLLIN, SO_RCVTIMEO, [&](int) {
        // accept4 overwrites len, so each attempt sets it anew.
        len = sizeof a;
        // On Linux the new socket starts out blocking even when the listener is not.
        return static_cast<ssize_t>(accept4(fd, reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC));
    });
    if (r < 0) return failure(fd);
    *out = r;
    if (peer) *peer = from_host(a);
    return 0;
}

int32_t host_net_connect(HostSocket s, HostNetAddr to) {
    int fd = fd_of(s);
    sockaddr_in a = to_host(to);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return 0;
    if (errno != EINTR) return failure(fd);
    // The connection goes on after a signal: wait for its outcome.
    pollfd p{fd, POLLOUT, 0};
    // A second connect would report EALREADY or the like, not the outcome. Writable means settled,
    // well or badly, and the pending error tells which: a refusal returns -NET_ECONNREFUSED, and 0
    // means connected.
    int ready = poll_left(&p, 1, timeout_of(fd, SO_SNDTIMEO));
    if (ready < 0) return failure(fd);
    if (ready == 0) return -NET_ETIMEDOUT;
    int32_t pending = 0;
    host_net_get_option(s, HOST_OPT_ERROR, &pending);
    return -pending;
}

// how reaches the kernel unchanged: 0 ends receiving, 1 sending, 2 both.
int32_t host_net_shutdown(HostSocket s, int32_t how) { return check(fd_of(s), shutdown(fd_of(s), how)); }

int64_t host_net_send(HostSocket s, const void* data, size_t size, const HostNetAddr* to) {
    int fd = fd_of(s);
    sockaddr_in a{};
    if (to) a = to_host(*to);
    ssize_t r = transfer(fd, POLLOUT, SO_SNDTIMEO, [&](int flags) {
        // Without MSG_NOSIGNAL, sending on a broken stream raises SIGPIPE, which by default ends
        // the process. The count returned may be less than size, and the rest is then left to the
        // caller.
        return sendto(fd, data, size, flags | MSG_NOSIGNAL, to ? reinterpret_cast<sockaddr*>(&a) : nullptr,
                      to ? sizeof a : 0);
    });
    return r < 0 ? failure(fd) : r;
}

int64_t host_net_receive(HostSocket s, void* data, size_t size, int flags, HostNetAddr* from, bool* cut) {
    int fd = fd_of(s);
    int host_flags = (flags & HOST_NET_WAIT_ALL ? MSG_WAITALL : 0) | (flags & HOST_NET_PEEK ? MSG_PEEK : 0);
    sockaddr_in a{};
    msghdr m{};
    iovec io{data, size};
    ssize_t r = transfer(fd, POLLIN, SO_RCVTIMEO, [&](int more) {
        // recvmsg writes the name length and flags back into m, so a retry must start afresh.
        m = msghdr{};
        m.msg_name = &a;
        m.msg_namelen = sizeof a;
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        return recvmsg(fd, &m, host_flags | more);
    });
    if (r < 0) return failure(fd);
    // A connected TCP stream supplies no sender, so the length comes back 0 and the caller gets a
    // zero address.
    if (from) *from = m.msg_namelen >= sizeof a ? from_host(a) : HostNetAddr{0, 0};
    // A 100-byte datagram read into 64 bytes returns 64 with cut true.
    if (cut) *cut = (m.msg_flags & MSG_TRUNC) != 0;
    return r;
}

int32_t host_net_local_address(HostSocket s, HostNetAddr* out) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd_of(s), reinterpret_cast<sockaddr*>(&a), &len) != 0) return failure(fd_of(s));
    *out = from_host(a);
    return 0;
}

int32_t host_net_peer_address(HostSocket s, HostNetAddr* out) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getpeername(fd_of(s), reinterpret_cast<sockaddr*>(&a), &len) != 0) return failure(fd_of(s));
    *out = from_host(a);
    return 0;
}

int32_t host_net_set_option(HostSocket s, HostNetOption option, int32_t value, int32_t value2) {
    int fd = fd_of(s);
    switch (option) {
    case HOST_OPT_REUSE_ADDRESS: return set_int(fd, SOL_SOCKET, SO_REUSEADDR, value);
    case HOST_OPT_KEEP_ALIVE: return set_int(fd, SOL_SOCKET, SO_KEEPALIVE, value);
    case HOST_OPT_BROADCAST: return set_int(fd, SOL_SOCKET, SO_BROADCAST, value);
    case HOST_OPT_LINGER: {
        // value switches lingering on and value2 is its time in seconds; the other options ignore
        // value2.
        linger l{value != 0, value2};
        return check(fd, setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l));
    }
    // Linux doubles the size it is given, within its limits, and host_net_get_option reports the
    // doubled one: 8192 reads back as 16384.
    case HOST_OPT_SEND_BUFFER: return set_int(fd, SOL_SOCKET, SO_SNDBUF, value);
    case HOST_OPT_RECEIVE_BUFFER: return set_int(fd, SOL_SOCKET, SO_RCVBUF, value);
    case HOST_OPT_SEND_TIMEOUT: return set_timeout(fd, SO_SNDTIMEO, value);
    case HOST_OPT_RECEIVE_TIMEOUT: return set_timeout(fd, SO_RCVTIMEO, value);
    case HOST_OPT_NO_DELAY: return set_int(fd, IPPROTO_TCP, TCP_NODELAY, value);
    case HOST_OPT_ERROR: break;
    }
    return -NET_EINVAL;
}

int32_t host_net_get_option(HostSocket s, HostNetOption option, int32_t* value) {
    int fd = fd_of(s), host_option;
    switch (option) {
    case HOST_OPT_SEND_BUFFER: host_option = SO_SNDBUF; break;
    case HOST_OPT_RECEIVE_BUFFER: host_option = SO_RCVBUF; break;
    case HOST_OPT_ERROR: host_option = SO_ERROR; break;
    default: return -NET_EINVAL;
    }
    int v = 0;
    socklen_t len = sizeof v;
    // Reading SO_ERROR also clears it, so a second read gives 0. Below, 0 must bypass guest_error,
    // which would turn it into NET_EINVAL.
    if (getsockopt(fd, SOL_SOCKET, host_option, &v, &len) != 0) return failure(fd);
    *value = option == HOST_OPT_ERROR && v ? guest_error(v) : v;
    return 0;
}

int32_t host_net_set_nonblocking(HostSocket s, bool on) {
    int fd = fd_of(s);
    // The flags are read and written back so that those other than O_NONBLOCK survive.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return failure(fd);
    return check(fd, fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK));
}

namespace {
constexpr HostPollBits kPollBits = {POLLIN, POLLOUT, POLLERR, POLLHUP, POLLNVAL};
} // namespace

int32_t host_net_poll(HostPollEntry* entries, uint32_t count, int32_t timeout_ms) {
    constexpr uint32_t kMax = 64;
    // Refused before an entry is touched, as fds has room for 64.
    if (count > kMax) return -NET_EINVAL;
    pollfd fds[kMax];
    for (uint32_t i = 0; i < count; i++)
        fds[i] = {fd_of(entries[i].socket),
                  static_cast<short>(host_poll_events(entries[i].want, kPollBits)),
                  0};
    int r = poll_left(fds, count, timeout_ms < 0 ? -1 : timeout_ms);
    if (r < 0) return failure(-1);
    // Counted from the translated bits, not from r, so the result matches the entries whose seen
    // is not 0. seen is written for each entry, also after a time-out, so no old value remains.
    int32_t showing = 0;
    for (uint32_t i = 0; i < count; i++) {
        entries[i].seen = host_poll_seen(fds[i].revents, kPollBits);
        showing += entries[i].seen != 0;
    }
    return showing;
}

bool host_net_resolve(const char* name, uint32_t* ip) {
    addrinfo hints{};
    // Asking for IPv4 only is what makes the sockaddr_in cast below valid. The first address found
    // is taken, and on failure ip is left alone.
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0 || !found) return false;
    *ip = ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(found);
    return true;
}

bool host_net_host_name(char* out, size_t size) {
    // POSIX lets gethostname cut a long name without ending it, so the last byte is set to 0. Size
    // 0 has to be refused first, or out[size - 1] would lie outside the buffer.
    if (!size || gethostname(out, size) != 0) return false;
    out[size - 1] = 0;
    return true;
}
