/*
 * Runs guest SPURS tasks on detached host threads, as translated functions when the image registry
 * knows the ELF and in the interpreter otherwise. spurs_task_start marks a task and hands it to
 * spurs_task_launch, which picks the path; a TaskRecord with a copy of the ELF then passes to the
 * new thread. At its end a task clears its guest mask bits through spurs_task_ended, which
 * launches enabled tasks not yet started. g_started, under g_start_lock, keeps those two from
 * starting one task twice, and g_task_threads counts the threads still running.
 */
#include "spu/spurs/tasks.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "host/thread.h"
#include "spu/driver.h"
#include "spu/elf.h"
#include "spu/fingerprint.h"
#include "spu/interp/decode_cache.h"
#include "spu/interp/interp.h"
#include "spu/lifted_worker.h"
#include "spu/lv2_runner.h"
#include "spu/registry.h"
#include "spu/spurs/event_flag.h"
#include "spu/spurs/signals.h"
#include "spu/spurs/spurs_guest.h"
#include "spu/spurs/task_diag.h"
#include "spu/spurs/task_image22.h"
#include "spu/spurs/task_switches.h"
#include "spu/spurs/taskset.h"
#include "src/core/memory/hle_store.h"
#include "src/core/process/report_cap.h"

using namespace spurs;

namespace {

// The last 16-byte slot of the 256 KB store, since the SPU stack grows down and stays quadword
// aligned.
constexpr uint32_t kStackTop = 0x3FFF0;
constexpr uint32_t kTaskReturn = 0xA80;
constexpr uint32_t kStopSyscall = 0x3E2;
constexpr uint32_t kStopReturned = 0x3E3;
constexpr uint32_t kTaskMarkerArg = 0x00400000;
constexpr int32_t kImage3 = 3;
constexpr int32_t kTaskUninterpretableImage = -1;
constexpr int kUnmodelledLinesMax = 8;

// 128 bits in the guest masks' order, with task 0 as the top bit of hi. Task 70 is bit 127 - 70 =
// 57 of lo. The id must be below 128 or the shift is out of range.
struct TaskBits {
    uint64_t hi = 0, lo = 0;
    bool test(uint32_t t) const { return (t < 64 ? hi >> (63 - t) : lo >> (127 - t)) & 1; }
    void set(uint32_t t) { (t < 64 ? hi : lo) |= uint64_t{1} << (t < 64 ? 63 - t : 127 - t); }
    void clear(uint32_t t) { (t < 64 ? hi : lo) &= ~(uint64_t{1} << (t < 64 ? 63 - t : 127 - t)); }
};

// Started tasks per taskset, without a limit on tasksets.
std::mutex g_start_lock;
std::map<uint32_t, TaskBits> g_started;
std::atomic<uint32_t> g_task_threads{0};
std::atomic<int> g_unmodelled_lines{0};

// Made by the launching thread, then owned by the task thread, which frees it when its function
// returns.
struct TaskRecord {
    uint32_t taskset, task, size, argument;
    std::unique_ptr<uint8_t[]> elf; // a copy: the guest may reuse the bytes once created
    SpuLiftedFn entry;
    int32_t image_id;
    uint32_t words[4];
    bool words_given;
};

// Bits count from the top of each big-endian word: task 37 is in the word at +4, at bit 31 - 5 =
// 26.
bool mask_bit(uint32_t taskset, uint32_t field, uint32_t t) {
    return (load32(taskset + field + 4 * (t >> 5)) >> (31 - (t & 31))) & 1;
}
// Done as one fetch_and, since other threads may be changing other tasks' bits in the same word.
void mask_clear(uint32_t taskset, uint32_t field, uint32_t t) {
    fetch_and<uint32_t>(taskset + field + 4 * (t >> 5), ~(0x80000000u >> (t & 31)));
}

uint32_t task_info_at(uint32_t taskset, uint32_t task) {
    return taskset + TS_TASK_INFO + TS_TASK_INFO_SIZE * task;
}

// An SPU stop instruction has zero opcode bits and its code in the low 14 bits, so the masked code
// is the whole instruction.
void plant_stop(uint8_t* ls, uint32_t at, uint32_t code) {
    ls_store32(ls, at, code & 0x3FFF);
}

// Comes after note_done on each path, so whoever sees the count reach zero finds the finished
// tasks already recorded.
void thread_done() {
    g_task_threads.fetch_sub(1);
}

void note_done(uint32_t taskset, uint32_t task) {
    spurs_task_record_done(taskset, task);
}

// Covers tasks dispatched without spurs_task_start, so the scan in spurs_task_ended will not start
// them again. For the others it sets a bit that is already set.
void mark_started(uint32_t taskset, uint32_t task) {
    if (!taskset || task >= SPURS_TASKS_MAX) return;
    std::lock_guard<std::mutex> hold(g_start_lock);
    g_started[taskset].set(task);
}

void build_context(const TaskRecord& r, uint8_t* ls) {
    spurs_taskset_pm_context_build(ls, r.taskset, r.task, 0, 0);
    std::printf("[taskset] built SpursTasksetContext image=%d taskset=0x%08X task=%u\n", r.image_id,
                r.taskset, r.task);
}

// What the task thread does between the load and the run, for images without a rule of their own.
void before_run(const TaskRecord& r, uint8_t* ls) {
    // The delay comes first, so the context built next copies the taskset as the guest has it
    // after the wait.
    spurs_task_delay();
    if (r.taskset && !spurs_no_taskset_context()) build_context(r, ls);
    if (r.image_id == kImage3) spurs_task_describe_image3(r.argument);
}

// Order of a run: claim or allocate the store, load the ELF, prepare the context, run, then report
// the end. Each early return has to record the task as done and lower the thread count itself.
void lifted_thread(void* p) {
    std::unique_ptr<TaskRecord> r(static_cast<TaskRecord*>(p));
    mark_started(r->taskset, r->task);
    // Held until the run is over: a second thread for the same taskset and task waits here when
    // stores are kept.
    SpursPersistLs kept = spurs_persist_ls_acquire(r->taskset, r->task, r->image_id);
    std::unique_ptr<uint8_t[]> fresh(kept.ls ? nullptr : new (std::nothrow) uint8_t[SPU_LS_SIZE]());
    uint8_t* ls = kept.ls ? kept.ls : fresh.get();
    uint32_t entry = 0;
    // A kept store that is already loaded skips the load, which is how its data survives from one
    // run to the next. The entry address goes unused because the translated function is called
    // directly.
    if (!ls || (!kept.loaded && !spu_elf_load_ls(r->elf.get(), r->size, ls, &entry))) {
        std::fprintf(stderr, "[spu_workload] async image=%d ELF LOAD FAILED\n", r->image_id);
        spurs_persist_ls_release(kept, false);
        note_done(r->taskset, r->task);
        thread_done();
        return;
    }
    const uint32_t* words = r->words_given ? r->words : nullptr;
    if (r->image_id != SPURS_IMAGE22) {
        before_run(*r, ls);
    } else if (spurs_image22_before_run(ls, r->argument)) {
        // There is no kept store to release on this path: the acquire call gives none to image 22.
        note_done(r->taskset, r->task);
        thread_done();
        return;
    }
    // Asked once, so that take and give always match. The lock comes after the store's lock; the
    // other way round, a thread holding it could wait for a store whose owner waits for it.
    const bool serial = spurs_spu_serial_on();
    if (serial) spurs_spu_serial_take();
    // Returns 0 after a run, or 0xFFFFFFFF (printed as -1) when there is no entry or no context
    // could be made.
    uint32_t rc = spurs_task_run_lifted(r->entry, ls, r->argument, r->image_id, 1, words);
    if (r->image_id == SPURS_IMAGE22)
        spurs_image22_after_run(r->entry, r->elf.get(), r->size, ls, r->argument, words);
    spurs_task_dump_ls(ls, r->image_id);
    std::printf("[spu_workload] async image=%d RETURNED rc=%d (job ran to completion, did not loop)\n",
                r->image_id, static_cast<int>(rc));
    // Given back before the end-of-task scan, so launching further tasks is not done under the
    // serial lock.
    if (serial) spurs_spu_serial_give();
    // Outside a taskset there are no mask bits to clear and no successors to look for.
    if (r->taskset) spurs_task_ended(r->taskset, r->task);
    spurs_persist_ls_release(kept, true);
    note_done(r->taskset, r->task);
    thread_done();
}

// The interpreted task's system call (stop 0x3E2). False when the task ends.
bool interpreted_syscall(SpuContext* c) {
    // The call number is the low four bits of the first word of r3: 0x12 would count as call 2.
    const uint32_t number = c->gpr[3][0] & 0xF;
    if (number == SPURS_CALL_EXIT) return false;
    if (number == SPURS_CALL_WAIT_SIGNAL) {
        spurs_task_wait_call(c);
    } else if (number != SPURS_CALL_YIELD && report_turn(g_unmodelled_lines, kUnmodelledLinesMax)) {
        std::fprintf(stderr, "[spurs-task] task syscall %u not modelled (returning 0)\n", number);
    }
    // Each call that goes back to the task returns zero in r3, the signal wait included.
    c->gpr[3] = SpuReg{0, 0, 0, 0};
    return true;
}

void interpreted_thread(void* p) {
    std::unique_ptr<TaskRecord> r(static_cast<TaskRecord*>(p));
    SpuContext* c = spu_ctx_new();
    if (!c) {
        note_done(r->taskset, r->task);
        thread_done();
        return;
    }
    uint32_t entry = 0;
    if (!spu_elf_load_ls(r->elf.get(), r->size, c->ls, &entry)) {
        std::fprintf(stderr, "[spurs-task] taskset 0x%08X task %u: ELF load failed\n", r->taskset, r->task);
    } else {
        build_context(*r, c->ls);
        ls_store32(c->ls, SPURS_LS_SYSCALL_ADDRESS, SPURS_TASK_SYSCALL);
        // The task reaches its system calls through the address planted above. A stop there brings
        // the interpreter back with code 0x3E2, and this thread does the call.
        plant_stop(c->ls, SPURS_TASK_SYSCALL, kStopSyscall);
        plant_stop(c->ls, kTaskReturn, kStopReturned);
        const uint32_t info = task_info_at(r->taskset, r->task);
        // The argument comes from the guest's task info, not from the record's argument field,
        // which this path does not use.
        for (int k = 0; k < 4; k++)
            c->gpr[3][k] = load32(info + TI_ARGUMENT + 4 * k);
        const uint64_t args = load64(r->taskset + TS_ARGS), spurs_at = load64(r->taskset + TS_SPURS);
        // r4 carries two 64-bit values, high word first: the taskset's args, then the SPURS
        // address.
        c->gpr[4] = SpuReg{static_cast<uint32_t>(args >> 32), static_cast<uint32_t>(args),
                           static_cast<uint32_t>(spurs_at >> 32), static_cast<uint32_t>(spurs_at)};
        c->gpr[1][0] = kStackTop;
        // r0 is the link register: when the task's entry function returns, it lands on the stop at
        // 0xA80 and ends with code 0x3E3.
        c->gpr[0][0] = kTaskReturn;
        c->image_id = kTaskUninterpretableImage;
        uint32_t pc = entry;
        for (;;) {
            spu_interp_run(c, pc, 0);
            if (c->status == SPU_STATUS_STOPPED && c->stop_code == kStopSyscall && interpreted_syscall(c)) {
                // r0 holds the address after the task's call, so the run goes on there, kept
                // within the local store.
                pc = c->gpr[0][0] & SPU_LS_MASK;
                continue;
            }
            // Reached with the system call code only for an exit call. This and a plain return end
            // the task without a message; any other stop or status is reported first.
            if (c->status == SPU_STATUS_STOPPED &&
                (c->stop_code == kStopSyscall || c->stop_code == kStopReturned))
                break;
            std::fprintf(stderr,
                         "[spurs-task] taskset 0x%08X task %u ended: status 0x%X stop 0x%X pc 0x%05X\n",
                         r->taskset, r->task, c->status, c->stop_code, c->pc & SPU_LS_MASK);
            break;
        }
    }
    spu_ctx_retire(c);
    spu_ctx_free(c);
    spu_interp_release_thread();
    // A failed ELF load comes here too, so the bits are cleared and other tasks of the taskset
    // still get their start.
    spurs_task_ended(r->taskset, r->task);
    note_done(r->taskset, r->task);
    thread_done();
}

// Returns null when either allocation fails, with nothing left behind. The caller fills in the
// entry and image for a translated run.
TaskRecord* make_record(uint32_t taskset, uint32_t task, const uint8_t* elf, uint32_t size,
                        uint32_t argument) {
    auto* r = new (std::nothrow) TaskRecord{taskset, task, size, argument, nullptr, nullptr, 0, {}, false};
    if (!r) return nullptr;
    r->elf.reset(new (std::nothrow) uint8_t[size]);
    if (!r->elf) {
        delete r;
        return nullptr;
    }
    std::memcpy(r->elf.get(), elf, size);
    return r;
}

// Takes over the record in both outcomes: the thread frees it, or the failure path here does, so
// the caller must not touch it afterwards.
bool start(void (*fn)(void*), TaskRecord* r, size_t stack, const char* name) {
    // Counted before the thread exists: a short task could finish and subtract first, taking the
    // unsigned count below zero.
    g_task_threads.fetch_add(1);
    if (host_thread_start_detached(fn, r, stack, name)) return true;
    g_task_threads.fetch_sub(1);
    delete r;
    return false;
}

} // namespace

uint32_t spurs_task_threads_running() {
    return g_task_threads.load();
}

// Returns 0 for a null address, when guest memory is not mapped or when no extent is found, which
// callers treat as nothing to run.
uint32_t spurs_task_elf_size(uint32_t elf) {
    if (!elf || !vm_base) return 0;
    uint64_t size = 0;
    if (!spu_elf_guest_extent(elf, &size)) return 0;
    // The parser gets no more bytes than remain up to the top of guest memory, nor more than the
    // fixed bound.
    uint64_t room = vm_guest_top() - elf;
    return static_cast<uint32_t>(
        spu_elf_image_size(vm_base + elf, std::min<uint64_t>(room, SPURS_TASK_ELF_BOUND)));
}

void spurs_taskset_init_guest(uint32_t taskset, uint32_t instance, uint64_t args, uint32_t a, uint32_t b,
                              uint32_t c, uint32_t d) {
    // Twelve 8-byte stores clear 0x00..0x5F, so no task starts with a mask bit left from earlier
    // contents.
    for (uint32_t i = 0; i < 0x60; i += 8)
        hle_store_be64(taskset + i, 0);
    hle_store_be64(taskset + TS_SPURS, instance);
    hle_store_be64(taskset + TS_ARGS, args);
    hle_store_be32(taskset + 0x74, a);
    hle_store_be64(taskset + 0x78, 0);
    hle_store_be32(taskset + 0x1890, b);
    hle_store_be32(taskset + 0x1898, c);
    hle_store_be32(taskset + 0x189C, d);
}

// Fills the task's info record and then makes it eligible. A null argument or pattern is stored as
// four zero words.
void spurs_task_init_guest(uint32_t taskset, uint32_t task, uint64_t elf, uint64_t context,
                           const uint32_t* argument, const uint32_t* ls_pattern) {
    const uint32_t info = task_info_at(taskset, task);
    for (int k = 0; k < 4; k++)
        hle_store_be32(info + TI_ARGUMENT + 4 * k, argument ? argument[k] : 0);
    hle_store_be64(info + TI_ELF, elf);
    hle_store_be64(info + TI_CONTEXT, context);
    for (int k = 0; k < 4; k++)
        hle_store_be32(info + TI_LS_PATTERN + 4 * k, ls_pattern ? ls_pattern[k] : 0);
    const uint32_t bit = 0x80000000u >> (task & 31), word = 4 * (task >> 5);
    // The bits come last: they make the task visible to the scan in spurs_task_ended, which reads
    // the ELF and context from the info. Task 37 sets 0x04000000 in the word at +4.
    fetch_or<uint32_t>(taskset + TS_ENABLED + word, bit);
    fetch_or<uint32_t>(taskset + TS_READY + word, bit);
}

// Returns 1 both for a new start and for a task already started. Without a taskset, or with an id
// out of range, nothing is remembered and each call launches.
uint32_t spurs_task_start(uint32_t taskset, uint32_t task, const uint8_t* elf, uint32_t size,
                          uint32_t context) {
    if (taskset && task < SPURS_TASKS_MAX) {
        std::lock_guard<std::mutex> hold(g_start_lock);
        TaskBits& b = g_started[taskset];
        // Test and set share one hold of the lock, so of two callers racing for a task only one
        // goes on to launch it.
        if (b.test(task)) return 1;
        b.set(task);
    }
    return spurs_task_launch(taskset, task, elf, size, context);
}

uint32_t spurs_task_launch(uint32_t taskset, uint32_t task, const uint8_t* elf, uint32_t size,
                           uint32_t context) {
    if (!elf || !size) return 0;
    spurs_install_line_hook();
    int32_t image = 0;
    // Only asks whether a translation exists; the dispatch looks the image up again to get its
    // function. The context becomes the argument there.
    if (spu_img_registry_find(spu_image_fingerprint(elf, size), &image))
        return spu_workload_dispatch_async(taskset, task, elf, size, context);
    std::printf("[spurs-task] taskset 0x%08X task %u: no lifted image, interpreting\n", taskset, task);
    TaskRecord* r = make_record(taskset, task, elf, size, context);
    return r && start(interpreted_thread, r, SPURS_INTERP_TASK_STACK, "spurs-task-i") ? 1 : 0;
}

uint32_t spu_workload_dispatch_async(uint32_t taskset, uint32_t task, const uint8_t* elf, uint32_t size,
                                     uint32_t argument) {
    if (!elf || !size) return 0;
    const uint64_t fp = spu_image_fingerprint(elf, size);
    int32_t image = 0;
    SpuLiftedFn entry = spu_img_registry_find(fp, &image);
    // spurs_task_launch calls in only after a hit, so a miss comes from a caller that dispatches
    // directly. The bytes are offered for dumping and 0 is returned, without interpreting.
    if (!entry) {
        spurs_task_dump_miss(fp, elf, size);
        std::printf("[spu_workload] async dispatch MISS fp=0x%016llX size=%u\n",
                    static_cast<unsigned long long>(fp), size);
        return 0;
    }
    TaskRecord* r = make_record(taskset, task, elf, size, argument);
    if (!r) return 0;
    r->entry = entry;
    r->image_id = image;
    // Four words at argument + 0x10 become r3 if the first has 0x0040 in its upper half:
    // 0x00400012 counts, 0x00410000 does not. They are read now, before the guest can change them.
    if (argument && in_guest(argument + 0x10, 16)) {
        for (int k = 0; k < 4; k++)
            r->words[k] = load32(argument + 0x10 + 4 * k);
        r->words_given = (r->words[0] & 0xFFFF0000u) == kTaskMarkerArg;
    }
    std::printf("[spu_workload] dispatch HIT (async) fp=0x%016llX args=0x%08X image=%d -> spawning thread\n",
                static_cast<unsigned long long>(fp), argument, image);
    // Printed before the thread starts, while the argument record is still as the caller left it.
    spurs_task_print_ctxbuf(argument);
    return start(lifted_thread, r, SPURS_TASK_STACK, "spurs-task") ? 1 : 0;
}

uint32_t spurs_task_run_lifted(SpuLiftedFn entry, uint8_t* ls, uint32_t argument, int32_t image_id,
                               uint32_t mode, const uint32_t* words) {
    if (!entry) return 0xFFFFFFFFu;
    // On the heap, owned by the task thread: the thread's stack holds the translated frames.
    SpuContext* c = spu_ctx_new();
    if (!c) return 0xFFFFFFFFu;
    c->image_id = image_id;
    c->gpr[1][0] = kStackTop;
    // The run works on the context's own copy, and the caller's store is updated only when it has
    // ended. Changes made to ls in between would be overwritten.
    std::memcpy(c->ls_inline, ls, SPU_LS_SIZE);
    // The planted system call address serves as the sign that a context was built in this store.
    const bool task_context = ls_load32(ls, SPURS_LS_SYSCALL_ADDRESS) == SPURS_TASK_SYSCALL;
    if (mode == 0) {
        c->gpr[3][0] = argument;
    } else if (words) {
        // A zero second word is filled with the argument, so the task still gets its address.
        c->gpr[3] = SpuReg{words[0], words[1] ? words[1] : argument, words[2], words[3]};
    } else if (image_id == SPURS_IMAGE22 || !task_context) {
        // Image 22 gets the marker and the argument even with a context; the others only when
        // there is none.
        c->gpr[3] = SpuReg{kTaskMarkerArg, argument, 0, 0};
    } else {
        // The first 16 bytes of the task info, which the context build copied to 0x2780.
        c->gpr[3] = SpuReg{ls_load32(ls, 0x2780), ls_load32(ls, 0x2784), ls_load32(ls, 0x2788),
                           ls_load32(ls, 0x278C)};
    }
    // 0x2764 is the low word of the SPURS address in the taskset copy. Zero means no such copy,
    // and r4 is then not set. Otherwise r4 has the same order as for an interpreted task: args,
    // then SPURS address.
    if (mode == 1 && (image_id == SPURS_IMAGE22 || task_context) && ls_load32(ls, 0x2764) != 0)
        c->gpr[4] = SpuReg{ls_load32(ls, 0x2768), ls_load32(ls, 0x276C), ls_load32(ls, 0x2760),
                           ls_load32(ls, 0x2764)};
    spurs_trace_task_run(c, image_id);
    spu_exec_run(entry, c);
    std::memcpy(ls, c->ls_inline, SPU_LS_SIZE);
    spu_ctx_retire(c);
    spu_ctx_free(c);
    return 0;
}

void spurs_task_ended(uint32_t taskset, uint32_t task) {
    // The range takes in all the task infos, so the loads in the loop need no test of their own.
    if (!taskset || !in_guest(taskset, TS_TASK_INFO + TS_TASK_INFO_SIZE * SPURS_TASKS_MAX)) return;
    std::unique_lock<std::mutex> hold(g_start_lock);
    TaskBits& started = g_started[taskset];
    if (task < SPURS_TASKS_MAX) {
        mask_clear(taskset, TS_READY, task);
        mask_clear(taskset, TS_WAITING, task);
        mask_clear(taskset, TS_ENABLED, task);
        // Clearing the mark lets the same task id be created and started again.
        started.clear(task);
    }
    for (uint32_t t = 0; t < SPURS_TASKS_MAX; t++) {
        // A candidate is enabled, has not been started and is either ready or waiting. The masks
        // are read anew for each id, so a change made while the lock was open counts for the ids
        // still ahead.
        if (!mask_bit(taskset, TS_ENABLED, t) || g_started[taskset].test(t)) continue;
        if (!mask_bit(taskset, TS_READY, t) && !mask_bit(taskset, TS_WAITING, t)) continue;
        const uint32_t elf = static_cast<uint32_t>(load64(task_info_at(taskset, t) + TI_ELF));
        const uint32_t size = elf ? spurs_task_elf_size(elf) : 0;
        // A task with no ELF address or no readable size is passed over with its bits untouched,
        // so a later scan can try it again.
        if (!size) continue;
        mask_clear(taskset, TS_WAITING, t);
        // Marked before the lock is opened, so another ending task's scan cannot pick the same
        // one.
        g_started[taskset].set(t);
        std::printf("[taskset] start task %u of taskset 0x%08X elf=0x%08X (after task %u exited)\n", t,
                    taskset, elf, task);
        spurs_taskset_note_last(taskset, t);
        const uint32_t context = static_cast<uint32_t>(load64(task_info_at(taskset, t) + TI_CONTEXT));
        // The launch fingerprints and copies the ELF, and the new thread may take this lock in
        // mark_started, so it is not held meanwhile.
        hold.unlock();
        spurs_task_launch(taskset, t, vm_base + elf, size, context);
        hold.lock();
    }
}

// Writes a task context into a full-size local store and returns the low 32 bits of the ELF
// address. The taskset must be a mapped guest address, because the copies below do not test it.
// Call it after the ELF load, which could otherwise overwrite these words.
uint32_t spurs_taskset_pm_context_build(uint8_t* ls, uint32_t taskset, uint32_t task, uint32_t x,
                                        uint32_t y) {
    ls_store32(ls, 0x1C0, 0);
    // The instance address is a 64-bit big-endian field; + 4 picks its low word.
    ls_store32(ls, 0x1C4, load32(taskset + TS_SPURS + 4));
    ls_store32(ls, 0x1C8, x);
    ls_store32(ls, 0x1CC, y);
    std::memcpy(ls + 0x1E4, "TKTK", 4);
    std::memcpy(ls + 0x1E8, "TK", 2);
    // Raw bytes, so the big-endian order is kept and ls_load32 reads the fields at the same
    // offsets: taskset + 0x60 appears at 0x2760.
    std::memcpy(ls + 0x2700, vm_base + taskset, 0x80);
    std::memcpy(ls + 0x2780, vm_base + task_info_at(taskset, task), 0x20);
    // The image 22 context replaces this pattern and the word at 0x27D0 after calling here.
    std::memset(ls + 0x27A0, 0xFF, 0x10);
    ls_store32(ls, 0x27B8, 0);
    ls_store32(ls, 0x27BC, taskset);
    ls_store32(ls, 0x27C0, 0x100);
    ls_store32(ls, SPURS_LS_SYSCALL_ADDRESS, SPURS_TASK_SYSCALL);
    ls_store32(ls, 0x27CC, x);
    ls_store32(ls, 0x27D0, y);
    ls_store32(ls, SPURS_LS_TASK_ID, task);
    ls_store32(ls, 0x2FB8, 0x2700);
    ls_store32(ls, 0x2FC0, 0);
    ls_store32(ls, 0x2FC4, 0);
    return static_cast<uint32_t>(load64(task_info_at(taskset, task) + TI_ELF));
}
