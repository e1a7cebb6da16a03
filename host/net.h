#pragma once
// IPv4 sockets of the host, in the terms of the guest's network library: every failure answers the
// guest's own error number (BSD numbering), never the host's. Blocking calls retry after a signal
// with the time they have left.
#include <cstddef>
#include <cstdint>

// The guest's error numbers that the host layer answers; any host error without a counterpart
// answers NET_EINVAL.
enum NetError : int32_t {
    NET_EBADF = 9,
    NET_ENOMEM = 12,
    NET_EACCES = 13,
    NET_EFAULT = 14,
    NET_EINVAL = 22,
    NET_EMFILE = 24,
    NET_EAGAIN = 35,
    NET_EINPROGRESS = 36,
    NET_EALREADY = 37,
    NET_ENOTSOCK = 38,
    NET_EMSGSIZE = 40,
    NET_ENOPROTOOPT = 42,
    NET_EOPNOTSUPP = 45,
    NET_EADDRINUSE = 48,
    NET_EADDRNOTAVAIL = 49,
    NET_ENETUNREACH = 51,
    NET_ECONNABORTED = 53,
    NET_ECONNRESET = 54,
    NET_ENOBUFS = 55,
    NET_EISCONN = 56,
    NET_ENOTCONN = 57,
    NET_ETIMEDOUT = 60,
    NET_ECONNREFUSED = 61,
    NET_EHOSTUNREACH = 65,
};

using HostSocket = intptr_t;
constexpr HostSocket HOST_SOCKET_NONE = -1;

// An IPv4 address and port, both in host order (the address's first byte in the high bits).
struct HostNetAddr {
    uint32_t ip;
    uint16_t port;
};

enum HostSocketKind { HOST_SOCKET_STREAM, HOST_SOCKET_DATAGRAM };

enum HostNetOption {
    HOST_OPT_REUSE_ADDRESS,
    HOST_OPT_KEEP_ALIVE,
    HOST_OPT_BROADCAST,
    HOST_OPT_LINGER,          // value on/off, value2 seconds
    HOST_OPT_SEND_BUFFER,
    HOST_OPT_RECEIVE_BUFFER,
    HOST_OPT_SEND_TIMEOUT,    // milliseconds, 0 no limit
    HOST_OPT_RECEIVE_TIMEOUT, // milliseconds, 0 no limit
    HOST_OPT_NO_DELAY,
    HOST_OPT_ERROR,           // read only: the pending error as a guest number, 0 none
};

// Flags of receives and sends.
constexpr int HOST_NET_WAIT_ALL = 1;
constexpr int HOST_NET_PEEK = 2;

// What a socket is polled for and what it showed.
constexpr uint16_t HOST_POLL_READ = 0x1;
constexpr uint16_t HOST_POLL_WRITE = 0x4;
constexpr uint16_t HOST_POLL_ERROR = 0x8;
constexpr uint16_t HOST_POLL_HANGUP = 0x10;
constexpr uint16_t HOST_POLL_INVALID = 0x20;

struct HostPollEntry {
    HostSocket socket;
    uint16_t want;   // HOST_POLL_READ and HOST_POLL_WRITE
    uint16_t seen;   // any of the five
};

// Starts the host's socket service once; false when it cannot start.
bool host_net_start();

// Each answers 0 (or a count) on success, else minus the guest error number.
int32_t host_net_open(HostSocketKind kind, int32_t protocol, HostSocket* out);
void host_net_close(HostSocket s);
// Wakes every call blocked on the socket and makes later ones fail: the socket is about to close.
void host_net_interrupt(HostSocket s);
int32_t host_net_bind(HostSocket s, HostNetAddr at);
int32_t host_net_listen(HostSocket s, int32_t backlog);
int32_t host_net_accept(HostSocket s, HostSocket* out, HostNetAddr* peer);
int32_t host_net_connect(HostSocket s, HostNetAddr to);
int32_t host_net_shutdown(HostSocket s, int32_t how);
// To `to`, or over the connection when it is null: bytes sent.
int64_t host_net_send(HostSocket s, const void* data, size_t size, const HostNetAddr* to);
// Bytes received, the source in `from` when given; a datagram longer than `size` is cut, and then
// `cut` (when given) is set.
int64_t host_net_receive(HostSocket s, void* data, size_t size, int flags, HostNetAddr* from, bool* cut = nullptr);
int32_t host_net_local_address(HostSocket s, HostNetAddr* out);
int32_t host_net_peer_address(HostSocket s, HostNetAddr* out);
int32_t host_net_set_option(HostSocket s, HostNetOption option, int32_t value, int32_t value2);
int32_t host_net_get_option(HostSocket s, HostNetOption option, int32_t* value);
int32_t host_net_set_nonblocking(HostSocket s, bool on);
// Fills `seen` of each entry; the number of entries that saw anything. A negative time-out waits
// without a limit.
int32_t host_net_poll(HostPollEntry* entries, uint32_t count, int32_t timeout_ms);
// The first IPv4 address of a host name; false when the name does not resolve.
bool host_net_resolve(const char* name, uint32_t* ip);
// This machine's host name, cut to `size` - 1 characters; false when it cannot be taken.
bool host_net_host_name(char* out, size_t size);
