// cellNet: the guest socket layer's start and a resolver that answers at once. Offline it resolves
// only numeric addresses and "localhost": no name leaves the machine.
#include <cstdio>
#include <string_view>

#include "host/net.h"
#include "libs/guest_text.h"
#include "libs/hle_args.h"
#include "libs/ipv4_text.h"
#include "libs/net_libs.h"
#include "libs/sys_net.h"
#include "src/core/memory/hle_store.h"
#include "src/core/process/env.h"

namespace {

constexpr uint32_t kResolvers = 8;
constexpr uint32_t kHostMax = 256;
constexpr uint32_t kLoopback = 0x7F000001;

// All zeros marks a free slot, which is why clearing a record releases it.
struct Resolver {
    uint32_t in_use, address, done;
};

bool g_net_init = false;
Resolver g_resolvers[kResolvers];

Resolver* resolver_of(uint32_t id) {
    // The range is tested before the array is indexed, so any guest value may be passed. A freed
    // id gives nullptr just like one out of range.
    return id < kResolvers && g_resolvers[id].in_use ? &g_resolvers[id] : nullptr;
}

bool resolve(const char* host, uint32_t* ip) {
    // Tried in order: numeric text, then "localhost" in exactly that case, then the host's
    // resolver, which is reached only if PS3_NET_ONLINE is set.
    if (ipv4_parse_text(host, kHostMax, ip)) return true;
    if (std::string_view(host) == "localhost") {
        *ip = kLoopback;
        return true;
    }
    return env_get("PS3_NET_ONLINE") && host_net_resolve(host, ip);
}

} // namespace

void cellnet_reset() {
    g_net_init = false;
    for (Resolver& r : g_resolvers)
        r = {};
}

uint64_t cellNetInitialize(HLE_ARGS) {
    std::printf("[cellNet] Initialize()\n");
    if (g_net_init) return NET_E_ALREADY_INIT;
    sys_net_initialize_network_ex(0, 0, 0, 0, 0, 0, 0, 0);
    // Ids left from an earlier session stop being valid here; Finalize itself leaves the slots
    // alone.
    for (Resolver& r : g_resolvers)
        r = {};
    g_net_init = true;
    return 0;
}

uint64_t cellNetFinalize(HLE_ARGS) {
    std::printf("[cellNet] Finalize()\n");
    if (!g_net_init) return NET_E_NOT_INIT;
    g_net_init = false;
    return 0;
}

uint64_t cellNetResolverCreate(HLE_ARGS) {
    std::printf("[cellNet] ResolverCreate()\n");
    uint32_t at = hle_u32(r3);
    // Checked before a slot is taken, so a bad pointer does not use one up.
    if (!hle_record_ok(at, 4)) return NET_E_ARG;
    for (uint32_t i = 0; i < kResolvers; i++) {
        if (g_resolvers[i].in_use) continue;
        g_resolvers[i] = {1, 0, 0};
        // The id is the slot's index, so 0 is a valid id, and the lowest free slot is reused
        // first.
        hle_store_be32(at, i);
        return 0;
    }
    return NET_E_NO_SLOT;
}

uint64_t cellNetResolverDestroy(HLE_ARGS) {
    std::printf("[cellNet] ResolverDestroy(id=%u)\n", hle_u32(r3));
    Resolver* r = resolver_of(hle_u32(r3));
    if (!r) return NET_E_ARG;
    *r = {};
    return 0;
}

uint64_t cellNetResolverStartAsynDNS(HLE_ARGS) {
    uint32_t id = hle_u32(r3), host_at = hle_u32(r4), out = hle_u32(r5);
    // The placeholder is only for the log line; a null host is rejected below, after it has been
    // printed.
    char host[kHostMax] = "(null)";
    if (host_at) guest_read_text(host_at, host, sizeof host);
    std::printf("[cellNet] ResolverStartAsynDNS(id=%u, host=%s)\n", id, host);
    Resolver* r = resolver_of(id);
    if (!r || !host_at || !hle_record_ok(out, 4)) return NET_E_ARG;
    uint32_t ip = 0;
    // Set before the lookup, so polling reports a failed lookup as finished too and a game does
    // not wait on it forever.
    r->done = 1;
    if (!resolve(host, &ip)) {
        std::printf("[cellNet] DNS lookup failed for %s\n", host);
        return NET_E_ARG;
    }
    // Network order in guest memory, as the guest socket layer reads an address.
    hle_store_be32(out, ip);
    r->address = ip;
    std::printf("[cellNet] Resolved %s -> 0x%08X\n", host, ip);
    return 0;
}

uint64_t cellNetResolverPollDNS(HLE_ARGS) {
    Resolver* r = resolver_of(hle_u32(r3));
    if (!r) return NET_E_ARG;
    // The lookup ends inside StartAsynDNS, so 1 means that none has been started on this resolver.
    // An unusable address is skipped and the call still succeeds.
    if (hle_record_ok(hle_u32(r4), 4)) hle_store_be32(hle_u32(r4), r->done ? 0 : 1);
    return 0;
}
