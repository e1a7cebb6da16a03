/*
 * A sampling profiler: it stops threads at a fixed pause, sorts each program counter into guest or
 * host code and prints the highest counts from time to time. sampler_start reads the settings and
 * builds the sorted map of host addresses, then starts the thread that alternates between
 * sample_pass and report. That one thread does the counting and the printing, so the tables need
 * no lock. While another thread is stopped, only memory set aside beforehand is written, since the
 * stopped thread may hold the heap lock.
 */
#include "src/core/diag/sampler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "host/process.h"
#include "host/thread.h"
#include "host/thread_sample.h"
#include "src/core/calls/game_library.h"
#include "src/core/diag/poke.h"
#include "src/core/process/env.h"
#include "src/core/spu_slots.h"

namespace {

// The last map entry has no following start to end it, so it is taken to cover 128 KiB.
constexpr uint64_t kLastReach = 0x20000;
// The top bit of a key marks an SPU function; the rest is its local store address.
constexpr uint32_t kSpuKey = 0x80000000;
constexpr int kMaxThreads = 512;
constexpr int kMainStackWords = 512;
constexpr uint64_t kSamplerImageReach = 0x40000000;

SamplerEntry* g_sampler_map = nullptr;
uint64_t g_map_count = 0;

struct KeyCount {
    uint32_t key;
    uint64_t count;
};
struct ModuleCount {
    char name[40];
    uint64_t count;
};
struct ThreadCount {
    uint32_t tid;
    uint64_t count;
};
struct ThreadSplit {
    uint32_t tid;
    uint64_t guest, system, other;
};

uint64_t g_sampler_samples, g_guest_samples;
// The size must stay a power of two and match the mask 4095 passed to count_key; g_rvas goes with
// 8191 in the same way.
KeyCount g_sampler_sites[4096];
ModuleCount g_modules[48];
KeyCount g_rvas[8192];
ThreadCount g_guest_by_thread[32];
ThreadSplit g_split[32];
uint64_t g_main_tid;
bool g_main_only;
uint32_t g_period;
HostProcessMap g_pmap;
std::atomic<uint32_t> g_reports{0};

// Probing from h: slot h, then h + 1, then h + 2 onwards two at a time.
void count_key(KeyCount* table, uint32_t mask, uint32_t h, uint32_t key, bool free_is_zero_count) {
    // The slots are tried one by one and wrap at the mask: from h = 4095 with mask 4095 the order
    // is 4095, 0, 1. A new key that finds the table full is dropped.
    for (uint32_t i = 0; i <= mask; i++) {
        KeyCount& s = table[(h + i) & mask];
        // A table that marks free slots by key 0 can't hold that key, so its caller has to pass
        // keys from 1 up.
        bool free = free_is_zero_count ? s.count == 0 : s.key == 0;
        if (free) {
            s = {key, 1};
            return;
        }
        if (s.key == key) {
            s.count++;
            return;
        }
    }
}

// Looks for the thread's own row before claiming an empty one. Returns null when all 32 rows are
// taken, which the counting functions must allow for.
ThreadSplit* split_of(uint32_t tid) {
    for (ThreadSplit& t : g_split)
        if (t.tid == tid) return &t;
    for (ThreadSplit& t : g_split)
        if (!t.tid && !t.guest && !t.system && !t.other) return &(t.tid = tid, t);
    return nullptr;
}

void count_guest(uint32_t tid, uint32_t key, ThreadSplit* split) {
    g_guest_samples++;
    // Guest instructions are 4 bytes apart, so the low two bits would only waste slots.
    count_key(g_sampler_sites, 4095, key >> 2, key, true);
    for (ThreadCount& t : g_guest_by_thread)
        if (t.count == 0 || t.tid == tid) {
            // A free row goes from 0 to 1 and the thread's own row goes up by one, both through
            // the same assignment.
            t = {tid, t.count + 1};
            break;
        }
    if (split) split->guest++;
}

void count_host(uintptr_t pc, ThreadSplit* split) {
    if (const HostModuleSpan* m = host_process_map_module(&g_pmap, pc)) {
        for (ModuleCount& e : g_modules) {
            // Stored names are cut to 39 characters, so only that many are compared; otherwise a
            // longer name would never match its own row.
            if (e.count && std::strncmp(e.name, m->name, sizeof e.name - 1) != 0) continue;
            if (!e.count) std::snprintf(e.name, sizeof e.name, "%.39s", m->name);
            e.count++;
            // A sample in a system library ends here. One in another module goes on to be counted
            // as "other" and, if near the program's image, by address.
            if (host_module_is_system_library(m->name)) {
                if (split) split->system++;
                return;
            }
            break;
        }
    }
    uintptr_t base = g_pmap.own >= 0 ? g_pmap.modules[g_pmap.own].base : 0;
    if (base && pc >= base && pc - base < kSamplerImageReach) {
        // One key for every 16 bytes, plus 1 because key 0 means a free slot. Offset 0x1234 gives
        // 0x124, and the report turns it back into 0x1230.
        auto key = static_cast<uint32_t>(((pc - base) >> 4) + 1);
        // The odd multiplier spreads neighbouring keys over the table, so hot code doesn't pile up
        // in one run of slots.
        count_key(g_rvas, 8191, key * 6577, key, false);
    }
    if (split) split->other++;
}

struct SampleJob {
    uint32_t tid;
    bool look_at_stack;
};

// Runs while the thread is stopped: fixed tables only.
void classify(const HostThreadRegs* regs, void* arg) {
    const SampleJob& job = *static_cast<const SampleJob*>(arg);
    g_sampler_samples++;
    ThreadSplit* split = split_of(job.tid);
    uint32_t key;
    if (sampler_guest_key(regs->pc, &key)) return count_guest(job.tid, key, split);
    uintptr_t lo, hi;
    if (job.look_at_stack && host_process_map_region(&g_pmap, regs->sp, &lo, &hi))
        for (int i = 0; i < kMainStackWords && regs->sp + i * 8 + 8 <= hi; i++)
            if (sampler_guest_key(host_stack_word(regs->sp + i * 8), &key)) return count_guest(job.tid, key, split);
    count_host(regs->pc, split);
}

// Rows with count 0 are passed over, ties go to the earlier row, and null means nothing is left.
template <typename T, typename Count> T* take_top(T* table, int n, Count count) {
    T* best = nullptr;
    for (int i = 0; i < n; i++)
        if (count(table[i]) && (!best || count(table[i]) > count(*best))) best = &table[i];
    return best;
}

void report(unsigned long long t_ms) {
    double samples = static_cast<double>(g_sampler_samples), guest = static_cast<double>(g_guest_samples);
    std::fprintf(stderr, "[samp] --- report at t=%llums ---\n", t_ms);
    // With no samples the share prints as 0.0 rather than dividing by zero.
    std::fprintf(stderr, "[samp] %llu samples, %llu in guest code (%.1f%%)\n", static_cast<unsigned long long>(g_sampler_samples),
                 static_cast<unsigned long long>(g_guest_samples), samples ? guest * 100 / samples : 0.0);
    auto key_count = [](const KeyCount& k) { return k.count; };
    for (int i = 0; i < 12; i++) {
        KeyCount* s = take_top(g_sampler_sites, 4096, key_count);
        if (!s) break;
        std::fprintf(stderr, "[samp]   %5.1f%%  %s%08X  (%llu)\n", s->count * 100 / guest,
                     (s->key & kSpuKey) ? "spu_LS_" : "func_", s->key & ~kSpuKey, static_cast<unsigned long long>(s->count));
        // Zeroed so that the next take_top finds the runner-up; the loops below do the same.
        s->count = 0;
    }
    for (int i = 0; i < 8; i++) {
        ModuleCount* m = take_top(g_modules, 48, [](const ModuleCount& e) { return e.count; });
        if (!m) break;
        std::fprintf(stderr, "[samp] host %5.1f%%  %-30s (%llu)\n", m->count * 100 / samples, m->name,
                     static_cast<unsigned long long>(m->count));
        m->count = 0;
    }
    for (int i = 0; i < 5; i++) {
        ThreadCount* t = take_top(g_guest_by_thread, 32, [](const ThreadCount& e) { return e.count; });
        if (!t) break;
        std::fprintf(stderr, "[samp] guest-tid %u: %llu samples (%5.1f%% of guest)\n", t->tid,
                     static_cast<unsigned long long>(t->count), t->count * 100 / guest);
        t->count = 0;
    }
    for (const ThreadSplit& t : g_split)
        if (t.guest + t.system + t.other > 19)
            std::fprintf(stderr, "[samp] tid %-6u guest=%-5llu ntdll=%-5llu other=%-5llu\n", t.tid,
                         static_cast<unsigned long long>(t.guest), static_cast<unsigned long long>(t.system),
                         static_cast<unsigned long long>(t.other));
    for (int i = 0; i < 25; i++) {
        KeyCount* r = take_top(g_rvas, 8192, key_count);
        if (!r) break;
        std::fprintf(stderr, "[samp] rva 0x%08X %5.1f%% (%llu)\n", r->key * 16 - 16, r->count * 100 / samples,
                     static_cast<unsigned long long>(r->count));
        r->count = 0;
    }
    // Slots here are free by key, not by count, so zeroed counts alone would leave the old keys
    // filling the table.
    std::memset(g_rvas, 0, sizeof g_rvas);
    std::memset(g_split, 0, sizeof g_split);
    g_sampler_samples = g_guest_samples = 0;
    std::fflush(stderr);
    // Raised after the flush, so whoever sees the new number can expect the report to be written.
    g_reports++;
}

void sample_pass() {
    // Modules come and go rarely: the process map is read again once a second, not every pass.
    static auto read_at = std::chrono::steady_clock::now() - std::chrono::seconds(2);
    auto now = std::chrono::steady_clock::now();
    if (now - read_at >= std::chrono::seconds(1)) {
        host_process_map_read(&g_pmap);
        read_at = now;
    }
    uint64_t ids[kMaxThreads];
    int n = g_main_only ? 1 : host_thread_list(ids, kMaxThreads);
    if (g_main_only) ids[0] = g_main_tid;
    uint64_t self = host_thread_id();
    for (int i = 0; i < n; i++) {
        // The sampler must not stop itself, as nothing would resume it.
        if (ids[i] == self) continue;
        SampleJob job{static_cast<uint32_t>(ids[i]), g_main_only};
        host_thread_sample(ids[i], classify, &job);
    }
}

} // namespace

bool sampler_guest_key(uint64_t host, uint32_t* key) {
    if (!g_sampler_map || !g_map_count) return false;
    SamplerEntry* end = g_sampler_map + g_map_count;
    // Finds the first entry that starts after the address; the one before it is the candidate.
    // With starts 0x1000 and 0x1400, 0x13FF belongs to the first and 0x1400 to the second.
    SamplerEntry* after = std::upper_bound(g_sampler_map, end, host, [](uint64_t a, const SamplerEntry& e) { return a < e.host; });
    if (after == g_sampler_map) return false;
    const SamplerEntry& e = after[-1];
    bool covered = after == end ? host < e.host + kLastReach : host < after->host;
    // Guest address 0 marks a PPU entry with nothing to name, while 0 is a valid SPU local store
    // address.
    if (!covered || (e.kind == 0 && e.guest == 0)) return false;
    *key = e.kind ? (e.guest | kSpuKey) : e.guest;
    return true;
}

uint32_t sampler_reports() { return g_reports.load(); }

void sampler_build_map() {
    // Does nothing once the map exists, so the sampler thread can call it again in case the
    // function table wasn't ready at start-up.
    if (g_sampler_map || !ppu_game.table || !ppu_game.count) return;
    const CoreSpuSlots& slots = core_spu_slots;
    // The SPU registry is optional; without both slots the map holds PPU functions only.
    uint32_t spu = slots.fn_registry_count && slots.fn_registry_entry ? slots.fn_registry_count() : 0;
    auto* map = new (std::nothrow) SamplerEntry[ppu_game.count + spu];
    if (!map) return;
    uint64_t n = 0;
    for (uint64_t i = 0; i < ppu_game.count; i++)
        map[n++] = {reinterpret_cast<uint64_t>(ppu_game.table[i].host_function), ppu_game.table[i].guest_address, 0};
    for (uint32_t i = 0; i < spu; i++) {
        uint64_t (*fn)(SpuContext*) = nullptr;
        uint32_t ls = 0;
        // Refused or empty entries are skipped, so n can end below the allocated size.
        if (slots.fn_registry_entry(i, &fn, &ls) && fn) map[n++] = {reinterpret_cast<uint64_t>(fn), ls, 1};
    }
    // The lookup is a binary search and gives wrong functions if the map isn't in host order.
    std::sort(map, map + n, [](const SamplerEntry& a, const SamplerEntry& b) { return a.host < b.host; });
    g_map_count = n;
    g_sampler_map = map;
    std::fprintf(stderr, "[samp] map: %llu PPU + %u SPU entries\n", static_cast<unsigned long long>(ppu_game.count), spu);
}

void sampler_thread(void*) {
    auto start = std::chrono::steady_clock::now();
    sampler_build_map();
    static const long kFirstReports[] = {500, 1000, 2000, 4000, 8000};
    int reports = 0;
    long due = kFirstReports[0];
    for (;;) {
        sample_pass();
        // The pause comes after the pass, so the real interval is the period plus the time the
        // pass took.
        std::this_thread::sleep_for(std::chrono::milliseconds(g_period));
        auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        if (now < due) continue;
        report(static_cast<unsigned long long>(now));
        reports++;
        // After the first five reports the next is due 10 seconds after the last one: a report at
        // 8003 ms sets 18003.
        due = reports < 5 ? kFirstReports[reports] : now + 10000;
    }
}

void sampler_start() {
    const char* poke = env_get("PPU_POKE_ADDR");
    // Independent of sampling: the poke thread starts even when PS3_SAMPLE is unset. An address of
    // 0 or unreadable text starts none.
    if (auto addr = poke ? static_cast<uint32_t>(std::strtoul(poke, nullptr, 16)) : 0) poke_addr_start(addr);
    const char* period = env_get("PS3_SAMPLE");
    if (!period) return;
    g_period = static_cast<uint32_t>(std::atol(period));
    if (g_period == 0) g_period = 5;
    // Records the caller as the main thread, so this has to run on the thread that main-only mode
    // should watch.
    g_main_tid = host_thread_id();
    g_main_only = env_get("PS3_SAMPLE_MAIN") != nullptr;
    sampler_build_map();
    if (g_map_count) {
        uint64_t first = g_sampler_map[0].host;
        // Checks on the lowest mapped function whether the host can find a function's start from
        // an address inside it; 0 means it has no entry.
        uintptr_t start = host_function_start(first);
        std::fprintf(stderr, "[samp] pdata self-check: func_%08X at %p -> %s\n", g_sampler_map[0].guest,
                     reinterpret_cast<void*>(first),
                     !start ? "NO .pdata entry -- exact mode cannot see guest code"
                     : start == first ? "resolves, start MATCHES" : "resolves, start differs");
    }
    if (!host_thread_start_detached(sampler_thread, nullptr, 0, "sampler"))
        std::fprintf(stderr, "[samp] could not start the sampler thread\n");
    std::fprintf(stderr, "[samp] sampling every %u ms\n", g_period);
}
