/*
 * Answers guest calls for process exit, once-only initialisation, random bytes and several small
 * queries with fixed answers. Handlers take their arguments from guest registers and check a guest
 * address before writing through it. Exit records the code, then either ends the process or parks
 * the calling thread. Once-only initialisation keeps its running calls in a table under one lock,
 * and releases that lock while guest code runs.
 */
#include "libs/sysPrxForUser.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "host/process.h"
#include "host/random.h"
#include "src/core/memory/hle_store.h"
#include "src/core/memory/vm.h"
#include "src/core/process/boot.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"
#include "src/core/syscall/syscall_table.h"
#include "libs/hle_args.h"

namespace {

constexpr int kOnceLines = 8;
// Once-only initialisations running at one time (each running thread and its nesting).
constexpr int kRunningOnces = 64;

// Only grows, since a parked thread does not come back.
std::atomic<int> g_parked{0};
std::atomic<int> g_once_lines{0};

// An entry with control 0 is free, which works because a null control word is refused before the
// table is used.
struct RunningOnce {
    uint32_t control;
    uint64_t host_thread;
};
RunningOnce g_running[kRunningOnces];  // under g_once_lock
std::mutex g_once_lock;
std::condition_variable g_once_done;
std::atomic<bool> g_running_full_reported{false}, g_random_fallback_reported{false};

// A guest text, read no further than the end of the guest space.
std::string guest_text(uint32_t s) {
    // Bounds the scan, so a text with no terminator ends where the guest space does.
    uint64_t room = VM_GUEST_SPACE - s;
    const char* text = reinterpret_cast<const char*>(vm_base + s);
    return std::string(text, strnlen(text, room));
}

// Call with g_once_lock held. Passing 0 finds a free entry; null then means the table is full.
RunningOnce* running_once(uint32_t control) {
    for (RunningOnce& r : g_running)
        if (r.control == control) return &r;
    return nullptr;
}

[[noreturn]] void park_for_ever() {
    g_parked++;
    for (;;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
}

} // namespace

void sys_process_exit(int32_t code) {
    boot_record_exit(code);
    std::printf("[sysPrxForUser] sys_process_exit(code=%d)\n", code);
    // Flushed here because a parked thread never reaches the normal flush at exit.
    std::fflush(stdout);
    // Tested first, so PRISMOTE_HOLD wins when both variables are set.
    if (env_get("PRISMOTE_HOLD")) park_for_ever();
    if (!env_get("WYLO_NOEXIT")) host_exit(code);
    std::printf("[sysPrxForUser] sys_process_exit IGNORED (WYLO_NOEXIT) -- parking thread\n");
    std::fflush(stdout);
    park_for_ever();
}

int sys_process_parked_threads() {
    return g_parked.load();
}

uint64_t sys_process_exit(HLE_ARGS) {
    // The cast selects the int32_t overload, which does not return, and keeps the low 32 bits:
    // 0xFFFFFFFF becomes -1.
    sys_process_exit(static_cast<int32_t>(r3));
}

uint64_t sys_process_getpid(HLE_ARGS) {
    return SYS_PROCESS_ID;
}

uint64_t sys_process_get_number_of_object(HLE_ARGS) {
    uint32_t where = hle_u32(r4);
    // The call reports success even when the address is unusable and nothing is stored.
    if (where && vm_in_guest_space(where, 4)) hle_store_be32(where, 0);
    return 0;
}

uint64_t _sys_trap_process(HLE_ARGS) {
    uint32_t text = hle_u32(r3);
    // The guest text is printed as it stands, with no newline added. The temporary string lives
    // until printf returns.
    std::printf("[PS3] %s", text ? guest_text(text).c_str() : "(trap)\n");
    return 0;
}

uint64_t sys_process_get_paramsfo(HLE_ARGS) {
    uint32_t buffer = hle_u32(r3);
    if (!buffer || !vm_in_guest_space(buffer, HEAP_PARAMSFO_SIZE)) return CELL_EFAULT;
    std::memset(vm_base + buffer, 0, HEAP_PARAMSFO_SIZE);
    return 0;
}

uint64_t sys_prx_exitspawn_with_level(HLE_ARGS) {
    std::printf("[sysPrxForUser] sys_prx_exitspawn_with_level() - no-op\n");
    return 0;
}

uint64_t sys_prx_get_module_id_by_name(HLE_ARGS) {
    uint32_t name = hle_u32(r3), where = hle_u32(r5);
    std::printf("[sysPrxForUser] sys_prx_get_module_id_by_name('%s')\n", name ? guest_text(name).c_str() : "(null)");
    if (where && vm_in_guest_space(where, 4)) hle_store_be32(where, 0);
    return PRX_MODULE_NOT_FOUND;
}

uint64_t sys_lwmutex_reset_all(HLE_ARGS) { return 0; }

// The thread that sets the word runs init; callers that find it set wait until init has returned,
// unless they are that thread (a call from init itself returns at once).
uint64_t sys_ppu_thread_once(HLE_ARGS) {
    uint32_t control = hle_u32(r3), init = hle_u32(r4);
    if (!control || !vm_in_guest_space(control, 4)) return CELL_EINVAL;
    uint64_t self = host_thread_id();
    RunningOnce* mine = nullptr;
    {
        std::unique_lock<std::mutex> held(g_once_lock);
        // A nonzero word means that init is running or has finished; the table tells which. No
        // entry for the word means there is nothing to wait for.
        if (vm_read32(control) != 0) {
            g_once_done.wait(held, [&] {
                RunningOnce* r = running_once(control);
                // Without the thread test, an init that calls back with its own control word would
                // wait for itself for ever.
                return !r || r->host_thread == self;
            });
            return 0;
        }
        // Set under the lock and before init runs, so a second caller cannot start init too.
        hle_store_be32(control, 1);
        // With the table full, mine stays null: init still runs, but callers that find the word
        // set return without waiting for it.
        mine = running_once(0);
        if (mine) *mine = {control, self};
        else if (!g_running_full_reported.exchange(true))
            std::fprintf(stderr, "[sysPrxForUser] sys_ppu_thread_once: %d inits already running; others do not wait for this one\n",
                         kRunningOnces);
    }
    // The lock is free here, because init may make once calls of its own and g_once_lock is not
    // recursive.
    if (ppu_guest_call_hook && init) {
        if (report_turn(g_once_lines, kOnceLines))
            std::printf("[sysPrxForUser] sys_ppu_thread_once: running init 0x%08X (ctrl 0x%08X)\n", init, control);
        ppu_guest_call_hook(init, 0, 0, 0, 0, 0, 0, 0, 0);
    }
    if (mine) {
        // Cleared under the lock, so a waiter cannot test the entry and then miss the notification
        // that follows.
        std::lock_guard<std::mutex> held(g_once_lock);
        *mine = {0, 0};
    }
    // One condition variable serves all control words, so every waiter is woken and tests its own
    // word again.
    g_once_done.notify_all();
    return 0;
}

uint64_t sys_get_random_number(HLE_ARGS) {
    uint32_t buffer = hle_u32(r3), size = hle_u32(r4);
    if (!buffer || !size) return CELL_EFAULT;
    if (!vm_in_guest_space(buffer, size)) return CELL_EFAULT;
    if (host_random_bytes(vm_base + buffer, size)) return 0;
    // The exchange lets only the first failing call print; the fallback below still fills the
    // whole buffer.
    if (!g_random_fallback_reported.exchange(true))
        std::fprintf(stderr, "[sysPrxForUser] sys_get_random_number: the system generator failed; using rand()\n");
    for (uint32_t i = 0; i < size; i++) vm_base[buffer + i] = static_cast<uint8_t>(std::rand());
    return 0;
}
