/*
 * Routes the game's random draws through detours, so that main-thread draws outside the scene
 * update come from the private streams behind `rb_rng()`. Start-up maps the addresses, resets the
 * streams and the tracer, then installs the detours and settles whether the streams are active.
 * From then on the scene detour keeps a per-thread depth, which the draw and ambient detours read
 * to choose between the game's own function and private state. Reseeding, saving and loading work
 * on those same streams.
 */
#include "rollback/rng.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "rollback/rng_streams.h"
#include "rollback/rng_trace.h"
#include "src/core/pending.h"
#include "src/core/process/env.h"
#include "src/platform/detour.h"
#include "src/platform/game_build.h"
#include "src/platform/guest_diag.h"
#include "src/platform/qv_addr.h"
#include "src/platform/rb_log.h"

// The index ties three arrays together: entry i here is detoured to `rb_rand_draw_context[i]`,
// which calls on through `g_hooks.context[i]`.
const uint32_t rb_rng_context_us[RB_RNG_CONTEXT_FUNCTIONS] = {
    0x15A40, 0x1958C, 0x19944, 0xFD094, 0xEF688, 0x14618, 0xF4690,
    0xF1A74, 0xE9284, 0xDB2A4, 0xEF7BC, 0xF0594, 0x39964, 0x17768,
};

namespace {

RngAddrs g_addrs{};
RngHooks g_hooks{};
// Stays false while the detours are not ready, so an early `rb_rand_init` can be repeated; once
// set, no second installation is tried.
bool g_init_done = false;

struct ContextEntry {
    uint32_t function;
    uint32_t r3;
};
// Per thread, so a scene update on one thread does not make another thread's draws look like scene
// draws.
thread_local uint32_t t_scene_depth = 0;
thread_local uint32_t t_context_depth = 0;
thread_local ContextEntry t_context[RB_RNG_CONTEXT_DEPTH];

// Looks at the first character alone: "0" and "01" both count as off, an unset or empty variable
// does not.
bool env_off(const char* name) {
    const char* v = env_get(name);
    return v && v[0] == '0';
}

bool on_main(const PpuContext* ctx) {
    return ctx->tid == hook_main_tid();
}

// Passed to `rb_rng_draw` as its identity callback; it runs when a caller claims a slot, not on
// every draw. The translation needs both a cross-program match and the European online build.
uint32_t identity_of_running(uint32_t key) {
    return rb_rand_identity(key, net_cross_program_match() && game_program_id() == GAME_BUILD_EU_ONLINE);
}

const char* yes_or(bool ok) {
    return ok ? "yes" : "not detourable";
}

// A detour receives nothing but the context, so each index gets its own instantiation to know its
// address and hook. The entry is stored before the call so that draws inside it can see it. Depth
// keeps counting past the array's end, where entries are dropped, so increments and decrements
// stay balanced.
template <size_t I> void draw_context(PpuContext* ctx) {
    if (t_context_depth < RB_RNG_CONTEXT_DEPTH)
        t_context[t_context_depth] = {g_addrs.context[I], static_cast<uint32_t>(ctx->gpr[3])};
    ++t_context_depth;
    g_hooks.context[I](ctx);
    --t_context_depth;
}
template <size_t... I> constexpr auto context_table(std::index_sequence<I...>) {
    return std::array<PpuHostFunction, sizeof...(I)>{draw_context<I>...};
}
constexpr auto kContextTable = context_table(std::make_index_sequence<RB_RNG_CONTEXT_FUNCTIONS>{});

// The trace-only detours of level 4.
void install_lcg_trace() {
    bool lcg = hook_detour(g_addrs.lcg_step, rb_rand_trace_lcg, &g_hooks.lcg_step);
    rb_log("LCG 0x%06X: draws traced (rb_lcg.log): %s", g_addrs.lcg_step, yes_or(lcg));
    rb_rand_trace_open_lcg();
    bool res = hook_detour(g_addrs.res, rb_rand_trace_res, &g_hooks.res);
    bool react = hook_detour(g_addrs.react, rb_rand_trace_react, &g_hooks.react);
    rb_log("  0x17744 %d, 0xF1A28 %d", res ? 1 : 0, react ? 1 : 0);
    uint32_t installed = 0;
    for (uint32_t i = 0; i < RB_RNG_CONTEXT_FUNCTIONS; ++i)
        if (hook_detour(g_addrs.context[i], rb_rand_draw_context[i], &g_hooks.context[i])) ++installed;
    rb_log("  draw context: %u of %u fight functions", installed, RB_RNG_CONTEXT_FUNCTIONS);
}

} // namespace

// The list must grow with RB_RNG_CONTEXT_FUNCTIONS: a missing initialiser would leave a null
// detour in the last places.
const PpuHostFunction rb_rand_draw_context[RB_RNG_CONTEXT_FUNCTIONS] = {
    kContextTable[0],  kContextTable[1],  kContextTable[2],  kContextTable[3],  kContextTable[4],
    kContextTable[5],  kContextTable[6],  kContextTable[7],  kContextTable[8],  kContextTable[9],
    kContextTable[10], kContextTable[11], kContextTable[12], kContextTable[13],
};

RngAddrs& rb_rand_addrs() {
    return g_addrs;
}
RngHooks& rb_rand_hooks() {
    return g_hooks;
}
uint32_t rb_rand_scene_depth() {
    return t_scene_depth;
}
uint32_t rb_rand_context_depth() {
    return t_context_depth;
}
// `i` must be below both the context depth and RB_RNG_CONTEXT_DEPTH, since the depth can exceed
// the number of stored entries.
uint32_t rb_rand_context_entry(uint32_t i, uint32_t* r3) {
    *r3 = t_context[i].r3;
    return t_context[i].function;
}

// The order matters: the detours need the mapped addresses, and the streams must be at their
// initial state before a detour can draw from them.
void rb_rand_static_init() {
    struct Mapping {
        uint32_t RngAddrs::*field;
        uint32_t us;
    };
    static constexpr Mapping kMappings[] = {
        {&RngAddrs::tls_draw, RB_RNG_TLS_DRAW_US}, {&RngAddrs::scene, RB_RNG_SCENE_US},
        {&RngAddrs::ambient, RB_RNG_AMBIENT_US},   {&RngAddrs::rand, RB_RNG_RAND_US},
        {&RngAddrs::lcg_word, RB_RNG_LCG_WORD_US}, {&RngAddrs::lcg_step, RB_RNG_LCG_STEP_US},
        {&RngAddrs::react, RB_RNG_REACT_US},       {&RngAddrs::res, RB_RNG_RES_US},
        {&RngAddrs::phase, RB_RNG_PHASE_US},       {&RngAddrs::res_flag, RB_RNG_RES_FLAG_US},
        {&RngAddrs::res_ctr, RB_RNG_RES_CTR_US},   {&RngAddrs::res_p, RB_RNG_RES_P_US},
        {&RngAddrs::res_mode, RB_RNG_RES_MODE_US},
    };
    for (const Mapping& m : kMappings)
        g_addrs.*m.field = game_addr(m.us, 1);
    for (uint32_t i = 0; i < RB_RNG_CONTEXT_FUNCTIONS; ++i)
        g_addrs.context[i] = game_addr(rb_rng_context_us[i], 1);
    rb_rng_reset(rb_rng());
    rb_rand_trace_reset();
    rb_rand_init();
}

void rb_rand_init() {
    if (g_init_done || !hook_detours_ready()) return;
    g_init_done = true;
    RngStreams& s = rb_rng();
    s.wanted = !env_off("QV_TLS_RAND");
    const char* trace = env_get("QV_RAND_TRACE");
    // One digit from 1 to 4 is accepted: "3" gives level 3, while "7" or an unset variable gives
    // 0.
    uint32_t level = trace && trace[0] >= '1' && trace[0] <= static_cast<char>('0' + RB_RNG_TRACE_LEVEL_MAX)
                         ? static_cast<uint32_t>(trace[0] - '0')
                         : 0;
    // Level 4 has its own detours, so the level handed to the tracer drops to 0; with
    // QV_TLS_RAND=0 as well, the function then returns before touching the thread-local generator.
    if (level == RB_RNG_TRACE_LEVEL_MAX) {
        install_lcg_trace();
        level = 0;
    } else if (level != 0) {
        bool ok = hook_detour(g_addrs.rand, rb_rand_count_rand, &g_hooks.rand);
        rb_log("rand(): calls traced (QV_RAND_TRACE=%u): %s", level, yes_or(ok));
    }
    rb_rand_trace_set_level(level);
    if (!s.wanted && level == 0) return;
    bool scene = s.wanted && hook_detour(g_addrs.scene, rb_rand_scene_call, &g_hooks.scene);
    // Installed for tracing alone too; `active` is then false and each draw still goes to the
    // game's function.
    bool draw = hook_detour(g_addrs.tls_draw, rb_rand_tls_draw, &g_hooks.tls_draw);
    // Both detours are required: without the scene's, the depth would stay 0 and the fight's own
    // draws would be taken for private ones. The ambient detour is optional and does not affect
    // this.
    s.active = s.wanted && scene && draw;
    bool ambient = s.active && hook_detour(g_addrs.ambient, rb_rand_ambient_call, &g_hooks.ambient);
    const char* how =
        s.active   ? "the scene's own stream; effect and stage draws from private ones, one per call site "
                     "(QV_TLS_RAND=0: shared)"
        : s.wanted ? "the detours could not be installed -- one shared stream (desyncs possible)"
                   : "shared (QV_TLS_RAND=0)";
    rb_log("TLS random generator: %s; the scene's LCG 0x%08X: %s", how, g_addrs.lcg_word,
           ambient ? "the ambient sound task steps its own copy" : "shared with the ambient sound task");
}

// Rewrites the guest record in place: state, table-set byte, the 128 table bytes and the last
// output. The private streams are not touched here; `pin` merely leaves a reseed pending.
void rb_rand_reseed(uint32_t record, uint32_t seed, bool pin) {
    if (record == 0 || env_off("QV_TLS_RAND") || !vm_base) return;
    game_poke32(record + RB_RNG_REC_STATE, seed);
    vm_base[record + RB_RNG_REC_TABLE_SET] = 0;
    std::memset(vm_base + record + RB_RNG_REC_TABLE, 0, RB_RNG_TABLE * 4);
    game_poke32(record + RB_RNG_REC_LAST, 0);
    if (pin) rb_rng_pin(rb_rng(), seed);
}

bool rb_rand_save(std::vector<uint8_t>* out) {
    // Inside the scene update the fight is part-way through its draws, so no snapshot is taken
    // there.
    if (!out || t_scene_depth > 0) return false;
    rb_rng_save(rb_rng(), *out);
    return true;
}

bool rb_rand_load(const std::vector<uint8_t>& blob, bool apply) {
    return rb_rng_load(rb_rng(), blob.data(), blob.size(), apply) == RB_RNG_BLOB_OK;
}

// Peers on different programs see different return addresses for the same call site, so the seed
// must come from a shared one. Ending the program on an unmapped caller prevents a silently
// diverging stream.
uint32_t rb_rand_identity(uint32_t key, bool mixed_eu_online) {
    if (!mixed_eu_online) return key;
    uint32_t us = 0;
    if (rb_rng_caller_us(key, &us)) return us;
    std::fprintf(
        stderr, "[rollback] FATAL: mixed-program private RNG caller 0x%08X has no proven US identity\n", key);
    std::fflush(stderr);
    std::abort();
}

// A counter rather than a flag, so a nested scene call does not end the outer one's scope when it
// returns.
void rb_rand_scene_call(PpuContext* ctx) {
    ++t_scene_depth;
    g_hooks.scene(ctx);
    --t_scene_depth;
}

// The link register holds the return address, which identifies the call site and so selects the
// stream. The trace is written before the draw, whichever way it goes. A private draw never enters
// the game's generator, leaving its state unmoved, and returns its value in r3.
void rb_rand_tls_draw(PpuContext* ctx) {
    RngStreams& s = rb_rng();
    bool priv = s.active && t_scene_depth == 0 && on_main(ctx);
    rb_rand_trace_draw(ctx, priv, t_scene_depth);
    if (!priv) {
        g_hooks.tls_draw(ctx);
        return;
    }
    ctx->gpr[3] = rb_rng_draw(s, static_cast<uint32_t>(ctx->lr), identity_of_running);
}

// Swaps the scene's LCG word for the ambient copy around the game's function, then puts the
// scene's value back, so the sound task's steps do not advance the scene's sequence. Inside the
// scene update, off the main thread or with the streams inactive, the task steps the shared word.
void rb_rand_ambient_call(PpuContext* ctx) {
    RngStreams& s = rb_rng();
    if (!s.active || t_scene_depth != 0 || !on_main(ctx)) {
        g_hooks.ambient(ctx);
        return;
    }
    uint32_t saved = game_peek32(g_addrs.lcg_word);
    if (!s.ambient_valid) {
        // The first call derives the copy from the scene's word: 0x00000001 gives 0x5A5A5A5B.
        // Later calls continue from the stepped copy, which is saved and loaded with the streams.
        s.ambient = saved ^ RB_RNG_AMBIENT_SALT;
        s.ambient_valid = true;
    }
    game_poke32(g_addrs.lcg_word, s.ambient);
    g_hooks.ambient(ctx);
    s.ambient = game_peek32(g_addrs.lcg_word);
    game_poke32(g_addrs.lcg_word, saved);
}
