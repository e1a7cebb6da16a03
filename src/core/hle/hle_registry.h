#pragma once
// The two registries of system-library functions that the dispatcher searches by NID: register
// handlers (the generated table) and context handlers (the runtime's overrides). In each, the first
// registration of a NID is the one found; the context registry is searched first.
#include <atomic>
#include <cstdint>

#include "src/core/calls/call_watch.h"
#include "src/core/calls/ppu_context.h"

// The parameter list of a register handler: the guest's r3 to r10. Its result becomes r3.
#define HLE_ARGS                                                                                             \
    uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t r8, uint64_t r9, uint64_t r10

using HleHandler = uint64_t (*)(HLE_ARGS);
// A context handler reads its arguments from the context (the ninth at r1 + 112) and writes r3.
using HleCtxHandler = void (*)(PpuContext* ctx);

struct HleEntry {
    uint32_t nid;
    const char* name;   // the registrant's constant text, never copied
    HleHandler handler; // null counts as not registered
};

struct HleCtxEntry {
    uint32_t nid;
    HleCtxHandler handler;
    const char* name;
};

constexpr uint32_t HLE_REGISTRY_CAPACITY = 4096;
constexpr uint32_t HLE_CTX_REGISTRY_CAPACITY = 256;

// Boot thread only, before guest threads exist. A full registry drops the call silently.
void hle_register(uint32_t nid, const char* name, HleHandler handler);
// Any thread, any time (static initialisers, boot steps, guest threads). A null name is "?".
void hle_register_ctx(uint32_t nid, const char* name, HleCtxHandler handler);
uint32_t hle_registered_count();
uint32_t hle_ctx_registered_count();

// The first registration of the NID, or null. Lock-free unless the registry grew since the last
// lookup. Records never move: the pointer stays valid for the process's life.
const HleEntry* hle_lookup(uint32_t nid);
const HleCtxEntry* hle_lookup_ctx(uint32_t nid);

// Changes whenever what some NID resolves to may have changed (either registry grew, a PRX export
// came or went), so that a thread's cached resolutions are taken again.
inline void hle_resolution_changed() {
    call_watch_hle_epoch_next();
}
