// The live-draw renderer's per-draw caches when they hit: the binding cache over one draw's
// bindings, the vertex constant block reused, an SRV table from its cache, a prewarm lookup; beside
// each, the plain work the hit saves (a block written, a table's 16 views copied).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "live_draw/pso_prewarm.h"
#include "live_draw/state_cache.h"
#include "live_draw/vp_constants.h"

namespace {

// The slots touched for one draw. Each one also indexes the values array below, so a slot listed
// here must be below LD_BIND_SLOTS.
constexpr LdBindSlot kDrawSlots[] = {LD_BIND_PIPELINE,    LD_BIND_ROOT_SIGNATURE, LD_BIND_CBV_VERTEX,
                                     LD_BIND_TABLE_SRV,   LD_BIND_TABLE_SAMPLER,  LD_BIND_VIEWPORT,
                                     LD_BIND_SCISSOR,     LD_BIND_STENCIL_REF,    LD_BIND_VERTEX_BUFFER,
                                     LD_BIND_INDEX_BUFFER};

void BM_BindingCacheHitPerDraw(benchmark::State& st) {
    LdBindingCache c{};
    uint64_t values[LD_BIND_SLOTS] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    // This first pass stores each slot's value in the cache. The timed pass offers the same values
    // again, so one iteration is ten lookups that should find nothing to issue.
    for (LdBindSlot s : kDrawSlots)
        ld_bind_needed(&c, true, s, &values[s], 8);
    for (auto _ : st) {
        uint32_t issued = 0;
        for (LdBindSlot s : kDrawSlots)
            issued += ld_bind_needed(&c, true, s, &values[s], 8);
        // Summing the results and handing over the total keeps the compiler from dropping the
        // lookups.
        benchmark::DoNotOptimize(issued);
    }
}
BENCHMARK(BM_BindingCacheHitPerDraw);

struct Upload {
    std::unique_ptr<RsxRegisterState> state = std::make_unique<RsxRegisterState>();
    std::vector<uint8_t> ring = std::vector<uint8_t>(2 * LD_VP_BLOCK_BYTES);
    VpConstantMemo memo{};
    // 64 bits of the first word and 16 of the second make the 80.
    uint64_t mask[LD_VP_MASK_WORDS] = {~0ull, 0xFFFF, 0, 0, 0, 0, 0, 0}; // 80 constants
    float scale[4] = {1, 1, 1, 0}, shift[4] = {};
    Upload() { std::memset(state.get(), 0, sizeof *state); }
};

void BM_VpBlockReused(benchmark::State& st) {
    Upload u;
    uint32_t offset = 0;
    // The untimed upload fills the memo. The memo, offset and inputs then carry over unchanged
    // into the timed calls, which is what lets them reuse the block.
    ld_vp_const_upload(&u.memo, u.ring.data(), &offset, u.state.get(), u.mask, u.scale, u.shift, false);
    for (auto _ : st)
        benchmark::DoNotOptimize(ld_vp_const_upload(&u.memo, u.ring.data(), &offset, u.state.get(), u.mask,
                                                    u.scale, u.shift, false));
}
BENCHMARK(BM_VpBlockReused);

void BM_VpBlockWritten(benchmark::State& st) {
    Upload u;
    for (auto _ : st) {
        // Rewinding both the offset and the memo's last_end makes each call write its block again,
        // at the start of the ring. Without the rewind the offset would not stay within a ring of
        // two blocks.
        uint32_t offset = 0;
        u.memo.last_end = 0;
        benchmark::DoNotOptimize(ld_vp_const_upload(&u.memo, u.ring.data(), &offset, u.state.get(), u.mask,
                                                    u.scale, u.shift, false));
    }
}
BENCHMARK(BM_VpBlockWritten);

void copy16(void* context, uint32_t index, const LdTableKey& key) {
    auto* heap = static_cast<std::vector<uint32_t>*>(context);
    // The index wraps to the 64 tables that the callers' vector holds: index 70 lands in table 6,
    // at element 6 * LD_TABLE_VIEWS. The context must be that vector, and it has to outlive the
    // LdTableHeap pointing at it.
    std::memcpy(heap->data() + LD_TABLE_VIEWS * (index % 64), key.k, sizeof key.k);
}

void BM_SrvTableHit(benchmark::State& st) {
    auto t = std::make_unique<LdTables>();
    std::vector<uint32_t> heap(LD_TABLE_VIEWS * 64);
    LdTableHeap h{0x1000, 32, copy16, &heap};
    LdTableKey key{};
    for (uint32_t i = 0; i < LD_TABLE_VIEWS; i++)
        key.k[i] = i * 3;
    // Makes the table once outside the timing, so the loop asks for a key already cached.
    ld_srv_table_get(t.get(), h, true, key);
    for (auto _ : st)
        benchmark::DoNotOptimize(ld_srv_table_get(t.get(), h, true, key));
}
BENCHMARK(BM_SrvTableHit);

void BM_SrvTableMade(benchmark::State& st) {
    auto t = std::make_unique<LdTables>();
    std::vector<uint32_t> heap(LD_TABLE_VIEWS * 64);
    LdTableHeap h{0x1000, 32, copy16, &heap};
    LdTableKey key{};
    for (auto _ : st) {
        // With the cache argument false each call makes a table, and resetting the counter starts
        // every iteration from the same allocation state.
        t->counter = 0;
        benchmark::DoNotOptimize(ld_srv_table_get(t.get(), h, false, key));
    }
}
BENCHMARK(BM_SrvTableMade);

void BM_PrewarmLookup(benchmark::State& st) {
    auto table = std::make_unique<LdPrewarmTable>();
    LdPrewarm p;
    p.table = table.get();
    p.active = true;
    // Keys start at k = 1, so zero is never inserted. The returned entry is dereferenced at once,
    // so the table needs room for all 4096 keys.
    for (uint64_t k = 1; k <= 4096; k++)
        ld_prewarm_find(table.get(), k * 0x1234567ull, true)->value.store(0x1000 + k);
    uint64_t k = 1;
    for (auto _ : st) {
        benchmark::DoNotOptimize(ld_prewarm_lookup(&p, k * 0x1234567ull));
        // Cycles through 1 to 4096: 4095 gives 4096, and 4096 gives 0 + 1 = 1. Every key looked up
        // was therefore inserted above.
        k = k % 4096 + 1;
    }
}
BENCHMARK(BM_PrewarmLookup);

} // namespace
