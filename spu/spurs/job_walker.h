#pragma once
// The job-chain walker: one walk of a chain's commands, the jobs of its job lists run by a pool
// of "spurs-job" threads and by PPU threads that wait on an attached queue, and the synthetic
// completion events that stand in for the SPURS kernel's own.
#include <atomic>
#include <cstdint>

constexpr uint32_t SPURS_LIST_JOBS_MAX = 0x100000;
constexpr uint32_t SPURS_LIST_DESC_MIN = 48;
constexpr uint32_t SPURS_LIST_DESC_MAX = 1024;
constexpr uint32_t SPURS_BINARY_CACHE = 8;
constexpr uint32_t SPURS_SELF_SIGNALLING_MAX = 16;
constexpr uint32_t SPURS_PLAUSIBLE_RANGES = 16;
constexpr uint32_t SPURS_WALK_IDLE_COMMANDS = 4096; // commands without a job before a walk gives up
constexpr uint32_t SPURS_JOB_WORKERS_MAX = 12;
constexpr uint32_t SPURS_JOB_KIND_MAILBOX = 0x105;
constexpr uint32_t SPURS_JOB_KIND_MAILBOX2 = 0x106;

// The commands of a chain: the low word of each big-endian doubleword.
enum SpursChainCommand : uint32_t {
    CMD_JOB,
    CMD_NOP,
    CMD_JUMP,
    CMD_CALL,
    CMD_JOBLIST,
    CMD_RET,
    CMD_ABORT,
    CMD_END,
    CMD_GUARD,
};
SpursChainCommand spurs_chain_command(uint32_t w);

struct SpursWalkContext {
    uint32_t chain;
    std::atomic<uint32_t> jobs_run{0};
    std::atomic<uint32_t> jobs_listed{0};
    std::atomic<uint32_t> self_signalling{0};
    std::atomic<uint64_t> hash{0};
};

struct SpursBinaryCacheEntry {
    uint32_t binary, size;
    uint64_t fingerprint;
    uint32_t plausible;
};
struct SpursBinaryCache {
    SpursBinaryCacheEntry entries[SPURS_BINARY_CACHE];
    uint32_t count;
};

// One walk of chain slot `slot`; ends by clearing the record's running flag.
void spurs_job_list_walker(int32_t slot);
// One job of a walk: descriptor `desc` of `size` bytes, with the list's binary cache or none.
void spurs_job_run_one(SpursWalkContext* walk, uint32_t desc, uint32_t size, const SpursBinaryCache* cache);
// Jobs run since start.
uint32_t cellSpurs_jobs_run();
// 1 when [a, a + size) lies in committed, open guest memory.
int spurs_job_binary_plausible(uint32_t a, uint32_t size);

// The job lists' pool: runs jobs [0, n) of the list on the calling walker, the workers and the
// helping PPU threads; false when the pool was busy or has no one to share with.
bool spurs_job_pool_run(SpursWalkContext* walk, const SpursBinaryCache* cache, uint32_t first, uint32_t size,
                        uint32_t n);
// The PPU-waiter help around a blocking receive on `queue`.
int64_t cellSpurs_queue_wait_help(int32_t queue);
void cellSpurs_queue_wait_done(int64_t token);

// Process-wide figures of the walks.
struct SpursWalkTotals {
    uint64_t walks, jobs, listed, events_sent, synthetic;
};
SpursWalkTotals spurs_walk_totals();
