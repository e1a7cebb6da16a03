// One job of a walk, the binaries known to be backed by memory, the binaries that signal the PPU
// themselves, and the completion events that stand in for the others.
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "host/vm.h"
#include "spu/fingerprint.h"
#include "spu/job_output.h"
#include "spu/spurs/job_guest.h"
#include "spu/spurs/job_loader.h"
#include "spu/spurs/job_prof.h"
#include "spu/spurs/job_walker_internal.h"
#include "spu/spurs/ports.h"
#include "spu/spurs/spurs_guest.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"
#include "src/kernel/lv2_event_queue.h"

namespace {

using namespace spurs;

constexpr int kJobLines = 8, kSkipLines = 4, kEventLines = 8;
// Step at which spurs_job_binary_plausible probes memory: 64 KiB.
constexpr uint32_t kGranule = 0x10000;
constexpr uint32_t kHeaderBytes = 48;
constexpr uint32_t kFewQueues = 8;
// Bounds the prescan, which follows jumps and would otherwise circle for ever in a chain that
// loops.
constexpr uint32_t kPrescanCommands = 256;

std::atomic<uint32_t> g_jobs_run{0};
std::atomic<uint64_t> g_listed{0}, g_events_sent{0}, g_synthetic{0};
std::atomic<int> g_job_lines{0}, g_skip_lines{0}, g_event_lines{0};
// Chain whose snapshot was published last; spurs_job_run_at publishes again only when a job of
// another chain comes along.
std::atomic<uint32_t> g_snapshot_owner{0};

// A binary seen to send events itself. The fingerprint tells it from other code loaded later at
// the same address with the same size.
struct SelfSignaller {
    uint32_t binary, size;
    uint64_t fingerprint;
};
std::mutex g_self_lock;
SelfSignaller g_self[SPURS_SELF_SIGNALLING_MAX];
// Written under g_self_lock, but atomic so that the prescan can see an empty table without taking
// the lock.
std::atomic<uint32_t> g_self_count{0};

// Ranges known to be backed: first address in the high word, last in the low, one store each.
std::atomic<uint64_t> g_ranges[SPURS_PLAUSIBLE_RANGES];
// Runs on without a reset; its remainder picks the slot to overwrite, so the oldest insertion goes
// first.
std::atomic<uint32_t> g_range_insertions{0};

// The descriptor holds a 64-bit address; the low word is the guest address, and its three low bits
// are masked off.
uint32_t binary_of(uint32_t desc) {
    return static_cast<uint32_t>(guest64(desc)) & ~7u;
}
uint32_t units_of(uint32_t desc) {
    return guest16(desc + 8);
}

uint64_t fingerprint_of(uint32_t binary, uint32_t size) {
    return spu_image_fingerprint(vm_base + binary, size);
}

// Address and size only select the entry; the code now in memory must also hash to the noted
// fingerprint. The plausibility test comes first because hashing reads the whole binary.
bool known_self_signaller(uint32_t binary, uint32_t size) {
    std::lock_guard<std::mutex> hold(g_self_lock);
    for (uint32_t i = 0; i < g_self_count.load(std::memory_order_relaxed); i++) {
        const SelfSignaller& s = g_self[i];
        if (s.binary == binary && s.size == size)
            return spurs_job_binary_plausible(binary, size) && fingerprint_of(binary, size) == s.fingerprint;
    }
    return false;
}

// Adds a binary once per address and size. With a full table it is not noted, so later prescans
// cannot foresee it, but the caller still marks the current walk.
void note_self_signaller(uint32_t chain, uint32_t binary, uint32_t size) {
    std::lock_guard<std::mutex> hold(g_self_lock);
    uint32_t n = g_self_count.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < n; i++)
        if (g_self[i].binary == binary && g_self[i].size == size) return;
    if (n == SPURS_SELF_SIGNALLING_MAX) return;
    uint64_t fp = spurs_job_binary_plausible(binary, size) ? fingerprint_of(binary, size) : 0;
    g_self[n] = {binary, size, fp};
    // Release pairs with the acquire load in spurs_walk_prescan.
    g_self_count.store(n + 1, std::memory_order_release);
    std::printf(
        "[cellSpurs] chain 0x%08X: job binary 0x%08X (%u bytes) signals the PPU itself -- no synthetic "
        "completions for laps that run it\n",
        chain, binary, size);
}

// True when the descriptor names a noted binary. The unit count is checked before it is turned
// into bytes: 0x10 units make 256 bytes.
bool reaches_self_signaller(uint32_t desc) {
    if (!in_guest(desc, 16)) return false;
    uint32_t units = units_of(desc);
    return units >= 1 && units <= SPURS_JOB_BINARY_UNITS_MAX &&
           known_self_signaller(binary_of(desc), 16 * units);
}

// Prints the job's address, binary and type byte, then the 48-byte header as three rows of four
// words, for the first few jobs of the process.
void log_job(uint32_t index, uint32_t desc, uint32_t binary, uint32_t size) {
    if (!report_turn(g_job_lines, kJobLines)) return;
    std::string s;
    char item[112];
    std::snprintf(item, sizeof item,
                  "[cellSpurs]   job[%u] @0x%08X eaBinary=0x%08X size=%u type=0x%02X hdr:", index, desc,
                  binary, size, in_guest(desc, kHeaderBytes) ? vm_base[desc + 0x2C] : 0);
    s = item;
    for (uint32_t at = 0; at < kHeaderBytes; at += 4) {
        if (at % 16 == 0) {
            std::snprintf(item, sizeof item, "\n      +%02X:", at);
            s += item;
        }
        std::snprintf(item, sizeof item, " %08X", guest32(desc + at));
        s += item;
    }
    std::printf("%s\n", s.c_str());
}

// Runs the job when its binary can run; false when skipped.
bool dispatch(uint32_t desc, uint32_t size, uint32_t binary, uint32_t bytes, uint32_t units,
              const SpursBinaryCache* cache) {
    // The list's cache already holds the verdict and the fingerprint, so a job that hits it
    // neither probes nor hashes its binary again.
    if (cache) {
        for (uint32_t i = 0; i < cache->count; i++) {
            const SpursBinaryCacheEntry& e = cache->entries[i];
            if (e.binary != binary || e.size != bytes) continue;
            if (!e.plausible) return false;
            spurs_job_run(vm_base + binary, bytes, e.fingerprint, desc, size);
            return true;
        }
    }
    // Reached by single JOB commands, which bring no cache, and by jobs whose binary did not fit
    // into it.
    if (binary == 0 || units < 1 || units > SPURS_JOB_BINARY_UNITS_MAX ||
        !spurs_job_binary_plausible(binary, bytes))
        return false;
    spurs_job_run_fingerprinted(vm_base + binary, bytes, desc, size);
    // True means the binary was handed to the loader; the loader's own result is not passed on, so
    // code without a lifted entry is not reported as skipped.
    return true;
}

} // namespace

uint32_t cellSpurs_jobs_run() {
    return g_jobs_run.load(std::memory_order_relaxed);
}

// The figures are loaded one after another, so they need not belong to one instant while walks
// run.
SpursWalkTotals spurs_walk_totals() {
    return {spurs_walk_count(), g_jobs_run.load(), g_listed.load(), g_events_sent.load(), g_synthetic.load()};
}

void spurs_walk_count_listed(uint32_t n) {
    g_listed.fetch_add(n, std::memory_order_relaxed);
}

// Returns 1 when every granule the range touches is open. Sums are taken in 64 bits: 0xFFFFFFF0
// with size 0x20 ends at 0x100000010 and is refused instead of wrapping to a low address.
int spurs_job_binary_plausible(uint32_t a, uint32_t size) {
    if (size == 0 || uint64_t{a} + size > (uint64_t{1} << 32) || uint64_t{a} + size > vm_guest_top())
        return 0;
    // An inclusive end fits 32 bits even for a range that reaches the top of the address space.
    const uint32_t last = a + (size - 1);
    // A hit needs one remembered range to contain the whole request; neighbouring ranges are not
    // joined. A zero word is an empty slot.
    for (const std::atomic<uint64_t>& r : g_ranges) {
        uint64_t v = r.load(std::memory_order_acquire);
        if (v && static_cast<uint32_t>(v >> 32) <= a && last <= static_cast<uint32_t>(v)) return 1;
    }
    // The 64-bit counter cannot wrap at the top. For a = 0x1FFF0 and size 0x20, `last` is 0x2000F
    // and the granules at 0x10000 and 0x20000 are probed.
    for (uint64_t g = a & ~uint64_t{kGranule - 1}; g <= last; g += kGranule)
        if (!host_vm_granule_open(vm_base + g)) return 0;
    uint32_t slot = g_range_insertions.fetch_add(1, std::memory_order_relaxed) % SPURS_PLAUSIBLE_RANGES;
    // Both ends travel in one word, so a reader on another thread never pairs the start of one
    // range with the end of another. Only successes are remembered; a refused range is probed
    // anew.
    g_ranges[slot].store(uint64_t{a} << 32 | last, std::memory_order_release);
    return 1;
}

// Fills `out` before judging it, so on a malformed list the caller can still log the fields.
bool spurs_read_job_list(uint32_t d, SpursJobList* out) {
    *out = {};
    if (!in_guest(d, 16)) return false;
    out->n = guest32(d);
    out->size = guest32(d + 4);
    out->first = static_cast<uint32_t>(guest64(d + 8));
    // An empty list is valid whatever its size and address hold.
    if (out->n == 0) return true;
    // The order matters: the product is shown to fit 32 bits before it is passed on as a 32-bit
    // size.
    return out->n <= SPURS_LIST_JOBS_MAX && out->size >= SPURS_LIST_DESC_MIN &&
           out->size <= SPURS_LIST_DESC_MAX && out->size % 16 == 0 && out->first != 0 &&
           uint64_t{out->n} * out->size <= UINT32_MAX &&
           spurs_job_binary_plausible(out->first, out->n * out->size);
}

// Judges and hashes each distinct binary once, before the list's jobs start. For binaries A A B A
// the second A is caught by the comparison with its predecessor and the last by the search,
// leaving entries A and B. Collection stops when the cache is full; dispatch checks the rest job
// by job.
void spurs_build_binary_cache(const SpursJobList& list, SpursBinaryCache* cache) {
    cache->count = 0;
    uint32_t prev_binary = 0, prev_size = 0;
    bool have_prev = false;
    for (uint32_t i = 0; i < list.n && cache->count < SPURS_BINARY_CACHE; i++) {
        const uint32_t d = list.first + i * list.size;
        const uint32_t binary = binary_of(d), units = units_of(d), bytes = 16 * units;
        if (have_prev && binary == prev_binary && bytes == prev_size) continue;
        have_prev = true;
        prev_binary = binary;
        prev_size = bytes;
        bool cached = false;
        for (uint32_t k = 0; k < cache->count; k++)
            cached |= cache->entries[k].binary == binary && cache->entries[k].size == bytes;
        if (cached) continue;
        const bool plausible = binary != 0 && units >= 1 && units <= SPURS_JOB_BINARY_UNITS_MAX &&
                               spurs_job_binary_plausible(binary, bytes);
        // Refused binaries get an entry too, so their jobs are turned away without another probe.
        cache->entries[cache->count++] = {binary, bytes, plausible ? fingerprint_of(binary, bytes) : 0,
                                          plausible ? 1u : 0u};
    }
}

// Looks ahead from `at` for a job whose binary is known to signal the PPU itself, without running
// or waiting for anything. 1 means one was found; 0 only means none is known yet, as
// spurs_job_run_at can still raise the walk's flag.
uint32_t spurs_walk_prescan(uint32_t at) {
    if (g_self_count.load(std::memory_order_acquire) == 0) return 0;
    for (uint32_t i = 0; i < kPrescanCommands; i++) {
        uint32_t w = 0;
        if (!in_guest(at, 8)) return 0;
        w = static_cast<uint32_t>(guest64(at));
        switch (spurs_chain_command(w)) {
        case CMD_JOB:
            if (reaches_self_signaller(w)) return 1;
            at += 8;
            break;
        case CMD_JOBLIST: {
            SpursJobList list;
            if (spurs_read_job_list(w & ~7u, &list))
                for (uint32_t k = 0; k < list.n; k++)
                    if (reaches_self_signaller(list.first + k * list.size)) return 1;
            at += 8;
            break;
        }
        case CMD_JUMP:
        // A call is followed like a jump and the scan stops at the RET, so commands behind the
        // call are not looked at.
        case CMD_CALL:
            at = w & ~7u;
            break;
        case CMD_ABORT:
        case CMD_RET:
        case CMD_END:
            return 0;
        default:
            if ((w & 0x77) == 0x77) return 0;
            at += 8;
            break;
        }
    }
    return 0;
}

// Pushes one event to each attached queue, with the chain as its second argument and data3 as its
// last. SPURS_EVENT_D3 fixes data3 for the process ("0x10" gives 16); otherwise a mailbox value
// posted by this thread's last job is used.
void spurs_walk_completion(uint32_t chain) {
    static const char* fixed = env_get("SPURS_EVENT_D3");
    SpursJobResults& r = spurs_job_results();
    uint64_t data3 = 0;
    if (fixed) {
        data3 = std::strtoull(fixed, nullptr, 0);
    } else if (r.posted) {
        data3 = r.kind == SPURS_JOB_KIND_MAILBOX || r.kind == SPURS_JOB_KIND_MAILBOX2 ? r.out_mbox : 0;
        // The value is consumed: the next completion carries 0 unless another job posts.
        r.posted = 0;
    }
    // Most runs attach one queue or two: those are read without allocating.
    uint32_t few[kFewQueues];
    const uint32_t n = spurs_attached_queues_into(few, kFewQueues);
    std::vector<uint32_t> many;
    // The queues are read afresh here, so the loop goes by the vector's size and not by the
    // earlier count.
    if (n > kFewQueues) many = spurs_attached_queues();
    const uint32_t* queues = n > kFewQueues ? many.data() : few;
    for (uint32_t k = 0; k < (n > kFewQueues ? many.size() : n); k++) {
        const uint32_t q = queues[k];
        int32_t rc = lv2_event_queue_push(q, 0, chain, 0, data3);
        g_synthetic.fetch_add(1, std::memory_order_relaxed);
        if (report_turn(g_event_lines, kEventLines))
            std::printf("[cellSpurs] chain 0x%08X work done -> event queue %u (rc=%d)\n", chain, q, rc);
    }
}

// For jobs run in sequence: the count before the increment is the job's index, so a walk's first
// job is 0.
void spurs_job_run_one(SpursWalkContext* walk, uint32_t desc, uint32_t size, const SpursBinaryCache* cache) {
    spurs_job_run_at(walk, walk->jobs_run.fetch_add(1, std::memory_order_relaxed), desc, size, cache);
    g_jobs_run.fetch_add(1, std::memory_order_relaxed);
}

// For pool runners, which call spurs_job_run_at with indexes of their own and add their counts in
// batches.
void spurs_job_count_run(SpursWalkContext* walk, uint32_t n) {
    walk->jobs_run.fetch_add(n, std::memory_order_relaxed);
    g_jobs_run.fetch_add(n, std::memory_order_relaxed);
}

void spurs_job_run_at(SpursWalkContext* walk, uint32_t index, uint32_t desc, uint32_t size,
                      const SpursBinaryCache* cache) {
    // Read first: every job of a list writes nothing shared here unless the owner changes.
    if (g_snapshot_owner.load(std::memory_order_relaxed) != walk->chain &&
        g_snapshot_owner.exchange(walk->chain, std::memory_order_relaxed) != walk->chain)
        spu_job_ls_snapshot_publish(walk->chain);
    // The job runs on this thread and the count is the thread's own, so the difference taken
    // afterwards belongs to this job alone.
    const uint32_t events_before = spurs_job_events_sent();
    const uint64_t started = spurs_prof_on() ? spurs_prof_now() : 0;
    // A descriptor outside guest memory leaves both at 0, which dispatch refuses.
    uint32_t binary = 0, units = 0;
    if (in_guest(desc, 16)) {
        binary = binary_of(desc);
        units = units_of(desc);
    }
    const uint32_t bytes = 16 * units;
    log_job(index, desc, binary, bytes);
    // A skipped job still goes on to the completion below, so a PPU thread waiting for it gets its
    // event.
    if (!dispatch(desc, size, binary, bytes, units, cache) && report_turn(g_skip_lines, kSkipLines))
        std::printf("[cellSpurs]   job[%u]: implausible binary (ea=0x%08X size=%u) -- skipped\n", index,
                    binary, bytes);
    if (started) spurs_prof().job(binary, spurs_prof_now() - started);
    // A sum does not depend on the order in which parallel runners finish.
    if (spu_job_hash_on()) walk->hash.fetch_add(spu_job_hash_get(), std::memory_order_relaxed);
    const uint32_t sent = spurs_job_events_sent() - events_before;
    if (sent) {
        g_events_sent.fetch_add(sent, std::memory_order_relaxed);
        // The first job that sends an event switches the walk over. Runners that get here together
        // are sorted out by the duplicate check in note_self_signaller.
        if (!walk->self_signalling.load(std::memory_order_relaxed)) {
            note_self_signaller(walk->chain, binary, bytes);
            walk->self_signalling.store(1, std::memory_order_relaxed);
        }
    }
    if (walk->self_signalling.load(std::memory_order_relaxed))
        spurs_job_results().posted = 0;
    else
        spurs_walk_completion(walk->chain);
}
