// cellRudp: context slots and nothing else; every transfer is refused (offline).
#include <cstdio>

#include "libs/hle_args.h"
#include "libs/net_libs.h"
#include "src/core/memory/hle_store.h"

namespace {

// A context's id is its slot index, so valid ids are 0 to 7.
constexpr uint32_t kContexts = 8;

// One slot. The state starts at 0 and Close sets it to 0 again; no call here raises it.
struct Context {
    uint32_t in_use, state;
    uint64_t value1, value2;
};

bool g_rudp_init = false;
Context g_ctx[kContexts];

// Turns a guest id into its slot, or null when the id is out of range or the slot is free. The
// range test must come first, as it protects the array access.
Context* context_of(uint64_t r) {
    uint32_t id = hle_u32(r);
    return id < kContexts && g_ctx[id].in_use ? &g_ctx[id] : nullptr;
}

} // namespace

void rudp_reset() {
    g_rudp_init = false;
    for (Context& c : g_ctx)
        c = {};
}

uint64_t cellRudpInit(HLE_ARGS) {
    std::printf("[cellRudp] Init()\n");
    if (g_rudp_init) return RUDP_E_ALREADY_INIT;
    // Contexts left over from before an End are dropped here, since End lowers only the flag.
    for (Context& c : g_ctx)
        c = {};
    g_rudp_init = true;
    return 0;
}

uint64_t cellRudpEnd(HLE_ARGS) {
    std::printf("[cellRudp] End()\n");
    g_rudp_init = false;
    return 0;
}

uint64_t cellRudpCreateContext(HLE_ARGS) {
    std::printf("[cellRudp] CreateContext()\n");
    if (!g_rudp_init) return RUDP_E_NOT_INIT;
    uint32_t at = hle_u32(r6);
    // Checked before a slot is taken, so a call with a bad address does not use one up.
    if (!hle_record_ok(at, 4)) return RUDP_E_NULL;
    for (uint32_t i = 0; i < kContexts; i++) {
        // The lowest free slot wins, so ids are reused: with 0, 1 and 2 taken, destroying 1 makes
        // the next context 1 again.
        if (g_ctx[i].in_use) continue;
        g_ctx[i] = {1, 0, r4, r5};
        hle_store_be32(at, i);
        return 0;
    }
    return RUDP_E_NO_CONTEXT;
}

uint64_t cellRudpDestroyContext(HLE_ARGS) {
    std::printf("[cellRudp] DestroyContext(%u)\n", hle_u32(r3));
    Context* c = context_of(r3);
    if (!c) return RUDP_E_BAD_ID;
    *c = {};
    return 0;
}

uint64_t cellRudpBind(HLE_ARGS) {
    return context_of(r3) ? 0 : RUDP_E_BAD_ID;
}

uint64_t cellRudpFlush(HLE_ARGS) {
    return context_of(r3) ? 0 : RUDP_E_BAD_ID;
}

uint64_t cellRudpConnect(HLE_ARGS) {
    std::printf("[cellRudp] Connect() - offline\n");
    // A bad id is reported ahead of the offline error, here and in Send and Recv.
    return context_of(r3) ? RUDP_E_OFFLINE : RUDP_E_BAD_ID;
}

uint64_t cellRudpClose(HLE_ARGS) {
    Context* c = context_of(r3);
    if (!c) return RUDP_E_BAD_ID;
    c->state = 0;
    return 0;
}

uint64_t cellRudpSend(HLE_ARGS) {
    return context_of(r3) ? RUDP_E_OFFLINE : RUDP_E_BAD_ID;
}

uint64_t cellRudpRecv(HLE_ARGS) {
    if (!context_of(r3)) return RUDP_E_BAD_ID;
    // Zero is stored along with the error, so a game that looks only at the count sees nothing
    // received. The address is optional.
    if (hle_record_ok(hle_u32(r6), 4)) hle_store_be32(hle_u32(r6), 0);
    return RUDP_E_OFFLINE;
}

uint64_t cellRudpGetState(HLE_ARGS) {
    Context* c = context_of(r3);
    if (!c) return RUDP_E_BAD_ID;
    if (!hle_record_ok(hle_u32(r4), 4)) return RUDP_E_NULL;
    hle_store_be32(hle_u32(r4), c->state);
    return 0;
}

uint64_t cellRudpPoll(HLE_ARGS) {
    if (!context_of(r3)) return RUDP_E_BAD_ID;
    // Polling succeeds with zero events, so a game's poll loop goes on without handling anything.
    if (hle_record_ok(hle_u32(r5), 4)) hle_store_be32(hle_u32(r5), 0);
    return 0;
}
