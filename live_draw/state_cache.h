#pragma once
// What the translator keeps to avoid repeated work on the list: the last binding state issued
// (RSX_STATE_CACHE), the shader-visible descriptor tables made from the staging heap with their
// caches, and the ring views that bind the whole vertex and index rings once.
#include <cstdint>

// The bindings the cache remembers, one value each.
enum LdBindSlot : uint32_t {
    LD_BIND_PIPELINE,
    LD_BIND_ROOT_SIGNATURE,
    LD_BIND_CBV_VERTEX,    // root parameter 0
    LD_BIND_CBV_FRAGMENT,  // root parameter 4
    LD_BIND_TABLE_SRV,     // root table 1
    LD_BIND_TABLE_SAMPLER, // root table 2
    LD_BIND_TABLE_VERTEX,  // root table 3
    LD_BIND_VIEWPORT,
    LD_BIND_SCISSOR,
    LD_BIND_STENCIL_REF,
    LD_BIND_TOPOLOGY,
    LD_BIND_VERTEX_BUFFER,
    LD_BIND_INDEX_BUFFER,
    LD_BIND_TARGETS,
    LD_BIND_HEAPS,
    LD_BIND_SLOTS,
};
constexpr uint32_t LD_BIND_VALUE_BYTES = 48; // the largest value: the targets

struct LdBindingCache {
    bool valid[LD_BIND_SLOTS];
    uint8_t value[LD_BIND_SLOTS][LD_BIND_VALUE_BYTES];
    uint32_t issued[LD_BIND_SLOTS];
};
// Everything forgotten: a new list, or a pass recorded outside the translator.
void ld_binding_cache_reset(LdBindingCache* cache);
// Whether the call for `slot` with `value` must be issued: always with the cache off, else when
// the value differs from the one issued last (then remembered and counted). A new root signature
// forgets the root buffers and tables.
bool ld_bind_needed(LdBindingCache* cache, bool cache_on, LdBindSlot slot, const void* value, uint32_t size);

constexpr uint32_t LD_TABLE_VIEWS = 16;
constexpr uint32_t LD_VIEW_TABLES = 4096, LD_SAMPLER_TABLES = 128;
constexpr uint32_t LD_SRV_TABLE_CACHE = 64;

struct LdTableKey {
    uint32_t k[LD_TABLE_VIEWS]; // staging heap places
};
uint64_t ld_table_key_hash(const LdTableKey& key, uint64_t seed);
// The SRV table cache's entry for a key.
uint32_t ld_srv_table_slot(const LdTableKey& key);

// The shader-visible heap tables are made in: `copy` copies the 16 staging places of a key into
// table `index`; handles are `gpu_start` + 16 x index x `step`.
struct LdTableHeap {
    uint64_t gpu_start, step;
    void (*copy)(void* context, uint32_t index, const LdTableKey& key);
    void* context;
};
struct LdSrvTableEntry {
    bool valid;
    uint32_t epoch, staging_views;
    LdTableKey key;
    uint64_t handle;
};
struct LdTables {
    uint32_t counter;       // view tables taken since the epoch began
    uint32_t epoch;         // advances when the heaps start again from 0
    uint32_t staging_views; // advances at each view written into the staging heap
    LdSrvTableEntry srv_cache[LD_SRV_TABLE_CACHE];
    LdTableKey samplers[LD_SAMPLER_TABLES];
    uint32_t sampler_count;
    bool memo_valid;
    uint32_t memo_epoch, memo_index;
    uint64_t hits, misses;
};
// A new epoch: both heaps start again from table 0.
void ld_tables_restart(LdTables* t);
// The table of `key`'s views, 0 when the view tables are spent.
uint64_t ld_srv_table_get(LdTables* t, const LdTableHeap& heap, bool cache_on, const LdTableKey& key);
// The sampler table of `key`, 0 when 128 are in use and it is not among them.
uint64_t ld_sampler_table_get(LdTables* t, const LdTableHeap& heap, bool cache_on, const LdTableKey& key);
bool ld_sampler_set_full(const LdTables* t, const LdTableKey& key);

// Ring views: a buffer view over the whole ring addressed by a start element, where the offset
// allows it, else a view at the draw's own offset.
struct LdRingView {
    uint64_t offset; // of the view into the ring
    uint64_t size;
    uint32_t start; // first vertex or index of the draw in the view
};
uint64_t ld_ring_align_vertex(uint64_t offset, uint32_t stride, bool ring_views);
LdRingView ld_vertex_view(uint64_t ring_size, uint64_t offset, uint64_t bytes, uint32_t stride,
                          bool ring_views);
LdRingView ld_index_view(uint64_t ring_size, uint64_t offset, uint64_t bytes, bool ring_views);

// RSX_STATE_CACHE (on unless "0..."); RSX_RING_VIEWS (the same, and off with the state cache).
bool ld_state_cache_on();
bool ld_ring_views_on();
