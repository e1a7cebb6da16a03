/*
 * Keeps three records of what SPU jobs write. The page bitmap is shared by all threads and updated
 * atomically, the output hash belongs to the running thread, and the local-store snapshot is a
 * borrowed pointer guarded by a mutex. Marks and hash updates count only while the thread is
 * flagged as inside a job, so the loader must set that flag and seed the hash before the first
 * PUT.
 */
#include "spu/job_output.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

#include "spu/context.h"

namespace {

constexpr uint64_t kFnvPrime = 0x100000001B3ull;
constexpr uint32_t kBlocksPerPage = SPU_JOB_PAGE / SPU_JOB_BLOCK;

std::atomic<uint64_t> g_pages[SPU_JOB_PAGE_COUNT];
std::atomic<int> g_recording{0};
std::atomic<int> g_hash_on{0};

thread_local int t_job_active = 0;
thread_local uint64_t t_job_hash = 0;
// Stored inverted so that a new thread, starting from zero, has snapshots on.
thread_local int t_snapshot_disabled = 0;

std::mutex g_snapshot_lock;
const uint8_t* g_snapshot = nullptr;
uint32_t g_snapshot_id = 0;

uint64_t fnv(uint64_t h, uint8_t byte) { return (h ^ byte) * kFnvPrime; }

} // namespace

void spu_job_pages_enable(int flag) { g_recording.store(flag != 0, std::memory_order_relaxed); }
bool spu_job_pages_recording() { return g_recording.load(std::memory_order_relaxed) != 0; }

const uint64_t* spu_job_pages_bitmap(uint32_t* base, uint32_t* count) {
    if (base) *base = SPU_JOB_PAGES_BASE;
    if (count) *count = SPU_JOB_PAGE_COUNT;
    return reinterpret_cast<const uint64_t*>(g_pages);
}

void spu_job_pages_clear() {
    for (std::atomic<uint64_t>& w : g_pages) w.store(0, std::memory_order_relaxed);
}

// Does not test the recording switch itself. A range that starts below the tracked base is ignored
// whole.
void spu_job_pages_mark(uint32_t ea, uint32_t size) {
    if (ea < SPU_JOB_PAGES_BASE || !t_job_active) return;
    // Start rounds up and end rounds down, in 64 bits so the sum cannot wrap. For ea 0x40000010
    // and size 0x100 they become 0x40000040 and 0x40000100: three blocks from bit 1, mask 0xE.
    uint64_t start = (uint64_t{ea} + SPU_JOB_BLOCK - 1) & ~uint64_t{SPU_JOB_BLOCK - 1};
    uint64_t end = std::min<uint64_t>(uint64_t{ea} + size, SPU_JOB_PAGES_END) & ~uint64_t{SPU_JOB_BLOCK - 1};
    while (start < end) {
        uint64_t page_end = (start | (SPU_JOB_PAGE - 1)) + 1;
        uint64_t run_end = std::min(end, page_end);
        uint32_t first = static_cast<uint32_t>(start / SPU_JOB_BLOCK % kBlocksPerPage);
        uint32_t n = static_cast<uint32_t>((run_end - start) / SPU_JOB_BLOCK);
        // A full page is a separate case because shifting a 64-bit value by 64 is undefined.
        uint64_t mask = n == kBlocksPerPage ? ~uint64_t{0} : ((uint64_t{1} << n) - 1) << first;
        std::atomic<uint64_t>& w = g_pages[(start - SPU_JOB_PAGES_BASE) / SPU_JOB_PAGE];
        // The load avoids an atomic write when the bits are already set; fetch_or keeps bits that
        // other threads set meanwhile.
        if ((w.load(std::memory_order_relaxed) & mask) != mask) w.fetch_or(mask, std::memory_order_relaxed);
        start = run_end;
    }
}

void spu_job_set_active(int active) { t_job_active = active != 0; }
bool spu_job_active() { return t_job_active != 0; }
void spu_job_hash_seed(uint64_t seed) { t_job_hash = seed; }
void spu_job_hash_enable(int on) { g_hash_on.store(on != 0, std::memory_order_relaxed); }
bool spu_job_hash_on() { return g_hash_on.load(std::memory_order_relaxed) != 0; }

void spu_job_hash_put(uint32_t ea, const uint8_t* bytes, uint32_t size) {
    if (!t_job_active) return;
    uint64_t h = t_job_hash;
    // Address and size go in low byte first, so the result does not depend on the host's byte
    // order.
    for (int i = 0; i < 4; i++) h = fnv(h, static_cast<uint8_t>(ea >> (8 * i)));
    for (int i = 0; i < 4; i++) h = fnv(h, static_cast<uint8_t>(size >> (8 * i)));
    for (uint32_t i = 0; i < size; i++) h = fnv(h, bytes[i]);
    t_job_hash = h;
}

uint64_t spu_job_hash_get() { return t_job_hash; }

const uint8_t* spu_job_ls_snapshot_keep(const uint8_t* ls) {
    std::lock_guard<std::mutex> lock(g_snapshot_lock);
    return std::exchange(g_snapshot, ls);
}

void spu_job_ls_snapshot_publish(uint32_t id) {
    std::lock_guard<std::mutex> lock(g_snapshot_lock);
    g_snapshot_id = id;
}

bool spu_job_ls_snapshot_for(uint32_t id, uint32_t offset, void* out, uint32_t size) {
    // The sum is taken in 64 bits, so a huge offset cannot wrap back into range.
    if (id == 0 || uint64_t{offset} + size > SPU_LS_SIZE) return false;
    std::lock_guard<std::mutex> lock(g_snapshot_lock);
    if (id != g_snapshot_id || !g_snapshot) return false;
    std::memcpy(out, g_snapshot + offset, size);
    return true;
}

int spu_job_ls_snapshot_enable(int flag) {
    t_snapshot_disabled = flag == 0;
    return t_snapshot_disabled;
}

int spu_job_ls_snapshot_enabled() { return t_snapshot_disabled == 0; }
