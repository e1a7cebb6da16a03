#pragma once
// The draw translator: one RSX draw group (BEGIN..END) into one draw on the list, or one counted
// drop. Translation thread only.
#include <cstdint>

struct LiveDrawContext;

struct LdTranslateCounters {
    uint64_t seen, empty, exec;
    uint64_t drop_fetch, drop_degen, drop_prim, drop_pso, drop_ring, drop_surface, drop_tables;
    uint64_t jobs_queued, builds, prewarmed;
    uint64_t key_memo_hits;
    uint64_t vertex_bytes, index_bytes, vp_constant_bytes, ps_constant_bytes; // written into the rings
    uint64_t calls_made, calls_possible;
    uint64_t widened; // picture copies whose x was widened to the 4:3 picture
};
// The draw whose ranges the callbacks gathered.
void ld_translate_draw(LiveDrawContext* c);
const LdTranslateCounters& ld_translate_counters();
struct LdBindingCache;
// The bindings issued, counted by kind.
const LdBindingCache& ld_translate_bindings();
// Pipelines made ahead and the library: started at bring-up; at a frame end the finished prewarm
// joined and the library saved (off the frame path).
void ld_translate_start(LiveDrawContext* c);
void ld_translate_frame_end();
