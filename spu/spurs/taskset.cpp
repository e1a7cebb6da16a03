/*
 * Implements guest calls that create tasksets and tasks, join them, signal them and fill their
 * attribute objects. Creating a task picks a free id from the enabled bits in the guest taskset,
 * files a record under (taskset, id), fills the guest-side task data and then hands the ELF to the
 * task runtime. Joins sleep on one condition variable until spurs_task_record_done marks the
 * record ended or a time limit passes. The record map and the sequence counter are shared under
 * g_lock, while the last-created values and the join limit are atomics. A taskset must have been
 * created before a task is accepted. The remaining code computes local store block patterns and
 * context save sizes.
 */
#include "spu/spurs/taskset.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "spu/spurs/instance.h"
#include "spu/spurs/signals.h"
#include "spu/spurs/spurs_guest.h"
#include "spu/spurs/spurs_layout.h"
#include "spu/spurs/task_diag.h"
#include "spu/spurs/tasks.h"
#include "src/core/memory/hle_store.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"

using namespace spurs;

namespace {

constexpr uint32_t kTasksetEndWord = 152;
constexpr uint32_t kBlockSize = 2048;
constexpr uint32_t kBlocks = 128;
constexpr uint32_t kLsTop = 0x40000;
constexpr uint32_t kPtLoad = 1;
constexpr uint32_t kPfWrite = 2;
// Shared by three separate counters, so each of those messages has its own allowance of lines.
constexpr int kSizeLinesMax = 8;
constexpr int kAttrDumpLinesMax = 6;
constexpr uint32_t kTaskDescBytes = 12; // a task descriptor: context, its size, ls pattern

struct TaskRecord {
    uint32_t sequence;
    uint32_t state; // 1 while created, 0 after join
    uint32_t exit_code;
    // Guest address of the task's ELF, not a host pointer.
    uint64_t elf;
    // Set under the lock by spurs_task_record_done; this is the flag both kinds of join wait on.
    bool ended;
};

// Task records by (taskset, task), under one lock with the joins' condition variable.
// Never destroyed (as the kernel's table): a join may still wait at exit.
struct JoinState {
    std::mutex lock;
    std::condition_variable cv;
    std::map<std::pair<uint32_t, uint32_t>, TaskRecord> tasks;
};
JoinState& g_state = *new JoinState;
std::mutex& g_lock = g_state.lock;
std::condition_variable& g_cv = g_state.cv;
std::map<std::pair<uint32_t, uint32_t>, TaskRecord>& g_tasks = g_state.tasks;
// Guarded by g_lock. It counts tasks across all tasksets, so it differs from the per-taskset id.
uint32_t g_sequence = 0;
std::atomic<uint32_t> g_last_taskset{0}, g_last_instance{0}, g_last_task{0};
// Read when a join begins waiting; changing it does not shorten a wait already in progress.
std::atomic<uint32_t> g_join_limit_ms{SPURS_JOIN_LIMIT_MS};
std::atomic<int> g_size_lines{0}, g_pattern_lines{0}, g_save_lines{0}, g_attr_lines{0};

// Builds the value byte by byte, so it works at any alignment and on any host byte order.
uint32_t be32_at(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
uint16_t be16_at(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// A null or out-of-range address gives four zero words instead of an error, so optional task
// arguments and patterns can be passed as 0.
void read_words(uint32_t at, uint32_t out[4]) {
    for (int k = 0; k < 4; k++)
        out[k] = at && in_guest(at, 16) ? load32(at + 4 * k) : 0;
}

// Attribute fields, in host byte order (the library's own layout).
uint32_t host32(uint32_t a) {
    uint32_t v;
    std::memcpy(&v, vm_base + a, 4);
    return v;
}
// Stores the bytes unswapped, unlike hle_store_be32. Fields written here must be read back with
// host32, or their bytes come out reversed.
void put_host32(uint32_t a, uint32_t v) {
    store_bytes(a, &v, 4);
}
void put_host64(uint32_t a, uint64_t v) {
    store_bytes(a, &v, 8);
}

} // namespace

uint32_t spurs_last_taskset() {
    return g_last_taskset.load();
}
uint32_t spurs_last_taskset_instance() {
    return g_last_instance.load();
}
uint32_t spurs_last_task_id() {
    return g_last_task.load();
}
// Leaves the last instance as it was; only cellSpursCreateTaskset sets that one.
void spurs_taskset_note_last(uint32_t taskset, uint32_t task) {
    g_last_taskset.store(taskset);
    g_last_task.store(task);
}
void spurs_set_join_limit_ms(uint32_t ms) {
    g_join_limit_ms.store(ms);
}

// A missing record is fine: a join that timed out may already have erased it. All waiters are
// woken because joins for different tasks share the condition variable, and waking just one could
// pick a join whose task is still running.
void spurs_task_record_done(uint32_t taskset, uint32_t task) {
    std::lock_guard<std::mutex> hold(g_lock);
    auto it = g_tasks.find({taskset, task});
    if (it != g_tasks.end()) it->second.ended = true;
    g_cv.notify_all();
}

uint32_t cellSpursCreateTaskset(uint32_t instance, uint32_t taskset, uint64_t argument) {
    if (!instance || !taskset) {
        std::fprintf(stderr, "[cellSpurs] CreateTaskset REJECT null (spurs=0x%08X taskset=0x%08X)\n",
                     instance, taskset);
        return TASK_ENULL;
    }
    // The instance must be live before the taskset is written, since the guest object is
    // initialised with its address.
    if (!spurs_instance_live(instance)) {
        std::fprintf(stderr, "[cellSpurs] CreateTaskset REJECT unregistered spurs=0x%08X (taskset=0x%08X)\n",
                     instance, taskset);
        return CORE_ESTAT;
    }
    if (!in_guest(taskset, 0x18A0)) return TASK_ENULL;
    spurs_taskset_init_guest(taskset, instance, argument, 0, kTasksetEndWord, 0, 0);
    g_last_taskset.store(taskset);
    g_last_instance.store(instance);
    std::printf("[cellSpurs] CreateTaskset() ea=0x%08X spurs=0x%08X (real BE layout)\n", taskset, instance);
    return 0;
}

uint32_t cellSpursDestroyTaskset(uint32_t taskset) {
    if (!taskset || !in_guest(taskset, 4)) return TASK_ENULL;
    std::printf("[cellSpurs] DestroyTaskset()\n");
    // Only the first word is cleared. The task records stay in g_tasks, so a later join still
    // finds them.
    store<uint32_t>(taskset, 0);
    return 0;
}

uint32_t cellSpursShutdownTaskset(uint32_t taskset) {
    if (!taskset || !in_guest(taskset + 8, 4)) return TASK_ENULL;
    std::printf("[cellSpurs] ShutdownTaskset()\n");
    store<uint32_t>(taskset + 8, 0x01000000);
    return 0;
}

uint32_t cellSpursJoinTaskset(uint32_t taskset) {
    if (!taskset) return TASK_ENULL;
    std::printf("[cellSpurs] JoinTaskset()\n");
    std::unique_lock<std::mutex> hold(g_lock);
    // Runs with g_lock held. A taskset without records counts as ended, so its join returns at
    // once, and tasks already joined no longer count because their records are gone.
    auto all_ended = [&] {
        for (const auto& [key, r] : g_tasks)
            if (key.first == taskset && !r.ended) return false;
        return true;
    };
    // On timeout the join still answers 0, so a stuck task delays the guest but does not block it
    // for good. Records are left in place, and each task can still be joined on its own.
    if (!g_cv.wait_for(hold, std::chrono::milliseconds(g_join_limit_ms.load()), all_ended))
        std::printf("[cellSpurs] JoinTaskset(0x%08X): tasks still run after %u ms; answering 0\n", taskset,
                    g_join_limit_ms.load());
    return 0;
}

uint32_t cellSpursTasksetAttributeInitialize(uint32_t attr) {
    return _cellSpursTasksetAttributeInitialize(attr, 1);
}

uint32_t _cellSpursTasksetAttributeInitialize(uint32_t attr, uint32_t revision) {
    if (!attr || !in_guest(attr, SPURS_TASKSET_ATTRIBUTE_SIZE)) return TASK_ENULL;
    zero_bytes(attr, SPURS_TASKSET_ATTRIBUTE_SIZE);
    // Revision 0 is stored as 1, though the log line shows the value as passed.
    put_host32(attr, revision ? revision : 1);
    std::printf("[cellSpurs] _TasksetAttributeInitialize(rev=%u)\n", revision);
    return 0;
}

uint32_t cellSpursTasksetAttributeSetName(uint32_t attr) {
    return attr ? 0 : TASK_ENULL;
}

uint32_t cellSpursTasksetAttributeSetTasksetSize(uint32_t attr, uint32_t size) {
    if (!attr) return TASK_ENULL;
    if (report_turn(g_size_lines, kSizeLinesMax))
        std::printf("[cellSpurs] TasksetAttributeSetTasksetSize(size=%u)\n", size);
    return 0;
}

uint32_t cellSpursCreateTask(uint32_t taskset, uint32_t id_out, uint32_t elf, uint32_t context,
                             uint32_t ls_pattern, uint32_t argument) {
    uint32_t args[4], lsp[4];
    read_words(argument, args);
    read_words(ls_pattern, lsp);
    if (!taskset) {
        std::fprintf(stderr, "[cellSpurs] CreateTask REJECT null taskset (elf=0x%08X)\n", elf);
        return TASK_ENULL;
    }
    // Tests that some taskset has been created, not that this particular one has.
    if (!g_last_taskset.load()) {
        std::fprintf(stderr, "[cellSpurs] CreateTask REJECT no-init (taskset=0x%08X elf=0x%08X)\n", taskset,
                     elf);
        return TASK_ESTAT;
    }
    if (!in_guest(taskset, 0x18A0) || (id_out && !in_guest(id_out, 4))) return TASK_ENULL;
    uint32_t id = 0;
    // Finds the lowest id whose enabled bit is clear, counting from the most significant bit of
    // each word. For id 33 the word is at TS_ENABLED + 4 and the shift is 31 - 1 = 30, its second
    // highest bit.
    while (id < SPURS_TASKS_MAX && (load32(taskset + TS_ENABLED + 4 * (id >> 5)) >> (31 - (id & 31))) & 1)
        id++;
    if (id >= SPURS_TASKS_MAX) {
        std::fprintf(stderr, "[cellSpurs] CreateTask: taskset 0x%08X has no free task id (all 128 enabled)\n",
                     taskset);
        return TASK_EAGAIN;
    }
    uint32_t sequence;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        sequence = g_sequence++;
        // The record must exist before the task starts: a task that ends at once would otherwise
        // find nothing to mark, and its join would wait out the whole limit. Reusing an id
        // overwrites the old record and resets ended to false.
        g_tasks[{taskset, id}] = {sequence, 1, 0, elf, false};
    }
    if (id_out) hle_store_be32(id_out, id);
    // The word is loaded as big-endian, so it is swapped, incremented and swapped back. A count of
    // 1 loads as 0x01000000, becomes 2 and is stored as 0x02000000; adding 1 without the swaps
    // would change the wrong byte.
    update<uint32_t>(taskset + 4, [](uint32_t le_as_be) {
        return __builtin_bswap32(__builtin_bswap32(le_as_be) + 1); // task_count is little-endian
    });
    spurs_task_init_guest(taskset, id, elf, context, args, lsp);
    spurs_taskset_note_last(taskset, id);
    // The id printed here is the global sequence number; the id the guest receives is the one
    // written to id_out.
    std::printf(
        "[cellSpurs] CreateTask(id=%u, entry=0x%08X, arg=%08X %08X %08X %08X ctx=0x%08X lsp=%08X %08X %08X "
        "%08X)\n",
        sequence, elf, args[0], args[1], args[2], args[3], context, lsp[0], lsp[1], lsp[2], lsp[3]);
    spurs_task_trace_create(args, id_out);
    const uint32_t size = elf ? spurs_task_elf_size(elf) : 0;
    // With no ELF, a damaged one or a failed start, no thread will report the end, so the record
    // is marked ended here. The guest still gets 0, and a join returns without waiting.
    if (!size || !spurs_task_start(taskset, id, vm_base + elf, size, context))
        spurs_task_record_done(taskset, id);
    return 0;
}

uint32_t cellSpursCreateTaskWithAttribute(uint32_t taskset, uint32_t id_out, uint32_t attr) {
    if (!attr || !in_guest(attr, SPURS_TASK_ATTRIBUTE_SIZE)) return TASK_ENULL;
    if (report_turn(g_attr_lines, kAttrDumpLinesMax)) {
        std::fprintf(stderr, "[cellSpurs] CreateTaskWithAttr attr=0x%08X raw:", attr);
        for (uint32_t i = 0; i < 16; i++)
            std::fprintf(stderr, " %08X", load32(attr + 4 * i));
        std::fprintf(stderr, "\n");
    }
    // Passes ELF, context, pattern and argument in that order. The ELF and context fields are 8
    // bytes wide when written by _cellSpursTaskAttributeInitialize; reading 4 bytes at their start
    // gives the low half on a little-endian host.
    return cellSpursCreateTask(taskset, id_out, host32(attr + 0x10), host32(attr + 0x08), host32(attr + 0x18),
                               host32(attr + 0x1C));
}

uint32_t cellSpursTaskAttributeInitialize(uint32_t attr) {
    if (!attr || !in_guest(attr, SPURS_TASK_ATTRIBUTE_SIZE)) return TASK_ENULL;
    zero_bytes(attr, SPURS_TASK_ATTRIBUTE_SIZE);
    // ELF, context, pattern and argument stay zero. A task created from the attribute in this
    // state has no ELF and is recorded as ended immediately.
    put_host32(attr, 1);
    return 0;
}

uint32_t _cellSpursTaskAttributeInitialize(uint32_t attr, uint32_t revision, uint32_t elf, uint32_t context,
                                           uint32_t a6, uint32_t a7, uint32_t a8) {
    if (!attr || !in_guest(attr, SPURS_TASK_ATTRIBUTE_SIZE)) return TASK_ENULL;
    // The first 0x20 bytes need no clearing because the stores below cover them completely.
    zero_bytes(attr + 0x20, SPURS_TASK_ATTRIBUTE_SIZE - 0x20);
    put_host32(attr + 0x00, revision);
    put_host32(attr + 0x04, a6);
    put_host64(attr + 0x08, context);
    put_host64(attr + 0x10, elf);
    put_host32(attr + 0x18, a7);
    put_host32(attr + 0x1C, a8);
    // Unless the variable is set, a6 is taken as the argument address and the pattern is cleared,
    // so a7 and a8 have no effect. a6 also remains in the field at 0x04.
    if (!env_get("SPURS_TASKATTR_LEGACY")) {
        put_host32(attr + 0x1C, a6);
        put_host32(attr + 0x18, 0);
        std::printf("[cellSpurs] TaskAttr R8-form: argument_ea=0x%08X (was 0x%08X)\n", a6, a8);
    }
    // Runs after the block above and overrides its pattern, whichever form was chosen there. The
    // descriptor words are loaded in guest order and stored in the attribute in host order.
    if (env_get("SPURS_TASKATTR_DESC") && in_guest(context, kTaskDescBytes)) {
        // The context argument names a descriptor: context, its size, the ls pattern.
        const uint32_t ctx = load32(context), size = load32(context + 4), lsp = load32(context + 8);
        put_host64(attr + 0x08, ctx);
        put_host32(attr + 0x04, size);
        put_host32(attr + 0x18, lsp);
        put_host32(attr + 0x1C, a6);
        std::printf(
            "[cellSpurs] TaskAttr DESC-form: desc=0x%08X -> ctx=0x%08X size=%u lsp=0x%08X arg=0x%08X\n",
            context, ctx, size, lsp, a6);
    }
    std::printf(
        "[cellSpurs] _TaskAttributeInitialize(eaElf=0x%08X ctx=0x%08X szctx=%u lsp=0x%08X arg=0x%08X)\n", elf,
        context, a6, host32(attr + 0x18), host32(attr + 0x1C));
    return 0;
}

// Joining consumes the record: a second join of the same task gets TASK_ESRCH unless the id has
// been created again. This also holds after a timeout, where the record is dropped while the task
// may still be running.
uint32_t cellSpursJoinTask(uint32_t taskset, uint32_t task, uint32_t exit_code_out) {
    std::printf("[cellSpurs] JoinTask(id=%u)\n", task);
    std::unique_lock<std::mutex> hold(g_lock);
    auto it = g_tasks.find({taskset, task});
    if (it == g_tasks.end()) return TASK_ESRCH;
    if (!g_cv.wait_for(hold, std::chrono::milliseconds(g_join_limit_ms.load()), [&] {
            // Looks the record up afresh on each wakeup, because the lock is released during the
            // wait and another join may have erased it. A vanished record ends the wait.
            auto at = g_tasks.find({taskset, task});
            return at == g_tasks.end() || at->second.ended;
        }))
        std::printf("[cellSpurs] JoinTask(taskset=0x%08X id=%u): still runs after %u ms; answering 0\n",
                    taskset, task, g_join_limit_ms.load());
    // The iterator from before the wait may be stale by now, so it is looked up again before being
    // read and erased.
    it = g_tasks.find({taskset, task});
    uint32_t code = it == g_tasks.end() ? 0 : it->second.exit_code;
    if (it != g_tasks.end()) g_tasks.erase(it);
    // The lock is released before guest memory is written, so that store never happens under
    // g_lock.
    hold.unlock();
    if (exit_code_out && in_guest(exit_code_out, 4)) hle_store_be32(exit_code_out, code);
    return 0;
}

uint32_t cellSpursSendSignal(uint32_t taskset, uint32_t task, bool underscore_form) {
    std::printf(underscore_form ? "[cellSpurs] _SendSignal(taskset=0x%08X id=%u)\n"
                                : "[cellSpurs] SendSignal(taskset=0x%08X id=%u)\n",
                taskset, task);
    // The signal call's result is not passed on; the guest gets 0 even for a null taskset.
    // underscore_form changes only the log text.
    if (taskset) spurs_task_signal(taskset, task);
    return 0;
}

// Sets one bit per 2048-byte local store block touched by a loadable, non-writable segment, with
// block 0 in the top bit of pattern[0]. A segment at 0x3000 of size 0x1000 covers blocks 6 and 7,
// giving pattern[0] = 0x0300000000000000. Anything but a 32-bit big-endian ELF gives an all-zero
// pattern.
void spurs_read_only_pattern(const uint8_t* e, uint64_t size, uint64_t pattern[2]) {
    pattern[0] = pattern[1] = 0;
    constexpr uint32_t kHeader = 52;
    if (size < kHeader || e[0] != 0x7F || e[1] != 'E' || e[2] != 'L' || e[3] != 'F' || e[4] != 1 || e[5] != 2)
        return;
    // A program header is 32 bytes, so smaller strides, including 0, are raised to that.
    const uint32_t phoff = be32_at(e + 28), stride = std::max<uint32_t>(be16_at(e + 42), 32),
                   count = be16_at(e + 44);
    for (uint32_t i = 0; i < count; i++) {
        // Computed in 64 bits so a huge offset cannot wrap past the size check. When a header runs
        // over the end, the scan stops and keeps the bits set so far.
        const uint64_t at = uint64_t{phoff} + uint64_t{stride} * i;
        if (at + 32 > size) return;
        const uint8_t* ph = e + at;
        const uint32_t type = be32_at(ph), vaddr = be32_at(ph + 8), memsz = be32_at(ph + 20),
                       flags = be32_at(ph + 24);
        // Skips empty segments, for which memsz - 1 would wrap, and segments reaching past the 256
        // KB local store. The end is summed in 64 bits so that a large memsz cannot wrap into
        // range.
        if (type != kPtLoad || memsz == 0 || (flags & kPfWrite) || vaddr >= kLsTop ||
            uint64_t{vaddr} + memsz > kLsTop)
            continue;
        const uint32_t last = std::min<uint32_t>((vaddr + memsz - 1) / kBlockSize, kBlocks - 1);
        // Partly covered blocks at either end are marked too, so a block may also hold bytes
        // outside the segment.
        for (uint32_t b = vaddr / kBlockSize; b <= last; b++)
            pattern[b >> 6] |= uint64_t{1} << (63 - (b & 63));
    }
}

uint32_t cellSpursTaskGetReadOnlyAreaPattern(uint32_t pattern_out, uint32_t elf) {
    if (!pattern_out || !in_guest(pattern_out, 16)) return TASK_ENULL;
    // Stays zero when the ELF address is null or past the top of guest memory; that zero pattern
    // is still written out and the call succeeds.
    uint64_t pattern[2] = {0, 0};
    if (elf && elf < vm_guest_top())
        spurs_read_only_pattern(vm_base + elf, std::min<uint64_t>(vm_guest_top() - elf, SPURS_TASK_ELF_BOUND),
                                pattern);
    hle_store_be64(pattern_out, pattern[0]);
    hle_store_be64(pattern_out + 8, pattern[1]);
    if (report_turn(g_pattern_lines, kSizeLinesMax))
        std::printf("[cellSpurs] TaskGetReadOnlyAreaPattern(elf=0x%08X) -> %016llX %016llX\n", elf,
                    static_cast<unsigned long long>(pattern[0]), static_cast<unsigned long long>(pattern[1]));
    return 0;
}

uint32_t cellSpursTaskGetContextSaveAreaSize(uint32_t size_out, uint32_t ls_pattern) {
    if (!size_out || !ls_pattern || !in_guest(size_out, 4) || !in_guest(ls_pattern, 16)) return TASK_ENULL;
    const uint64_t a = load64(ls_pattern), b = load64(ls_pattern + 8);
    const uint32_t n = static_cast<uint32_t>(std::popcount(a) + std::popcount(b));
    // One block per set bit plus one extra block. Two set bits give 2 * 2048 + 2048 = 6144 bytes,
    // an empty pattern gives 2048, and all 128 bits give 264192.
    const uint32_t size = n * kBlockSize + kBlockSize;
    hle_store_be32(size_out, size);
    if (report_turn(g_save_lines, kSizeLinesMax))
        std::printf("[cellSpurs] TaskGetContextSaveAreaSize(ls=%016llX %016llX, %u blocks) -> %u (0x%X)\n",
                    static_cast<unsigned long long>(a), static_cast<unsigned long long>(b), n, size, size);
    return 0;
}
