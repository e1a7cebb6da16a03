#include "host/thread.h"

#include <cstring>
#include <ctime>
#include <pthread.h>

#include "host/cpu.h"
#include "host/fault.h"
#include "host/thread_exit.h"

namespace {
struct Start {
    void (*fn)(void*);
    void* arg;
    char name[16]; // Linux keeps 15 characters of a thread name
};
// The thread names itself: a detached thread may have ended, and its record gone with its stack,
// by the time pthread_create returns to its creator.
void* trampoline(void* p) {
    Start s = *static_cast<Start*>(p);
    delete static_cast<Start*>(p);
    pthread_setname_np(pthread_self(), s.name);
    host_thread_fault_stack(HOST_FAULT_STACK_BYTES);
    s.fn(s.arg);
    return nullptr;
}
} // namespace

namespace {
pthread_key_t g_exit_key;
bool g_exit_key_made = false;
pthread_once_t g_exit_once = PTHREAD_ONCE_INIT;

// A key's destructor runs at every thread's end, whoever started it, the slot already cleared.
void make_exit_key() {
    g_exit_key_made = pthread_key_create(&g_exit_key, host_thread_exit_run) == 0;
}
} // namespace

void* host_thread_exit_slot_get() {
    pthread_once(&g_exit_once, make_exit_key);
    return g_exit_key_made ? pthread_getspecific(g_exit_key) : nullptr;
}

bool host_thread_exit_slot_set(void* head) {
    pthread_once(&g_exit_once, make_exit_key);
    return g_exit_key_made && pthread_setspecific(g_exit_key, head) == 0;
}

bool host_thread_start_detached(void (*fn)(void*), void* arg, size_t stack_size, const char* name) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_size);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    auto* s = new Start{fn, arg, {}};
    std::strncpy(s->name, name, sizeof s->name - 1);
    bool ok = pthread_create(&t, &attr, trampoline, s) == 0;
    pthread_attr_destroy(&attr);
    if (!ok) delete s;
    return ok;
}

#include "host/process.h"

#include <atomic>
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

void host_flush_process_write_buffers() {
    // The expedited private barrier interrupts every running thread of the process; without it
    // (old kernels) a full fence on this side is the best there is.
    static std::atomic<int> mode{-1};
    if (mode.load() < 0)
        mode.store(syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0 ? 1 : 0);
    if (mode.load() == 1 && syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0) return;
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

// A clockid_t can be negative: keep it shifted by one so that 0 means none.
uint64_t host_thread_cpu_clock_self() {
    clockid_t id;
    if (pthread_getcpuclockid(pthread_self(), &id) != 0) return 0;
    return static_cast<uint64_t>(static_cast<int64_t>(id)) + 1;
}

int64_t host_thread_cpu_time_us(uint64_t clock) {
    timespec ts;
    if (!clock || clock_gettime(static_cast<clockid_t>(static_cast<int64_t>(clock - 1)), &ts) != 0) return 0;
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void host_thread_cpu_clock_release(uint64_t) {}

#include <sys/prctl.h>

void host_thread_precise_timers() {
    constexpr unsigned long kSlackNs = 1000; // 1 µs
    prctl(PR_SET_TIMERSLACK, kSlackNs, 0, 0, 0);
}
