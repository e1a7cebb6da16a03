/*
 * Carries out the guest's store-conditionals as a compare-and-swap on guest memory, guarded by
 * reservations of two kinds. Registered contexts hold an exact address that other stores clear by
 * scanning the context table, while a thread that called ppu_resv_line_note also holds a 128-byte
 * line in the coherency tracker. A store-conditional takes the address's bucket lock first and the
 * coherency lock second. Code that takes both must keep that order or it can deadlock.
 */
#include "src/core/memory/ppu_resv.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "host/cpu.h"
#include "src/core/calls/ppu_context.h"
#include "src/core/memory/coherency.h"
#include "src/core/memory/vm.h"
#include "src/core/memory/vm_coherent_store.h"
#include "src/core/memory/vm_watch.h"
#include "src/core/process/env.h"

namespace {

constexpr int kReportedMax = 64;
constexpr int kCasFailMax = 64;
constexpr uint64_t kCasFailReport = 200000;

std::atomic<PpuContext*> g_contexts[PPU_RESV_CONTEXTS];
// Counts registrations, not filled places, so it can pass PPU_RESV_CONTEXTS; registered() clamps
// it before a scan.
std::atomic<int32_t> g_count{0};
alignas(64) std::atomic<uint32_t> g_buckets[PPU_RESV_BUCKETS];

EnvSwitch g_off{"PPU_RESV_OFF", ENV_SET};
EnvSwitch g_diag{"RESV_DIAG", ENV_SET};
EnvSwitch g_putllc_why{"SPU_PUTLLC_WHY", ENV_SET};
EnvSwitch g_cas_fail{"PPU_CAS_FAIL", ENV_SET};
std::atomic<uint64_t> g_steals{0};

// The registered contexts a scan looks at.
int32_t registered() {
    int32_t n = g_count.load(std::memory_order_acquire);
    return n < PPU_RESV_CONTEXTS ? n : PPU_RESV_CONTEXTS;
}

template <typename Fn> void for_each_registered(Fn fn) {
    // Registration raises the count before it fills the place, so a scan can meet a null entry and
    // has to skip it.
    for (int32_t i = 0, n = registered(); i < n; i++)
        if (PpuContext* ctx = g_contexts[i].load(std::memory_order_acquire)) fn(ctx);
}

// The reservation is a plain word of the PpuContext that the game library shares byte for byte,
// so it cannot be a std::atomic: it is read and cleared with the compiler's atomic builtins.
uint64_t reservation_of(const PpuContext* ctx) {
    return __atomic_load_n(&ctx->reservation, __ATOMIC_RELAXED);
}
void drop_reservation(PpuContext* ctx) {
    __atomic_store_n(&ctx->reservation, PPU_NO_RESERVATION, __ATOMIC_RELAXED);
}

bool is_registered(const PpuContext* ctx) {
    bool known = false;
    for_each_registered([&](PpuContext* c) { known |= c == ctx; });
    return known;
}

// Drops the reservations taken at exactly `addr`, and with `wide` also at `addr + 4`.
void reset_exact(uint32_t addr, bool wide) {
    for_each_registered([addr, wide](PpuContext* ctx) {
        uint64_t r = reservation_of(ctx);
        // A doubleword store also overwrites the word at addr + 4, so a 32-bit reservation taken
        // there must go too.
        if (r == addr || (wide && r == static_cast<uint32_t>(addr + 4))) drop_reservation(ctx);
    });
}

std::atomic<uint32_t>& bucket_of(uint32_t addr) {
    // Addresses in the same 16 bytes share a lock, so word and doubleword conditionals on the same
    // data exclude each other. Addresses 16 KB apart share one as well: 0x1000 and 0x5000 both
    // give bucket 256, which costs waiting but not correctness.
    return g_buckets[(addr >> 4) & (PPU_RESV_BUCKETS - 1)];
}

void bucket_lock(std::atomic<uint32_t>& b) {
    // Waiters spin on a plain load and retry the exchange only once the lock looks free, which
    // keeps the cache line from bouncing between them.
    while (b.exchange(1, std::memory_order_acquire))
        while (b.load(std::memory_order_relaxed))
            host_cpu_pause();
}

void bucket_unlock(std::atomic<uint32_t>& b) {
    b.store(0, std::memory_order_release);
}

// Guest memory holds plain words that translated code reads and writes directly: the swap uses the
// compiler's atomic builtin on the word in place.
template <typename T> bool compare_and_swap(uint32_t addr, T loaded, T value) {
    // Both values are swapped to guest byte order, so the comparison is against the bytes in
    // memory. On a mismatch memory stays as it was.
    T expected = vm_to_be(loaded);
    return __atomic_compare_exchange_n(reinterpret_cast<T*>(vm_base + addr), &expected, vm_to_be(value),
                                       false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// RESV_DIAG: a store-conditional by a context that other stores cannot break.
struct Unregistered {
    std::atomic<PpuContext*> seen[kReportedMax];
    std::atomic<int> count{0};
} g_unregistered;

void report_unregistered(PpuContext* ctx) {
    bool known = is_registered(ctx);
    int n = g_unregistered.count.load();
    for (int i = 0; i < n && i < kReportedMax; i++)
        known |= g_unregistered.seen[i].load() == ctx;
    if (known) return;
    int slot = g_unregistered.count.fetch_add(1);
    if (slot < kReportedMax) g_unregistered.seen[slot].store(ctx);
    std::fprintf(stderr, "[RESV-UNREG] stwcx/stdcx by UNREGISTERED ctx=%p tid=%llu (n_reg=%ld)\n",
                 static_cast<void*>(ctx), static_cast<unsigned long long>(ctx->tid),
                 static_cast<long>(g_count.load()));
    std::fflush(stderr);
}

void note_steal(uint32_t addr) {
    uint64_t before = g_steals.fetch_add(1);
    // Reports the first event, then one in every 100000.
    if (before % 100000 == 0)
        std::fprintf(stderr, "[ppu-steals-resv] %llu: PPU CAS on reserved line 0x%08X\n",
                     static_cast<unsigned long long>(before + 1), addr & ~0x7Fu);
}

// PPU_CASWATCH: the first 200 successful store-conditionals into one 128-byte line.
void caswatch(uint32_t addr, uint32_t loaded, uint32_t value, const PpuContext* ctx) {
    // Read once, on the first call. The hexadecimal value is rounded down to its line, so 0x10045
    // watches 0x10000 to 0x1007F; -1 means unset.
    static const int64_t line = [] {
        const char* v = env_get("PPU_CASWATCH");
        return v ? static_cast<int64_t>(std::strtoul(v, nullptr, 16) & ~0x7Ful) : -1;
    }();
    static std::atomic<int> shown{0};
    // The counter comes last in the condition, so stores to other lines do not use up the 200
    // reports.
    if (line < 0 || (addr & ~0x7Fu) != line || shown.fetch_add(1) >= 200) return;
    std::fprintf(stderr, "[caswatch] 0x%08X %08X -> %08X lr=0x%08X tid=%u\n", addr, loaded, value,
                 ctx ? static_cast<uint32_t>(ctx->lr) : 0, ctx ? static_cast<uint32_t>(ctx->tid) : 0);
}

// PPU_CAS_FAIL: failed store-conditionals counted by address, the top five reported now and then.
struct CasFailTable {
    std::mutex lock;
    uint32_t addr[kCasFailMax];
    uint32_t hits[kCasFailMax];
    int used = 0;
    uint64_t total = 0;
} g_cas_fails;

void report_cas_fails(CasFailTable& t) {
    std::fprintf(stderr, "[cas-fail] %ld failed store-conditionals; top EAs:\n", static_cast<long>(t.total));
    for (int shown = 0; shown < 5; shown++) {
        int best = -1;
        for (int i = 0; i < t.used; i++)
            if (t.hits[i] && (best < 0 || t.hits[i] > t.hits[best])) best = i;
        if (best < 0) break;
        std::fprintf(stderr, "[cas-fail]   0x%08X  x%u\n", t.addr[best], t.hits[best]);
        // Zeroing the winner lets the next pass find the runner-up without sorting.
        t.hits[best] = 0;
    }
    std::fflush(stderr);
    // Counts restart after each report, but addresses keep their places and the total runs on.
    for (int i = 0; i < t.used; i++)
        t.hits[i] = 0;
}

void count_cas_fail(uint32_t addr) {
    CasFailTable& t = g_cas_fails;
    std::lock_guard<std::mutex> hold(t.lock);
    int i = 0;
    while (i < t.used && t.addr[i] != addr)
        i++;
    // Once the table is full, a new address gets no entry of its own, though its failures still
    // add to the total.
    if (i == t.used && t.used < kCasFailMax) t.addr[t.used++] = addr, t.hits[i] = 0;
    if (i < t.used) t.hits[i]++;
    if (++t.total % kCasFailReport == 0) report_cas_fails(t);
}

// The store itself (steps 4 to 9): under the address's bucket lock, and under the coherency
// lock when the line takes part in the coherency tracking.
template <typename T> bool store_conditional(uint32_t addr, T loaded, T value, PpuContext* ctx, bool why) {
    std::atomic<uint32_t>& bucket = bucket_of(addr);
    bucket_lock(bucket);
    // A caller without a context has no reservation to check, so its result rests on the value
    // comparison and any noted line.
    if (ctx && reservation_of(ctx) != addr) {
        bucket_unlock(bucket);
        return false;
    }
    uint32_t& line_noted = thread_state().line_noted;
    bool noted = line_noted != 0;
    // The note serves one store-conditional, whatever its outcome, so a later one needs a fresh
    // reservation.
    line_noted = 0;
    bool stored;
    if (noted || spu_coh_line_reserved(addr)) {
        if (why && g_putllc_why.on()) note_steal(addr);
        spu_coh_lock();
        // With a noted line, an equal value is not enough: another store may have changed the word
        // and put the old value back. The slot, which such a store breaks, reveals that.
        stored = (!noted || spu_coh_ppu_resv_valid(addr)) && compare_and_swap<T>(addr, loaded, value);
        // spu_coh_note_store spares the calling thread's own slot, so the reservation must be
        // ended here, on failure too.
        if (noted) spu_coh_ppu_resv_clear();
        if (stored) spu_coh_note_store(addr);
        spu_coh_unlock();
    } else {
        stored = compare_and_swap<T>(addr, loaded, value);
    }
    // Without a note, the contexts' exact reservations are what protect the address. This scan
    // clears the other holders' and the caller's own, if its context is registered.
    if (!noted && stored) reset_exact(addr, sizeof(T) == 8);
    bucket_unlock(bucket);
    return stored;
}

PpuContext* caller_context() {
    PpuContext* ctx = ppu_current_context();
    if (ctx && g_diag.on()) report_unregistered(ctx);
    return ctx;
}

} // namespace

std::atomic<int> ppu_resv_store_switch_state{-1};

// A context registered again (a thread slot that runs a new thread) keeps its one place.
void ppu_resv_register_ctx(PpuContext* ctx) {
    // The environment is read at registration, so stores made before the first context see -1 and
    // skip the scan.
    if (ppu_resv_store_switch_state.load() < 0)
        ppu_resv_store_switch_state.store(env_get("PPU_RESV_STORE") ? 1 : 0);
    if (is_registered(ctx)) return;
    int32_t n = g_count.fetch_add(1);
    // The release store pairs with the acquire load in the scans, so a context is fully visible
    // once its pointer is. A context that finds the table full stays out of every scan.
    if (n < PPU_RESV_CONTEXTS) g_contexts[n].store(ctx, std::memory_order_release);
}

void ppu_resv_invalidate_exact(uint32_t addr) {
    for_each_registered([addr](PpuContext* ctx) {
        if (reservation_of(ctx) == addr) drop_reservation(ctx);
    });
}

int32_t ppu_resv_context_count() { return registered(); }
PpuContext* ppu_resv_context(int32_t i) {
    return i >= 0 && i < registered() ? g_contexts[i].load(std::memory_order_acquire) : nullptr;
}

void ppu_resv_invalidate(uint32_t addr) {
    for_each_registered([addr](PpuContext* ctx) {
        uint64_t r = reservation_of(ctx);
        // Matches by aligned word: a store to 0x1006 breaks a reservation at 0x1004 but not one at
        // 0x1008.
        if (r != PPU_NO_RESERVATION && (r >> 2) == (addr >> 2)) drop_reservation(ctx);
    });
}

void ppu_resv_line_note(uint64_t addr) {
    // Claiming a slot and filling it happen under the lock, because other threads scan and break
    // slots under it.
    spu_coh_lock();
    spu_coh_ppu_reserve(static_cast<uint32_t>(addr));
    spu_coh_unlock();
    thread_state().line_noted = 1;
}

int32_t ppu_stwcx32(uint64_t address, uint32_t loaded, uint32_t value) {
    auto addr = static_cast<uint32_t>(address);
    // With PPU_RESV_OFF set, success depends on the value alone and no reservation is checked or
    // broken.
    if (g_off.on()) return compare_and_swap<uint32_t>(addr, loaded, value);
    PpuContext* ctx = caller_context();
    bool stored = store_conditional<uint32_t>(addr, loaded, value, ctx, true);
    if (stored)
        caswatch(addr, loaded, value, ctx);
    else if (g_cas_fail.on())
        count_cas_fail(addr);
    if (stored && vm_wwatch_hit(addr)) vm_watch_store(addr, value, 4, __builtin_return_address(0));
    return stored;
}

int32_t ppu_stdcx64(uint64_t address, uint64_t loaded, uint64_t value) {
    auto addr = static_cast<uint32_t>(address);
    if (g_off.on()) return compare_and_swap<uint64_t>(addr, loaded, value);
    PpuContext* ctx = caller_context();
    bool stored = store_conditional<uint64_t>(addr, loaded, value, ctx, false);
    // Either half may be the watched word. The guest is big-endian, so the upper half of the value
    // is reported at addr and the lower at addr + 4.
    if (stored && (vm_wwatch_hit(addr) || vm_wwatch_hit(addr + 4))) {
        vm_watch_store(addr, static_cast<uint32_t>(value >> 32), 4, __builtin_return_address(0));
        vm_watch_store(addr + 4, static_cast<uint32_t>(value), 4, __builtin_return_address(0));
    }
    return stored;
}
