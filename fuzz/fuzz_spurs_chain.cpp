// Job chains from untrusted guest bytes: commands, job lists and descriptors as a game may leave
// them, walked with a counting lifted job; the job loader's layout of the same bytes as a
// descriptor, here and at the very top of guest memory; and the queue pushes over the same bytes as
// queue words. Nothing may fault, read outside guest memory or hang: a walk that loops over jobs
// is shut down, as the game would.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "fuzz/fuzz_guest.h"
#include "fuzz_require.h"
#include "host/fault.h"
#include "host/vm.h"
#include "spu/fingerprint.h"
#include "spu/spurs/job_chain.h"
#include "spu/spurs/job_loader.h"
#include "spu/spurs/job_walker.h"
#include "spu/spurs/queue.h"
#include "src/core/memory/vm.h"

namespace {

constexpr uint32_t kArea = 0x20000000; // the input's bytes; the chain's commands from +8
constexpr uint32_t kChainObject = 0x1F000000;
constexpr uint32_t kGuard = kArea + 0x80;
constexpr uint32_t kBinary = 0x21000000; // the counting job's code
constexpr uint32_t kBinaryBytes = 0x100;
constexpr uint32_t kQueue = 0x22000000;
constexpr uint32_t kMaxInput = 1u << 20;
constexpr uint64_t kMaxWrite = 1u << 16;
constexpr uint32_t kJobBudget = 20000;
constexpr auto kTimeBudget = std::chrono::seconds(2);
constexpr int32_t kImage = 90;

std::atomic<uint32_t> g_counted{0};

uint64_t counting_job(SpuContext*) {
    g_counted.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

uint32_t be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

void put_binary() {
    for (uint32_t i = 0; i < kBinaryBytes; i++)
        vm_base[kBinary + i] = static_cast<uint8_t>(i * 7 + 1);
}

// One walk of the chain at kArea + 8, shut down when it runs past the budget.
void walk(uint32_t desc_size) {
    if (cellSpursCreateJobChain(1, kChainObject, kArea + 8, desc_size, 1, 0, 1, 0) != 0) std::abort();
    const int32_t slot = spurs_chain_slot(kChainObject);
    SpursJobChainRecord* r = spurs_chain_record(slot);
    require(r != nullptr);
    r->running.store(1);
    r->shutdown.store(0);
    const uint32_t jobs = cellSpurs_jobs_run();
    std::thread walker([slot] { spurs_job_list_walker(slot); });
    const auto start = std::chrono::steady_clock::now();
    while (r->running.load()) {
        if (cellSpurs_jobs_run() - jobs > kJobBudget ||
            std::chrono::steady_clock::now() - start > kTimeBudget)
            cellSpursShutdownJobChain(kChainObject);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    walker.join();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("SPURS_QUEUE_PUSH", "1", 1);
    setenv("PS3_VERBOSE", "0", 1);
    static const std::string dump =
        (std::filesystem::temp_directory_path() / "fuzz_spurs_chain_ls.bin").string();
    setenv("WYLO_SPU_LSDUMP", dump.c_str(), 1);
    fuzz_guest_memory();
    put_binary();
    spu_workload_register_img(spu_image_fingerprint(vm_base + kBinary, kBinaryBytes), counting_job, kImage,
                              "counting job");
    spurs_chain_set_limits(2, 50);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 16 || size > kMaxInput) return 0;
    const uint32_t n = static_cast<uint32_t>(size);
    std::memcpy(vm_base + kArea, data, n);
    put_binary();
    const uint32_t desc_size = be32(data) >> 16, guard_notify = data[2] & 3, offset = be32(data + 4) % n;
    cellSpursJobGuardInitialize(kChainObject, kGuard, guard_notify, 0, data[3] & 1);
    if (data[3] & 2) cellSpursJobGuardNotify(kGuard);
    walk(desc_size);

    // The same bytes as a job descriptor, inside the input and at the top of guest memory.
    SpursJobLayout l;
    if (spurs_job_layout(kArea + offset, desc_size, &l)) {
        require(l.stack_top <= SPU_LS_SIZE && l.cache_end <= SPU_LS_SIZE && l.input_end <= SPU_LS_SIZE);
        spurs_job_exec(counting_job, kImage, kArea + offset, desc_size);
    }
    const uint32_t top = static_cast<uint32_t>(vm_guest_top() - n);
    std::memcpy(vm_base + top, data, n);
    spurs_job_exec(counting_job, kImage, top, desc_size);
    std::memset(vm_base + top, 0, n);

    // The first 128 bytes as a queue of either kind, pushed once without blocking. Entries and
    // buffers of up to 64 KB: a push or an initialisation writes all of them, which is what a
    // game asks for, not what this target looks at.
    if (n >= SPURS_QUEUE_SIZE) {
        const uint32_t entry = be32(data + 0x10), depth = be32(data + 0x14);
        const uint32_t lf_depth = be32(data + 0x14);
        if (uint64_t{entry} * depth <= kMaxWrite && uint64_t{entry} * (lf_depth & 0xFFFF) <= kMaxWrite) {
            std::memcpy(vm_base + kQueue, data, SPURS_QUEUE_SIZE);
            _cellSpursLFQueuePushBody(kQueue, kArea + offset, 0);
            std::memcpy(vm_base + kQueue, data, SPURS_QUEUE_SIZE);
            cellSpursQueuePushBody(kQueue, kArea + offset, 0);
        }
        const uint32_t size = be32(data + 12) & 0xFFF, count = (be32(data + 12) >> 16) & 0xF;
        const uint32_t buffer = be32(data + 8);
        _cellSpursQueueInitialize(0, 0, kQueue, buffer, size, count, 0);
        _cellSpursLFQueueInitialize(0, kQueue, buffer, size, count, 2);
        if (uint64_t{buffer} + size * count <= vm_guest_top()) host_vm_zero(vm_base + buffer, size * count);
    }
    host_vm_zero(vm_base + kArea, n);
    host_vm_zero(vm_base + kQueue, SPURS_QUEUE_SIZE);
    return 0;
}
