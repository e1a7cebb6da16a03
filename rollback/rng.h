#pragma once
// Random-number determinism in the game: detours of its thread-local generator, its scene update
// and its ambient sound task route the main thread's draws outside the scene update to private
// streams (rollback/rng_streams.h), and the ambient task to its own copy of the scene's LCG word.
#include <cstdint>
#include <vector>

#include "src/core/calls/game_library.h"

// Reference addresses of the game's functions and words the layer uses.
constexpr uint32_t RB_RNG_TLS_DRAW_US = 0x3AFC3C;
constexpr uint32_t RB_RNG_SCENE_US = 0x10BD8;
constexpr uint32_t RB_RNG_AMBIENT_US = 0xA9140;
constexpr uint32_t RB_RNG_RAND_US = 0x369228;
constexpr uint32_t RB_RNG_LCG_WORD_US = 0x1008F0C4;
constexpr uint32_t RB_RNG_LCG_STEP_US = 0xE859C;
constexpr uint32_t RB_RNG_REACT_US = 0xF1A28;
constexpr uint32_t RB_RNG_RES_US = 0x17744;
constexpr uint32_t RB_RNG_PHASE_US = 0x1008F070;
constexpr uint32_t RB_RNG_RES_FLAG_US = 0x4686EC, RB_RNG_RES_CTR_US = 0x4686E4, RB_RNG_RES_P_US = 0x4686E8,
                   RB_RNG_RES_MODE_US = 0x4686F0;
constexpr uint32_t RB_RNG_RES_MODE_OFFSET = 40;
// The generator record lies this far below the main thread's r13.
constexpr uint32_t RB_RNG_RECORD_BELOW = 0x7000;
// Fields of the game's generator record.
constexpr uint32_t RB_RNG_REC_STATE = 0, RB_RNG_REC_TABLE_SET = 0x10094, RB_RNG_REC_TABLE = 0x10098,
                   RB_RNG_REC_LAST = 0x10118;
// The fight functions whose entries the draw context records, in installation order.
constexpr uint32_t RB_RNG_CONTEXT_FUNCTIONS = 14;
constexpr uint32_t RB_RNG_CONTEXT_DEPTH = 32;
extern const uint32_t rb_rng_context_us[RB_RNG_CONTEXT_FUNCTIONS];
constexpr uint32_t RB_RNG_TRACE_LEVEL_MAX = 4;

// The running build's addresses, mapped by `rb_rand_static_init`.
struct RngAddrs {
    uint32_t tls_draw, scene, ambient, rand, lcg_word, lcg_step, react, res, phase;
    uint32_t res_flag, res_ctr, res_p, res_mode;
    uint32_t context[RB_RNG_CONTEXT_FUNCTIONS];
};
// The game's own functions behind the detours (null until installed).
struct RngHooks {
    PpuHostFunction tls_draw, scene, ambient, rand, lcg_step, react, res;
    PpuHostFunction context[RB_RNG_CONTEXT_FUNCTIONS];
};
RngAddrs& rb_rand_addrs();
RngHooks& rb_rand_hooks();

// Start-up: maps the addresses, puts the streams at their initial state, then `rb_rand_init`.
void rb_rand_static_init();
// Installs the detours once the game library is bound; later calls do nothing.
void rb_rand_init();
// Reseeds the generator record at `record`; with `pin` the private streams restart from `seed`
// at their next draw. Nothing without a record, with QV_TLS_RAND=0 or before guest memory.
void rb_rand_reseed(uint32_t record, uint32_t seed, bool pin);
// The streams as a blob; false (nothing written) with no vector or inside the scene update.
bool rb_rand_save(std::vector<uint8_t>* out);
// Whether the blob fits; with `apply` it replaces the streams. A refused blob changes nothing.
bool rb_rand_load(const std::vector<uint8_t>& blob, bool apply);

// The seed identity of a private caller: the caller, or in a mixed-program session on the European
// online build its reference address; a caller the table lacks there ends the program.
uint32_t rb_rand_identity(uint32_t key, bool mixed_eu_online);

// The detours.
void rb_rand_tls_draw(PpuContext* ctx);
void rb_rand_scene_call(PpuContext* ctx);
void rb_rand_ambient_call(PpuContext* ctx);
void rb_rand_count_rand(PpuContext* ctx);
void rb_rand_trace_lcg(PpuContext* ctx);
void rb_rand_trace_react(PpuContext* ctx);
void rb_rand_trace_res(PpuContext* ctx);
extern const PpuHostFunction rb_rand_draw_context[RB_RNG_CONTEXT_FUNCTIONS];

// The calling thread's scene depth and draw-context depth (the tracer and tests read them).
uint32_t rb_rand_scene_depth();
uint32_t rb_rand_context_depth();
