// cellNetCtl: a fixed home network whose state follows PS3_NET_ONLINE, read once; the start dialog
// is never shown, the game only sees it load, connect and unload.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "host/net.h"
#include "libs/cellSysutil.h"
#include "libs/guest_text.h"
#include "libs/hle_args.h"
#include "libs/ipv4_text.h"
#include "libs/net_libs.h"
#include "src/core/memory/hle_store.h"
#include "src/core/process/env.h"

namespace {

constexpr uint32_t kHandlers = 3;
constexpr uint32_t kHostNameBytes = 256;
constexpr uint32_t kMtu = 1500, kLinkType = 5;
constexpr uint8_t kEtherAddress[6] = {0x00, 0x04, 0x1F, 0xAB, 0xCD, 0xEF};
constexpr const char* kFallbackAddress = "192.168.1.100";
constexpr const char* kNetmask = "255.255.255.0";
constexpr const char* kRouter = "192.168.1.1";
// A public resolver's two addresses.
constexpr const char* kDnsPrimary = "1.1.1.1";
constexpr const char* kDnsSecondary = "1.0.0.1";
// A caller's record larger than this, 20 bytes or more, has room for the fifth word at offset 16.
constexpr uint32_t kNatSizeWithMapping = 19;
constexpr uint32_t kDialogLoaded = 0x801, kDialogFinished = 0x802, kDialogUnloaded = 0x803;

enum InfoCode : uint32_t {
    INFO_DEVICE = 1,
    INFO_ETHER_ADDRESS = 2,
    INFO_MTU = 3,
    INFO_LINK = 4,
    INFO_LINK_TYPE = 5,
    INFO_IP_ADDRESS = 16,
    INFO_NETMASK = 17,
    INFO_ROUTER = 18,
    INFO_DNS_PRIMARY = 19,
    INFO_DNS_SECONDARY = 20,
    INFO_IP_CONFIG = 13,
    INFO_DHCP_HOST = 21,
    INFO_UPNP = 24,
};

// A slot is free when in_use is 0; its index is the id the game gets.
struct Handler {
    uint32_t in_use, fn, arg;
};

bool g_netctl_init = false;
Handler g_handlers[kHandlers];
// -1 means the environment has not been read yet; afterwards it holds 0 or 1.
std::atomic<int> g_online{-1};

bool online() {
    int v = g_online.load();
    if (v < 0) {
        // Two threads may both get here on first use, which is harmless since each stores what the
        // same variable says. Later changes to the variable are not seen until netctl_reset.
        v = env_get("PS3_NET_ONLINE") ? 1 : 0;
        g_online.store(v);
    }
    return v == 1;
}

const char* fixed_text(uint32_t code) {
    switch (code) {
    case INFO_NETMASK:
        return kNetmask;
    case INFO_ROUTER:
        return kRouter;
    case INFO_DNS_PRIMARY:
        return kDnsPrimary;
    // Stands for INFO_DNS_SECONDARY: GetInfo passes in only the four fixed address codes.
    default:
        return kDnsSecondary;
    }
}

// Sent to each sysutil slot, so the game gets the event whichever slot its callback is in.
void queue_dialog(uint32_t status) {
    for (uint32_t slot = 0; slot < SYSUTIL_SLOTS; slot++)
        cellSysutilQueueEvent(slot, status, 0);
}

} // namespace

void netctl_host_address(char (&out)[16]) {
    char name[kHostNameBytes];
    uint32_t ip = 0;
    // The order matters: each step needs the one before it, and the first failure stops the chain
    // and leaves the fallback address. Sixteen bytes hold the longest dotted address, 15
    // characters and the terminator.
    if (host_net_start() && host_net_host_name(name, sizeof name) && host_net_resolve(name, &ip))
        ipv4_format(ip, out);
    else
        text_copy(out, sizeof out, kFallbackAddress);
}

void netctl_reset() {
    g_netctl_init = false;
    for (Handler& h : g_handlers)
        h = {};
    // Makes the next call to online() read the environment again.
    g_online.store(-1);
}

uint64_t cellNetCtlInit(HLE_ARGS) {
    std::printf("[cellNetCtl] Init()\n");
    // A second Init is refused before the handlers are cleared, so those already registered
    // survive it.
    if (g_netctl_init) return NETCTL_E_ALREADY_INIT;
    for (Handler& h : g_handlers)
        h = {};
    g_netctl_init = true;
    return 0;
}

// Succeeds without a prior Init, and drops the registered handlers so that none carries over.
uint64_t cellNetCtlTerm(HLE_ARGS) {
    std::printf("[cellNetCtl] Term()\n");
    for (Handler& h : g_handlers)
        h = {};
    g_netctl_init = false;
    return 0;
}

uint64_t cellNetCtlGetState(HLE_ARGS) {
    if (!g_netctl_init) return NETCTL_E_NOT_INIT;
    uint32_t at = hle_u32(r3);
    if (!hle_record_ok(at, 4)) return NETCTL_E_NULL;
    bool on = online();
    // The state is stored in both cases. Offline, the call also returns the not-initialised error,
    // so a game sees the lack of a connection whether it checks the state or the return value.
    hle_store_be32(at, on ? NETCTL_STATE_IP_OBTAINED : NETCTL_STATE_OFFLINE);
    std::printf(on ? "[cellNetCtl] GetState() -> IPObtained\n"
                   : "[cellNetCtl] GetState() -> error NOT_INITIALIZED (offline mode)\n");
    return on ? 0 : NETCTL_E_NOT_INIT;
}

uint64_t cellNetCtlGetInfo(HLE_ARGS) {
    if (!g_netctl_init) return NETCTL_E_NOT_INIT;
    uint32_t code = hle_u32(r3), at = hle_u32(r4);
    // The full record size is required whatever the code, since all of it is cleared next.
    if (!hle_record_ok(at, NETCTL_INFO_BYTES)) return NETCTL_E_NULL;
    // Cleared first, so short values leave no old bytes behind them. An unknown code therefore
    // also finds its record zeroed, even though it returns an error.
    std::memset(vm_base + at, 0, NETCTL_INFO_BYTES);
    char text[16];
    switch (code) {
    // For these three codes the zeros just written are the answer.
    case INFO_DEVICE:
    case INFO_IP_CONFIG:
    case INFO_DHCP_HOST:
        break;
    case INFO_ETHER_ADDRESS:
        std::memcpy(vm_base + at, kEtherAddress, sizeof kEtherAddress);
        break;
    case INFO_MTU:
        hle_store_be32(at, kMtu);
        break;
    case INFO_LINK:
        // Follows the same cached setting as GetState, so the two cannot disagree.
        hle_store_be32(at, online() ? 1 : 0);
        break;
    case INFO_LINK_TYPE:
        hle_store_be32(at, kLinkType);
        break;
    case INFO_IP_ADDRESS:
        // The address is looked up even when offline, so the game may get a real local address
        // while the link reads 0.
        netctl_host_address(text);
        guest_write_text(at, text, sizeof text - 1);
        break;
    case INFO_NETMASK:
    case INFO_ROUTER:
    case INFO_DNS_PRIMARY:
    case INFO_DNS_SECONDARY:
        guest_write_text(at, fixed_text(code), sizeof text - 1);
        break;
    case INFO_UPNP:
        hle_store_be32(at, 1);
        break;
    default:
        std::printf("[cellNetCtl] GetInfo(code=%d) - unknown code\n", static_cast<int>(code));
        return NETCTL_E_CODE;
    }
    std::printf("[cellNetCtl] GetInfo(code=%d) -> OK\n", static_cast<int>(code));
    return 0;
}

uint64_t cellNetCtlGetNatInfo(HLE_ARGS) {
    if (!g_netctl_init) return NETCTL_E_NOT_INIT;
    uint32_t at = hle_u32(r3);
    if (!hle_record_ok(at, 20)) return NETCTL_E_NULL;
    // The first word is the record's size, filled in by the caller. With 16 the last word is left
    // alone; with 20 it is set to 0.
    uint32_t size = vm_read32(at);
    hle_store_be32(at + 4, 1);
    hle_store_be32(at + 8, 2);
    hle_store_be32(at + 12, 2);
    if (size > kNatSizeWithMapping) hle_store_be32(at + 16, 0);
    std::printf("[cellNetCtl] GetNatInfo() -> STUN ok, NAT Type 2\n");
    return 0;
}

uint64_t cellNetCtlAddHandler(HLE_ARGS) {
    if (!g_netctl_init) return NETCTL_E_NOT_INIT;
    uint32_t fn = hle_u32(r3), arg = hle_u32(r4), at = hle_u32(r5);
    // Both arguments are checked before a slot is claimed, so a failed call leaves the table
    // unchanged.
    if (!fn || !hle_record_ok(at, 4)) return NETCTL_E_NULL;
    for (uint32_t i = 0; i < kHandlers; i++) {
        if (g_handlers[i].in_use) continue;
        g_handlers[i] = {1, fn, arg};
        hle_store_be32(at, i);
        std::printf("[cellNetCtl] AddHandler(hid=%d)\n", static_cast<int>(i));
        return 0;
    }
    return NETCTL_E_NO_HANDLER_SLOT;
}

uint64_t cellNetCtlDelHandler(HLE_ARGS) {
    if (!g_netctl_init) return NETCTL_E_NOT_INIT;
    uint32_t id = hle_u32(r3);
    if (id >= kHandlers) return NETCTL_E_HANDLER_ID;
    // An id in range but not registered has its own error, so deleting a handler twice returns a
    // different code from passing id 3.
    if (!g_handlers[id].in_use) return NETCTL_E_HANDLER_FREE;
    g_handlers[id] = {};
    std::printf("[cellNetCtl] DelHandler(hid=%d)\n", static_cast<int>(id));
    return 0;
}

uint64_t cellNetCtlNetStartDialogLoadAsync(HLE_ARGS) {
    std::printf("[cellNetCtl] NetStartDialogLoadAsync() -> auto-connect\n");
    // Loaded must be queued before finished, so that the game sees the dialog appear and then
    // complete in that order.
    queue_dialog(kDialogLoaded);
    queue_dialog(kDialogFinished);
    return 0;
}

// There is no dialog to stop: Load has already queued its finish, so this only logs and succeeds.
uint64_t cellNetCtlNetStartDialogAbortAsync(HLE_ARGS) {
    std::printf("[cellNetCtl] NetStartDialogAbortAsync()\n");
    return 0;
}

uint64_t cellNetCtlNetStartDialogUnloadAsync(HLE_ARGS) {
    uint32_t at = hle_u32(r3);
    // The result word follows the record's first word; 0 reports a connection. An unusable record
    // is skipped, but the unloaded event is still queued so that a game waiting for it can go on.
    if (hle_record_ok(at, 8)) hle_store_be32(at + 4, 0);
    std::printf("[cellNetCtl] NetStartDialogUnloadAsync() -> result=0 (connected)\n");
    queue_dialog(kDialogUnloaded);
    return 0;
}
