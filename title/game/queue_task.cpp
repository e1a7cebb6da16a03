#include "title/game/queue_task.h"

#include "spu/mfc.h"
#include "title/game/functions.h"
#include "title/game/spu_ops.h"
#include "title/game/system.h"
#include "title_spu_image.h"

namespace title {

namespace {

constexpr uint32_t kTaskSyscall = 0xA70;
constexpr uint32_t kWaitSignal = 2, kExit = 0;
constexpr uint32_t kAfterWait = kSpursTaskCode + 0x10, kAfterExit = kSpursTaskCode + 0x18;
constexpr uint32_t kLineBytes = 128;
constexpr uint32_t kLine = 0x3000, kEntry = 0x3080, kTally = 0x3100; // local-store buffers
constexpr uint32_t kStoredFlag = 1, kIdShift = 8;
enum Tally : uint32_t { T_LOCK_FREE = 0, T_SIMPLE = 4, T_BAD = 8 };

// The lock-free queue's fields as its line holds them, and the pop side's waiter word (direction 2).
constexpr uint32_t kLfPop = 0x00, kLfPending = 0x06, kLfDone = 0x08, kLfDepth = 0x14, kLfBuffer = 0x1C,
                   kLfPopWord = 0x30, kLfWaiters = 0x32;
constexpr uint32_t kWaiterRing = 15, kWordRing = 30, kPositionBits = 5, kPositionMask = 0x1F;
// The simple queue's.
constexpr uint32_t kQPushCount = 0x04, kQRingSize = 0x0C, kQDepth = 0x14, kQBuffer = 0x1C,
                   kQWaiterCount = 0x20, kQWaiters = 0x21, kQWaitersMax = 3;

uint32_t call(PpuContext* ctx, const char* name, std::initializer_list<uint64_t> args) {
    return kernel_result(library_call(ctx, nid_of(name), args));
}

// ---- the task's translated code ----

using spu::set_ls32;
using spu::transfer;

uint32_t ls32(SpuContext* c, uint32_t at) {
    return spu_ls_read32(c, at);
}
// Fields of the queue's line copy at kLine.
uint32_t field16(SpuContext* c, uint32_t at) {
    return uint32_t{c->ls[kLine + at]} << 8 | c->ls[kLine + at + 1];
}
void set_field16(SpuContext* c, uint32_t at, uint32_t v) {
    c->ls[kLine + at] = static_cast<uint8_t>(v >> 8);
    c->ls[kLine + at + 1] = static_cast<uint8_t>(v);
}
uint32_t field32(SpuContext* c, uint32_t at) {
    return ls32(c, kLine + at);
}

void wait_signal(SpuContext* c) {
    c->gpr[3][0] = kWaitSignal;
    spu::call(c, kTaskSyscall, kAfterWait);
}
// The queue's line into local store, reserved.
void get_line(SpuContext* c, uint32_t ea) {
    transfer(c, kLine, ea, kLineBytes, MFC_GETLLAR);
    spu_rdch(c, MFC_RD_ATOMIC_STAT);
}
// The line back if the reservation held.
bool put_line(SpuContext* c, uint32_t ea) {
    transfer(c, kLine, ea, kLineBytes, MFC_PUTLLC);
    return spu_rdch(c, MFC_RD_ATOMIC_STAT)[0] == 0;
}

struct Queues {
    uint32_t lf, simple, id;
    bool woken_lf = false;
    uint32_t simple_at = 0; // the simple queue's consumer position is the task's own
};

// The next lock-free entry into kEntry: taken from pop_index up to push_done; an empty queue
// takes the task's id into its waiter ring and the task waits for the push that completes one.
void pop_lock_free(SpuContext* c, Queues& q) {
    for (;;) {
        get_line(c, q.lf);
        const uint32_t depth = field32(c, kLfDepth), pop = field16(c, kLfPop);
        uint32_t word = field16(c, kLfPopWord);
        if (pop != field16(c, kLfDone)) {
            transfer(c, kEntry, field32(c, kLfBuffer) + kJobsEntryBytes * (pop % depth), kJobsEntryBytes,
                     MFC_GET);
            const uint32_t next = (pop + 1) % (2 * depth);
            set_field16(c, kLfPop, next);
            set_field16(c, kLfPending, next);
            if (q.woken_lf) { // the wake it answers is done: one fewer busy waiter
                const uint32_t m = ((word >> kPositionBits & kPositionMask) + 1) % kWordRing;
                word = (word & ~(kPositionMask << kPositionBits)) | m << kPositionBits;
                set_field16(c, kLfPopWord, word);
            }
            if (!put_line(c, q.lf)) continue;
            q.woken_lf = false;
            return;
        }
        const uint32_t w = word & kPositionMask;
        set_field16(c, kLfWaiters + 2 * (w % kWaiterRing), q.id);
        set_field16(c, kLfPopWord, (word & ~kPositionMask) | (w + 1) % kWordRing);
        if (!put_line(c, q.lf)) continue;
        wait_signal(c);
        q.woken_lf = true;
    }
}

// The next simple entry into kEntry; an empty queue takes the task's id as its newest waiter.
void pop_simple(SpuContext* c, Queues& q) {
    for (;;) {
        get_line(c, q.simple);
        const uint32_t given = field32(c, kQRingSize);
        const uint32_t ring = given == 0 || given >> 31 ? field32(c, kQDepth) : given;
        if (field32(c, kQPushCount) != q.simple_at) {
            transfer(c, kEntry, field32(c, kQBuffer) + kJobsEntryBytes * (q.simple_at % ring),
                     kJobsEntryBytes, MFC_GET);
            q.simple_at = (q.simple_at + 1) % (2 * ring);
            return;
        }
        // The task is the queue's one consumer: it finds a place among the waiters.
        const uint32_t waiters = c->ls[kLine + kQWaiterCount];
        if (waiters >= kQWaitersMax) continue;
        c->ls[kLine + kQWaiters + waiters] = static_cast<uint8_t>(q.id);
        c->ls[kLine + kQWaiterCount] = static_cast<uint8_t>(waiters + 1);
        if (!put_line(c, q.simple)) continue;
        wait_signal(c);
    }
}

// The entry in kEntry is the frame's: {frame, mark, 3 x frame}.
bool entry_right(SpuContext* c, uint32_t frame) {
    return ls32(c, kEntry) == frame && ls32(c, kEntry + 4) == kJobsEntryMark &&
           ls32(c, kEntry + 8) == 3 * frame;
}
void count(SpuContext* c, Tally t, uint32_t line) {
    set_ls32(c, kTally + t, ls32(c, kTally + t) + 1);
    transfer(c, kTally, line, 16, MFC_PUT);
}

// Argument: {lock-free queue, simple queue, tally line, id << 8 | stored}.
uint64_t queue_task_lifted(SpuContext* c) {
    const uint32_t line = c->gpr[3][2], flags = c->gpr[3][3];
    Queues q{c->gpr[3][0], c->gpr[3][1], flags >> kIdShift};
    for (uint32_t t = T_LOCK_FREE; t <= T_BAD; t += 4)
        set_ls32(c, kTally + t, 0);
    for (uint32_t frame = 1;; frame++) {
        pop_lock_free(c, q);
        if (ls32(c, kEntry + 4) == kJobsQueueQuit) break;
        count(c, entry_right(c, frame) ? T_LOCK_FREE : T_BAD, line);
        if (!(flags & kStoredFlag)) continue;
        pop_simple(c, q);
        count(c, entry_right(c, frame) ? T_SIMPLE : T_BAD, line);
    }
    c->gpr[3][0] = kExit;
    spu::call(c, kTaskSyscall, kAfterExit);
    return 0;
}

} // namespace

void register_queue_task() {
    spu_workload_register_img(kSpuSpursTask2Fingerprint, queue_task_lifted, kSpursTaskImage, "queue task");
}

bool queue_task_begin(PpuContext* ctx, bool stored) {
    const uint32_t arg = jobs_at(JS_TASK_ARG), line = jobs_at(JS_TASK_LINE);
    for (uint32_t i = 0; i < kLineBytes; i += 4)
        vm_write32(line + i, 0);
    vm_write32(arg, jobs_at(JS_LF_QUEUE));
    vm_write32(arg + 4, jobs_at(JS_QUEUE));
    vm_write32(arg + 8, line);
    vm_write32(arg + 12, kJobsQueueTaskId << kIdShift | (stored ? kStoredFlag : 0));
    return call(ctx, "cellSpursCreateTask",
                {kSpursTaskset, jobs_at(JS_TASK_ID), kSpursTask2Elf, 0, 0, 0, arg}) == 0;
}

bool queue_task_push(PpuContext* ctx, uint32_t entry) {
    return poll_until(
        ctx, [&] { return call(ctx, "_cellSpursLFQueuePushBody", {jobs_at(JS_LF_QUEUE), entry, 0}) == 0; },
        kSpursWaitUs);
}

bool queue_task_end(PpuContext* ctx, uint32_t passes, bool stored) {
    const uint32_t entry = jobs_at(JS_ENTRY), line = jobs_at(JS_TASK_LINE);
    vm_write32(entry, 0);
    vm_write32(entry + 4, kJobsQueueQuit);
    vm_write32(entry + 8, 0);
    vm_write32(entry + 12, 0);
    bool ok = vm_read32(jobs_at(JS_TASK_ID)) == kJobsQueueTaskId;
    // A task that never ran (its image damaged) leaves the queue full: the quit is given up on.
    ok = queue_task_push(ctx, entry) && ok;
    ok = call(ctx, "cellSpursJoinTask", {kSpursTaskset, kJobsQueueTaskId, jobs_at(JS_TASK_EXIT)}) == 0 && ok;
    return ok && vm_read32(line + T_LOCK_FREE) == passes &&
           vm_read32(line + T_SIMPLE) == (stored ? passes : 0) && vm_read32(line + T_BAD) == 0;
}

} // namespace title
