/*
 * Samples this process's host threads during a window of seconds and writes one text report when
 * it closes. host_prof_thread owns a heap-allocated Profile and, round after round, has each
 * wanted thread stopped so that take_sample can record it. A sample goes either into a flat hash
 * table keyed by thread, place and two callers, or, when a depth is set, into a long array of
 * packed stacks. Both are allocated before sampling starts, and the writers must decode the same
 * packing that the recorders use.
 */
#include "src/core/diag/host_prof.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "host/cpu.h"
#include "host/process.h"
#include "host/thread_sample.h"
#include "src/core/pacing_slots.h"
#include "src/core/process/env.h"

namespace {

constexpr uint32_t kFlatSlots = 65536;
// 16 Mi words of four bytes, 64 MiB in all.
constexpr uint32_t kStackWords = 16u << 20;
// Indices 0 to 62 name modules; 63 is left over for frames met once the list is full.
constexpr int kModules = 63;
constexpr int kHostMaxThreads = 256;
constexpr int kUnwindSteps = 48;
constexpr int kDepthMax = 64;
// Marks a flat key as a module's base address instead of an offset into the program's own image.
constexpr uint64_t kModuleBit = 1ull << 63;
constexpr uint32_t kFrameModuleBit = 0x80000000;
// Sits in the top byte of a record's first word; the low 24 bits hold the frame count.
constexpr uint32_t kRecordHeader = 0x53000000;

// A count of 0 marks a free slot, so the table must start zeroed.
struct FlatSlot {
    uint32_t tid;
    uint64_t key1, key2;
    uint32_t count;
};

struct Profile {
    HostProfSettings s;
    HostProcessMap map;
    FlatSlot* flat;
    uint32_t* stacks;
    uint64_t stack_used;
    uintptr_t modules[kModules];
    int module_count;
    uint64_t samples, dropped;
    uintptr_t image_base;
};

// Code in the program's own image keeps its exact offset, while other modules collapse to one key
// each: a pc of 0x7FF812345678 in a module at 0x7FF812300000 gives 0x80007FF812300000. An address
// in no known module gives the bare mark.
uint64_t key_of(const Profile& p, uintptr_t pc) {
    const HostModuleSpan* own = p.map.own >= 0 ? &p.map.modules[p.map.own] : nullptr;
    if (own && pc >= own->base && pc < own->end) return pc - own->base;
    const HostModuleSpan* m = host_process_map_module(&p.map, pc);
    return kModuleBit | (m ? m->base : 0);
}

void record_flat(Profile& p, uint32_t tid, uint64_t key1, uint64_t key2) {
    // The multiplications mix upwards, so the slot is taken from the high bits. The thread id is
    // left out: threads at the same place start from the same slot and are told apart while
    // probing.
    uint32_t slot = static_cast<uint32_t>(((key2 * 0xB2AE3D27D4EB4Full) ^ (key1 * 0x3779B97F4A7C15ull)) >> 40) & 0xFFFF;
    for (uint32_t i = 0; i < kFlatSlots; i++) {
        FlatSlot& s = p.flat[(slot + i) & (kFlatSlots - 1)];
        if (s.count && s.tid == tid && s.key1 == key1 && s.key2 == key2) {
            s.count++;
            p.samples++;
            return;
        }
        // Slots are never freed, so the first empty one proves that the entry is new.
        if (!s.count) {
            s = {tid, key1, key2, 1};
            p.samples++;
            return;
        }
    }
    p.dropped++;
}

// Packs a frame into 32 bits. An own-image frame is its plain offset; another is the top bit,
// seven bits of module index and the low 24 bits of the offset, so offset 0x1234 in module 2
// becomes 0x82001234.
uint32_t frame_word(Profile& p, uintptr_t a) {
    const HostModuleSpan* own = p.map.own >= 0 ? &p.map.modules[p.map.own] : nullptr;
    if (own && a >= own->base && a < own->end && a - own->base < kFrameModuleBit) return static_cast<uint32_t>(a - own->base);
    const HostModuleSpan* m = host_process_map_module(&p.map, a);
    uintptr_t base = m ? m->base : 0;
    int index = kModules;
    for (int i = 0; i < p.module_count && index == kModules; i++)
        if (p.modules[i] == base) index = i;
    // Modules are numbered in the order they are first met. Frames in no known module share an
    // entry with base 0, which the report names "?".
    if (index == kModules && p.module_count < kModules) p.modules[index = p.module_count++] = base;
    return kFrameModuleBit | static_cast<uint32_t>(index) << 24 | static_cast<uint32_t>(m ? (a - base) & 0xFFFFFF : 0);
}

struct Job {
    Profile* p;
    uint32_t tid;
};

// Runs while the thread is stopped: fixed tables only.
void take_sample(const HostThreadRegs* regs, void* arg) {
    // The stopped thread may be holding the heap's lock, so allocating here could wait on it for
    // ever.
    Job& job = *static_cast<Job*>(arg);
    Profile& p = *job.p;
    uintptr_t frames[kDepthMax > kUnwindSteps + 1 ? kDepthMax : kUnwindSteps + 1];
    // Flat mode asks for the pc and 48 callers, because the two own-image callers may lie far
    // below library frames.
    int n = host_frame_walk(regs, &p.map, frames, p.s.depth ? p.s.depth : kUnwindSteps + 1);
    if (!p.s.depth) {
        uint64_t key2 = 0;
        // Frame 0 is the pc itself, so the search starts at 1. The nearest own caller fills the
        // low half and the next one the high half: offsets 0x1200 and 0x3400 give
        // 0x0000340000001200.
        for (int i = 1, found = 0; i < n && found < 2; i++)
            if (frames[i] >= p.map.own_code_lo && frames[i] < p.map.own_code_hi)
                key2 |= (frames[i] - p.image_base) << (32 * found++);
        return record_flat(p, job.tid, key_of(p, regs->pc), key2);
    }
    // Counted before the room check, so once the array is full the total keeps growing while no
    // more stacks are stored.
    p.samples++;
    if (kStackWords - p.stack_used < static_cast<uint64_t>(p.s.depth) + 3) return;
    uint32_t* rec = p.stacks + p.stack_used;
    rec[1] = job.tid;
    int count = 0;
    for (int i = 0; i < n && frames[i]; i++) rec[2 + count++] = frame_word(p, frames[i]);
    // The header is written last because the frame count is known only after the loop, which ends
    // early at a zero frame.
    rec[0] = kRecordHeader | static_cast<uint32_t>(count);
    p.stack_used += 2 + count;
}

// No filter takes every thread, "ticker" takes the one whose id the pacing code published, and
// other text must occur in the thread's name. A thread without a name does not match.
bool wanted(const Profile& p, uint64_t tid) {
    if (!p.s.who) return true;
    if (!std::strcmp(p.s.who, "ticker"))
        return tid == (core_pacing_slots.ticker_host_tid ? core_pacing_slots.ticker_host_tid->load() : 0);
    char name[64];
    return std::strstr(host_thread_name_of(tid, name, sizeof name), p.s.who) != nullptr && name[0];
}

int refresh_threads(const Profile& p, uint64_t* ids) {
    uint64_t all[kHostMaxThreads * 2];
    int n = host_thread_list(all, kHostMaxThreads * 2), kept = 0;
    // The profiler leaves itself out, since a thread that stops itself cannot go on to take the
    // sample.
    uint64_t self = host_thread_id();
    for (int i = 0; i < n && kept < kHostMaxThreads; i++)
        if (all[i] != self && wanted(p, all[i])) ids[kept++] = all[i];
    return kept;
}

void pace(uint32_t period_us) {
    // Whole milliseconds only: 1500 us sleeps for 1 ms. Shorter periods spin instead, because a
    // sleep is too coarse for them, and that keeps a processor busy.
    if (period_us >= 1000) return std::this_thread::sleep_for(std::chrono::milliseconds(period_us / 1000));
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(period_us);
    while (std::chrono::steady_clock::now() < until) host_cpu_pause();
}

const char* module_name_at(const Profile& p, uintptr_t base) {
    for (int i = 0; i < p.map.module_count; i++)
        if (p.map.modules[i].base == base && base) return p.map.modules[i].name;
    return "?";
}

void write_flat(const Profile& p, FILE* f) {
    std::fprintf(f, "# samples=%llu dropped=%llu window=%d..%ds image_base=0x%llX\n",
                 static_cast<unsigned long long>(p.samples), static_cast<unsigned long long>(p.dropped), p.s.from_s,
                 p.s.to_s, static_cast<unsigned long long>(p.image_base));
    for (uint32_t i = 0; i < kFlatSlots; i++) {
        const FlatSlot& s = p.flat[i];
        if (!s.count) continue;
        if (s.key1 & kModuleBit)
            std::fprintf(f, "%lu %u mod %s 0x%llX\n", static_cast<unsigned long>(s.tid), s.count,
                         module_name_at(p, static_cast<uintptr_t>(s.key1 & ~kModuleBit)),
                         static_cast<unsigned long long>(s.key2));
        else
            std::fprintf(f, "%lu %u rva 0x%llX 0x%llX\n", static_cast<unsigned long>(s.tid), s.count,
                         static_cast<unsigned long long>(s.key1), static_cast<unsigned long long>(s.key2));
    }
}

// The M lines give the names behind the module numbers, and each S line is one stack, innermost
// frame first, after its thread id and frame count.
void write_stacks(const Profile& p, FILE* f) {
    std::fprintf(f, "# stacks samples=%llu depth=%d period_us=%u window=%d..%ds image_base=0x%llX\n",
                 static_cast<unsigned long long>(p.samples), p.s.depth, p.s.period_us, p.s.from_s, p.s.to_s,
                 static_cast<unsigned long long>(p.image_base));
    for (int i = 0; i < p.module_count; i++) std::fprintf(f, "M %d %s\n", i, module_name_at(p, p.modules[i]));
    for (uint64_t at = 0; at < p.stack_used;) {
        uint32_t n = p.stacks[at] & 0xFFFFFF;
        std::fprintf(f, "S %u %u", p.stacks[at + 1], n);
        for (uint32_t i = 0; i < n; i++) {
            uint32_t w = p.stacks[at + 2 + i];
            if (w & kFrameModuleBit) std::fprintf(f, " M%u+%X", (w >> 24) & 0x7F, w & 0xFFFFFF);
            else std::fprintf(f, " %X", w);
        }
        std::fputc('\n', f);
        // Steps over the two leading words and the frames, so a stack of 3 frames takes 5 words.
        // This must agree with what take_sample writes.
        at += 2 + n;
    }
}

} // namespace

HostProfSettings host_prof_settings() {
    HostProfSettings s{40, 60, 0, 1000, nullptr};
    int a, b;
    const char* at = env_get("PS3_HOST_PROF_AT");
    // Both numbers must parse and the end must come after the start; "10,5" leaves the default
    // window of 40 to 60 seconds.
    if (at && std::sscanf(at, "%d,%d", &a, &b) == 2 && b > a) s.from_s = a, s.to_s = b;
    const char* who = env_get("PS3_HOST_PROF_WHO");
    if (who && who[0]) s.who = who;
    const char* depth = env_get("PS3_HOST_PROF_DEPTH");
    long d = depth ? std::strtol(depth, nullptr, 10) : 0;
    // Depths up to 2 keep flat mode, and 100 is cut to 64, the size take_sample's frame array
    // allows for.
    if (d > 2) s.depth = d < kDepthMax ? static_cast<int>(d) : kDepthMax;
    const char* us = env_get("PS3_HOST_PROF_US");
    long u = us ? std::strtol(us, nullptr, 10) : 0;
    // A period under 50 us, or text that is no number, keeps the default of 1000.
    if (u >= 50) s.period_us = static_cast<uint32_t>(u);
    return s;
}

// The path is used only after the window has closed, so the caller's string must live that long.
void host_prof_thread(void* path_arg) {
    const char* path = static_cast<const char*>(path_arg);
    auto* p = new (std::nothrow) Profile{};
    if (!p) return;
    p->s = host_prof_settings();
    // Without memory for stacks the run falls back to flat mode instead of giving up.
    if (p->s.depth && !(p->stacks = new (std::nothrow) uint32_t[kStackWords])) p->s.depth = 0;
    auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(started + std::chrono::seconds(p->s.from_s));
    p->flat = new (std::nothrow) FlatSlot[kFlatSlots]();
    if (p->flat) {
        host_process_map_read(&p->map);
        p->image_base = p->map.own >= 0 ? p->map.modules[p->map.own].base : 0;
        // Setting the last refresh two seconds back makes the first round read the thread list at
        // once.
        auto start = std::chrono::steady_clock::now(), refreshed = start - std::chrono::seconds(2);
        auto end = start + std::chrono::seconds(p->s.to_s - p->s.from_s);
        uint64_t ids[kHostMaxThreads];
        int n = 0;
        for (auto now = start; now < end; now = std::chrono::steady_clock::now()) {
            // Threads and modules that appear during the window are picked up after about a
            // second.
            if (now - refreshed > std::chrono::milliseconds(1000)) {
                host_process_map_read(&p->map);
                n = refresh_threads(*p, ids);
                refreshed = now;
            }
            for (int i = 0; i < n; i++) {
                Job job{p, static_cast<uint32_t>(ids[i])};
                // The result is ignored: a thread that has ended adds nothing and drops out at the
                // next refresh.
                host_thread_sample(ids[i], take_sample, &job);
            }
            // The pause follows a whole round of threads, so the real interval is the period plus
            // the time the round took.
            pace(p->s.period_us);
        }
        if (FILE* f = std::fopen(path, "w")) {
            if (p->s.depth) write_stacks(*p, f);
            else write_flat(*p, f);
            std::fclose(f);
            std::fprintf(stderr, p->s.depth ? "[host-prof] %llu stack samples -> %s\n" : "[host-prof] %llu samples -> %s\n",
                         static_cast<unsigned long long>(p->samples), path);
        }
    }
    delete[] p->flat;
    delete[] p->stacks;
    delete p;
}
