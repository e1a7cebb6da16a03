/*
 * Implements the guest's event flags, 64-bit patterns on which threads sleep until some or all of
 * the bits they ask for are set. An id leads to a slot, and its lock covers each test and change
 * of the pattern. A set adds bits and wakes every sleeper; each one tests the pattern again for
 * itself and, on success, may clear bits before the next one looks. Waiters note the slot's
 * generation before sleeping, which tells them when their flag has gone. Some waits are answered
 * without sleeping: those for no bits, and those that the environment switches force through.
 */
#include "src/kernel/lv2_event_flag.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "src/core/calls/ppu_context.h"
#include "src/core/memory/vm.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"
#include "src/core/syscall/syscall_numbers.h"
#include "src/core/syscall/syscall_table.h"
#include "src/kernel/lv2_event_queue.h"
#include "src/kernel/lv2_handler.h"
#include "src/kernel/lv2_syscall.h"
#include "src/kernel/lv2_time.h"

namespace {

using Lock = std::unique_lock<std::mutex>;

// Without kModeAnd, one matching bit is enough. With neither clear mode, the pattern stays as it
// is after a successful wait.
constexpr uint32_t kModeAnd = 0x1, kModeClearBits = 0x10, kModeClearAll = 0x20;

struct Lv2EventFlag {
    std::atomic<int32_t> active;
    uint32_t protocol;
    uint32_t type;
    char name[8];
    uint64_t pattern;
    uint32_t generation; // moves at destroy: waiters then leave with ESRCH
    int32_t waiters;     // threads in a wait, with the lock released while they sleep
    std::mutex lock;     // guards pattern and waiters
    std::condition_variable cv;
};

Lv2Forever<Lv2EventFlag[LV2_EVENT_FLAG_SLOTS]> g_flag_storage;
Lv2EventFlag (&g_flags)[LV2_EVENT_FLAG_SLOTS] = g_flag_storage.value;
std::atomic<int> g_wait_logs{0}, g_bits_logs{0}, g_shim_logs{0}, g_range_logs{0}, g_missing_logs{0};
std::atomic<int> g_inactive_logs{0}, g_block_logs{0}, g_force_logs{0}, g_set_logs{0};
EnvSwitch g_ok_if_missing{"PS3_EVF_OK_IF_MISSING", ENV_SET};
EnvSwitch g_force{"PS3_EVF_FORCE", ENV_SET};

Lv2EventFlag* slot_of(uint32_t id) {
    return lv2_slot_of(g_flags, id);
}

// With pattern 0x6 and bits 0x3 the overlap is 0x2: enough for a wait on some bits, not for one on
// all. Bits of 0 always pass the test for all and never the test for some.
bool satisfied(uint64_t pattern, uint64_t bits, uint32_t mode) {
    return mode & kModeAnd ? (pattern & bits) == bits : (pattern & bits) != 0;
}

// Caller holds the flag's lock; the pattern as it was before clearing.
uint64_t take(Lv2EventFlag* f, uint64_t bits, uint32_t mode) {
    // With pattern 0x7 and bits 0x3, clearing the bits leaves 0x4 and clearing all leaves 0; both
    // return 0x7. If both modes are given, clearing only the bits wins.
    uint64_t before = f->pattern;
    if (mode & kModeClearBits)
        f->pattern &= ~bits;
    else if (mode & kModeClearAll)
        f->pattern = 0;
    return before;
}

// An eight-character name has no terminator of its own, which is why the output has nine bytes.
// Unprintable bytes become dots to keep the log line readable.
void log_name(char out[9], const char name[8]) {
    int i = 0;
    for (; i < 8 && name[i]; i++)
        out[i] = name[i] >= 0x20 && name[i] <= 0x7E ? name[i] : '.';
    out[i] = 0;
}

int64_t sys_create(PpuContext* ctx, Lv2SyscallTable*) {
    uint32_t attr = lv2_arg32(ctx, 4);
    Lv2EventFlag* f = lv2_take_free(g_flags, lv2_event_lock(), [&](Lv2EventFlag* f) {
        // The generation is deliberately not touched here: a thread still leaving the slot's
        // former flag must find that its number differs.
        f->pattern = ctx->gpr[5];
        f->waiters = 0;
        f->protocol = attr ? lv2_in_be32(attr) : 0;
        f->type = attr ? lv2_in_be32(attr + 4) : 0;
        std::memset(f->name, 0, sizeof f->name);
        if (attr) lv2_in_name8(attr + 8, f->name);
    });
    if (!f) return lv2_error(CELL_EAGAIN);
    uint32_t id = lv2_id_of(g_flags, f);
    char name[9];
    log_name(name, f->name);
    std::fprintf(stderr, "[evt] flag_create id=%u name=\"%s\" init=0x%llX type=%u\n", id, name,
                 static_cast<unsigned long long>(ctx->gpr[5]), f->type);
    lv2_out_be32(lv2_arg32(ctx, 3), id);
    return 0;
}

int64_t sys_destroy(PpuContext* ctx, Lv2SyscallTable*) {
    return lv2_destroy_in(g_flags, lv2_event_lock(), lv2_arg32(ctx, 3));
}

// Requested bits 0 is how the game waits for its SPU completion word: copy it and succeed.
int64_t completion_shim(const PpuContext* ctx, uint32_t id) {
    // The address comes from the caller's r29, not from an argument, so this relies on how the
    // calling guest code uses that register. The flag id is only logged: the call succeeds whether
    // or not such a flag exists, and the result address in r6 is not written.
    uint32_t r29 = static_cast<uint32_t>(ctx->gpr[29]);
    const uint8_t* target = vm_base + r29;
    uint8_t* cur = vm_base + r29 + 0x24;
    if (report_turn(g_shim_logs, 12))
        std::fprintf(
            stderr,
            "[evt] SPU-completion shim: flag=%u r29=0x%08X target=%02X%02X%02X%02X cur=%02X%02X%02X%02X -> "
            "satisfied\n",
            id, r29, target[0], target[1], target[2], target[3], cur[0], cur[1], cur[2], cur[3]);
    // Copied as raw bytes, so the word keeps its guest byte order without a swap.
    std::memmove(cur, target, 4);
    return 0;
}

// The 13 words from r29 on, when r29 looks like a guest data address.
void log_words_at_r29(uint32_t r29) {
    if (r29 < 1 || r29 > 0x0FFFFFFF) return;
    char line[160];
    // The heading takes 22 characters and 13 words of 9 characters follow, 139 in all, which fits
    // the buffer with its terminator.
    int n = std::snprintf(line, sizeof line, "     [r29+0x00..0x30]:");
    for (uint32_t off = 0; off <= 0x30; off += 4) {
        const uint8_t* b = vm_base + r29 + off;
        n += std::snprintf(line + n, sizeof line - n, " %02X%02X%02X%02X", b[0], b[1], b[2], b[3]);
    }
    std::fprintf(stderr, "%s\n", line);
}

// Reached for an id that is within the table but has no active flag. With the switch on, the
// caller is told that exactly the bits it asked for were set.
int64_t missing_flag(const PpuContext* ctx, uint32_t id, uint64_t bits) {
    if (g_ok_if_missing.on()) {
        if (report_turn(g_missing_logs, 4))
            std::fprintf(stderr, "[evt] PS3_EVF_OK_IF_MISSING: flag=%u -> return CELL_OK (break spin)\n", id);
        lv2_out_be64(lv2_arg32(ctx, 6), bits);
        return 0;
    }
    if (report_turn(g_inactive_logs, 8)) {
        std::fprintf(
            stderr,
            "[evt] flag_wait flag=%u NOT ACTIVE -> ESRCH; r3=0x%08X r29=0x%08X r30=0x%08X r31=0x%08X\n", id,
            lv2_arg32(ctx, 3), lv2_arg32(ctx, 29), lv2_arg32(ctx, 30), lv2_arg32(ctx, 31));
        log_words_at_r29(lv2_arg32(ctx, 29));
    }
    // A guest that retries in a loop would otherwise keep a host core busy; yielding lets the
    // thread that creates the flag run.
    std::this_thread::yield();
    return lv2_error(CELL_ESRCH);
}

// Waits with the flag's lock until the condition holds, the flag goes or the timeout passes.
int64_t wait_condition(Lv2EventFlag* f, Lock& held, uint32_t generation, uint64_t bits, uint32_t mode,
                       uint64_t timeout) {
    // The generation is part of the condition because a waiter whose flag has gone must wake even
    // though its bits never arrived. Both values are read with the lock held.
    auto done = [&] { return f->generation != generation || satisfied(f->pattern, bits, mode); };
    if (!timeout) {
        f->cv.wait(held, done);
    } else if (timeout >= 1000) { // whole milliseconds
        // Rounds down, so 2500 us waits for 2000 us. The test for at least 1000 keeps this from
        // becoming a wait of zero.
        if (!lv2_wait_until(f->cv, held, lv2_deadline_from_us(timeout / 1000 * 1000), done))
            return lv2_error(CELL_ETIMEDOUT);
    } else {
        // Below a millisecond it polls instead of sleeping. The lock is dropped on each round so
        // that a setter can get in, and the condition is tested before the deadline, so bits that
        // arrive in time beat the timeout.
        for (int64_t deadline = lv2_deadline_from_us(timeout); !done();) {
            if (lv2_deadline_passed(deadline)) return lv2_error(CELL_ETIMEDOUT);
            held.unlock();
            std::this_thread::yield();
            held.lock();
        }
    }
    // The condition can end for either reason, so the generation is checked again. A pattern that
    // fits in a slot made anew does not count for a waiter of the old flag.
    return f->generation != generation ? lv2_error(CELL_ESRCH) : 0;
}

int64_t sys_wait(PpuContext* ctx, Lv2SyscallTable*) {
    uint32_t id = lv2_arg32(ctx, 3), mode = lv2_arg32(ctx, 5), out = lv2_arg32(ctx, 6);
    uint64_t bits = ctx->gpr[4], timeout = ctx->gpr[7];
    if (report_turn(g_wait_logs, 30))
        std::fprintf(stderr, "[WAIT] event_flag_wait(flag=%u pat=0x%llX mode=%u)\n", id,
                     static_cast<unsigned long long>(bits), mode);
    if (report_turn(g_bits_logs, 40))
        std::fprintf(stderr, "[WAIT] event_flag_wait(flag=%u bits=0x%llX timeout=%llu)\n", id,
                     static_cast<unsigned long long>(bits), static_cast<unsigned long long>(timeout));
    if (!bits) return completion_shim(ctx, id);
    // Ids outside the table fail here, before missing_flag, so PS3_EVF_OK_IF_MISSING has no effect
    // on them.
    if (!slot_of(id)) {
        if (report_turn(g_range_logs, 8))
            std::fprintf(stderr, "[evt] flag_wait flag=%u OUT-OF-RANGE (max=%d) -> ESRCH\n", id,
                         LV2_EVENT_FLAG_SLOTS);
        return lv2_error(CELL_ESRCH);
    }
    Lock held;
    Lv2EventFlag* f = lv2_lock_active(g_flags, id, held);
    if (!f) {
        // Lets go of any lock still held before the logging and the yield in missing_flag.
        held = Lock();
        return missing_flag(ctx, id, bits);
    }
    if (report_turn(g_block_logs, 8))
        std::fprintf(stderr, "[evt] flag_wait flag=%u ACTIVE, awaiting bits=0x%llX -> BLOCK\n", id,
                     static_cast<unsigned long long>(bits));
    if (g_force.on() && !satisfied(f->pattern, bits, mode)) {
        if (report_turn(g_force_logs, 20))
            std::fprintf(stderr, "[evt] PS3_EVF_FORCE: force-satisfy flag=%u bits=0x%llX mode=%u\n", id,
                         static_cast<unsigned long long>(bits), mode);
        // The bits go into the pattern itself, so the wait below ends at once and clears them just
        // as after a real set. Without a clear mode they stay set for later callers.
        f->pattern |= bits;
    }
    // Taken under the same lock that found the flag active, so a destroy from here on is sure to
    // be noticed.
    uint32_t generation = f->generation;
    f->waiters++;
    int64_t r = wait_condition(f, held, generation, bits, mode, timeout);
    lv2_sleeper_leaves(f, generation, f->waiters);
    // Still under the lock, so meeting the condition and clearing the bits are one step to other
    // waiters. A failed wait reports the current pattern and clears nothing.
    lv2_out_be64(out, r ? f->pattern : take(f, bits, mode));
    return r;
}

int64_t sys_try_wait(PpuContext* ctx, Lv2SyscallTable*) {
    Lock held;
    Lv2EventFlag* f = lv2_lock_active(g_flags, lv2_arg32(ctx, 3), held);
    if (!f) return lv2_error(CELL_ESRCH);
    uint64_t bits = ctx->gpr[4];
    uint32_t mode = lv2_arg32(ctx, 5);
    bool met = satisfied(f->pattern, bits, mode);
    // The pattern is reported in both cases, but bits are cleared only when the condition was met.
    lv2_out_be64(lv2_arg32(ctx, 6), met ? take(f, bits, mode) : f->pattern);
    return met ? 0 : lv2_error(CELL_EBUSY);
}

int64_t sys_clear(PpuContext* ctx, Lv2SyscallTable*) {
    Lock held;
    Lv2EventFlag* f = lv2_lock_active(g_flags, lv2_arg32(ctx, 3), held);
    if (!f) return lv2_error(CELL_ESRCH);
    // The argument is the mask of bits to keep, not of those to clear: 0xC on a pattern of 0xF
    // leaves 0xC, and 0 clears everything.
    f->pattern &= ctx->gpr[4];
    return 0;
}

int64_t sys_get(PpuContext* ctx, Lv2SyscallTable*) {
    Lock held;
    Lv2EventFlag* f = lv2_lock_active(g_flags, lv2_arg32(ctx, 3), held);
    if (!f) return lv2_error(CELL_ESRCH);
    lv2_out_be64(lv2_arg32(ctx, 4), f->pattern);
    return 0;
}

} // namespace

int64_t lv2_event_flag_set(PpuContext* ctx, Lv2SyscallTable*) {
    uint32_t id = lv2_arg32(ctx, 3);
    if (report_turn(g_set_logs, 200))
        std::fprintf(stderr, "[evt] flag_set(flag=%u bits=0x%llX)\n", id,
                     static_cast<unsigned long long>(ctx->gpr[4]));
    Lock held;
    Lv2EventFlag* f = lv2_lock_active(g_flags, id, held);
    if (!f) return lv2_error(CELL_ESRCH);
    f->pattern |= ctx->gpr[4];
    // Sleepers wait for different bits, so waking only one could pick a thread that these bits do
    // not help.
    f->cv.notify_all();
    return 0;
}

void lv2_event_flag_wake_all() {
    for (Lv2EventFlag& f : g_flags) {
        std::lock_guard<std::mutex> hold(f.lock);
        if (!f.active) continue;
        // All ones satisfy any wait in either mode, as a sleeping waiter always asks for at least
        // one bit. The flag's former pattern is lost.
        f.pattern = ~uint64_t{0};
        f.cv.notify_all();
    }
}

int32_t lv2_event_flag_waiters(uint32_t id) {
    return lv2_waiters_of(g_flags, id);
}

void lv2_register_event_flag(Lv2SyscallTable* t) {
    static const Lv2Entry kEntries[] = {
        {SYS_EVENT_FLAG_CREATE, sys_create},
        {SYS_EVENT_FLAG_DESTROY, sys_destroy},
        {SYS_EVENT_FLAG_WAIT, sys_wait},
        {SYS_EVENT_FLAG_TRYWAIT, sys_try_wait},
        {SYS_EVENT_FLAG_SET, lv2_event_flag_set},
        {SYS_EVENT_FLAG_CLEAR, sys_clear},
        {SYS_EVENT_FLAG_GET, sys_get},
    };
    lv2_register_entries(t, kEntries);
}
