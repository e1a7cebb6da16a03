#pragma once
// SPURS job chains and job guards. A chain is registered in a host registry and walked on host
// threads ("spurs-chain"); guards are host records the walker waits on.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

constexpr uint32_t SPURS_CHAIN_CHUNK = 32;  // records come in chunks that never move
constexpr uint32_t SPURS_CHAIN_CHUNKS = 64; // 2048 chains at most
constexpr uint32_t SPURS_JOB_GUARDS = 32;
constexpr uint32_t SPURS_CHAIN_ATTRIBUTE_SIZE = 0x38;
constexpr uint32_t SPURS_CHAIN_STACK = 1u << 20;
constexpr uint32_t CHAIN_ENULL = 0x80410911;
constexpr uint32_t CHAIN_EAGAIN = 0x80410901;
constexpr uint32_t CHAIN_EINVAL = 0x80410902;

// Job-chain attribute fields (big-endian).
enum SpursChainAttributeField : uint32_t {
    JCA_JM_REVISION = 0x00,
    JCA_SDK_REVISION = 0x04,
    JCA_ENTRY = 0x08,
    JCA_SIZE_DESC = 0x0C,
    JCA_MAX_GRAB = 0x0E,
    JCA_PRIORITIES = 0x10,
    JCA_MAX_CONTENTION = 0x18,
    JCA_NAME = 0x34,
};

// An auto-reset event: a set wakes one wait, or the next one. A mutex and a condition variable, not
// std::binary_semaphore: the Windows tool chain's library can lose a semaphore's wake-up.
struct SpursAutoResetEvent {
    std::mutex lock;
    std::condition_variable cv;
    bool signalled = false;
    void set() {
        {
            std::lock_guard<std::mutex> hold(lock);
            signalled = true;
        }
        cv.notify_one();
    }
    void wait() {
        std::unique_lock<std::mutex> held(lock);
        cv.wait(held, [this] { return signalled; });
        signalled = false;
    }
};

struct SpursJobChainRecord {
    std::atomic<uint32_t> chain{0};    // the guest job-chain object; 0: free
    std::atomic<uint32_t> instance{0}; // the SPURS instance it was created on
    std::atomic<uint32_t> list{0};
    std::atomic<uint32_t> desc_size{0};
    std::atomic<uint32_t> max_grab{0};
    std::atomic<uint32_t> run_count{0};
    std::atomic<uint32_t> running{0}; // 1 while a walk is under way or queued
    std::atomic<uint32_t> shutdown{0};
    std::atomic<SpursAutoResetEvent*> kick{nullptr}; // the pooled chain thread's event
    std::atomic<uint64_t> kick_ns{0};                // SPU_PROF: the last Run's time, until a list starts
};

struct SpursJobGuardRecord {
    std::atomic<uint32_t> guard{0};
    std::atomic<uint32_t> chain{0}; // the chain it was initialised for: its owner
    std::atomic<uint32_t> remaining{0};
    std::atomic<uint32_t> notify{0};
    std::atomic<uint32_t> received{0};
    std::atomic<uint32_t> auto_reset{0};
    std::atomic<uint32_t> in_use{0};
};

uint32_t _cellSpursJobChainAttributeInitialize(uint32_t jm_revision, uint32_t sdk_revision,
                                               uint32_t attribute, uint32_t entry, uint32_t size_desc,
                                               uint32_t max_grab, uint32_t priorities,
                                               uint32_t max_contention);
uint32_t cellSpursJobChainAttributeSetName(uint32_t attribute, uint32_t name);
uint32_t cellSpursCreateJobChainWithAttribute(uint32_t instance, uint32_t chain, uint32_t attribute);
uint32_t cellSpursCreateJobChain(uint32_t instance, uint32_t chain, uint32_t entry, uint32_t size_desc,
                                 uint32_t max_grab, uint32_t priorities, uint32_t max_contention,
                                 uint32_t auto_request);
uint32_t cellSpursRunJobChain(uint32_t chain);
uint32_t cellSpursKickJobChain(uint32_t chain);
uint32_t cellSpursShutdownJobChain(uint32_t chain);
uint32_t cellSpursJoinJobChain(uint32_t chain);
uint32_t cellSpursJobChainGetError(uint32_t chain, uint32_t out);
uint32_t cellSpursJobGuardInitialize(uint32_t chain, uint32_t guard, uint32_t notify, uint32_t request,
                                     uint32_t auto_reset);
uint32_t cellSpursJobGuardNotify(uint32_t guard);
uint32_t cellSpursJobGuardReset(uint32_t guard);

// The record of a slot (null past the registered ones), and the slot of a chain (-1: none).
SpursJobChainRecord* spurs_chain_record(int32_t slot);
int32_t spurs_chain_slot(uint32_t chain);
// A walk of the record is over: its running flag clears and a Join waiting on it wakes.
void spurs_chain_walk_ended(SpursJobChainRecord* r);
// The first guard record in use with this address, -1 when none.
int32_t spurs_job_guard_lookup(uint32_t guard);
SpursJobGuardRecord* spurs_job_guard(int32_t slot);
// The walker waits at most `bound` for the guard's notifications to reach its count (a Notify
// wakes the wait at once) and passes it when they did: the notify count comes off the received
// count; with auto reset the guard closes again at its notify count, without it stays open for
// good. Whether it passed.
bool spurs_job_guard_wait_pass(SpursJobGuardRecord* g, std::chrono::milliseconds bound);
// The guard records initialised for `chain` are free again; how many were freed.
uint32_t spurs_job_guards_release(uint32_t chain);
// An instance goes: the guards of the chains created on it go with it.
void spurs_job_chains_release_instance(uint32_t instance);

// The walker's and Join's limits: polls of a closed guard (20 000) and the length of each (1 ms),
// and the wait of a Join after a shutdown (10 000 ms). Tests change them.
void spurs_chain_set_limits(uint32_t guard_polls, uint32_t join_ms, uint32_t guard_poll_ms = 1);
uint32_t spurs_chain_guard_polls();
std::chrono::milliseconds spurs_chain_guard_poll();
