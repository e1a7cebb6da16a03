#pragma once
// The thread's decode cache: one entry per word of local store, holding the word it was decoded
// from and the handler of its kind, so that a step is one comparison and one call.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "spu/context.h"
#include "spu/interp/insn.h"

struct SpuDecodeEntry;
// Runs the entry's instruction at `pc`: the next pc (ctx->pc holds it too), or SPU_INTERP_LEFT
// when the context stopped or halted.
using SpuInterpHandler = uint32_t (*)(SpuContext* ctx, SpuDecodeEntry* e, uint32_t pc);
constexpr uint32_t SPU_INTERP_LEFT = 0xFFFFFFFF; // no local-store address

// Until it is filled an entry's handler is the one that fills it, so that a word that happens to
// equal an empty entry's word still decodes first.
struct alignas(32) SpuDecodeEntry {
    SpuInterpHandler handler;
    uint32_t word; // the instruction word it was decoded from
    SpuDecodedInsn insn;
};
static_assert(sizeof(SpuDecodeEntry) == 32); // a power of two: an entry is found with one shift

// The calling thread's cache, made on first use; null when it could not be made (every step then
// decodes afresh).
SpuDecodeEntry* spu_interp_decode_cache();
// Lets go of the calling thread's decode cache (the next run takes one again; a few are kept for
// the threads that start next): a thread that is about to end lets go of it while others still
// wait for it, not in its exit.
void spu_interp_release_thread();
// Decode caches held now, by every thread (a thread's end releases its own; tests wait for it).
uint32_t spu_interp_decode_caches();
// Caches that a thread's end freed, so far.
uint32_t spu_interp_decode_caches_freed_at_exit();
// Decodes `w`, found at `pc`, into `e` with its kind's handler.
void spu_interp_fill(SpuDecodeEntry* e, uint32_t w, uint32_t pc);

inline uint32_t spu_interp_fetch(const SpuContext* ctx, uint32_t pc) {
    uint32_t w;
    std::memcpy(&w, ctx->ls + (pc & 0x3FFFC), 4);
    return __builtin_bswap32(w);
}

// Runs `w`, the word at `pc`, through its cache entry (filled first when it holds another word).
inline uint32_t spu_interp_step(SpuContext* ctx, SpuDecodeEntry* cache, uint32_t pc, uint32_t w) {
    if (__builtin_expect(cache == nullptr, 0)) {
        SpuDecodeEntry local;
        spu_interp_fill(&local, w, pc);
        return local.handler(ctx, &local, pc);
    }
    SpuDecodeEntry* e = &cache[pc >> 2];
    if (__builtin_expect(e->word != w, 0)) spu_interp_fill(e, w, pc);
    return e->handler(ctx, e, pc);
}
