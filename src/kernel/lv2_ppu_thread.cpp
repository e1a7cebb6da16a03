#include "src/kernel/lv2_ppu_thread.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "host/fault.h"
#include "host/process.h"
#include "host/thread.h"
#include "host/vm.h"
#include "src/core/calls/game_library.h"
#include "src/core/calls/guest_call.h"
#include "src/core/loader/elf_loader.h"
#include "src/core/memory/coherency.h"
#include "src/core/memory/lv2_stack_area.h"
#include "src/core/memory/page_close.h"
#include "src/core/memory/ppu_resv.h"
#include "src/core/memory/vm.h"
#include "src/core/pending.h"
#include "src/core/process/env.h"
#include "src/core/process/fpenv.h"
#include "src/core/process/report_cap.h"
#include "src/core/sched/sched.h"
#include "src/core/syscall/syscall_numbers.h"
#include "src/core/syscall/syscall_table.h"
#include "src/kernel/lv2_handler.h"
#include "src/kernel/lv2_syscall.h"
#include "src/kernel/spu_slots.h"

Lv2Forever<Lv2PpuThread[LV2_THREAD_SLOTS]> lv2_thread_storage;
Lv2PpuThread (&lv2_thread_table)[LV2_THREAD_SLOTS] = lv2_thread_storage.value;
bool (*lv2_host_thread_start)(void (*)(void*), void*, size_t, const char*) = host_thread_start_detached;

namespace {

constexpr uint32_t kPage = 0x1000;
constexpr uint32_t kDefaultStack = 0x100000;
constexpr uint32_t kMinStack = 0x4000;
constexpr int kGateMax = 256;

std::mutex g_thread_lock; // the slots and the gate list
Lv2PpuThread* g_gate[kGateMax];
int g_gate_count = 0;
std::atomic<int> g_join_logs{0};
EnvSwitch g_all_joinable{"PS3_THREAD_ALL_JOINABLE", ENV_SET};
EnvSwitch g_no_exit_unwind{"PS3_NO_THREAD_EXIT_UNWIND", ENV_SET};
EnvSwitch g_thread_gate{"PPU_THREADGATE", ENV_SET};
EnvSwitch g_thread_arg{"PPU_THREADARG", ENV_SET};

// Thread-creation and thread-exit state of the calling host thread.
thread_local uint64_t t_create_tls_r13 = 0;
thread_local int32_t t_create_start_suspended = 0;
thread_local Lv2PpuThread* t_own_slot = nullptr; // the slot whose host entry runs on this thread
thread_local int32_t t_thread_exited = 0;
thread_local int32_t t_exit_unwind_armed = 0;

// Thrown by the exit call to leave the guest code; caught by the host entry that armed it.
struct ExitUnwind {};

uint32_t id_of(const Lv2PpuThread* t) {
    return lv2_id_of(lv2_thread_table, t);
}

Lv2PpuThread* active_slot(uint64_t id) {
    if (id < 1 || id > LV2_THREAD_SLOTS) return nullptr;
    Lv2PpuThread* t = &lv2_thread_table[id - 1];
    return t->state.load() != LV2_THREAD_FREE ? t : nullptr;
}

void reset_slot(Lv2PpuThread* t) {
    std::memset(&t->context, 0, sizeof t->context);
    std::memset(t->name, 0, sizeof t->name);
    t->priority = 0;
    t->exit_value = 0;
    t->joinable = 0;
    t->stack_base = t->stack_size = 0;
    t->entry = 0;
    t->last_caller = 0;
    t->start_suspended = 0;
    t->host_cpu_clock = 0;
    t->host_tid = 0;
    t->done.reset();
    t->start_gate.set();
    t->joining = 0;
}

// Frees a slot whose host thread no longer touches it. Caller holds the lock.
void free_slot(Lv2PpuThread* t) {
    host_thread_cpu_clock_release(t->host_cpu_clock);
    t->host_cpu_clock = 0;
    t->state = LV2_THREAD_FREE;
}

// The thread has ended: a detached one frees its slot, a joinable one waits for its joiner.
// Caller holds the lock.
void finish_slot(Lv2PpuThread* t, uint64_t exit_value) {
    t->exit_value = exit_value;
    if (t->state == LV2_THREAD_DETACHED) {
        free_slot(t);
        return;
    }
    t->state = LV2_THREAD_FINISHED;
    t->done.set();
}

// A stack of `size` bytes and the guard page below it.
uint32_t stack_range_bytes(uint32_t size) {
    return ((size + kPage - 1) & ~(kPage - 1)) + kPage;
}

bool take_stack(uint32_t size, uint32_t* base) {
    uint32_t at;
    if (size > 0xF0000000u || !lv2_stack_area_take(stack_range_bytes(size), &at)) return false;
    vm_guard_pages_close(at, kPage);
    *base = at + kPage;
    return true;
}

// Once no guest code runs on a thread's stack any more, the range goes back to the area with its
// guard page open, so that a later stack may span it. Caller holds the lock.
void give_stack_back(const Lv2PpuThread* t) {
    uint32_t at = t->stack_base - kPage;
    vm_guard_pages_reopen(at, kPage);
    lv2_stack_area_give_back(at, stack_range_bytes(t->stack_size));
}

void copy_name(char* out, uint32_t addr) {
    std::memset(out, 0, 64);
    if (!addr) return;
    const char* s = reinterpret_cast<const char*>(vm_base + addr);
    std::memcpy(out, s, strnlen(s, 63));
}

void log_thread_arg(uint64_t arg) {
    if (!g_thread_arg.on() || arg < 1 || arg > 0x4FFFFFFF) return;
    auto word = [&](uint64_t off) { return lv2_in_be32(static_cast<uint32_t>((arg + off) % 0x10000000)); };
    std::fprintf(stderr, "[THREADARG] arg=0x%08X [+0]=0x%08X this[+8]=0x%08X vtbl[+C]=0x%08X\n",
                 static_cast<uint32_t>(arg), word(0), word(8), word(12));
}

void run_guest(Lv2PpuThread* t, uint64_t tid) {
    t_exit_unwind_armed = 1;
    try {
        g_ppu_thread_entry_trampoline(&t->context);
    } catch (const ExitUnwind&) {
        std::fprintf(stderr, "[THREAD %llu] unwound out of sys_ppu_thread_exit\n",
                     static_cast<unsigned long long>(tid));
    }
    t_exit_unwind_armed = 0;
}

void host_entry(void* arg) {
    auto* t = static_cast<Lv2PpuThread*>(arg);
    t->start_gate.wait(); // created suspended: held until started or released
    host_thread_fault_stack(HOST_FAULT_STACK_BYTES);
    uint64_t tid = id_of(t);
    t_own_slot = t;
    ppu_set_own_thread(&t->context, &t->last_caller);
    char name[sizeof t->name];  // a rename may rewrite the slot's name meanwhile
    {
        std::lock_guard<std::mutex> hold(g_thread_lock);
        t->host_cpu_clock = host_thread_cpu_clock_self();
        t->host_tid = static_cast<uint32_t>(host_thread_id());
        std::memcpy(name, t->name, sizeof name);
    }
    sched_apply_thread_policy(SCHED_ROLE_PPU, t->priority, name);
    ppu_fpenv_thread_init(name);
    sched_set_trace_tag(static_cast<uint16_t>(tid));
    ppu_resv_register_ctx(&t->context);
    std::fprintf(stderr, "[THREAD %llu] host thread started, entry=0x%08llX hosttid=%lu\n",
                 static_cast<unsigned long long>(tid), static_cast<unsigned long long>(t->entry),
                 static_cast<unsigned long>(t->host_tid));
    if (!g_ppu_thread_entry_trampoline) {
        std::fprintf(stderr, "[THREAD %llu] g_ppu_thread_entry_trampoline is NULL — thread is a no-op!\n",
                     static_cast<unsigned long long>(tid));
    } else {
        run_guest(t, tid);
        std::fprintf(stderr, "[THREAD %llu] entry RETURNED (r3=0x%llX) -- thread finished\n",
                     static_cast<unsigned long long>(tid),
                     static_cast<unsigned long long>(t->context.gpr[3]));
        const KernelSpuSlots& spu = kernel_spu_slots;
        if (spu.intr_is_handler_thread && spu.intr_is_handler_thread(tid)) {
            std::fprintf(stderr, "[intr] thread %llu is an interrupt handler -- \n",
                         static_cast<unsigned long long>(tid));
            while (spu.intr_wait && spu.intr_wait(tid))
                run_guest(t, tid);
        }
    }
    spu_coh_ppu_resv_release();
    ppu_tls_block_free();
    ppu_set_own_thread(nullptr, nullptr);
    // The slot is finished here, after the last read of it, also when the exit call ended the
    // guest code: its id cannot be reused while this thread still uses the slot.
    std::lock_guard<std::mutex> hold(g_thread_lock);
    give_stack_back(t);
    finish_slot(t, t_thread_exited ? t->exit_value : t->context.gpr[3]);
    t_thread_exited = 0;
    t_own_slot = nullptr;
}

void log_create(const Lv2PpuThread* t, uint64_t arg) {
    std::fprintf(
        stderr,
        "[SYS] sys_ppu_thread_create tid=%llu name=\"%s\" entry=0x%08llX arg=0x%llX stack=0x%X prio=%d%s\n",
        static_cast<unsigned long long>(id_of(t)), t->name, static_cast<unsigned long long>(t->entry),
        static_cast<unsigned long long>(arg), t->stack_size, t->priority.load(),
        t->state == LV2_THREAD_DETACHED ? " detached" : "");
}

// Holds a new host thread before its first step when it waits for start (53) or for the gate.
// Caller holds the lock.
void hold_new_thread(Lv2PpuThread* t) {
    bool gated = g_thread_gate.on() && t->entry >= 0x10000 && t->entry <= 0x0FFFFFFF;
    if (!gated && !t->start_suspended) return;
    t->start_gate.reset();
    if (gated && !t->start_suspended && g_gate_count < kGateMax) g_gate[g_gate_count++] = t;
}

void release_gate(Lv2PpuThread* t) {
    t->start_gate.set();
}

// A thread whose host thread never came leaves the gate list, or a later release would start
// whatever thread takes its slot next. Caller holds the lock.
void ungate(const Lv2PpuThread* t) {
    Lv2PpuThread** end = std::remove(g_gate, g_gate + g_gate_count, t);
    g_gate_count = static_cast<int>(end - g_gate);
}

int64_t sys_exit(PpuContext* ctx, Lv2SyscallTable*) {
    return lv2_ppu_thread_exit(ctx);
}

int64_t sys_yield(PpuContext*, Lv2SyscallTable*) {
    std::this_thread::yield();
    return 0;
}

int64_t sys_join(PpuContext* ctx, Lv2SyscallTable*) {
    uint64_t id = ctx->gpr[3];
    if (report_turn(g_join_logs, 30))
        std::fprintf(stderr, "[WAIT] ppu_thread_join(tid=%llu)\n", static_cast<unsigned long long>(id));
    Lv2PpuThread* t;
    {
        std::lock_guard<std::mutex> hold(g_thread_lock);
        t = active_slot(id);
        if (!t) return lv2_error(CELL_ESRCH);
        if (!t->joinable || t->state == LV2_THREAD_DETACHED) return lv2_error(CELL_EINVAL);
        // A thread cannot wait for itself, and one joiner owns the slot's release.
        if (id == ctx->tid) return lv2_error(CELL_EDEADLK);
        if (t->joining) return lv2_error(CELL_EINVAL);
        t->joining = 1;
    }
    int64_t start = sched_wait_begin();
    t->done.wait();
    sched_wait_end(1, start);
    std::lock_guard<std::mutex> hold(g_thread_lock);
    lv2_out_be64(lv2_arg32(ctx, 4), t->exit_value);
    free_slot(t);
    return 0;
}

int64_t sys_detach(PpuContext* ctx, Lv2SyscallTable*) {
    std::lock_guard<std::mutex> hold(g_thread_lock);
    Lv2PpuThread* t = active_slot(ctx->gpr[3]);
    if (!t) return lv2_error(CELL_ESRCH);
    if (t->joining) return lv2_error(CELL_EINVAL); // its joiner releases the slot
    if (t->state == LV2_THREAD_FINISHED) {
        free_slot(t);
    } else {
        t->joinable = 0;
        t->state = LV2_THREAD_DETACHED;
    }
    return 0;
}

int64_t sys_get_join_state(PpuContext* ctx, Lv2SyscallTable*) {
    std::lock_guard<std::mutex> hold(g_thread_lock);
    Lv2PpuThread* t = active_slot(ctx->tid);
    lv2_out_be32(lv2_arg32(ctx, 3), t ? t->joinable : 0);
    return 0;
}

int64_t sys_set_priority(PpuContext* ctx, Lv2SyscallTable*) {
    std::lock_guard<std::mutex> hold(g_thread_lock);
    Lv2PpuThread* t = active_slot(ctx->gpr[3]);
    if (!t) return lv2_error(CELL_ESRCH);
    t->priority = static_cast<int32_t>(ctx->gpr[4]);
    return 0;
}

int64_t sys_get_priority(PpuContext* ctx, Lv2SyscallTable*) {
    std::lock_guard<std::mutex> hold(g_thread_lock);
    Lv2PpuThread* t = active_slot(ctx->gpr[3]);
    lv2_out_be32(lv2_arg32(ctx, 4), t ? static_cast<uint32_t>(t->priority.load()) : 1000);
    return 0;
}

int64_t sys_get_stack_information(PpuContext* ctx, Lv2SyscallTable*) {
    uint32_t base = LV2_STACK_AREA_BASE, size = kDefaultStack;
    {
        std::lock_guard<std::mutex> hold(g_thread_lock);
        if (Lv2PpuThread* t = active_slot(ctx->tid)) {
            base = t->stack_base;
            size = t->stack_size;
        }
    }
    uint32_t out = lv2_arg32(ctx, 3);
    lv2_out_be32(out, base);
    if (out) lv2_out_be32(out + 4, size);
    return 0;
}

int64_t thread_sys_create(PpuContext* ctx, Lv2SyscallTable*) {
    uint32_t param = lv2_arg32(ctx, 4);
    if (!param) return lv2_error(CELL_EFAULT);
    uint32_t entry = lv2_in_be32(param);
    if (!entry) return lv2_error(CELL_EFAULT);
    if (lv2_arg32(ctx, 7) > 3071) return lv2_error(CELL_EINVAL);
    if ((ctx->gpr[9] & 3) == 3) return lv2_error(CELL_EPERM);
    uint64_t saved[7];
    std::memcpy(saved, &ctx->gpr[4], sizeof saved);
    t_create_tls_r13 = lv2_in_be32(param + 4);
    t_create_start_suspended = 1;
    ctx->gpr[4] = entry;
    ctx->gpr[6] = saved[3]; // priority
    ctx->gpr[7] = saved[4]; // stack size
    ctx->gpr[8] = saved[5]; // flags
    ctx->gpr[9] = saved[6]; // name
    int64_t r = lv2_ppu_thread_create(ctx);
    t_create_tls_r13 = 0;
    t_create_start_suspended = 0;
    std::memcpy(&ctx->gpr[4], saved, sizeof saved);
    return r;
}

int64_t thread_sys_start(PpuContext* ctx, Lv2SyscallTable*) {
    std::lock_guard<std::mutex> hold(g_thread_lock);
    Lv2PpuThread* t = active_slot(ctx->gpr[3]);
    if (!t) return lv2_error(CELL_ESRCH);
    if (!t->start_suspended) return lv2_error(CELL_EBUSY);
    t->start_suspended = 0;
    release_gate(t);
    return 0;
}

int64_t sys_rename(PpuContext* ctx, Lv2SyscallTable*) {
    std::lock_guard<std::mutex> hold(g_thread_lock);
    Lv2PpuThread* t = active_slot(ctx->gpr[3]);
    if (!t) return lv2_error(CELL_ESRCH);
    if (uint32_t name = lv2_arg32(ctx, 4)) copy_name(t->name, name);
    return 0;
}

} // namespace

uint32_t lv2_stack_alloc(uint32_t size) {
    uint32_t base;
    return take_stack(size, &base) ? base + size : 0;
}

int64_t lv2_ppu_thread_create(PpuContext* ctx) {
    uint32_t size = static_cast<uint32_t>(ctx->gpr[7]);
    size = size == 0 ? kDefaultStack : size <= kMinStack ? kMinStack : size;
    std::lock_guard<std::mutex> hold(g_thread_lock);
    Lv2PpuThread* t = nullptr;
    for (Lv2PpuThread& s : lv2_thread_table)
        if (s.state == LV2_THREAD_FREE) {
            t = &s;
            break;
        }
    if (!t) return lv2_error(CELL_EAGAIN);
    reset_slot(t);
    uint32_t base;
    if (!take_stack(size, &base)) return lv2_error(CELL_ENOMEM);
    PpuContext& c = t->context;
    c.cia = static_cast<uint32_t>(ctx->gpr[4]);
    c.gpr[3] = ctx->gpr[5];
    c.gpr[1] = ((base + size) & ~uint64_t{15}) - 48;
    c.gpr[2] = ctx->gpr[2];
    c.gpr[13] = t_create_tls_r13;
    c.tid = id_of(t);
    t->start_suspended = t_create_start_suspended;
    t->joinable = (ctx->gpr[8] & 1) || g_all_joinable.on() ? 1 : 0;
    t->priority = static_cast<int32_t>(ctx->gpr[6]);
    t->stack_base = base;
    t->stack_size = size;
    t->entry = static_cast<uint32_t>(ctx->gpr[4]);
    copy_name(t->name, lv2_arg32(ctx, 9));
    t->state = t->joinable ? LV2_THREAD_JOINABLE : LV2_THREAD_DETACHED;
    lv2_out_be64(lv2_arg32(ctx, 3), id_of(t));
    log_create(t, ctx->gpr[5]);
    log_thread_arg(ctx->gpr[5]);
    hold_new_thread(t);
    if (!lv2_host_thread_start(host_entry, t, LV2_THREAD_HOST_STACK, t->name[0] ? t->name : "ppu")) {
        ungate(t);
        give_stack_back(t);
        free_slot(t);
        return lv2_error(CELL_EAGAIN);
    }
    return 0;
}

int64_t lv2_ppu_thread_exit(PpuContext* ctx) {
    uint64_t status = ctx->gpr[3];
    std::fprintf(stderr, "[SYS] sys_ppu_thread_exit(tid=%llu status=%llu)\n",
                 static_cast<unsigned long long>(ctx->tid), static_cast<unsigned long long>(status));
    {
        std::lock_guard<std::mutex> hold(g_thread_lock);
        Lv2PpuThread* t = active_slot(ctx->tid);
        if (t && t == t_own_slot) {
            t->exit_value = status; // the host entry finishes the slot once it is done with it
            t_thread_exited = 1;
        } else if (t) {
            finish_slot(t, status);
        }
    }
    if (!g_no_exit_unwind.on() && t_exit_unwind_armed) {
        t_exit_unwind_armed = 0;
        throw ExitUnwind{};
    }
    return 0;
}

int32_t lv2_thread_main_init() {
    std::lock_guard<std::mutex> hold(g_thread_lock);
    Lv2PpuThread* t = &lv2_thread_table[0];
    if (t->state == LV2_THREAD_FREE) {
        reset_slot(t);
        t->context.tid = 1;
        t->state = LV2_THREAD_JOINABLE;
        t->priority = ppu_elf.primary_priority;
        std::strcpy(t->name, "main");
    }
    sched_apply_thread_policy(SCHED_ROLE_MAIN, t->priority, "main");
    ppu_fpenv_thread_init("main");
    sched_set_trace_tag(1);
    return 1;
}

// Runs on every system and library call: the slot follows from the context's address, which lies
// inside it, rather than from a scan of the table.
Lv2PpuThread* lv2_thread_slot_of(const PpuContext* ctx) {
    uintptr_t first = reinterpret_cast<uintptr_t>(&lv2_thread_table[0].context);
    uintptr_t at = reinterpret_cast<uintptr_t>(ctx);
    if (at < first) return nullptr;
    uintptr_t index = (at - first) / sizeof(Lv2PpuThread);
    if (index >= LV2_THREAD_SLOTS || &lv2_thread_table[index].context != ctx) return nullptr;
    return &lv2_thread_table[index];
}

// Marks a noted guest function; user-space host addresses never have this bit.
constexpr uint64_t kGuestCallerTag = uint64_t{1} << 63;

void lv2_thread_note_caller(PpuContext* ctx, uint32_t guest_function) {
    if (Lv2PpuThread* t = lv2_thread_slot_of(ctx))
        t->last_caller.store(kGuestCallerTag | guest_function, std::memory_order_relaxed);
}

// The main thread and host callbacks run on contexts of their own: their callers are not looked up.
// Every system and library call notes its caller and few ever read it, so the host address is kept
// as it is and mapped to its guest function when read.
void lv2_thread_note_host_caller(PpuContext* ctx, uint64_t host_pc) {
    if (Lv2PpuThread* t = lv2_thread_slot_of(ctx)) t->last_caller.store(host_pc, std::memory_order_relaxed);
}

int32_t lv2_thread_priority(uint64_t tid) {
    Lv2PpuThread* t = active_slot(tid);
    return t ? t->priority.load() : INT32_MIN;
}

int64_t lv2_thread_cpu_time_us(uint32_t tid) {
    std::lock_guard<std::mutex> hold(g_thread_lock);
    Lv2PpuThread* t = tid >= 2 ? active_slot(tid) : nullptr;
    // A finished thread's host thread is gone, and its clock may name another thread by now.
    return t && t->state != LV2_THREAD_FINISHED ? host_thread_cpu_time_us(t->host_cpu_clock) : 0;
}

uint32_t lv2_thread_last_caller(uint32_t tid) {
    Lv2PpuThread* t = tid >= 2 ? active_slot(tid) : nullptr;
    uint64_t noted = t ? t->last_caller.load(std::memory_order_relaxed) : 0;
    if (noted & kGuestCallerTag) return static_cast<uint32_t>(noted);
    return noted ? ppu_host_pc_to_guest(noted) : 0;
}

void ppu_threadgate_release() {
    if (!g_thread_gate.on()) return;
    int released;
    {
        std::lock_guard<std::mutex> hold(g_thread_lock);
        released = g_gate_count;
        for (int i = 0; i < g_gate_count; i++)
            release_gate(g_gate[i]);
        g_gate_count = 0;
    }
    if (released)
        std::fprintf(stderr, "[THREADGATE] released %d pending worker thread(s) on first block\n", released);
}

void lv2_register_ppu_thread(Lv2SyscallTable* t) {
    static const Lv2Entry kEntries[] = {
        {SYS_PPU_THREAD_EXIT, sys_exit},
        {SYS_PPU_THREAD_YIELD, sys_yield},
        {SYS_PPU_THREAD_JOIN, sys_join},
        {SYS_PPU_THREAD_DETACH, sys_detach},
        {SYS_PPU_THREAD_GET_JOIN_STATE, sys_get_join_state},
        {SYS_PPU_THREAD_SET_PRIORITY, sys_set_priority},
        {SYS_PPU_THREAD_GET_PRIORITY, sys_get_priority},
        {SYS_PPU_THREAD_GET_STACK_INFORMATION, sys_get_stack_information},
        {SYS_PPU_THREAD_CREATE, thread_sys_create},
        {SYS_PPU_THREAD_START, thread_sys_start},
        {SYS_PPU_THREAD_RENAME, sys_rename},
    };
    lv2_register_entries(t, kEntries);
}
