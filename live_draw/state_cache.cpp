/*
 * Decides which list calls and descriptor tables can be reused from earlier draws. Bindings are
 * compared byte by byte with the last value issued per slot; view and sampler tables are looked up
 * by the 16 staging places in their key and copied into the shader-visible heap on a miss.
 * LdTables carries the counters and the epoch that both kinds of table share, so a restart must go
 * with the heaps starting over. The ring functions turn byte offsets into start elements, which
 * keeps a binding's value constant between draws and lets the binding cache skip it.
 */
#include "live_draw/state_cache.h"

#include <cstring>
#include <initializer_list>

#include "src/core/process/env.h"

namespace {

constexpr uint64_t kG = 0x9E3779B97F4A7C15ull;
constexpr uint32_t kSeeds[4] = {0x9E3779B9u, 0x85EBCA6Bu, 0xC2B2AE35u, 0x27D4EB2Fu};
constexpr uint32_t kFnv32Prime = 16777619u;
constexpr uint32_t kIndexBytes = 4;

uint64_t rotl64(uint64_t v, int r) {
    return v << r | v >> (64 - r);
}
uint32_t rotl32(uint32_t v, int r) {
    return v << r | v >> (32 - r);
}

// Binding values are a few words: compared inline, not through a library call per binding.
bool same_value(const uint8_t* held, const void* value, uint32_t size) {
    const auto* v = static_cast<const uint8_t*>(value);
    uint32_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t a, b;
        std::memcpy(&a, held + i, 8);
        std::memcpy(&b, v + i, 8);
        if (a != b) return false;
    }
    for (; i < size; i++)
        if (held[i] != v[i]) return false;
    return true;
}

bool same(const LdTableKey& a, const LdTableKey& b) {
    return !std::memcmp(a.k, b.k, sizeof a.k);
}

uint64_t handle_of(const LdTableHeap& heap, uint32_t index) {
    // Index 3 with a step of 32 lies 16 x 3 x 32 = 1536 bytes past gpu_start.
    return heap.gpu_start + uint64_t{LD_TABLE_VIEWS} * index * heap.step;
}

EnvSwitch state_cache_switch{"RSX_STATE_CACHE", ENV_NOT_0};
EnvSwitch ring_views_switch{"RSX_RING_VIEWS", ENV_NOT_0};

} // namespace

bool ld_state_cache_on() {
    return state_cache_switch.on();
}
bool ld_ring_views_on() {
    return state_cache_switch.on() && ring_views_switch.on();
}

void ld_binding_cache_reset(LdBindingCache* c) {
    std::memset(c->valid, 0, sizeof c->valid);
}

bool ld_bind_needed(LdBindingCache* c, bool on, LdBindSlot slot, const void* value, uint32_t size) {
    if (size > LD_BIND_VALUE_BYTES) size = LD_BIND_VALUE_BYTES;
    if (on && c->valid[slot] && same_value(c->value[slot], value, size)) return false;
    // Root arguments belong to the signature they were set under, so equal values must be issued
    // again after a change.
    if (slot == LD_BIND_ROOT_SIGNATURE)
        for (LdBindSlot s : {LD_BIND_CBV_VERTEX, LD_BIND_CBV_FRAGMENT, LD_BIND_TABLE_SRV,
                             LD_BIND_TABLE_SAMPLER, LD_BIND_TABLE_VERTEX})
            c->valid[s] = false;
    // The unused tail is zeroed so that a longer value later is not compared with leftovers of an
    // older one.
    std::memset(c->value[slot], 0, LD_BIND_VALUE_BYTES);
    std::memcpy(c->value[slot], value, size);
    c->valid[slot] = true;
    c->issued[slot]++;
    return true;
}

uint64_t ld_table_key_hash(const LdTableKey& key, uint64_t s) {
    const uint32_t* k = key.k;
    uint64_t lane[4];
    for (int j = 0; j < 4; j++) {
        uint64_t l = s ^ (j ? kSeeds[j] : 0) ^ k[j];
        for (int i = 1; i < 4; i++)
            l = (l * kG) ^ k[j + 4 * i];
        lane[j] = l * kG;
    }
    uint64_t b = rotl64(lane[1], 17) ^ rotl64(lane[2], 31) ^ rotl64(lane[3], 47) ^ lane[0];
    return b ^ (b >> 29);
}

uint32_t ld_srv_table_slot(const LdTableKey& key) {
    uint32_t lane[4];
    for (int j = 0; j < 4; j++) {
        uint32_t l = (kSeeds[j] ^ key.k[j]) * kFnv32Prime;
        for (int i = 1; i < 4; i++)
            l = (l ^ key.k[j + 4 * i]) * kFnv32Prime;
        lane[j] = l;
    }
    uint32_t f = rotl32(lane[3], 21) ^ rotl32(lane[1], 7) ^ rotl32(lane[2], 13) ^ lane[0];
    // The high half is folded in first, since the remainder by 64 would look at the low six bits
    // alone: 0x00030001 gives 3 ^ 1 = slot 2.
    return ((f >> 16) ^ f) % LD_SRV_TABLE_CACHE;
}

void ld_tables_restart(LdTables* t) {
    t->counter = 0;
    t->sampler_count = 0;
    // One step makes the cached SRV entries and the sampler memo stale without clearing them.
    t->epoch++;
}

uint64_t ld_srv_table_get(LdTables* t, const LdTableHeap& heap, bool on, const LdTableKey& key) {
    LdSrvTableEntry& e = t->srv_cache[ld_srv_table_slot(key)];
    // staging_views is compared too because the same places may hold other views since the table
    // was copied.
    if (on && e.valid && e.epoch == t->epoch && e.staging_views == t->staging_views && same(e.key, key)) {
        t->hits++;
        return e.handle;
    }
    uint64_t handle = 0;
    if (t->counter < LD_VIEW_TABLES) {
        uint32_t c = t->counter++;
        heap.copy(heap.context, c, key);
        handle = handle_of(heap, c);
    }
    t->misses++;
    // A spent heap stores an invalid entry, so handle 0 is never served as a hit.
    e = {handle != 0, t->epoch, t->staging_views, key, handle};
    return handle;
}

bool ld_sampler_set_full(const LdTables* t, const LdTableKey& key) {
    if (t->sampler_count < LD_SAMPLER_TABLES) return false;
    for (uint32_t i = 0; i < t->sampler_count; i++)
        if (same(t->samplers[i], key)) return false;
    return true;
}

uint64_t ld_sampler_table_get(LdTables* t, const LdTableHeap& heap, bool on, const LdTableKey& key) {
    // Switching the cache off skips this shortcut alone; the search below still reuses a table
    // with the same key.
    if (on && t->memo_valid && t->memo_epoch == t->epoch && t->memo_index < t->sampler_count &&
        same(t->samplers[t->memo_index], key))
        return handle_of(heap, t->memo_index);
    for (uint32_t i = 0; i < t->sampler_count; i++)
        if (same(t->samplers[i], key)) {
            t->memo_valid = true, t->memo_epoch = t->epoch, t->memo_index = i;
            return handle_of(heap, i);
        }
    if (t->sampler_count >= LD_SAMPLER_TABLES) return 0;
    uint32_t i = t->sampler_count++;
    t->samplers[i] = key;
    t->memo_valid = true, t->memo_epoch = t->epoch, t->memo_index = i;
    heap.copy(heap.context, i, key);
    return handle_of(heap, i);
}

uint64_t ld_ring_align_vertex(uint64_t offset, uint32_t stride, bool ring_views) {
    if (!ring_views || !stride) return offset;
    // Strides need not be powers of two, hence the division: offset 100 with stride 24 becomes
    // 120, which ld_vertex_view can express as vertex 5.
    return (offset + stride - 1) / stride * stride;
}

LdRingView ld_vertex_view(uint64_t ring_size, uint64_t offset, uint64_t bytes, uint32_t stride,
                          bool ring_views) {
    if (ring_views && stride && offset % stride == 0)
        return {0, ring_size, static_cast<uint32_t>(offset / stride)};
    return {offset, bytes, 0};
}

LdRingView ld_index_view(uint64_t ring_size, uint64_t offset, uint64_t bytes, bool ring_views) {
    if (ring_views && offset % kIndexBytes == 0)
        return {0, ring_size, static_cast<uint32_t>(offset / kIndexBytes)};
    return {offset, bytes, 0};
}
