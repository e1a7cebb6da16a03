// The guest-function table: guest code address -> host function, open addressing, never emptied.
// Readers take no lock: an insert stores the address before the host pointer, and readers test the
// host pointer first. Inserts are rare (boot, module loads) and take one lock, so two of them never
// claim the same empty slot.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "src/core/calls/game_library.h"
#include "src/core/calls/ppu_context.h"
#include "src/core/memory/vm.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"

namespace {

uint32_t g_address[PPU_HASH_SLOTS];
std::atomic<PpuHostFunction> g_host[PPU_HASH_SLOTS];
std::atomic<uint32_t> g_occupied{0};
std::atomic<uint32_t> g_dropped{0};
std::mutex g_insert_lock;
std::atomic<int> g_null_inserts{0};

struct HostIndexEntry {
    uint64_t host;
    uint32_t guest;
};
std::vector<HostIndexEntry> g_host_index;
std::atomic<bool> g_host_index_ready{false};
// The generation at which a build found the table empty: no new build until the table changes.
std::atomic<uint32_t> g_empty_at_generation{UINT32_MAX};
std::mutex g_host_index_lock;

constexpr uint32_t kMemfixAddress = 0x0036FA74;
constexpr uint32_t kMemfixWatched = 0x400240A8;
std::atomic<uint32_t> g_memfix_reports{0};

void build_host_index() {
    std::lock_guard<std::mutex> hold(g_host_index_lock);
    if (g_host_index_ready.load(std::memory_order_acquire)) return;
    uint32_t generation = ppu_function_generation();
    g_host_index.clear();
    for (uint32_t i = 0; i < PPU_HASH_SLOTS; i++)
        if (PpuHostFunction fn = g_host[i].load(std::memory_order_acquire))
            g_host_index.push_back({reinterpret_cast<uint64_t>(fn), g_address[i]});
    std::sort(g_host_index.begin(), g_host_index.end(),
              [](const HostIndexEntry& a, const HostIndexEntry& b) { return sort_by_u64_key(&a, &b) < 0; });
    if (!g_host_index.empty())
        g_host_index_ready.store(true, std::memory_order_release);
    else
        g_empty_at_generation.store(generation, std::memory_order_relaxed);
}

// Stands in for the game's own byte copy when asked to: the copy is overlap-safe and stays inside
// guest memory (a range past the top of the address space is not copied).
void ppu_memfix_memmove(PpuContext* ctx) {
    uint32_t dst = static_cast<uint32_t>(ctx->gpr[3]);
    uint32_t src = static_cast<uint32_t>(ctx->gpr[4]);
    uint32_t n = static_cast<uint32_t>(ctx->gpr[5]);
    if (dst <= kMemfixWatched && dst + n > kMemfixWatched && g_memfix_reports.fetch_add(1) < 8) {
        uint32_t from = src - dst + kMemfixWatched;
        std::fprintf(stderr, "[memfix] copy dst=0x%08X src=0x%08X n=0x%X -> 0x400240A8 gets src[0x%08X]=0x%08X\n", dst,
                     src, n, from, vm_read32(from));
    }
    bool inside = vm_in_guest_space(dst, n) && vm_in_guest_space(src, n);
    if (vm_base && n && inside) std::memmove(vm_base + dst, vm_base + src, n);
}

} // namespace

std::atomic<uint32_t> ppu_function_generation_counter{0};

int sort_by_u64_key(const void* a, const void* b) {
    uint64_t x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    return x < y ? -1 : x > y ? 1 : 0;
}

void ppu_function_insert(uint32_t guest, PpuHostFunction fn) {
    // A null host pointer marks an empty slot: entered, it would count as occupied yet end probes.
    if (!fn) {
        if (report_turn(g_null_inserts, 4))
            std::fprintf(stderr, "[ppu] function 0x%08X has no host function -- not entered\n", guest);
        return;
    }
    std::lock_guard<std::mutex> hold(g_insert_lock);
    uint32_t i = ppu_function_home_slot(guest);
    for (uint32_t probe = 0; probe < PPU_HASH_SLOTS; probe++, i++) {
        uint32_t s = i & (PPU_HASH_SLOTS - 1);
        PpuHostFunction held = g_host[s].load(std::memory_order_acquire);
        if (!held) {
            g_address[s] = guest;
            g_occupied.fetch_add(1, std::memory_order_relaxed);
            g_host[s].store(fn, std::memory_order_release);
            ppu_function_generation_counter.fetch_add(1, std::memory_order_acq_rel);
            return;
        }
        if (g_address[s] == guest) {
            g_host[s].store(fn, std::memory_order_release);
            ppu_function_generation_counter.fetch_add(1, std::memory_order_acq_rel);
            return;
        }
    }
    if (g_dropped.fetch_add(1) <= 3)
        std::fprintf(stderr, "[ppu] function table full (%u/%u) -- raise PPU_HASH_BITS; 0x%08X dropped\n",
                     g_occupied.load(), PPU_HASH_SLOTS, guest);
}

PpuHostFunction ppu_function_lookup(uint32_t guest) {
    uint32_t i = ppu_function_home_slot(guest);
    for (uint32_t probe = 0; probe < PPU_HASH_SLOTS; probe++, i++) {
        uint32_t s = i & (PPU_HASH_SLOTS - 1);
        PpuHostFunction fn = g_host[s].load(std::memory_order_acquire);
        if (!fn) return nullptr;
        if (g_address[s] == guest) return fn;
    }
    return nullptr;
}

uint32_t ppu_function_count() { return g_occupied.load(std::memory_order_relaxed); }

uint32_t ppu_host_pc_to_guest_uncached(uint64_t host_pc) {
    if (!g_host_index_ready.load(std::memory_order_acquire) &&
        g_empty_at_generation.load(std::memory_order_relaxed) != ppu_function_generation())
        build_host_index();
    if (!g_host_index_ready.load(std::memory_order_acquire)) return 0;
    auto after = std::upper_bound(g_host_index.begin(), g_host_index.end(), host_pc,
                                  [](uint64_t pc, const HostIndexEntry& e) { return pc < e.host; });
    return after == g_host_index.begin() ? 0 : (after - 1)->guest;
}

uint32_t ppu_host_pc_to_guest(uint64_t host_pc) {
    uint32_t low = static_cast<uint32_t>(host_pc);
    HostAddressCacheEntry& e = thread_state().host_address_cache[((low >> 2) ^ (low >> 12)) & 0x3FF];
    if (e.host_address == host_pc && host_pc) return e.guest_function;
    uint32_t guest = ppu_host_pc_to_guest_uncached(host_pc);
    if (g_host_index_ready.load(std::memory_order_acquire)) e = {host_pc, guest};
    return guest;
}

void ppu_recomp_register() {
    for (uint64_t i = 0; i < ppu_game.count; i++)
        ppu_function_insert(ppu_game.table[i].guest_address, ppu_game.table[i].host_function);
    if (env_get("WYLO_MEMFIX")) {
        ppu_function_insert(kMemfixAddress, ppu_memfix_memmove);
        std::fprintf(stderr, "[ppu] WYLO_MEMFIX: overrode func_0036FA74 with native memmove\n");
    }
}
