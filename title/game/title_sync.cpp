#include "title/game/title_sync.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "title/game/functions.h"
#include "title/game/system.h"

namespace title {

namespace {

enum SyncSlot : uint32_t {
    SS_MUTEX = 0x1000,
    SS_BARRIER = 0x1010, // 12 bytes
    SS_QUEUE = 0x1040,   // 32 bytes, 32-byte aligned
    SS_QUEUE_BUFFER = 0x1080,
    SS_POPPED = 0x10D0,
    SS_HEAP_RECORD = 0x1100,
    SS_HEAP_ID = 0x1110,
    SS_SEMAPHORE = 0x1300,
    SS_BEATS = 0x1320,
    SS_HITS = 0x1330,       // the hit log's count
    SS_FAILURES = 0x1334,   // calls that did not answer as expected
    SS_CARRIED = 0x1338,    // elements the queue carried whole
    SS_FRAME_SUM = 0x133C,  // the workers' sum of the frame so far
    SS_TOTAL_SEEN = 0x1340, // the work total at the last element the main loop took
    SS_WORKER_ELEMENT = 0x1350,
    SS_HEAP = 0x2000,
};
constexpr uint32_t kElementBytes = 16, kQueueDepth = 4, kHeapBytes = 0x1000, kHeapAlign = 16, kMoveBytes = 24;
constexpr uint64_t kBeatWaitUs = 1000000;
// The worker that finishes a frame and the main loop that takes its sums.
constexpr uint32_t kBarrierParties = 2;

uint32_t slot(SyncSlot s) {
    return kMediaArea + s;
}
uint32_t job_slot(SyncJobSlot s) {
    return kSyncJobs + s;
}

uint32_t lib(PpuContext* ctx, const char* name, std::initializer_list<uint64_t> args) {
    return static_cast<uint32_t>(library_call(ctx, nid_of(name), args));
}

void expect(bool ok) {
    if (!ok) vm_write32(slot(SS_FAILURES), vm_read32(slot(SS_FAILURES)) + 1);
}

} // namespace

void title_sync_begin(PpuContext* ctx) {
    for (SyncSlot s : {SS_HITS, SS_FAILURES, SS_CARRIED, SS_FRAME_SUM, SS_TOTAL_SEEN})
        vm_write32(slot(s), 0);
    expect(lib(ctx, "cellSyncMutexInitialize", {slot(SS_MUTEX)}) == 0);
    expect(lib(ctx, "cellSyncBarrierInitialize", {slot(SS_BARRIER), kBarrierParties}) == 0);
    expect(lib(ctx, "cellSyncQueueInitialize",
               {slot(SS_QUEUE), slot(SS_QUEUE_BUFFER), kElementBytes, kQueueDepth}) == 0);
    vm_write32(slot(SS_HEAP_RECORD), slot(SS_HEAP));
    vm_write32(slot(SS_HEAP_RECORD) + 4, kHeapBytes);
    vm_write32(slot(SS_HEAP_RECORD) + 8, kHeapAlign);
    expect(lib(ctx, "cellSheapInitialize", {slot(SS_HEAP_RECORD), slot(SS_HEAP_ID)}) == 0);
    expect(lib(ctx, "cellSpursJobQueueAttributeInitialize", {job_slot(SJ_JOB_ATTRIBUTE)}) == 0);
    expect(lib(ctx, "cellSpursCreateJobQueue",
               {kSpursInstance, job_slot(SJ_JOB_QUEUE), job_slot(SJ_JOB_ATTRIBUTE)}) == 0);
    expect(lib(ctx, "cellSync2SemaphoreInit", {slot(SS_SEMAPHORE), 0, 0}) == 0);
}

void title_sync_worker(PpuContext* ctx, uint32_t frame, uint32_t value, bool last) {
    expect(lib(ctx, "cellSyncMutexLock", {slot(SS_MUTEX)}) == 0);
    vm_write32(slot(SS_HITS), vm_read32(slot(SS_HITS)) + 1);
    expect(lib(ctx, "cellSyncMutexUnlock", {slot(SS_MUTEX)}) == 0);
    uint32_t sum = vm_read32(slot(SS_FRAME_SUM)) + value;
    vm_write32(slot(SS_FRAME_SUM), last ? 0 : sum);
    if (!last) return;
    // The frame's sum to the main loop, then this side's arrival at the frame's barrier phase.
    vm_write32(slot(SS_WORKER_ELEMENT), frame);
    vm_write32(slot(SS_WORKER_ELEMENT) + 4, sum);
    expect(lib(ctx, "cellSyncQueuePush", {slot(SS_QUEUE), slot(SS_WORKER_ELEMENT)}) == 0);
    expect(lib(ctx, "cellSyncBarrierNotify", {slot(SS_BARRIER)}) == 0);
    // The frame's beat: released by the frame's own work, never by the clock, so that a re-simulated
    // frame takes it at once (the frame semaphore alone paces the loop).
    expect(lib(ctx, "cellSync2SemaphoreRelease", {slot(SS_SEMAPHORE), 1}) == 0);
}

void title_sync_frame(PpuContext* ctx, uint32_t frame, uint32_t pass) {
    // The frame's sum the workers handed on: what the work total grew by since the last one.
    uint32_t total = vm_read32(kGameState + 4 * GW_WORK_TOTAL);
    expect(lib(ctx, "cellSyncQueuePop", {slot(SS_QUEUE), slot(SS_POPPED)}) == 0);
    if (vm_read32(slot(SS_POPPED)) == frame &&
        vm_read32(slot(SS_POPPED) + 4) == total - vm_read32(slot(SS_TOTAL_SEEN)))
        vm_write32(slot(SS_CARRIED), vm_read32(slot(SS_CARRIED)) + 1);
    vm_write32(slot(SS_TOTAL_SEEN), total);
    // The main loop's arrival completes the phase the worker opened.
    expect(lib(ctx, "cellSyncBarrierNotify", {slot(SS_BARRIER)}) == 0);
    expect(lib(ctx, "cellSyncBarrierTryWait", {slot(SS_BARRIER)}) == 0);
    expect(lib(ctx, "cellSyncMutexLock", {slot(SS_MUTEX)}) == 0);
    vm_write32(slot(SS_HITS), vm_read32(slot(SS_HITS)) + 1);
    expect(lib(ctx, "cellSyncMutexUnlock", {slot(SS_MUTEX)}) == 0);
    // A move record while the heap has room: 4096 / 32 of them, then the heap answers 0.
    uint32_t move = lib(ctx, "cellSheapAllocate", {vm_read32(slot(SS_HEAP_ID)), kMoveBytes});
    if (move) vm_write32(move, frame);
    expect(lib(ctx, "cellSpursJobQueuePush", {job_slot(SJ_JOB_QUEUE), 0, 0, 0, job_slot(SJ_JOB_ID)}) == 0);
    uint32_t job = vm_read32(job_slot(SJ_JOB_ID));
    expect(job == pass - 1 &&
           (job == 0 || lib(ctx, "cellSpursJobQueueWait", {job_slot(SJ_JOB_QUEUE), job}) == 0));
    expect(lib(ctx, "cellSync2SemaphoreAcquire", {slot(SS_SEMAPHORE), 1, kBeatWaitUs}) == 0);
}

void title_sync_end(PpuContext* ctx, uint32_t frames) {
    uint32_t heap = vm_read32(slot(SS_HEAP_ID)), free_at = slot(SS_BEATS) + 4, count_at = slot(SS_BEATS) + 8;
    uint32_t move_bytes = (kMoveBytes + kHeapAlign - 1) / kHeapAlign * kHeapAlign;
    uint32_t moves = std::min(frames, kHeapBytes / move_bytes);
    expect(lib(ctx, "cellSheapQueryFree", {heap, free_at}) == 0 &&
           vm_read32(free_at) == kHeapBytes - moves * move_bytes);
    expect(lib(ctx, "cellSheapFinalize", {heap}) == 0);
    expect(lib(ctx, "cellSpursJobQueueGetCount", {job_slot(SJ_JOB_QUEUE), count_at}) == 0 &&
           vm_read32(count_at) == 1);
    expect(lib(ctx, "cellSpursDestroyJobQueue", {job_slot(SJ_JOB_QUEUE)}) == 0);
    // Every frame took the beat its work released.
    expect(lib(ctx, "cellSync2SemaphoreGetValue", {slot(SS_SEMAPHORE), slot(SS_BEATS)}) == 0 &&
           vm_read32(slot(SS_BEATS)) == 0);
    uint32_t hits = frames * (kWorkPerFrame + 1), generation, turns = hits & 0xFFFF;
    std::memcpy(&generation, vm_base + slot(SS_BARRIER) + 8, 4); // host order
    uint32_t carried = vm_read32(slot(SS_CARRIED));
    bool ok = vm_read32(slot(SS_FAILURES)) == 0 && carried == frames && vm_read32(slot(SS_HITS)) == hits &&
              generation == frames && vm_read32(slot(SS_MUTEX)) == (turns << 16 | turns);
    set_result(RES_SYNC_OK, ok);
    char line[96];
    std::snprintf(line, sizeof line, "Lantern Clash: sync queue carried %u items\n", carried);
    console_print(ctx, line);
}

} // namespace title
