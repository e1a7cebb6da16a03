// The network library when the host sockets are off: a network on which nothing ever arrives.
// Sockets can be made and data sent (nowhere); every receive would block; poll and select find
// nothing after a short sleep; the set-up calls succeed without effect.
#include <atomic>
#include <chrono>
#include <thread>

#include "libs/hle_overrides.h"
#include "libs/ipv4_text.h"
#include "libs/sys_net.h"
#include "src/core/hle/hle_nid.h"
#include "src/core/memory/vm.h"
#include "libs/hle_args.h"

namespace {

// Each sleep limit below is in the unit its name ends with: 100 ms and 100000 us are the same
// ceiling, one for poll and one for select.
constexpr int32_t kDefaultSleepMs = 10;
constexpr int32_t kLongestSleepMs = 100;
constexpr uint64_t kLongestSelectUs = 100000;
constexpr uint32_t kOfflinePollRecordSize = 8;
constexpr uint32_t kOfflineSetBytes = 128;
constexpr uint32_t kFirstSocket = 3;
constexpr uint64_t kOfflineFailed = ~uint64_t{0};
constexpr uint32_t kOfflineNotAnAddress = 0xFFFFFFFF;

// Relaxed order is enough, since callers need distinct numbers and nothing else is published with
// them. Closing a socket gives no number back.
std::atomic<uint32_t> g_next_socket{kFirstSocket};

void sleep_ms(uint32_t ms) {
    if (ms) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

// A negative timeout means no limit, and as no event could end such a wait, it becomes 10 ms. Zero
// stays zero, so a pure check returns at once; 5000 becomes 100.
uint32_t net_offline_poll_sleep_ms(int32_t timeout_ms) {
    if (timeout_ms < 0) return kDefaultSleepMs;
    return static_cast<uint32_t>(timeout_ms > kLongestSleepMs ? kLongestSleepMs : timeout_ms);
}

// The time value is two 64-bit numbers, seconds then microseconds. Without one the sleep is the
// default; one outside the guest space gives no sleep.
uint32_t net_offline_select_sleep_ms(uint32_t time_value_address) {
    if (!time_value_address) return kDefaultSleepMs;
    if (!vm_in_guest_space(time_value_address, 16)) return 0;
    uint64_t seconds = vm_read64(time_value_address), micro = vm_read64(time_value_address + 8);
    // Anything beyond the longest sleep is the longest sleep, however large.
    uint64_t t = seconds >= kLongestSelectUs ? kLongestSelectUs : seconds * 1000000 + micro;
    // The product cannot overflow, as seconds is below 100000 here, but adding a huge `micro` can
    // wrap. A wrapped sum is smaller than `micro`: 1 s with 2^64 - 1000000 us gives 0, which this
    // turns into the longest sleep.
    if (t > kLongestSelectUs || t < micro) t = kLongestSelectUs;
    // Rounds up, so that a short wait still sleeps: 1 us gives 1 ms, 1500 us gives 2 ms.
    return t ? static_cast<uint32_t>((t + 999) / 1000) : 0;
}

void net_offline_errno_loc(PpuContext* ctx) {
    uint32_t word = sys_net_errno_word(hle_scratch_alloc);
    // Written again on each ask, so a guest that looks up errno after a receive finds "would
    // block" there. It bypasses sys_net_set_error, so sys_net_error() keeps its value.
    if (word) vm_write32(word, NET_EAGAIN);
    ctx->gpr[3] = word;
}

void net_offline_receive(PpuContext* ctx) {
    // A null allocator only looks the word up. If the guest has not asked for it yet, nothing is
    // lost: net_offline_errno_loc stores the same number when it does.
    if (uint32_t word = sys_net_errno_word(nullptr)) vm_write32(word, NET_EAGAIN);
    ctx->gpr[3] = kOfflineFailed;
}

void net_offline_poll(PpuContext* ctx) {
    uint32_t records = hle_u32(ctx->gpr[3]), count = hle_u32(ctx->gpr[4]);
    sleep_ms(net_offline_poll_sleep_ms(static_cast<int32_t>(ctx->gpr[5])));
    if (count > SYS_NET_POLL_MAX) count = SYS_NET_POLL_MAX;
    // The range is checked as a whole, after the count is cut to 64. If it does not fit, no record
    // is touched and the answer is still 0.
    if (records && count && vm_in_guest_space(records, uint64_t{count} * kOfflinePollRecordSize))
        for (uint32_t i = 0; i < count; i++) {
            uint32_t events = records + i * kOfflinePollRecordSize + 4;
            // Clears the low half, where the returned events go, and keeps the requested ones in
            // the high half.
            vm_write32(events, vm_read32(events) & 0xFFFF0000);
        }
    ctx->gpr[3] = 0;
}

void net_offline_select(PpuContext* ctx) {
    sleep_ms(net_offline_select_sleep_ms(hle_u32(ctx->gpr[7])));
    for (int r = 4; r <= 6; r++) {
        uint32_t set = hle_u32(ctx->gpr[r]);
        // 128 bytes are 1024 bits, one for each descriptor up to SYS_NET_SELECT_MAX. The count in
        // r3 is not consulted, and a missing set does not stop the others from being cleared.
        if (!set || !vm_in_guest_space(set, kOfflineSetBytes)) continue;
        for (uint32_t w = 0; w < kOfflineSetBytes; w += 4) vm_write32(set + w, 0);
    }
    ctx->gpr[3] = 0;
}

void net_offline_socket(PpuContext* ctx) { ctx->gpr[3] = g_next_socket.fetch_add(1, std::memory_order_relaxed); }

void net_offline_send(PpuContext* ctx) { ctx->gpr[3] = ctx->gpr[5]; }

void net_inet_ntoa(PpuContext* ctx) { ctx->gpr[3] = sys_net_ntoa(hle_u32(ctx->gpr[3]), hle_scratch_alloc); }

void net_inet_addr(PpuContext* ctx) {
    uint32_t ip;
    // The failure value is 32 bits wide, so the upper half of r3 is zero, unlike the 64-bit -1 of
    // the receives.
    ctx->gpr[3] = ipv4_parse_dotted(hle_u32(ctx->gpr[3]), &ip) ? ip : kOfflineNotAnAddress;
}

void net_inet_aton(PpuContext* ctx) {
    uint32_t ip, out = hle_u32(ctx->gpr[4]);
    if (!ipv4_parse_dotted(hle_u32(ctx->gpr[3]), &ip)) {
        ctx->gpr[3] = 0;
        return;
    }
    // The answer tells whether the text parsed, so good text gives 1 even when there is nowhere to
    // store the address.
    if (out && vm_in_guest_space(out, 4)) vm_write32(out, ip);
    ctx->gpr[3] = 1;
}

void net_offline_register() {
    struct Row {
        uint32_t nid;
        const char* name;
        HleCtxHandler handler;
    };
    static const Row kRows[] = {
        {NID_SYS_NET_ERRNO_LOC, "_sys_net_errno_loc", net_offline_errno_loc},
        {NID_SYS_NET_RECVFROM, "sys_net_bnet_recvfrom", net_offline_receive},
        {NID_SYS_NET_RECV, "sys_net_bnet_recv", net_offline_receive},
        {NID_SYS_NET_RECVMSG, "sys_net_bnet_recvmsg", net_offline_receive},
        {NID_SYS_NET_POLL, "sys_net_bnet_poll", net_offline_poll},
        {NID_SYS_NET_SELECT, "sys_net_bnet_select", net_offline_select},
        {NID_SYS_NET_INITIALIZE, "netInitializeNetworkEx", hle_ok_stub},
        {NID_SYS_NET_SOCKET, "netSocket", net_offline_socket},
        {NID_SYS_NET_BIND, "netBind", hle_ok_stub},
        {NID_SYS_NET_SETSOCKOPT, "netSetSockOpt", hle_ok_stub},
        {NID_SYS_NET_SENDTO, "netSendTo", net_offline_send},
        {NID_SYS_NET_CLOSE, "netClose", hle_ok_stub},
        {NID_SYS_NET_GETHOSTBYNAME, "netGetHostByName", hle_ok_stub},
        {NID_SYS_NET_FINALIZE, "netFinalizeNetwork", hle_ok_stub},
        {NID_SYS_NET_FREE_THREAD_CONTEXT, "netFreethreadContext", hle_ok_stub},
        {hle_nid_from_name("shutdown"), "shutdown", hle_ok_stub},
        {hle_nid_from_name("inet_ntoa"), "inet_ntoa", net_inet_ntoa},
        {hle_nid_from_name("inet_addr"), "inet_addr", net_inet_addr},
        {hle_nid_from_name("inet_aton"), "inet_aton", net_inet_aton},
    };
    for (const Row& r : kRows) hle_register_ctx(r.nid, r.name, r.handler);
}
