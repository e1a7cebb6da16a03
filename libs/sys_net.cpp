// The network library on host sockets. Descriptors 1 to 127 name entries of one table; a call
// holds its entry while it runs, so that a close wakes it and frees the entry only once it left:
// a reused descriptor never reaches another socket's data.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "host/vm.h"
#include "libs/hle_overrides.h"
#include "libs/ipv4_text.h"
#include "np/nphb.h"
#include "libs/sys_net.h"
#include "src/core/hle/hle_nid.h"
#include "src/core/memory/hle_store.h"
#include "src/core/memory/vm.h"
#include "src/core/process/env.h"
#include "libs/hle_args.h"

namespace {

// Minus one across the whole 64-bit result register.
constexpr uint64_t kFailed = ~uint64_t{0};
constexpr uint32_t kNotAnAddress = 0xFFFFFFFF;
// Type 10 opens the same host stream socket as type 1, and the type option then reports it as 1.
constexpr int32_t kStream = 1, kDatagram = 2, kStreamAlias = 10;
constexpr uint32_t kGuestWaitAll = 0x40, kGuestPeek = 0x2;
constexpr uint32_t kSolSocket = 0xFFFF, kLevelTcp = 6, kTcpNoDelay = 1;
// One descriptor set of a select call: 128 bytes hold 1024 bits, one for each descriptor number.
constexpr uint32_t kSetBytes = 128;
constexpr uint32_t kPollRecordSize = 8;
constexpr uint32_t kHostNameMax = 255;
constexpr uint32_t kTimeValueSize = 16;
constexpr uint32_t kTraceBytes = 24;
// More than a UDP datagram over IPv4 can carry, so a receive into a buffer of this size gets the
// datagram whole.
constexpr uint32_t kLargestDatagram = 65536;
constexpr int32_t kHostNotFound = 1;

enum Option : uint32_t {
    OPT_REUSE_ADDRESS = 0x4,
    OPT_KEEP_ALIVE = 0x8,
    OPT_BROADCAST = 0x20,
    OPT_LINGER = 0x80,
    OPT_REUSE_PORT = 0x200,
    OPT_SEND_BUFFER = 0x1001,
    OPT_RECEIVE_BUFFER = 0x1002,
    OPT_SEND_TIMEOUT = 0x1005,
    OPT_RECEIVE_TIMEOUT = 0x1006,
    OPT_ERROR = 0x1007,
    OPT_TYPE = 0x1008,
    OPT_NONBLOCKING = 0x1100,
    OPT_QUIET_A = 0x1101,
    OPT_QUIET_B = 0x1102,
};

// One row of the descriptor table. The entries are filled by position in start_once, take_entry
// and close_entry, so a new or moved field means changing those lists as well.
struct SysNetSocket {
    HostSocket host;
    int32_t in_use;
    // Mirrors the mode the host socket was last set to; would_wait and the option query read it
    // instead of asking the host.
    int32_t nonblocking;
    int32_t p2p;
    // The virtual port the guest gave to bind. The host socket itself is bound to nphb_p2p_port().
    uint16_t p2p_port;
    int32_t stream;
    int32_t closing;  // a close waits for the calls in flight
    // Raised and lowered by Use under g_net_lock; close_entry frees the entry once it is 0.
    int32_t calls;
};

// Guards the taking, closing and call counts of entries, as well as g_p2p and the two guest blocks
// made on first use. It is not recursive, and receives, sends and polls run without it, relying on
// their Use instead.
std::mutex g_net_lock;
std::condition_variable g_calls_left;
SysNetSocket g_sockets[SYS_NET_SOCKETS];
bool g_started = false;
// The descriptor that p2p_send goes out through, or -1. The first P2P socket to be bound takes the
// place and gives it up when it closes.
int32_t g_p2p = -1;
SysNetAllocator g_allocate = nullptr;
// One guest block for the results of gethostbyname: a later lookup overwrites what an earlier one
// returned.
uint32_t g_hostent = 0;
uint32_t g_h_errno = 0;
EnvSwitch g_trace{"PS3_NET_TRACE", ENV_SET};

int32_t s32(uint64_t v) { return static_cast<int32_t>(v); }

// The helpers below return minus an error number and leave the guest's error alone; the exported
// calls turn that into an error and -1 here or through answer.
uint64_t fail(int32_t number) {
    sys_net_set_error(number);
    return kFailed;
}

// A host result: minus a guest error number on failure.
uint64_t answer(int64_t r) { return r < 0 ? fail(static_cast<int32_t>(-r)) : static_cast<uint64_t>(r); }

void start_once() {
    std::lock_guard<std::mutex> hold(g_net_lock);
    // Without this test a second call would reset entries that are in use. The flag stays set
    // after a finalize, so a later initialize changes nothing.
    if (g_started) return;
    host_net_start();
    for (SysNetSocket& s : g_sockets) s = {HOST_SOCKET_NONE, 0, 0, 0, 0, 0, 0, 0};
    g_started = true;
}

bool guest_range(uint32_t at, uint64_t size) { return vm_in_guest_space(at, size); }

// The calling thread's hold of an entry for one call; empty for a bad descriptor.
struct Use {
    int32_t d = -1;
    SysNetSocket* s = nullptr;
    Use() = default;
    explicit Use(int32_t descriptor) { enter(descriptor); }
    // Call this on an empty Use only, since a second success would overwrite s and the first
    // entry's count would never come down. A failed call leaves the Use empty and fit for another
    // try.
    bool enter(int32_t descriptor) {
        std::lock_guard<std::mutex> hold(g_net_lock);
        if (descriptor < 1 || descriptor >= static_cast<int32_t>(SYS_NET_SOCKETS)) return false;
        SysNetSocket& e = g_sockets[descriptor];
        // Entries being closed take no new calls, so their count can only fall and the wait in
        // close_entry comes to an end.
        if (!e.in_use || e.closing) return false;
        e.calls++;
        d = descriptor;
        s = &e;
        return true;
    }
    ~Use() {
        if (!s) return;
        std::lock_guard<std::mutex> hold(g_net_lock);
        // Several closes may wait on this one condition variable for different entries, so all are
        // woken and each checks its own count.
        if (--s->calls == 0 && s->closing) g_calls_left.notify_all();
    }
    // A copy would lower the count a second time for a single enter.
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
};

// The lowest free entry for a new host socket, marked in use; when the table is full the host
// socket is closed and the answer is -1.
int32_t take_entry(HostSocket host, bool stream, bool p2p) {
    {
        std::lock_guard<std::mutex> hold(g_net_lock);
        // Entry 0 is skipped, as descriptors start at 1. An entry that is closing still counts as
        // in use, so its number is not given out before its last call has left.
        for (uint32_t d = 1; d < SYS_NET_SOCKETS; d++) {
            SysNetSocket& e = g_sockets[d];
            if (e.in_use) continue;
            e = {host, 1, 0, p2p, 0, stream, 0, 0};
            return static_cast<int32_t>(d);
        }
    }
    // Reached with the lock already released. The caller no longer owns the host socket after a -1
    // and must not close it again.
    host_net_close(host);
    return -1;
}

// Takes the port from bytes 2 and 3 and the address from bytes 4 to 7. The caller must have
// checked the range with check_address or guest_range.
HostNetAddr read_sockaddr(uint32_t at) { return {vm_read32(at + 4), vm_read16(at + 2)}; }

// The address record a call names: 0, or minus the error for none or one past the guest space.
int32_t check_address(uint32_t at) {
    if (!at) return -NET_EINVAL;
    return guest_range(at, SYS_NET_SOCKADDR_SIZE) ? 0 : -NET_EFAULT;
}

// Either address may be 0, and that output is then skipped. Both must have passed outputs_fit.
void write_sockaddr(uint32_t at, uint32_t length_at, HostNetAddr a, uint16_t virtual_port) {
    if (at) {
        hle_store_u8(at, static_cast<uint8_t>(SYS_NET_SOCKADDR_SIZE));
        hle_store_u8(at + 1, static_cast<uint8_t>(SYS_NET_AF_INET));
        hle_store_be16(at + 2, a.port);
        hle_store_be32(at + 4, a.ip);
        // The shift puts the port into bytes 8 and 9, where bind reads its virtual port: 1000
        // (0x03E8) is stored as 03 E8 00 00.
        hle_store_be32(at + 8, static_cast<uint32_t>(virtual_port) << 16);
        hle_store_be32(at + 12, 0);
    }
    if (length_at) hle_store_be32(length_at, SYS_NET_SOCKADDR_SIZE);
}

// Callers ask this before the host call, so that a bad output address fails without using up a
// datagram or a connection.
bool outputs_fit(uint32_t address_at, uint32_t length_at) {
    return (!address_at || guest_range(address_at, SYS_NET_SOCKADDR_SIZE)) && (!length_at || guest_range(length_at, 4));
}

// The guest buffer [at, at + length), cut at the end of the guest space and readied for host calls.
uint8_t* guest_buffer(uint32_t at, uint64_t* length) {
    // With 0x100 bytes left before the end, a length of 0x1000 becomes 0x100. The cut goes back
    // through the pointer, and callers must pass the new length to the host.
    uint64_t room = VM_GUEST_SPACE - at;
    if (*length > room) *length = room;
    host_vm_commit(vm_base + at, static_cast<size_t>(*length));
    return vm_base + at;
}

// A do-not-wait call on a blocking socket first asks whether it would wait.
bool would_wait(const Use& u, uint32_t flags, uint16_t want) {
    // On a nonblocking socket the host call reports by itself that it would wait, so no poll is
    // needed.
    if (!(flags & SYS_NET_DONT_WAIT) || u.s->nonblocking) return false;
    HostPollEntry e{u.s->host, want, 0};
    // An error or a hang-up counts as ready, because the real call then returns at once and
    // delivers the reason. A failed poll is treated as one that would wait.
    return host_net_poll(&e, 1, 0) <= 0 || !(e.seen & (want | HOST_POLL_ERROR | HOST_POLL_HANGUP));
}

// The first bytes of a datagram for the trace, each as "%02x ".
struct TraceText {
    char ip[16];
    // 24 bytes at three characters each plus the terminator make 73. It starts zeroed, so an empty
    // or failed transfer prints as an empty string.
    char bytes[kTraceBytes * 3 + 1] = {};
    TraceText(HostNetAddr peer, const uint8_t* data, int64_t length) {
        ipv4_format(peer.ip, ip);
        int64_t n = length < 0 ? 0 : length < kTraceBytes ? length : kTraceBytes;
        // The size 4 covers two digits, a space and a terminator, which the next round overwrites.
        for (int64_t i = 0; i < n; i++) std::snprintf(bytes + 3 * i, 4, "%02x ", data[i]);
    }
};

// Sends a datagram of the NP server client through the P2P socket.
int64_t p2p_send(const void* data, uint32_t length, const uint32_t* ip_be, uint16_t port) {
    int32_t d;
    {
        // Copies the descriptor and lets the lock go, because Use takes the same lock. If the
        // socket closes in between, or none is bound, the Use stays empty and the answer is -1.
        std::lock_guard<std::mutex> hold(g_net_lock);
        d = g_p2p;
    }
    Use u(d);
    if (!u.s) return -1;
    const auto* b = reinterpret_cast<const uint8_t*>(ip_be);
    // Built byte by byte, so the host's byte order does not matter: 7F 00 00 01 in memory becomes
    // 0x7F000001.
    HostNetAddr to{uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3], port};
    return host_net_send(u.s->host, data, length, &to);
}

// PS3_NET_BIND when it is an address, else the loopback address; never every address.
uint32_t p2p_bind_address() {
    static std::once_flag said;
    const char* text = env_get("PS3_NET_BIND");
    if (!text || !text[0]) return SYS_NET_IPV4_LOOPBACK;
    uint32_t ip;
    if (ipv4_parse_text(text, IPV4_TEXT_MAX, &ip)) return ip;
    // Several binds may come through here with the same setting; the message appears once per run.
    std::call_once(said, [&] {
        std::printf("[sys_net] PS3_NET_BIND '%.64s' is not an IPv4 address: binding 127.0.0.1\n", text);
    });
    return SYS_NET_IPV4_LOOPBACK;
}

// One descriptor to poll. The guest's poll masks are copied in and out unchanged, so the HOST_POLL
// bits have the values the guest uses.
struct PollSlot {
    int32_t d;
    uint16_t want, seen;
};

// Polls up to SYS_NET_POLL_MAX descriptors: a descriptor that is not an open socket shows
// HOST_POLL_INVALID and ends the wait at once. The count of slots that saw anything, or minus
// an error number.
int64_t poll_slots(PollSlot* slots, uint32_t n, int32_t timeout_ms) {
    HostPollEntry entries[SYS_NET_POLL_MAX];
    // Open sockets are packed to the front of entries, and index leads back to their slots. For
    // descriptors 3 (open), 9 (bad) and 5 (open), index is 0, 2, slot 1 shows HOST_POLL_INVALID
    // and r starts at 1.
    uint32_t index[SYS_NET_POLL_MAX], open = 0;
    Use held[SYS_NET_POLL_MAX];  // every open one is held until the poll is over
    int64_t r = 0;
    for (uint32_t i = 0; i < n; i++) {
        slots[i].seen = 0;
        // When enter fails, open does not move on, so the same empty Use serves the next
        // descriptor.
        if (!held[open].enter(slots[i].d)) {
            slots[i].seen = HOST_POLL_INVALID;
            r++;
            // There is already something to report, so the remaining sockets are looked at without
            // waiting.
            timeout_ms = 0;
            continue;
        }
        entries[open] = {held[open].s->host, static_cast<uint16_t>(slots[i].want & (HOST_POLL_READ | HOST_POLL_WRITE)), 0};
        index[open++] = i;
    }
    if (!open) {
        // With nothing to poll a positive time-out is simply slept through. A negative one returns
        // at once instead of waiting without end.
        if (timeout_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
        return r;
    }
    int32_t seen = host_net_poll(entries, open, timeout_ms);
    if (seen < 0) return seen;
    for (uint32_t k = 0; k < open; k++) {
        slots[index[k]].seen = entries[k].seen;
        r += entries[k].seen != 0;
    }
    return r;
}

// Closes an entry: wakes its calls in flight, waits until they left, then frees it.
void close_entry(int32_t d) {
    HostSocket host;
    {
        std::unique_lock<std::mutex> hold(g_net_lock);
        SysNetSocket& e = g_sockets[d];
        // Set before the wake-up, so that a woken call which tries again is turned away and cannot
        // block the close anew.
        e.closing = 1;
        // The sender is withdrawn while the entry still exists. No other P2P socket takes its
        // place until one is bound.
        if (g_p2p == d) {
            g_p2p = -1;
            nphb_set_p2p_sender(nullptr);
        }
        host = e.host;
        host_net_interrupt(host);
        // Waiting gives up the lock, which the calls in flight need in order to lower the count in
        // ~Use.
        g_calls_left.wait(hold, [&] { return e.calls == 0; });
        e = {HOST_SOCKET_NONE, 0, 0, 0, 0, 0, 0, 0};
    }
    // Works on the copy of the handle: the entry is already free, and another thread may have put
    // a new socket in it.
    host_net_close(host);
}

// Shared by recv and recvfrom. Returns the bytes stored in the guest buffer, or minus an error
// number.
int64_t receive(int32_t d, uint32_t buffer, uint64_t length, uint32_t flags, uint32_t from_at, uint32_t length_at) {
    Use u(d);
    if (!u.s) return -NET_EBADF;
    if (!outputs_fit(from_at, length_at)) return -NET_EFAULT;
    int host_flags = (flags & kGuestWaitAll ? HOST_NET_WAIT_ALL : 0) | (flags & kGuestPeek ? HOST_NET_PEEK : 0);
    uint8_t* to = guest_buffer(buffer, &length);
    HostNetAddr from{};
    int64_t r;
    if (!u.s->p2p) {
        if (would_wait(u, flags, HOST_POLL_READ)) return -NET_EAGAIN;
        r = host_net_receive(u.s->host, to, length, host_flags, &from);
    } else {
        // The NP server client's own datagrams never reach the guest: each is offered whole first.
        static thread_local uint8_t datagram[kLargestDatagram];
        for (;;) {
            // Asked again in each round: the packet just taken by the client may have been the
            // only one queued, and the next receive would then block.
            if (would_wait(u, flags, HOST_POLL_READ)) return -NET_EAGAIN;
            r = host_net_receive(u.s->host, datagram, sizeof datagram, host_flags, &from);
            if (r < 0) return r;
            uint32_t ip_be = (from.ip >> 24) | (from.ip >> 8 & 0xFF00) | (from.ip << 8 & 0xFF0000) | from.ip << 24;
            uint32_t whole = static_cast<uint32_t>(r);
            // An empty datagram goes straight to the guest without being offered. Any other ends
            // the loop when the client does not claim it.
            if (r < 1 || !nphb_on_udp_packet(datagram, whole, &ip_be, from.port)) break;
            // A peeked packet of the client's stays queued until it is taken.
            if (host_flags & HOST_NET_PEEK) host_net_receive(u.s->host, datagram, sizeof datagram, 0, nullptr);
        }
        // A datagram longer than the guest's buffer is cut: of 300 bytes into a buffer of 100, the
        // guest gets 100 and a result of 100.
        if (static_cast<uint64_t>(r) > length) r = static_cast<int64_t>(length);
        std::memcpy(to, datagram, static_cast<size_t>(r));
    }
    if (r < 0) return r;
    // On a P2P socket the address carries the virtual port this socket was bound with; on others
    // that field is 0.
    write_sockaddr(from_at, length_at, from, u.s->p2p ? u.s->p2p_port : 0);
    if (g_trace.on()) {
        TraceText t(from, to, r);
        std::printf("[sys_net] recvfrom(%d) %d B <- %s:%u  %s\n", d, static_cast<int>(r), t.ip, from.port, t.bytes);
    }
    return r;
}

// Shared by send and sendto; with to_at 0 the host gets no destination and uses the connected
// peer. A buffer that runs past the guest space is sent up to its end.
int64_t send(int32_t d, uint32_t buffer, uint64_t length, uint32_t flags, uint32_t to_at) {
    Use u(d);
    if (!u.s) return -NET_EBADF;
    if (to_at && !guest_range(to_at, SYS_NET_SOCKADDR_SIZE)) return -NET_EFAULT;
    if (would_wait(u, flags, HOST_POLL_WRITE)) return -NET_EAGAIN;
    const uint8_t* from = guest_buffer(buffer, &length);
    HostNetAddr to{};
    if (to_at) to = read_sockaddr(to_at);
    int64_t r = host_net_send(u.s->host, from, length, to_at ? &to : nullptr);
    if (to_at && g_trace.on()) {
        TraceText t(to, from, static_cast<int64_t>(length));
        std::printf("[sys_net] sendto(%d) %u B -> %s:%u = %d  %s\n", d, static_cast<uint32_t>(length), t.ip, to.port,
                    static_cast<int>(r), t.bytes);
    }
    return r;
}

// The value of a time-out option in milliseconds: a word below a whole time value.
int64_t timeout_ms(uint32_t value_at, uint32_t length, int32_t word) {
    // The short form is passed on as it is and may be negative, which set_option refuses with
    // EINVAL.
    if (length < kTimeValueSize) return word;
    uint64_t seconds = vm_read64(value_at), micro = vm_read64(value_at + 8);
    // Tested before multiplying, so that huge values cannot overflow. In range, 2 s and 500000 us
    // give 2500 ms, and a rest below one millisecond is dropped.
    if (seconds > INT32_MAX / 1000 || micro / 1000 > INT32_MAX) return INT32_MAX;
    uint64_t ms = seconds * 1000 + micro / 1000;
    return ms > INT32_MAX ? INT32_MAX : static_cast<int64_t>(ms);
}

int64_t set_option(int32_t d, uint32_t level, uint32_t option, uint32_t value_at, uint32_t length) {
    Use u(d);
    if (!u.s) return -NET_EBADF;
    // No option reads more than 16 bytes of its value, so a larger length is not held against the
    // caller.
    uint32_t readable = length < kTimeValueSize ? length : kTimeValueSize;
    if (value_at && !guest_range(value_at, readable)) return -NET_EFAULT;
    // A missing value, or one shorter than a word, counts as 0.
    int32_t value = value_at && length >= 4 ? static_cast<int32_t>(vm_read32(value_at)) : 0;
    HostSocket h = u.s->host;
    if (level == kLevelTcp && option == kTcpNoDelay) return host_net_set_option(h, HOST_OPT_NO_DELAY, value, 0);
    // Options of other levels are logged and reported as successful, so the guest carries on.
    if (level != kSolSocket) {
        std::printf("[sys_net] setsockopt(%d, level %d, 0x%X) ignored\n", d, static_cast<int32_t>(level), option);
        return 0;
    }
    switch (option) {
    case OPT_REUSE_ADDRESS:
    case OPT_REUSE_PORT: return host_net_set_option(h, HOST_OPT_REUSE_ADDRESS, value, 0);
    case OPT_KEEP_ALIVE: return host_net_set_option(h, HOST_OPT_KEEP_ALIVE, value, 0);
    case OPT_BROADCAST: return host_net_set_option(h, HOST_OPT_BROADCAST, value, 0);
    case OPT_LINGER: {
        // The first word switches lingering on or off and the second holds the seconds; a value
        // shorter than 8 bytes means 0 seconds.
        int32_t seconds = value_at && length >= 8 ? static_cast<int32_t>(vm_read32(value_at + 4)) : 0;
        return host_net_set_option(h, HOST_OPT_LINGER, value, seconds);
    }
    case OPT_SEND_BUFFER: return host_net_set_option(h, HOST_OPT_SEND_BUFFER, value, 0);
    case OPT_RECEIVE_BUFFER: return host_net_set_option(h, HOST_OPT_RECEIVE_BUFFER, value, 0);
    case OPT_SEND_TIMEOUT:
    case OPT_RECEIVE_TIMEOUT: {
        int64_t ms = value_at ? timeout_ms(value_at, length, value) : 0;
        if (ms < 0) return -NET_EINVAL;
        return host_net_set_option(h, option == OPT_SEND_TIMEOUT ? HOST_OPT_SEND_TIMEOUT : HOST_OPT_RECEIVE_TIMEOUT,
                                   static_cast<int32_t>(ms), 0);
    }
    case OPT_NONBLOCKING: {
        int32_t r = host_net_set_nonblocking(h, value != 0);
        // Recorded only after the host agreed, because would_wait skips its poll on the strength
        // of this flag.
        if (r == 0) u.s->nonblocking = value != 0;
        return r;
    }
    case OPT_QUIET_A:
    case OPT_QUIET_B: return 0;
    default: std::printf("[sys_net] setsockopt(%d, SOL_SOCKET, 0x%X) ignored\n", d, option); return 0;
    }
}

// Answers with one 32-bit word and a length of 4. An option or level not named here reads as 0 and
// still succeeds.
int64_t get_option(int32_t d, uint32_t level, uint32_t option, uint32_t value_at, uint32_t length_at) {
    Use u(d);
    if (!u.s) return -NET_EBADF;
    if ((value_at && !guest_range(value_at, 4)) || (length_at && !guest_range(length_at, 4))) return -NET_EFAULT;
    int32_t value = 0, r = 0;
    if (level == kSolSocket) switch (option) {
        case OPT_SEND_BUFFER: r = host_net_get_option(u.s->host, HOST_OPT_SEND_BUFFER, &value); break;
        case OPT_RECEIVE_BUFFER: r = host_net_get_option(u.s->host, HOST_OPT_RECEIVE_BUFFER, &value); break;
        case OPT_ERROR: r = host_net_get_option(u.s->host, HOST_OPT_ERROR, &value); break;
        case OPT_TYPE: value = u.s->stream ? kStream : kDatagram; break;
        case OPT_NONBLOCKING: value = u.s->nonblocking; break;
        default: break;
        }
    if (r < 0) return r;
    if (value_at) hle_store_be32(value_at, static_cast<uint32_t>(value));
    if (length_at) hle_store_be32(length_at, 4);
    return 0;
}

// Common body of getsockname and getpeername; query is the host call that tells them apart.
int64_t address_query(int32_t d, uint32_t at, uint32_t length_at, int32_t (*query)(HostSocket, HostNetAddr*)) {
    Use u(d);
    if (!u.s) return -NET_EBADF;
    if (!outputs_fit(at, length_at)) return -NET_EFAULT;
    HostNetAddr a{};
    int32_t r = query(u.s->host, &a);
    if (r < 0) return r;
    write_sockaddr(at, length_at, a, 0);
    return 0;
}

// The sets are, in order, for reading, writing and exceptions, and 0 stands for an absent one.
// They are both input and output, so they are read in full before the poll and rewritten after it.
int64_t select_sockets(uint32_t count, const uint32_t (&sets)[3], uint32_t time_at) {
    if (count > SYS_NET_SELECT_MAX) count = SYS_NET_SELECT_MAX;
    for (uint32_t set : sets)
        if (set && !guest_range(set, kSetBytes)) return -NET_EFAULT;
    if (time_at && !guest_range(time_at, kTimeValueSize)) return -NET_EFAULT;
    // Descriptor 37 lies in the word at offset 37 / 32 * 4 = 4, as bit 37 % 32 = 5.
    auto bit = [](uint32_t set, uint32_t d) { return set && (vm_read32(set + d / 32 * 4) >> (d % 32) & 1); };
    PollSlot slots[SYS_NET_POLL_MAX];
    uint32_t n = 0;
    for (uint32_t d = 0; d < count; d++) {
        uint16_t want = static_cast<uint16_t>((bit(sets[0], d) ? HOST_POLL_READ : 0) | (bit(sets[1], d) ? HOST_POLL_WRITE : 0));
        if (!want) continue;
        // The limit applies to descriptors with a bit set for reading or writing, not to count.
        if (n == SYS_NET_POLL_MAX) return -NET_EINVAL;
        slots[n++] = {static_cast<int32_t>(d), want, 0};
    }
    // Without a time value the poll has no limit.
    int32_t wait = -1;
    if (time_at) {
        uint64_t seconds = vm_read64(time_at), micro = vm_read64(time_at + 8);
        uint64_t limit = uint64_t{INT32_MAX} * 1000;
        // Both parts are capped first, so the sum stays far below 64 bits. The capped total still
        // exceeds or equals any wait the poll can take.
        uint64_t us = seconds > limit / 1000000 ? limit : seconds * 1000000 + (micro > limit ? limit : micro);
        // Rounded up, so that a wait of 1 us becomes 1 ms and not a plain check; 0 stays 0.
        uint64_t ms = (us + 999) / 1000;
        wait = static_cast<int32_t>(ms > INT32_MAX ? INT32_MAX : ms);
    }
    int64_t r = poll_slots(slots, n, wait);
    // On an error the guest's sets keep what the caller put in them.
    if (r < 0) return r;
    // Clears the full 128 bytes of each set given, including bits at or above count. The exception
    // set is not marked afterwards and so comes back empty.
    for (uint32_t set : sets)
        if (set)
            for (uint32_t w = 0; w < kSetBytes; w += 4) hle_store_be32(set + w, 0);
    int64_t bits = 0;
    auto mark = [&](uint32_t set, uint32_t d) {
        uint32_t word = set + d / 32 * 4;
        hle_store_be32(word, vm_read32(word) | 1u << (d % 32));
        // Counts bits and not descriptors: a socket both readable and writable adds 2, where
        // poll_slots counted it once.
        bits++;
    };
    for (uint32_t i = 0; i < n; i++) {
        uint32_t d = static_cast<uint32_t>(slots[i].d);
        uint16_t seen = slots[i].seen;
        // An error or a hang-up makes a socket readable, since a read would return at once. A bad
        // descriptor shows only HOST_POLL_INVALID, which marks nothing, so select ends early
        // without a bit for it.
        if (sets[0] && slots[i].want & HOST_POLL_READ && seen & (HOST_POLL_READ | HOST_POLL_ERROR | HOST_POLL_HANGUP))
            mark(sets[0], d);
        if (sets[1] && slots[i].want & HOST_POLL_WRITE && seen & (HOST_POLL_WRITE | HOST_POLL_ERROR)) mark(sets[1], d);
    }
    return bits;
}

void as_context(PpuContext* ctx, HleHandler f) {
    uint64_t* r = ctx->gpr;
    // Arguments come from r3 to r10, and the result replaces r3.
    r[3] = f(r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10]);
}

// Makes a plain function for each handler, with the handler fixed at compile time, so that its
// address fits the registration table.
template <HleHandler F> void context_form(PpuContext* ctx) { as_context(ctx, F); }

} // namespace

int32_t sys_net_calls_in_flight(int32_t descriptor) {
    std::lock_guard<std::mutex> hold(g_net_lock);
    return descriptor >= 1 && descriptor < static_cast<int32_t>(SYS_NET_SOCKETS) ? g_sockets[descriptor].calls : 0;
}

uint64_t sys_net_initialize_network_ex(HLE_ARGS) {
    start_once();
    return 0;
}

// Closes the open sockets one after another, each close waiting for its calls in flight. The
// library stays started, so new sockets can be opened afterwards.
uint64_t sys_net_finalize_network(HLE_ARGS) {
    for (uint32_t d = 1; d < SYS_NET_SOCKETS; d++) {
        bool open;
        {
            // The lock is held just for this look, because close_entry takes it again. Entries
            // already closing are left to the thread that closes them.
            std::lock_guard<std::mutex> hold(g_net_lock);
            open = g_sockets[d].in_use && !g_sockets[d].closing;
        }
        if (open) close_entry(static_cast<int32_t>(d));
    }
    return 0;
}

uint64_t sys_net_bnet_socket(HLE_ARGS) {
    start_once();
    int32_t domain = s32(r3), type = s32(r4), protocol = s32(r5);
    if (domain != SYS_NET_AF_INET) return fail(NET_EINVAL);
    bool stream = type == kStream || type == kStreamAlias;
    if (!stream && type != kDatagram && type != SYS_NET_TYPE_P2P) return fail(NET_EINVAL);
    bool p2p = type == SYS_NET_TYPE_P2P;
    HostSocket host;
    // A P2P socket is an ordinary datagram socket on the host, opened with protocol 0 whatever the
    // guest passed.
    int32_t r = host_net_open(stream ? HOST_SOCKET_STREAM : HOST_SOCKET_DATAGRAM, type < SYS_NET_TYPE_P2P ? protocol : 0,
                              &host);
    if (r < 0) return fail(-r);
    int32_t d = take_entry(host, stream, p2p);
    // take_entry has already closed the host socket here.
    if (d < 0) return fail(NET_ENOMEM);
    std::printf("[sys_net] socket(%d, %d, %d) -> %d%s\n", domain, type, protocol, d, p2p ? " (p2p)" : "");
    return static_cast<uint64_t>(d);
}

uint64_t sys_net_bnet_close(HLE_ARGS) {
    int32_t d = s32(r3);
    {
        // Checks the entry directly and not through a Use, whose count would keep close_entry
        // waiting for this very call.
        std::lock_guard<std::mutex> hold(g_net_lock);
        if (d < 1 || d >= static_cast<int32_t>(SYS_NET_SOCKETS) || !g_sockets[d].in_use || g_sockets[d].closing)
            return fail(NET_EBADF);
    }
    close_entry(d);
    return 0;
}

uint64_t sys_net_bnet_bind(HLE_ARGS) {
    int32_t d = s32(r3);
    uint32_t at = hle_u32(r4);
    Use u(d);
    if (!u.s) return fail(NET_EBADF);
    if (int32_t bad = check_address(at)) return fail(-bad);
    HostNetAddr a = read_sockaddr(at);
    uint16_t virtual_port = vm_read16(at + 8);
    // The guest's own address and port are set aside for a P2P socket; what it asked for survives
    // as the virtual port.
    if (u.s->p2p) a = {p2p_bind_address(), nphb_p2p_port()};
    int32_t r = host_net_bind(u.s->host, a);
    if (r < 0) return fail(-r);
    // Starts as the requested address, which is what gets printed if the host cannot tell. For a
    // requested port 0 it shows the port the host picked.
    HostNetAddr bound = a;
    host_net_local_address(u.s->host, &bound);
    std::printf("[sys_net] bind(%d, port %u%s)\n", d, bound.port, u.s->p2p ? ", p2p" : "");
    if (u.s->p2p) {
        std::lock_guard<std::mutex> hold(g_net_lock);
        u.s->p2p_port = virtual_port;
        // Later P2P sockets leave the first one in place as the way out for the client's
        // datagrams.
        if (g_p2p < 0) {
            g_p2p = d;
            nphb_set_p2p_sender(p2p_send);
        }
    }
    return 0;
}

uint64_t sys_net_bnet_listen(HLE_ARGS) {
    Use u(s32(r3));
    return u.s ? answer(host_net_listen(u.s->host, s32(r4))) : fail(NET_EBADF);
}

uint64_t sys_net_bnet_accept(HLE_ARGS) {
    uint32_t at = hle_u32(r4), length_at = hle_u32(r5);
    Use u(s32(r3));
    if (!u.s) return fail(NET_EBADF);
    if (!outputs_fit(at, length_at)) return fail(NET_EFAULT);
    HostSocket host;
    HostNetAddr peer{};
    int32_t r = host_net_accept(u.s->host, &host, &peer);
    if (r < 0) return fail(-r);
    // On some hosts an accepted socket inherits the listener's nonblocking mode, but take_entry
    // records the new one as blocking. This makes the two agree.
    host_net_set_nonblocking(host, false);
    int32_t d = take_entry(host, true, false);
    // With the table full, the accepted connection has been closed by take_entry, and the peer
    // address is not written.
    if (d < 0) return fail(NET_ENOMEM);
    write_sockaddr(at, length_at, peer, 0);
    return static_cast<uint64_t>(d);
}

uint64_t sys_net_bnet_connect(HLE_ARGS) {
    int32_t d = s32(r3);
    uint32_t at = hle_u32(r4);
    Use u(d);
    if (!u.s) return fail(NET_EBADF);
    if (int32_t bad = check_address(at)) return fail(-bad);
    HostNetAddr to = read_sockaddr(at);
    char ip[16];
    ipv4_format(to.ip, ip);
    std::printf("[sys_net] connect(%d, %s:%u)\n", d, ip, to.port);
    int32_t r = host_net_connect(u.s->host, to);
    // A connection that is still being made is reported as in progress and not as a call to
    // repeat.
    if (r == -NET_EAGAIN) r = -NET_EINPROGRESS;
    return answer(r);
}

uint64_t sys_net_bnet_shutdown(HLE_ARGS) {
    Use u(s32(r3));
    return u.s ? answer(host_net_shutdown(u.s->host, s32(r4))) : fail(NET_EBADF);
}

uint64_t sys_net_bnet_send(HLE_ARGS) { return answer(send(s32(r3), hle_u32(r4), hle_u32(r5), hle_u32(r6), 0)); }

uint64_t sys_net_bnet_sendto(HLE_ARGS) { return answer(send(s32(r3), hle_u32(r4), hle_u32(r5), hle_u32(r6), hle_u32(r7))); }

uint64_t sys_net_bnet_recv(HLE_ARGS) { return answer(receive(s32(r3), hle_u32(r4), hle_u32(r5), hle_u32(r6), 0, 0)); }

uint64_t sys_net_bnet_recvfrom(HLE_ARGS) {
    return answer(receive(s32(r3), hle_u32(r4), hle_u32(r5), hle_u32(r6), hle_u32(r7), hle_u32(r8)));
}

uint64_t sys_net_bnet_setsockopt(HLE_ARGS) {
    return answer(set_option(s32(r3), hle_u32(r4), hle_u32(r5), hle_u32(r6), hle_u32(r7)));
}

uint64_t sys_net_bnet_getsockopt(HLE_ARGS) {
    return answer(get_option(s32(r3), hle_u32(r4), hle_u32(r5), hle_u32(r6), hle_u32(r7)));
}

uint64_t sys_net_bnet_getsockname(HLE_ARGS) {
    return answer(address_query(s32(r3), hle_u32(r4), hle_u32(r5), host_net_local_address));
}

uint64_t sys_net_bnet_getpeername(HLE_ARGS) {
    return answer(address_query(s32(r3), hle_u32(r4), hle_u32(r5), host_net_peer_address));
}

uint64_t sys_net_bnet_poll(HLE_ARGS) {
    uint32_t records = hle_u32(r3), count = hle_u32(r4);
    // A count of 0 is allowed even without records; the call then just sleeps for its time-out.
    if (count > SYS_NET_POLL_MAX || (count && !records)) return fail(NET_EINVAL);
    // Multiplied in 64 bits, so the size cannot wrap.
    if (count && !guest_range(records, uint64_t{count} * kPollRecordSize)) return fail(NET_EFAULT);
    PollSlot slots[SYS_NET_POLL_MAX];
    for (uint32_t i = 0; i < count; i++) {
        uint32_t at = records + i * kPollRecordSize;
        // A record is the descriptor at offset 0, the wanted events at 4 and the seen events at 6.
        // Only the last field is written back.
        slots[i] = {static_cast<int32_t>(vm_read32(at)), vm_read16(at + 4), 0};
    }
    int64_t r = poll_slots(slots, count, s32(r5));
    if (r < 0) return fail(static_cast<int32_t>(-r));
    for (uint32_t i = 0; i < count; i++) hle_store_be16(records + i * kPollRecordSize + 6, slots[i].seen);
    return static_cast<uint64_t>(r);
}

uint64_t sys_net_bnet_select(HLE_ARGS) {
    return answer(select_sockets(hle_u32(r3), {hle_u32(r4), hle_u32(r5), hle_u32(r6)}, hle_u32(r7)));
}

uint64_t sys_net_bnet_inet_aton(HLE_ARGS) {
    uint32_t ip, out = hle_u32(r4);
    if (!ipv4_parse_dotted(hle_u32(r3), &ip)) return 0;
    // The result tells whether the text was an address; it is 1 even when there is nowhere to
    // store the value.
    if (out && guest_range(out, 4)) hle_store_be32(out, ip);
    return 1;
}

uint64_t sys_net_bnet_inet_addr(HLE_ARGS) {
    uint32_t ip;
    return ipv4_parse_dotted(hle_u32(r3), &ip) ? ip : kNotAnAddress;
}

uint64_t sys_net_bnet_inet_ntoa(HLE_ARGS) { return sys_net_ntoa(hle_u32(r3), g_allocate); }

uint64_t sys_net_bnet_gethostbyname(HLE_ARGS) {
    uint32_t name_at = hle_u32(r3);
    uint32_t block;
    {
        // The lock is let go before the name lookup, and also before sys_net_h_errno_loc below,
        // which takes it itself.
        std::lock_guard<std::mutex> hold(g_net_lock);
        if (!g_hostent && g_allocate) g_hostent = g_allocate(SYS_NET_HOSTENT_SIZE, 16);
        block = g_hostent;
    }
    if (!block || !name_at) return 0;
    char name[kHostNameMax + 1];
    uint32_t n = 0;
    // Stops at the terminator, after 255 characters or at the end of the guest space, with n as
    // the length. The sum is 64 bits wide, so it cannot wrap to low addresses.
    for (; n < kHostNameMax && vm_in_guest_space(name_at + uint64_t{n}, 1) && (name[n] = static_cast<char>(vm_read8(name_at + n))); n++) {
    }
    name[n] = 0;
    uint32_t ip;
    if (!host_net_resolve(name, &ip)) {
        std::printf("[sys_net] gethostbyname('%s') failed\n", name);
        uint32_t word = hle_u32(sys_net_h_errno_loc(0, 0, 0, 0, 0, 0, 0, 0));
        if (word) hle_store_be32(word, kHostNotFound);
        return 0;
    }
    // The zeros are part of the result: they end the name, the empty alias list at 32 and the
    // address list after its one entry.
    for (uint32_t w = 0; w < SYS_NET_HOSTENT_SIZE; w += 4) hle_store_be32(block + w, 0);
    // Name, aliases, family, address length and address list. For a block at 0x1000 the pointers
    // are 0x1040, 0x1020 and 0x1028; the word at 0x1028 leads to 0x1030, which holds the address.
    // A name of 255 characters and its terminator need 320 bytes in all.
    const uint32_t head[] = {block + 64, block + 32, SYS_NET_AF_INET, 4, block + 40};
    for (uint32_t i = 0; i < 5; i++) hle_store_be32(block + 4 * i, head[i]);
    hle_store_be32(block + 40, block + 48);
    hle_store_be32(block + 48, ip);
    for (uint32_t i = 0; i < n; i++) hle_store_u8(block + 64 + i, static_cast<uint8_t>(name[i]));
    char text[16];
    ipv4_format(ip, text);
    std::printf("[sys_net] gethostbyname('%s') -> %s\n", name, text);
    return block;
}

uint64_t sys_net_errno_loc(HLE_ARGS) {
    uint32_t word = sys_net_errno_word(g_allocate);
    // The guest's word is brought up to date here, when the guest asks for its address, and not
    // when a call fails.
    if (word) hle_store_be32(word, static_cast<uint32_t>(sys_net_error()));
    return word;
}

uint64_t sys_net_h_errno_loc(HLE_ARGS) {
    std::lock_guard<std::mutex> hold(g_net_lock);
    // One word made on first use and shared by all threads. Without an allocator the answer is 0,
    // which gethostbyname checks before storing.
    if (!g_h_errno && g_allocate) g_h_errno = g_allocate(4, 4);
    return g_h_errno;
}

void sys_net_register_online(SysNetAllocator allocate) {
    // Set before the handlers are registered, so none of them can run through the table without an
    // allocator in place.
    g_allocate = allocate;
    start_once();
    struct Row {
        const char* name;
        HleCtxHandler handler;
    };
    // The array size is fixed by the constant. A missing row would leave a null name for the loop
    // below, so the constant and the rows must change together.
    static const Row kRows[SYS_NET_ONLINE_EXPORTS] = {
        {"socket", context_form<sys_net_bnet_socket>},
        {"socketclose", context_form<sys_net_bnet_close>},
        {"bind", context_form<sys_net_bnet_bind>},
        {"listen", context_form<sys_net_bnet_listen>},
        {"accept", context_form<sys_net_bnet_accept>},
        {"connect", context_form<sys_net_bnet_connect>},
        {"shutdown", context_form<sys_net_bnet_shutdown>},
        {"send", context_form<sys_net_bnet_send>},
        {"sendto", context_form<sys_net_bnet_sendto>},
        {"recv", context_form<sys_net_bnet_recv>},
        {"recvfrom", context_form<sys_net_bnet_recvfrom>},
        {"setsockopt", context_form<sys_net_bnet_setsockopt>},
        {"getsockopt", context_form<sys_net_bnet_getsockopt>},
        {"getsockname", context_form<sys_net_bnet_getsockname>},
        {"getpeername", context_form<sys_net_bnet_getpeername>},
        {"socketpoll", context_form<sys_net_bnet_poll>},
        {"socketselect", context_form<sys_net_bnet_select>},
        {"inet_aton", context_form<sys_net_bnet_inet_aton>},
        {"inet_addr", context_form<sys_net_bnet_inet_addr>},
        {"inet_ntoa", context_form<sys_net_bnet_inet_ntoa>},
        {"gethostbyname", context_form<sys_net_bnet_gethostbyname>},
        {"_sys_net_errno_loc", context_form<sys_net_errno_loc>},
        {"_sys_net_h_errno_loc", context_form<sys_net_h_errno_loc>},
        {"sys_net_initialize_network_ex", context_form<sys_net_initialize_network_ex>},
        {"sys_net_finalize_network", context_form<sys_net_finalize_network>},
        {"sys_net_free_thread_context", hle_ok_stub},
        {"sys_net_abort_resolver", hle_ok_stub},
    };
    // The id is worked out from the name, so the names must be spelled exactly as the guest
    // library exports them, such as "socketclose".
    for (const Row& r : kRows) hle_register_ctx(hle_nid_from_name(r.name), r.name, r.handler);
    std::printf("[sys_net] PS3_NET_ONLINE: host sockets registered (%u exports)\n", SYS_NET_ONLINE_EXPORTS);
}
