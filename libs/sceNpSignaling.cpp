/*
 * Turns another player's online id into a numbered connection that holds the player's address, and
 * answers the guest's queries from that record. A guest first creates a context, then activates
 * connections inside it; activation finds the peer in the matching state, hands its address to the
 * NP client and queues the context's handler. Later calls reach the record through the pair of
 * context id and connection id, both counted from 1. Contexts live in one fixed table, and
 * clearing an entry is what frees it. The local address and the override warning are process-wide
 * state that lasts until nps_reset.
 */
#include "libs/sceNpSignaling.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "libs/cellSysutil.h"
#include "libs/hle_args.h"
#include "libs/ipv4_text.h"
#include "libs/np_matching.h"
#include "src/core/memory/hle_store.h"
#include "src/core/process/env.h"

namespace {

constexpr uint32_t kContexts = 4, kConnections = 16;
constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kInfoBytes = 36, kLocalInfoBytes = 28;
constexpr uint32_t kBandwidth = 10000000;
// Trace lines a single connection may print from GetConnectionInfo, which keeps a game that polls
// it from flooding the log.
constexpr uint32_t kInfoLinesMax = 4;
constexpr uint32_t kUsPerMs = 1000;
constexpr uint32_t kOverrideTextMax = 64;

// Codes the guest passes to GetConnectionInfo. They count up from 1, so INFO_LOSS is 6; inserting
// an entry in the middle would shift the codes after it.
enum InfoCode : uint32_t {
    INFO_RTT = 1,
    INFO_BANDWIDTH,
    INFO_PEER_ID,
    INFO_PEER_ADDRESS,
    INFO_MAPPED,
    INFO_LOSS
};

// One peer as seen at activation. The extra byte of online_id keeps it terminated even when the id
// fills its field, which strcmp and the log lines rely on. ip_be is in network order, port in host
// order.
struct Connection {
    bool in_use;
    char online_id[NPHB_ONLINE_ID_BYTES + 1];
    uint32_t user_id, ip_be;
    uint16_t port;
    int last_status;
    uint32_t info_lines;
};

// Resetting a context to {} drops its connections with it, since they are stored inside.
struct Context {
    bool in_use;
    uint32_t handler, arg;
    Connection connections[kConnections];
};

Context g_ctx[kContexts];
std::atomic<int64_t> g_signaling_local{-1};
std::atomic<bool> g_override_said{false};

struct Peer {
    uint32_t user_id, ip_be;
    uint16_t port;
};

// The guest's memory gets the address bytes in network order.
void store_ip(uint32_t at, uint32_t ip_be) {
    // The value already lies in memory in network order, so it is copied raw; hle_store_be32 takes
    // a host-order value and would reverse the bytes on a little-endian host.
    std::memcpy(vm_base + at, &ip_be, 4);
}

// Members of the current room are tried first, then the owners of cached rooms, so a player can
// connect to a listed room's owner before joining. On a miss the output is left untouched.
bool lookup(const char* online_id, Peer* out) {
    if (const NpMember* m = npm_member_by_online_id(online_id)) {
        *out = {m->user_id, m->ip_be, m->port};
        return true;
    }
    const NpMatching& s = npm();
    for (uint32_t i = 0; i < s.cache_count; i++) {
        const NpCachedRoom& r = s.cache[i];
        // An owner entry with port 0 has no usable endpoint and is passed over.
        if (r.owner_port && std::strncmp(r.owner, online_id, NPHB_ONLINE_ID_BYTES) == 0) {
            *out = {r.owner_user, r.owner_ip_be, r.owner_port};
            return true;
        }
    }
    return false;
}

// Id 0 and ids past the table give null, as does a free slot; the range test must come before the
// index id - 1.
Context* context_of(uint32_t id) {
    return id >= 1 && id <= kContexts && g_ctx[id - 1].in_use ? &g_ctx[id - 1] : nullptr;
}

// Connection ids are local to their context: id 1 in context 1 and id 1 in context 2 are different
// records.
Connection* connection_of(uint32_t ctx, uint32_t id) {
    Context* c = context_of(ctx);
    if (!c || id < 1 || id > kConnections || !c->connections[id - 1].in_use) return nullptr;
    return &c->connections[id - 1];
}

// PS3_NP_PEER_OVERRIDE as "a.b.c.d:port"; false (with one line) when set but not of that form.
bool peer_override(uint32_t* ip_be, uint16_t* port) {
    const char* text = env_get("PS3_NP_PEER_OVERRIDE");
    if (!text) return false;
    char copy[kOverrideTextMax];
    std::snprintf(copy, sizeof copy, "%s", text);
    // The copy is cut at its last colon, leaving the address as one string and the port as
    // another: "a.b.c.d:5000" becomes "a.b.c.d" and "5000". The outputs are written once both
    // parts parse and the port is not 0, so a caller's values survive a refusal.
    char* colon = std::strrchr(copy, ':');
    uint32_t ip = 0, p = 0;
    if (colon) *colon = 0;
    if (colon && ipv4_parse_text(copy, sizeof copy, &ip) && ipv4_parse_port(colon + 1, sizeof copy, &p) &&
        p) {
        *ip_be = nphb_ip_be(ip);
        *port = static_cast<uint16_t>(p);
        return true;
    }
    // The exchange lets just the first failure print, even if several threads get here together.
    if (!g_override_said.exchange(true))
        std::printf(
            "[sceNpSignaling] PS3_NP_PEER_OVERRIDE \"%s\" is not an address and port: the room's kept\n",
            text);
    return false;
}

} // namespace

// Reads the environment on the first call and caches the result, so a later change of the variable
// shows after nps_reset.
uint32_t nps_local_ip() {
    int64_t v = g_signaling_local.load();
    if (v >= 0) return static_cast<uint32_t>(v);
    uint32_t ip = kLoopback;
    const char* text = env_get("PS3_NP_LOCAL_IP");
    if (text && !ipv4_parse_text(text, IPV4_TEXT_MAX, &ip)) {
        std::printf("[sceNpSignaling] PS3_NP_LOCAL_IP \"%s\" is not an address: 127.0.0.1 kept\n", text);
        // Set again because the failed parse was given ip as its output.
        ip = kLoopback;
    }
    g_signaling_local.store(ip);
    return ip;
}

void nps_reset() {
    for (Context& c : g_ctx)
        c = {};
    g_signaling_local.store(-1);
    g_override_said.store(false);
}

uint64_t sceNpSignalingTerm(HLE_ARGS) {
    for (Context& c : g_ctx)
        c = {};
    return 0;
}

uint64_t sceNpSignalingCreateCtx(HLE_ARGS) {
    uint32_t at = hle_u32(r6);
    // The output is checked before a slot is taken, so a refused call uses up no context.
    if (!hle_record_ok(at, 4)) return NPS_E_ARG;
    for (uint32_t i = 0; i < kContexts; i++) {
        if (g_ctx[i].in_use) continue;
        g_ctx[i] = {};
        g_ctx[i].in_use = true;
        g_ctx[i].handler = hle_u32(r4);
        g_ctx[i].arg = hle_u32(r5);
        hle_store_be32(at, i + 1);
        std::printf("[sceNpSignaling] CreateCtx -> %u (handler 0x%08X)\n", i + 1, g_ctx[i].handler);
        return 0;
    }
    return NPS_E_NO_CTX;
}

uint64_t sceNpSignalingDestroyCtx(HLE_ARGS) {
    std::printf("[sceNpSignaling] DestroyCtx(%u)\n", hle_u32(r3));
    Context* c = context_of(hle_u32(r3));
    if (!c) return NPS_E_BAD_CTX;
    *c = {};
    return 0;
}

uint64_t sceNpSignalingActivateConnection(HLE_ARGS) {
    uint32_t ctx = hle_u32(r3), np_id = hle_u32(r4), at = hle_u32(r5);
    Context* c = context_of(ctx);
    if (!c) return NPS_E_BAD_CTX;
    if (!hle_record_ok(np_id, NPHB_ONLINE_ID_BYTES) || !hle_record_ok(at, 4)) return NPS_E_ARG;
    // The source field need not end in a zero; the zeroed extra byte supplies the terminator.
    char online[NPHB_ONLINE_ID_BYTES + 1] = {};
    std::memcpy(online, vm_base + np_id, NPHB_ONLINE_ID_BYTES);
    if (std::strncmp(online, nphb_online_id(), NPHB_ONLINE_ID_BYTES) == 0) return NPS_E_SELF;
    Peer peer;
    if (!lookup(online, &peer)) {
        std::printf("[sceNpSignaling] ActivateConnection(%s): not a room member\n", online);
        return NPS_E_NOT_MEMBER;
    }
    // Activating the same player twice returns the existing id, without a new address lookup into
    // the record, a second peer entry or another callback.
    for (uint32_t i = 0; i < kConnections; i++)
        if (c->connections[i].in_use && std::strcmp(c->connections[i].online_id, online) == 0) {
            hle_store_be32(at, i + 1);
            return 0;
        }
    uint32_t id = 0;
    while (id < kConnections && c->connections[id].in_use)
        id++;
    if (id == kConnections) return NPS_E_NO_CONNECTION;
    Connection& k = c->connections[id];
    k = {};
    k.in_use = true;
    std::memcpy(k.online_id, online, sizeof k.online_id);
    k.user_id = peer.user_id;
    k.ip_be = peer.ip_be;
    k.port = peer.port;
    // No real status is -1, so the first GetConnectionStatus counts as a change and is traced.
    k.last_status = -1;
    // The result can be ignored: on failure the room's address stays in place. This has to come
    // before nphb_peer_add, which would otherwise get the address the override replaces.
    peer_override(&k.ip_be, &k.port);
    nphb_peer_add(k.user_id, k.ip_be, k.port);
    hle_store_be32(at, id + 1);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&k.ip_be);
    std::printf("[sceNpSignaling] ActivateConnection(%s) -> conn %u at %u.%u.%u.%u:%u\n", online, id + 1,
                b[0], b[1], b[2], b[3], k.port);
    // A context made with handler 0 gets no callback. The call is queued rather than made here,
    // after the id has been stored for the guest.
    if (c->handler) {
        uint64_t args[SYSUTIL_CALL_ARGS] = {ctx, id + 1, 1, 0, c->arg};
        cellSysutilQueueGuestCallbackArgs(c->handler, args);
    }
    return 0;
}

uint64_t sceNpSignalingDeactivateConnection(HLE_ARGS) {
    Connection* k = connection_of(hle_u32(r3), hle_u32(r4));
    if (!k) return NPS_E_BAD_ID;
    // Logged before the reset, which wipes the name.
    std::printf("[sceNpSignaling] DeactivateConnection(%u: %s)\n", hle_u32(r4), k->online_id);
    *k = {};
    return 0;
}

uint64_t sceNpSignalingTerminateConnection(HLE_ARGS) {
    Connection* k = connection_of(hle_u32(r3), hle_u32(r4));
    if (!k) return NPS_E_BAD_ID;
    if (nphb_trace_on())
        std::printf("[sceNpSignaling] TerminateConnection(%u: %s)\n", hle_u32(r4), k->online_id);
    *k = {};
    return 0;
}

uint64_t sceNpSignalingGetConnectionStatus(HLE_ARGS) {
    Connection* k = connection_of(hle_u32(r3), hle_u32(r4));
    if (!k) return NPS_E_BAD_ID;
    Peer peer;
    // The status comes from a fresh lookup: once the peer is in neither the room nor the cached
    // list it reads 0, while the connection stays allocated. The address reported below is still
    // the one kept at activation.
    int status = lookup(k->online_id, &peer) ? NPS_STATUS_ACTIVE : 0;
    // The three outputs are independent; one that fails its check is skipped and the call still
    // succeeds.
    if (hle_record_ok(hle_u32(r5), 4)) hle_store_be32(hle_u32(r5), static_cast<uint32_t>(status));
    if (hle_record_ok(hle_u32(r6), 4)) store_ip(hle_u32(r6), k->ip_be);
    if (hle_record_ok(hle_u32(r7), 2)) hle_store_be16(hle_u32(r7), k->port);
    if (nphb_trace_on() && status != k->last_status)
        std::printf("[sceNpSignaling] GetConnectionStatus(%u: %s) -> %s\n", hle_u32(r4), k->online_id,
                    status ? "ACTIVE" : "INACTIVE");
    k->last_status = status;
    return 0;
}

uint64_t sceNpSignalingGetConnectionInfo(HLE_ARGS) {
    uint32_t code = hle_u32(r5), at = hle_u32(r6);
    Connection* k = connection_of(hle_u32(r3), hle_u32(r4));
    if (!k) return NPS_E_BAD_ID;
    if (!hle_record_ok(at, kInfoBytes)) return NPS_E_ARG;
    // Clearing first lets each case write just its own fields. INFO_LOSS depends on it, as its
    // answer is the zeroed record.
    std::memset(vm_base + at, 0, kInfoBytes);
    int32_t rtt = nphb_peer_rtt(k->user_id);
    switch (code) {
    case INFO_RTT:
        // The client's milliseconds become microseconds: 35 gives 35000. Zero or a negative value
        // is reported as 0.
        hle_store_be32(at, rtt > 0 ? static_cast<uint32_t>(rtt) * kUsPerMs : 0);
        break;
    case INFO_BANDWIDTH:
        hle_store_be32(at, kBandwidth);
        break;
    case INFO_PEER_ID:
        std::memcpy(vm_base + at, k->online_id, strnlen(k->online_id, NPHB_ONLINE_ID_BYTES));
        break;
    case INFO_PEER_ADDRESS:
        store_ip(at, k->ip_be);
        hle_store_be16(at + 4, k->port);
        break;
    case INFO_MAPPED: {
        uint32_t ip_be;
        nphb_public_ip(&ip_be);
        store_ip(at, ip_be);
        hle_store_be16(at + 4, nphb_p2p_port());
        break;
    }
    case INFO_LOSS:
        break;
    default:
        return NPS_E_ARG;
    }
    if (nphb_trace_on() && k->info_lines < kInfoLinesMax) {
        k->info_lines++;
        std::printf("[sceNpSignaling] GetConnectionInfo(%u: %s, code %d) rtt %d ms\n", hle_u32(r4),
                    k->online_id, static_cast<int>(code), rtt);
    }
    return 0;
}

uint64_t sceNpSignalingGetLocalNetInfo(HLE_ARGS) {
    uint32_t at = hle_u32(r4);
    if (!hle_record_ok(at, kLocalInfoBytes)) return NPS_E_ARG;
    uint32_t local_be = nphb_ip_be(nps_local_ip()), mapped_be = 0;
    nphb_public_ip(&mapped_be);
    // Without a public address the local one stands in, so the guest does not read a mapped
    // address of 0.
    if (!mapped_be) mapped_be = local_be;
    std::memset(vm_base + at, 0, kLocalInfoBytes);
    // The record begins with its own size, 28.
    hle_store_be32(at, kLocalInfoBytes);
    store_ip(at + 4, local_be);
    store_ip(at + 8, mapped_be);
    hle_store_be32(at + 12, 1);
    hle_store_be16(at + 24, nphb_p2p_port());
    std::printf("[sceNpSignaling] GetLocalNetInfo -> local 0x%08X, p2p port %u\n", nps_local_ip(),
                nphb_p2p_port());
    return 0;
}

uint64_t sceNpSignalingGetPeerNetInfo(HLE_ARGS) {
    // Both values are the ones stored at activation, an override included, and each output is
    // optional.
    Connection* k = connection_of(hle_u32(r3), hle_u32(r4));
    if (!k) return NPS_E_BAD_ID;
    if (hle_record_ok(hle_u32(r5), 4)) store_ip(hle_u32(r5), k->ip_be);
    if (hle_record_ok(hle_u32(r6), 2)) hle_store_be16(hle_u32(r6), k->port);
    return 0;
}
