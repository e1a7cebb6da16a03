// Finding a job's lifted entry by the fingerprint of its code, and what a miss leaves behind.
#include <atomic>
#include <cstdio>
#include <mutex>

#include "host/process.h"
#include "spu/fingerprint.h"
#include "spu/registry.h"
#include "spu/spurs/job_loader.h"
#include "src/core/process/env.h"

namespace {

constexpr uint64_t kMissLines = 32;
constexpr uint64_t kMissEvery = 100000;

std::atomic<uint64_t> g_misses{0};
std::mutex g_dump_lock;
uint64_t g_dumped[SPURS_JOB_DUMPS_MAX];
uint32_t g_dumped_count = 0;

// Unset, the job lines are on only when stderr isn't a terminal, as when it goes to a log file.
// Set, an empty value or one starting with 0 turns them off: "01" is off, "yes" is on.
bool read_verbose() {
    const char* v = env_get("PS3_VERBOSE");
    if (!v) return !host_stderr_is_terminal();
    return v[0] != '\0' && v[0] != '0';
}

// True when this fingerprint takes one of the dump places (each fingerprint once).
bool claim_dump(uint64_t fp) {
    std::lock_guard<std::mutex> hold(g_dump_lock);
    for (uint32_t i = 0; i < g_dumped_count; i++)
        if (g_dumped[i] == fp) return false;
    if (g_dumped_count >= SPURS_JOB_DUMPS_MAX) return false;
    g_dumped[g_dumped_count++] = fp;
    return true;
}

// The folder is checked before claim_dump, so no place is spent while dumping is off. A claimed
// place stays taken even if the file can't be opened, so that fingerprint isn't tried again.
void dump_miss(const uint8_t* code, uint32_t size, uint64_t fp) {
    const char* folder = env_get("SPU_DUMP_MISS");
    if (!folder || !*folder || !claim_dump(fp)) return;
    char path[1024];
    std::snprintf(path, sizeof path, "%s/spujob_%016llX_%u.bin", folder, static_cast<unsigned long long>(fp),
                  size);
    std::FILE* f = std::fopen(path, "wb");
    if (!f) return;
    std::fwrite(code, 1, size, f);
    std::fclose(f);
    std::fprintf(stderr, "[spurs-job] dumped -> %s\n", path);
}

} // namespace

bool spurs_job_verbose() {
    return env_cached<bool, read_verbose>();
}

uint64_t spurs_job_miss_count() {
    return g_misses.load(std::memory_order_relaxed);
}

// Answers 1 when a lifted entry was found, whatever spurs_job_exec returned, and 0 for a miss or
// empty code. Empty code isn't counted as a miss.
int spurs_job_run(const uint8_t* code, uint32_t size, uint64_t fp, uint32_t desc, uint32_t desc_size) {
    if (!code || size == 0) return 0;
    int32_t image = 0;
    if (SpuLiftedFn entry = spu_img_registry_find(fp, &image)) {
        const bool verbose = spurs_job_verbose();
        if (verbose) {
            std::fprintf(stderr, "[spurs-job] dispatch HIT fp=0x%016llX image=%d job=0x%08X\n",
                         static_cast<unsigned long long>(fp), image, desc);
            std::fflush(stderr);
        }
        int rc = spurs_job_exec(entry, image, desc, desc_size);
        if (verbose) {
            std::fprintf(stderr, "[spurs-job] job 0x%08X RETURNED rc=%d\n", desc, rc);
            std::fflush(stderr);
        }
        return 1;
    }
    // fetch_add gives the old count, so adding 1 numbers the misses from 1. Lines appear for
    // misses 1 to 32, then 100000, 200000 and so on; dump_miss is called for every miss, printed
    // or not.
    uint64_t n = g_misses.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n <= kMissLines || n % kMissEvery == 0)
        std::fprintf(stderr, "[spurs-job] dispatch MISS fp=0x%016llX size=%u job=0x%08X (#%llu)\n",
                     static_cast<unsigned long long>(fp), size, desc, static_cast<unsigned long long>(n));
    dump_miss(code, size, fp);
    return 0;
}

int spurs_job_run_fingerprinted(const uint8_t* code, uint32_t size, uint32_t desc, uint32_t desc_size) {
    // Checked here too, because the fingerprint is computed before spurs_job_run makes its own
    // check.
    if (!code || size == 0) return 0;
    return spurs_job_run(code, size, spu_image_fingerprint(code, size), desc, desc_size);
}
