#pragma once
// The register file of one guest PPU thread, shared byte for byte with the game library, and the
// runtime's per-host-thread state.
#include <atomic>
#include <cstddef>
#include <cstdint>

struct PpuContext {
    uint64_t gpr[32];       // r1 stack, r2 TOC, r3..r10 arguments, r3 result, r11 system call, r13 TLS
    uint8_t game_area[776]; // the game library's own; zeroed at creation, never touched after
    uint64_t lr;
    uint64_t ctr;
    uint8_t reserved0[16];
    uint64_t cia;
    uint64_t tid;
    uint64_t reservation; // reserved guest address; PPU_NO_RESERVATION when none
    uint8_t reserved1[16];
};

constexpr uint64_t PPU_NO_RESERVATION = 0x100000000ull;

static_assert(sizeof(PpuContext) == 1104, "PpuContext is shared with the game library");
static_assert(alignof(PpuContext) == 8);
static_assert(offsetof(PpuContext, gpr) == 0);
static_assert(offsetof(PpuContext, game_area) == 256);
static_assert(offsetof(PpuContext, lr) == 1032);
static_assert(offsetof(PpuContext, ctr) == 1040);
static_assert(offsetof(PpuContext, cia) == 1064);
static_assert(offsetof(PpuContext, tid) == 1072);
static_assert(offsetof(PpuContext, reservation) == 1080);

struct HostAddressCacheEntry {
    uint64_t host_address;
    uint32_t guest_function;
};

struct IndirectCacheEntry {
    uint32_t guest_address;
    uint32_t generation;
    void (*host_function)(PpuContext*);
};

constexpr int THREAD_CACHE_ENTRIES = 1024;

enum HleResolvedKind : uint8_t {
    HLE_RESOLVED_NONE,     // no implementation: the unresolved answer
    HLE_RESOLVED_EXPORT,   // a started module's export: its guest code
    HLE_RESOLVED_CONTEXT,  // a context handler
    HLE_RESOLVED_REGISTER, // a register handler
};

// What a library NID resolved to on this thread, valid while the resolution epoch is that of
// `epoch`: a PRX export's descriptor, else a context handler, else a register handler; none of
// them when the NID is unresolved. An entry the dispatcher's plain path may run (not an export, a
// handler, a NID no diagnostic names) also carries the call-watch word's plain mark in `epoch`.

struct HleResolvedNid {
    uint32_t nid;
    uint32_t epoch; // 0: never filled (the epoch is never 0); the plain mark as above
    uint32_t export_opd;
    HleResolvedKind kind;
    const char* name;
    union {
        void (*context)(PpuContext*);
        uint64_t (*registers)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
    } handler;
};

constexpr uint32_t THREAD_NID_CACHE_BITS = 6;

// A thread's stack for host-to-guest calls: its top (0 until first used) and the innermost call
// running on it, below whose live frames a nested call starts.
struct CallbackStack {
    uint32_t top = 0;
    PpuContext* innermost = nullptr;
};

// Per-host-thread variables of the runtime core; every host thread has one, zero-filled except
// where an initial value is given. Other subsystems keep their own thread-local variables.
struct ThreadRuntimeState {
    PpuContext* current_context = nullptr;
    // The guest thread this host thread runs, set as it starts: its context and the word where
    // its last caller is noted (the thread's slot, or `unnoted_caller` for a thread of no slot);
    // null on every other host thread.
    const PpuContext* own_thread_context = nullptr;
    std::atomic<uint64_t>* own_thread_caller = nullptr;
    std::atomic<uint64_t> unnoted_caller{0};
    HostAddressCacheEntry host_address_cache[THREAD_CACHE_ENTRIES] = {};
    uint64_t dump_page_memo = ~0ull;
    uint32_t one_shot_target = 0;
    uint32_t one_shot_pending = 0;
    uint32_t skip_hook_once = 0;
    int32_t indirect_call_depth = 0;
    uint32_t guest_tls_block = 0;
    CallbackStack callback_stack_opd;
    CallbackStack callback_stack_ct;
    IndirectCacheEntry indirect_cache[THREAD_CACHE_ENTRIES] = {};
    // The game library's tail-call slot of this thread, as its slot function gave it (the slot's
    // address is fixed for the thread's life), and the function that gave it.
    void (**tail_slot)(PpuContext*) = nullptr;
    void (**(*tail_slot_source)())(PpuContext*) = nullptr;
    HleResolvedNid resolved_nids[1u << THREAD_NID_CACHE_BITS] = {};
    uint32_t last_hle_nid = 0;
    const char* last_hle_name = "";
    // Reservations: set by ppu_resv_line_note, cleared by the next store-conditional.
    uint32_t line_noted = 0;
    // Read diagnostics: last guest address read per width (8, 16, 32, 64) and its repeat count.
    uint32_t last_read_address[4] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    uint32_t read_repeat[4] = {};
    uint32_t write_guard_busy = 0;
};

extern constinit thread_local ThreadRuntimeState t_ppu_thread_state;
inline ThreadRuntimeState& thread_state() {
    return t_ppu_thread_state;
}

inline PpuContext* ppu_current_context() {
    return thread_state().current_context;
}
// Makes `ctx` the calling host thread's own guest thread, whose calls note their caller in
// `caller` (null: a thread of no kernel slot, whose callers are not kept); null `ctx` ends it.
inline void ppu_set_own_thread(const PpuContext* ctx, std::atomic<uint64_t>* caller) {
    ThreadRuntimeState& ts = thread_state();
    ts.own_thread_context = ctx;
    ts.own_thread_caller = ctx && !caller ? &ts.unnoted_caller : caller;
}
inline void ppu_set_current_context(PpuContext* ctx) {
    thread_state().current_context = ctx;
}
