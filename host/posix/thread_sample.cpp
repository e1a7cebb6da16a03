// Thread sampling on Linux: a real-time signal whose handler saves the interrupted registers and
// parks on a futex until the sampler lets it go. No ptrace: a process cannot trace its own threads.
#include "host/thread_sample.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <linux/futex.h>
#include <mutex>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include "host/process.h"

namespace {

enum SampleState : uint32_t { IDLE, SENT, PARKED, RELEASED };
constexpr long kAnswerNs = 500 * 1000 * 1000;  // a thread that does not park by then is skipped

struct Slot {
    std::atomic<uint32_t> state{IDLE};
    std::atomic<int64_t> target{0};
    HostThreadRegs regs{};
};
Slot g_slot;
std::mutex g_sampler;  // one sample at a time
int g_signal = 0;

long futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* timeout) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, 0);
}

// Waits until the word leaves `value`; retries on EINTR. False on time-out (when given).
bool wait_while(std::atomic<uint32_t>* word, uint32_t value, long timeout_ns) {
    timespec deadline{};
    if (timeout_ns) {
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_nsec += timeout_ns;
        deadline.tv_sec += deadline.tv_nsec / 1000000000;
        deadline.tv_nsec %= 1000000000;
    }
    while (word->load() == value) {
        timespec left{}, now{};
        if (timeout_ns) {
            clock_gettime(CLOCK_MONOTONIC, &now);
            long long ns = (deadline.tv_sec - now.tv_sec) * 1000000000LL + deadline.tv_nsec - now.tv_nsec;
            if (ns <= 0) return false;
            left = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        }
        futex(word, FUTEX_WAIT_PRIVATE, value, timeout_ns ? &left : nullptr);
    }
    return true;
}

void wake(std::atomic<uint32_t>* word) { futex(word, FUTEX_WAKE_PRIVATE, 1, nullptr); }

// Runs on the sampled thread: async-signal-safe only (atomics and system calls). A thread claims
// the sample by swapping its id in the target for its negative, so a late signal from an abandoned
// sample, or one meant for another thread, finds nothing to claim.
void on_sample(int, siginfo_t*, void* uctx) {
    int saved_errno = errno;
    int64_t me = static_cast<int64_t>(syscall(SYS_gettid));
    if (g_slot.target.compare_exchange_strong(me, -me)) {
        auto* uc = static_cast<ucontext_t*>(uctx);
        g_slot.regs = {static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]),
                       static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]),
                       static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RBP])};
        g_slot.state.store(PARKED);
        wake(&g_slot.state);
        wait_while(&g_slot.state, PARKED, 0);
        g_slot.state.store(IDLE);
        wake(&g_slot.state);
    }
    errno = saved_errno;
}

void install_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_signal = SIGRTMIN + 4;
        struct sigaction sa{};
        sa.sa_sigaction = on_sample;
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&sa.sa_mask);
        sigaction(g_signal, &sa, nullptr);
    });
}

// Threads that block every signal (a renderer's workers do) would only let the sample time out:
// their mask says so beforehand.
bool blocks_sample_signal(uint64_t tid) {
    char path[64], line[128];
    std::snprintf(path, sizeof path, "/proc/self/task/%llu/status", static_cast<unsigned long long>(tid));
    FILE* f = std::fopen(path, "r");
    if (!f) return false;
    unsigned long long blocked = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "SigBlk: %llx", &blocked) == 1) break;
    std::fclose(f);
    return (blocked >> (g_signal - 1)) & 1;
}

const char* base_name(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

} // namespace

int host_thread_list(uint64_t* ids, int max) {
    DIR* d = opendir("/proc/self/task");
    if (!d) return 0;
    int n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] >= '0' && e->d_name[0] <= '9' && n < max) ids[n++] = std::strtoull(e->d_name, nullptr, 10);
    closedir(d);
    return n;
}

bool host_thread_sample(uint64_t tid, void (*while_stopped)(const HostThreadRegs*, void*), void* arg) {
    install_once();
    if (tid == host_thread_id() || blocks_sample_signal(tid)) return false;
    std::lock_guard<std::mutex> one_at_a_time(g_sampler);
    g_slot.target.store(static_cast<int64_t>(tid));
    g_slot.state.store(SENT);
    if (syscall(SYS_tgkill, getpid(), static_cast<pid_t>(tid), g_signal) != 0) {
        g_slot.state.store(IDLE);
        return false;
    }
    if (!wait_while(&g_slot.state, SENT, kAnswerNs)) {
        auto target = static_cast<int64_t>(tid);
        if (g_slot.target.compare_exchange_strong(target, 0)) {
            g_slot.state.store(IDLE);
            return false;
        }
        wait_while(&g_slot.state, SENT, 0);  // claimed just now: it is parking
    }
    HostThreadRegs regs = g_slot.regs;
    while_stopped(&regs, arg);
    g_slot.target.store(0);
    g_slot.state.store(RELEASED);
    wake(&g_slot.state);
    wait_while(&g_slot.state, RELEASED, 0);
    return true;
}

const char* host_thread_name_of(uint64_t tid, char* out, size_t out_len) {
    out[0] = 0;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%llu/comm", static_cast<unsigned long long>(tid));
    if (FILE* f = std::fopen(path, "r")) {
        if (std::fgets(out, static_cast<int>(out_len), f)) out[std::strcspn(out, "\n")] = 0;
        std::fclose(f);
    }
    return out;
}

void host_process_map_read(HostProcessMap* map) {
    map->module_count = map->region_count = 0;
    map->own = -1;
    map->own_code_lo = map->own_code_hi = 0;
    FILE* f = std::fopen("/proc/self/maps", "r");
    if (!f) return;
    const char* self = host_program_path();
    char line[4096];
    while (std::fgets(line, sizeof line, f)) {
        unsigned long lo, hi;
        char perms[8] = {};
        int path_at = 0;
        if (std::sscanf(line, "%lx-%lx %7s %*s %*s %*s %n", &lo, &hi, perms, &path_at) < 3) continue;
        char* path = line + path_at;
        path[std::strcspn(path, "\n")] = 0;
        // Each mapping stays a region of its own: a stack is never read past its own mapping.
        if (perms[0] == 'r' && map->region_count < HOST_MAP_REGIONS) map->readable[map->region_count++] = {lo, hi};
        if (path[0] != '/') continue;
        if (perms[2] == 'x' && std::strcmp(path, host_program_path()) == 0 && !map->own_code_lo) {
            map->own_code_lo = lo;
            map->own_code_hi = hi;
        }
        HostModuleSpan* m = map->module_count ? &map->modules[map->module_count - 1] : nullptr;
        if (m && std::strcmp(m->name, base_name(path)) == 0) {
            if (hi > m->end) m->end = hi;
            continue;
        }
        if (map->module_count == HOST_MAP_MODULES) continue;
        m = &map->modules[map->module_count];
        *m = {lo, hi, {}};
        std::snprintf(m->name, sizeof m->name, "%s", base_name(path));
        if (std::strcmp(path, self) == 0 && map->own < 0) map->own = map->module_count;
        map->module_count++;
    }
    std::fclose(f);
    if (!map->own_code_lo && map->own >= 0) {
        map->own_code_lo = map->modules[map->own].base;
        map->own_code_hi = map->modules[map->own].end;
    }
}

const HostModuleSpan* host_process_map_module(const HostProcessMap* map, uintptr_t a) {
    for (int i = 0; i < map->module_count; i++)
        if (a >= map->modules[i].base && a < map->modules[i].end) return &map->modules[i];
    return nullptr;
}

bool host_process_map_region(const HostProcessMap* map, uintptr_t a, uintptr_t* lo, uintptr_t* hi) {
    for (int i = 0; i < map->region_count; i++)
        if (a >= map->readable[i].lo && a < map->readable[i].hi) {
            *lo = map->readable[i].lo;
            *hi = map->readable[i].hi;
            return true;
        }
    return false;
}

bool host_module_is_system_library(const char* name) { return std::strncmp(name, "libc.so", 7) == 0; }

// The unwinder's own lookup: it hands back the covering function's start with the entry.
struct UnwindBases {
    void* tbase;
    void* dbase;
    void* func;
};
extern "C" const void* _Unwind_Find_FDE(void* pc, UnwindBases* bases);

uintptr_t host_function_start(uintptr_t pc) {
    UnwindBases bases{};
    if (!_Unwind_Find_FDE(reinterpret_cast<void*>(pc), &bases)) return 0;
    return reinterpret_cast<uintptr_t>(bases.func);
}
