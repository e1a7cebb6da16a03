#pragma once
// The guest's network library. Online (PS3_NET_ONLINE), host sockets serve it; otherwise the
// offline answers model a network on which nothing ever arrives. Both keep the one errno word.
#include <cstdint>

#include "host/net.h"
#include "src/core/hle/hle_registry.h"

constexpr uint32_t SYS_NET_SOCKETS = 128;  // descriptors 1 to 127
constexpr uint32_t SYS_NET_POLL_MAX = 64;
constexpr uint32_t SYS_NET_SELECT_MAX = 1024;
constexpr uint32_t SYS_NET_SOCKADDR_SIZE = 16;
constexpr uint32_t SYS_NET_HOSTENT_SIZE = 320;
constexpr uint32_t SYS_NET_ONLINE_EXPORTS = 27;
constexpr int32_t SYS_NET_AF_INET = 2;
constexpr int32_t SYS_NET_TYPE_P2P = 6;
constexpr uint32_t SYS_NET_DONT_WAIT = 0x80;
constexpr uint32_t SYS_NET_IPV4_LOOPBACK = 0x7F000001;

// The fixed NIDs of the library's own export names that the offline answers take.
constexpr uint32_t NID_SYS_NET_ERRNO_LOC = 0x6005CDE1;
constexpr uint32_t NID_SYS_NET_RECVFROM = 0x1F953B9F;
constexpr uint32_t NID_SYS_NET_RECV = 0xFBA04F37;
constexpr uint32_t NID_SYS_NET_RECVMSG = 0xC9D09C34;
constexpr uint32_t NID_SYS_NET_POLL = 0x051EE3EE;
constexpr uint32_t NID_SYS_NET_SELECT = 0x3F09E20A;
constexpr uint32_t NID_SYS_NET_INITIALIZE = 0x139A9E9B;
constexpr uint32_t NID_SYS_NET_SOCKET = 0x9C056962;
constexpr uint32_t NID_SYS_NET_BIND = 0xB0A59804;
constexpr uint32_t NID_SYS_NET_SETSOCKOPT = 0x88F03575;
constexpr uint32_t NID_SYS_NET_SENDTO = 0x9647570B;
constexpr uint32_t NID_SYS_NET_CLOSE = 0x6DB6E8CD;
constexpr uint32_t NID_SYS_NET_GETHOSTBYNAME = 0x71F4C717;
constexpr uint32_t NID_SYS_NET_FINALIZE = 0xB68D5625;
constexpr uint32_t NID_SYS_NET_FREE_THREAD_CONTEXT = 0xFDB8F926;

// Guest memory for the library's records: size and alignment in, address out (0: none).
using SysNetAllocator = uint32_t (*)(uint32_t size, uint32_t alignment);

// The errno word: its address (0 until allocated), allocated on first ask with `allocate`, and
// the process-wide error number that failures set, stored into the word when it exists.
uint32_t sys_net_errno_word(SysNetAllocator allocate);
void sys_net_set_error(int32_t number);
int32_t sys_net_error();
// The text of `ip` in the one 16-byte buffer of inet_ntoa, allocated on first use; its address, 0
// when nothing could be allocated.
uint32_t sys_net_ntoa(uint32_t ip, SysNetAllocator allocate);

// The offline answers, in their registration order.
void net_offline_register();
void net_offline_errno_loc(PpuContext* ctx);  // the word, with 35 in it
void net_offline_receive(PpuContext* ctx);    // -1, 35 in the word when it exists
void net_offline_poll(PpuContext* ctx);       // r3 records, r4 count, r5 ms: a short sleep, no events
void net_offline_select(PpuContext* ctx);     // r4..r6 sets, r7 time value: a short sleep, empty sets
void net_offline_socket(PpuContext* ctx);     // 3, 4, 5, ...
void net_offline_send(PpuContext* ctx);       // r5, the length, sent nowhere
void net_inet_ntoa(PpuContext* ctx);
void net_inet_addr(PpuContext* ctx);
void net_inet_aton(PpuContext* ctx);
// How long the offline poll and select sleep, in milliseconds.
uint32_t net_offline_poll_sleep_ms(int32_t timeout_ms);
uint32_t net_offline_select_sleep_ms(uint32_t time_value_address);

// Calls in flight on a descriptor (diagnostics): 0 for a free one.
int32_t sys_net_calls_in_flight(int32_t descriptor);

// The online layer: keeps the allocator, starts the host sockets and registers its exports.
void sys_net_register_online(SysNetAllocator allocate);

// The online functions, as the register rows of the library take them (r3..r10 in, r3 out; -1
// with the error number set on failure).
uint64_t sys_net_initialize_network_ex(HLE_ARGS);
uint64_t sys_net_finalize_network(HLE_ARGS);
uint64_t sys_net_bnet_socket(HLE_ARGS);       // r3 domain, r4 type, r5 protocol
uint64_t sys_net_bnet_close(HLE_ARGS);        // r3 descriptor
uint64_t sys_net_bnet_bind(HLE_ARGS);         // r3 descriptor, r4 address record
uint64_t sys_net_bnet_listen(HLE_ARGS);       // r3 descriptor, r4 backlog
uint64_t sys_net_bnet_accept(HLE_ARGS);       // r3 descriptor, r4 address out, r5 length out
uint64_t sys_net_bnet_connect(HLE_ARGS);      // r3 descriptor, r4 address record
uint64_t sys_net_bnet_shutdown(HLE_ARGS);     // r3 descriptor, r4 how
uint64_t sys_net_bnet_send(HLE_ARGS);         // r3 descriptor, r4 buffer, r5 length, r6 flags
uint64_t sys_net_bnet_sendto(HLE_ARGS);       // ... r7 address record (0: as send)
uint64_t sys_net_bnet_recv(HLE_ARGS);         // r3 descriptor, r4 buffer, r5 length, r6 flags
uint64_t sys_net_bnet_recvfrom(HLE_ARGS);     // ... r7 address out, r8 length out
uint64_t sys_net_bnet_setsockopt(HLE_ARGS);   // r3 descriptor, r4 level, r5 option, r6 value, r7 length
uint64_t sys_net_bnet_getsockopt(HLE_ARGS);   // r3 descriptor, r4 level, r5 option, r6 value out, r7 length out
uint64_t sys_net_bnet_getsockname(HLE_ARGS);  // r3 descriptor, r4 address out, r5 length out
uint64_t sys_net_bnet_getpeername(HLE_ARGS);
uint64_t sys_net_bnet_poll(HLE_ARGS);         // r3 records, r4 count, r5 ms (negative: no limit)
uint64_t sys_net_bnet_select(HLE_ARGS);       // r3 count, r4 read, r5 write, r6 exception set, r7 time value
uint64_t sys_net_bnet_inet_aton(HLE_ARGS);
uint64_t sys_net_bnet_inet_addr(HLE_ARGS);
uint64_t sys_net_bnet_inet_ntoa(HLE_ARGS);
uint64_t sys_net_bnet_gethostbyname(HLE_ARGS);
uint64_t sys_net_errno_loc(HLE_ARGS);
uint64_t sys_net_h_errno_loc(HLE_ARGS);
