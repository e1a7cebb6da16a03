/*
 * Reads processor layout, clocks, load and power state from /sys, /proc and system calls, and
 * steers how the process's threads are scheduled. host_sched_read_machine fills a SchedMachine
 * from per-processor files, with defaults where a file gives nothing. Thread priorities are nice
 * values offset from g_base_nice, read once at start-up, and kNice serves both setting and reading
 * back. Process-wide changes go through every_task, which walks the thread list, because Linux
 * applies affinity, nice values and clamps to one thread at a time.
 */
#include "host/sched.h"

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "host/posix/sched_sysfs.h"

namespace {

constexpr const char* kCpuDir = "/sys/devices/system/cpu";
constexpr unsigned kPathCap = 160;
constexpr unsigned kLineCap = 256;
// Stands for a cache id that could not be read; processors without one therefore share a single
// cache group.
constexpr uint64_t kNoKey = ~uint64_t{0};
constexpr double kSameClassRatio = 1.10;  // preferred cores boost a few per cent: still one class
constexpr unsigned kThreadNameCap = 16;   // Linux keeps 15 bytes of a thread name
constexpr int kRealtimePriority = 1;
constexpr uint32_t kUclampFull = 1024;
constexpr uint32_t kUclampEco = 512;
constexpr uint64_t k100nsPerSecond = 10000000;
constexpr unsigned long kTimerSlackNs = 1;

// The kernel's sched_setattr argument (its first version), and the flags that keep the policy and
// its parameters while only the utilisation clamps change.
struct KernelSchedAttr {
    uint32_t size, policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime, deadline, period;
    uint32_t util_min, util_max;
};
static_assert(sizeof(KernelSchedAttr) == 56);
constexpr uint64_t kKeepPolicy = 0x08, kKeepParams = 0x10, kClampMin = 0x20, kClampMax = 0x40;

// Windows thread priorities to nice values; 15 is the round-robin real-time class instead.
struct NiceOf {
    int priority, nice;
};
constexpr NiceOf kNice[] = {{-2, 10}, {-1, 5}, {0, 0}, {1, -5}, {2, -10}};
constexpr int kPriorityTimeCritical = 15;

bool cpu_file(unsigned cpu, const char* leaf, char* out) {
    char path[kPathCap];
    std::snprintf(path, sizeof path, "%s/cpu%u/%s", kCpuDir, cpu, leaf);
    return sysfs_read_line(path, out, kLineCap);
}

bool cpu_number(unsigned cpu, const char* leaf, uint64_t* v) {
    char line[kLineCap];
    return cpu_file(cpu, leaf, line) && sysfs_parse_u64(line, v);
}

// The index of `key` in a table of first appearances, adding it when new.
uint8_t index_of(uint64_t* keys, int* count, uint64_t key) {
    for (int i = 0; i < *count; ++i)
        if (keys[i] == key) return static_cast<uint8_t>(i);
    // A full table gives its last index to further keys, which keeps the result usable as a
    // subscript below HOST_CPU_SETS_MAX.
    if (*count >= HOST_CPU_SETS_MAX) return HOST_CPU_SETS_MAX - 1;
    keys[*count] = key;
    return static_cast<uint8_t>((*count)++);
}

void online_cpus(SysfsCpuSet* out) {
    char line[kLineCap];
    char path[kPathCap];
    std::snprintf(path, sizeof path, "%s/online", kCpuDir);
    if (sysfs_read_line(path, line, sizeof line) && sysfs_parse_cpu_list(line, out)) return;
    *out = {};
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    for (long c = 0; c < n && c < SYSFS_CPUS; ++c) out->word[c / 64] |= uint64_t{1} << (c % 64);
}

// Efficiency classes: the hybrid processor's own lists, else the maximum clocks.
void efficiency_classes(SchedMachine* m, const uint64_t* max_khz) {
    char line[kLineCap];
    SysfsCpuSet big;
    // The atom file only has to be readable: its contents go unused, and a processor not in the
    // core list gets class 0.
    if (sysfs_read_line("/sys/devices/cpu_core/cpus", line, sizeof line) && sysfs_parse_cpu_list(line, &big) &&
        sysfs_read_line("/sys/devices/cpu_atom/cpus", line, sizeof line)) {
        for (int i = 0; i < m->set_count; ++i) m->sets[i].efficiency_class = big.has(m->sets[i].id) ? 1 : 0;
        return;
    }
    uint64_t sorted[HOST_CPU_SETS_MAX];
    int n = 0;
    for (int i = 0; i < m->set_count; ++i)
        if (max_khz[i]) sorted[n++] = max_khz[i];
    std::sort(sorted, sorted + n);
    for (int i = 0; i < m->set_count; ++i) {
        uint8_t cls = 0;
        uint64_t base = n ? sorted[0] : 0;
        // Walks the sorted clocks up to this processor's own and steps up a class at each one more
        // than 10% above the current base. Clocks of 3000000, 5000000 and 5200000 give 0, 1 and 1:
        // 5000000 passes 3300000 and becomes the base, and 5200000 stays under 5500000. A
        // processor with no known clock does not enter the loop and keeps class 0.
        for (int k = 0; k < n && sorted[k] <= max_khz[i]; ++k)
            if (sorted[k] > base * kSameClassRatio) {
                base = sorted[k];
                cls = static_cast<uint8_t>(std::min(cls + 1, 255));
            }
        m->sets[i].efficiency_class = cls;
    }
}

pid_t own_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The process's own nice value as it was started: normal priority is relative to it.
const int g_base_nice = getpriority(PRIO_PROCESS, 0);

int set_affinity(pid_t tid, const uint32_t* ids, int count) {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Ids of CPU_SETSIZE or more are dropped; if none remain, the kernel refuses the empty mask
    // and the result is 0.
    for (int i = 0; i < count; ++i)
        if (ids[i] < CPU_SETSIZE) CPU_SET(ids[i], &set);
    return sched_setaffinity(tid, sizeof set, &set) == 0 ? 1 : 0;
}

// Runs fn on every thread of the process; 1 when it succeeded on all of them that still exist.
template <typename Fn> int every_task(Fn fn) {
    DIR* d = opendir("/proc/self/task");
    if (!d) return 0;
    int ok = 1;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
        // A thread can end between readdir and fn, which then fails with ESRCH. fn must leave
        // errno from its failed call in place for this test.
        if (!fn(tid) && errno != ESRCH) ok = 0;
    }
    closedir(d);
    return ok;
}

// Utilisation clamps: -1 when the kernel has none, 0 refused, 1 set.
int set_uclamp(pid_t tid, uint32_t max) {
    // Zeroing leaves util_min at 0, so any floor is removed and max alone bounds the thread.
    KernelSchedAttr a{};
    a.size = sizeof a;
    a.flags = kKeepPolicy | kKeepParams | kClampMin | kClampMax;
    a.util_max = max;
    if (syscall(SYS_sched_setattr, tid, &a, 0) == 0) return 1;
    // A refusal for lack of rights is 0; other errors, such as ENOSYS from a kernel without the
    // call, give -1. errno stays as it was for every_task to inspect.
    return errno == EPERM || errno == EACCES ? 0 : -1;
}

bool power_supply_file(const char* name, const char* leaf, char* out) {
    char path[kPathCap + 256];
    std::snprintf(path, sizeof path, "/sys/class/power_supply/%s/%s", name, leaf);
    return sysfs_read_line(path, out, kLineCap);
}

// The frequencies (kHz) of every online processor in one file of its cpufreq folder.
template <typename Fn> void each_cpufreq(const char* leaf, Fn fn) {
    SysfsCpuSet online;
    online_cpus(&online);
    char name[kPathCap];
    for (unsigned c = 0; c < SYSFS_CPUS; ++c) {
        uint64_t v;
        std::snprintf(name, sizeof name, "cpufreq/%s", leaf);
        // Processors that are offline or lack the file are skipped, so fn may not run at all.
        if (online.has(c) && cpu_number(c, name, &v)) fn(v);
    }
}

} // namespace

void host_sched_read_machine(SchedMachine* m) {
    *m = {};
    cpu_set_t aff;
    // affinity and active are 64-bit masks: processors from 64 up do not show in them, though they
    // can still get entries in sets.
    if (sched_getaffinity(0, sizeof aff, &aff) == 0)
        for (int c = 0; c < 64; ++c)
            if (CPU_ISSET(c, &aff)) m->affinity |= uint64_t{1} << c;
    SysfsCpuSet online;
    online_cpus(&online);
    m->active = online.word[0];
    uint64_t core_keys[HOST_CPU_SETS_MAX], cache_keys[HOST_CPU_SETS_MAX], max_khz[HOST_CPU_SETS_MAX] = {};
    int cores = 0, caches = 0;
    for (unsigned c = 0; c < SYSFS_CPUS && m->set_count < HOST_CPU_SETS_MAX; ++c) {
        if (!online.has(c)) continue;
        SchedCpuSet& s = m->sets[m->set_count];
        // cpu_number leaves its target untouched when a file cannot be read, so these values
        // double as the fallbacks.
        uint64_t package = 0, core = c, cache = kNoKey, size = 0, perf = 0;
        cpu_number(c, "topology/physical_package_id", &package);
        if (!cpu_number(c, "topology/core_id", &core)) core = c | uint64_t{1} << 31;  // unknown: a core of its own
        cpu_number(c, "cache/index3/id", &cache);
        char line[kLineCap];
        if (cpu_file(c, "cache/index3/size", line)) sysfs_parse_size_kb(line, &size);
        cpu_number(c, "acpi_cppc/highest_perf", &perf);
        cpu_number(c, "cpufreq/cpuinfo_max_freq", &max_khz[m->set_count]);
        s.id = c;
        s.logical_processor = static_cast<uint8_t>(c);
        // Core ids can repeat between packages, so the package goes in the upper half of the key.
        // The shift binds before the xor: package 1, core 5 gives 4294967296 ^ 5 = 4294967301.
        s.core = index_of(core_keys, &cores, package << 32 ^ core);
        s.cache_group = index_of(cache_keys, &caches, cache);
        s.scheduling_class = static_cast<uint8_t>(std::min<uint64_t>(perf, 255));
        s.l3_kb = static_cast<uint32_t>(std::min<uint64_t>(size, UINT32_MAX));
        ++m->set_count;
    }
    efficiency_classes(m, max_khz);
    int per_core[HOST_CPU_SETS_MAX] = {};
    uint64_t a = m->affinity ? m->affinity : m->active;
    for (int i = 0; i < m->set_count; ++i) {
        if (++per_core[m->sets[i].core] > 1) m->smt = true;
        if (m->sets[i].logical_processor < 64 && (a >> m->sets[i].logical_processor & 1) &&
            per_core[m->sets[i].core] == 1)
            ++m->cores;
    }
}

void host_sched_thread_begin() {
    pid_t tid = own_tid();
    sched_param p{};
    // A new thread inherits its creator's policy and nice value; this tries to put both back, so
    // that one started by a raised or real-time thread begins at normal.
    if (sched_getscheduler(tid) != SCHED_OTHER) sched_setscheduler(tid, SCHED_OTHER, &p);
    setpriority(PRIO_PROCESS, static_cast<id_t>(tid), g_base_nice);  // may be refused below a lowered creator
}

bool host_sched_set_priority(int priority) {
    pid_t tid = own_tid();
    if (priority == kPriorityTimeCritical) {
        rlimit limit;
        // SCHED_RR needs a real-time limit of at least 1; a limit of 0 is answered here, before
        // the policy is touched.
        if (getrlimit(RLIMIT_RTPRIO, &limit) != 0 || limit.rlim_cur < kRealtimePriority) return false;
        sched_param p{};
        p.sched_priority = kRealtimePriority;
        return sched_setscheduler(tid, SCHED_RR, &p) == 0;
    }
    // With a base nice of 5, priority 1 becomes 5 - 5 = 0 and priority -1 becomes 10. A priority
    // not in the table falls through to false.
    for (const NiceOf& n : kNice)
        if (n.priority == priority) return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), g_base_nice + n.nice) == 0;
    return false;
}

int host_sched_get_priority() {
    pid_t tid = own_tid();
    if (sched_getscheduler(tid) == SCHED_RR) return kPriorityTimeCritical;
    // getpriority can return -1 as a real nice value, so only errno, cleared first, tells a
    // failure.
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid)) - g_base_nice;
    if (errno) return 0;
    // The nearest of the table's values.
    const NiceOf* best = &kNice[0];
    // An offset of 3 is 2 away from 5 and 3 away from 0, so it reads as priority -1.
    for (const NiceOf& n : kNice)
        if (std::abs(n.nice - nice) < std::abs(best->nice - nice)) best = &n;
    return best->priority;
}

int host_sched_set_thread_cpu_sets(const uint32_t* ids, int count) { return set_affinity(own_tid(), ids, count); }

int host_sched_set_process_cpu_sets(const uint32_t* ids, int count) {
    return every_task([&](pid_t tid) { return set_affinity(tid, ids, count) == 1; });
}

int host_sched_set_ideal_processor(int) { return -1; }

int host_sched_set_thread_throttle(bool eco) { return set_uclamp(own_tid(), eco ? kUclampEco : kUclampFull); }

int host_sched_process_throttle_off() {
    // Tried on the calling thread first: every_task answers only 0 or 1, so a kernel without
    // clamps must be told apart here.
    int r = set_uclamp(own_tid(), kUclampFull);
    if (r != 1) return r;
    return every_task([](pid_t tid) { return set_uclamp(tid, kUclampFull) == 1; });
}

bool host_sched_set_priority_class(int level) {
    // The new value overwrites what host_sched_set_priority gave single threads. With a base of 0,
    // level 1 gives -5 and level 2 or more gives -10, which host_sched_get_priority then reads as
    // 1 and 2.
    int nice = g_base_nice + (level >= 2 ? -10 : -5);
    return every_task([&](pid_t tid) { return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0; }) == 1;
}

int host_sched_join_media_task(const char*) { return -1; }

bool host_sched_set_description(const char* utf8) {
    char name[kThreadNameCap];
    std::strncpy(name, utf8, sizeof name - 1);
    name[sizeof name - 1] = 0;
    return pthread_setname_np(pthread_self(), name) == 0;
}

bool host_power_status(HostPowerStatus* out) {
    *out = {-1, HOST_BATTERY_NONE, -1, false};
    DIR* d = opendir("/sys/class/power_supply");
    if (!d) return true;
    bool mains_seen = false, mains_online = false;
    char line[kLineCap];
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.' || !power_supply_file(e->d_name, "type", line)) continue;
        // The reads below reuse line and overwrite it, so the type must be compared before the
        // next file is read.
        if (!std::strcmp(line, "Mains")) {
            mains_seen = true;
            uint64_t online = 0;
            if (power_supply_file(e->d_name, "online", line) && sysfs_parse_u64(line, &online) && online)
                mains_online = true;
        } else if (!std::strcmp(line, "Battery")) {
            // A mouse's or a pad's battery says so in its scope; it does not make a laptop.
            if (power_supply_file(e->d_name, "scope", line) && !std::strcmp(line, "Device")) continue;
            out->battery = HOST_BATTERY_PRESENT;
            uint64_t pct;
            if (power_supply_file(e->d_name, "capacity", line) && sysfs_parse_u64(line, &pct) && pct <= 100)
                out->percent = static_cast<int>(pct);
        }
    }
    closedir(d);
    if (mains_seen) out->ac = mains_online ? 1 : 0;
    return true;
}

bool host_power_plan_is_saver() {
    char line[kLineCap];
    return sysfs_read_line("/sys/firmware/acpi/platform_profile", line, sizeof line) && !std::strcmp(line, "low-power");
}

bool host_power_plan_name(char* out, size_t cap) {
    return sysfs_read_line("/sys/firmware/acpi/platform_profile", out, cap);
}

bool host_cpu_name(char* out, size_t cap) {
    FILE* f = std::fopen("/proc/cpuinfo", "r");
    if (!f) return false;
    char line[kLineCap];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "model name", 10) != 0) continue;
        const char* colon = std::strchr(line, ':');
        if (!colon) continue;
        std::snprintf(out, cap, "%s", colon + 1);
        out[std::strcspn(out, "\n")] = 0;
        found = true;
    }
    std::fclose(f);
    return found;
}

bool host_cpu_clock_limits(uint32_t* max_mhz, uint32_t* limit_mhz) {
    uint64_t max = 0, limit = 0;
    each_cpufreq("cpuinfo_max_freq", [&](uint64_t khz) { max = std::max(max, khz); });
    // The lowest nonzero cap wins, while max above keeps the highest clock. Caps of 4000000 and
    // 2500000 kHz give a limit of 2500.
    each_cpufreq("scaling_max_freq", [&](uint64_t khz) {
        if (khz && (!limit || khz < limit)) limit = khz;
    });
    *max_mhz = static_cast<uint32_t>(std::min<uint64_t>(max / 1000, UINT32_MAX));
    *limit_mhz = static_cast<uint32_t>(std::min<uint64_t>(limit / 1000, UINT32_MAX));
    return max > 0;
}

int host_cpu_count() { return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)); }

bool host_cpu_times(uint64_t* system_busy, uint64_t* process) {
    FILE* f = std::fopen("/proc/stat", "r");
    if (!f) return false;
    unsigned long long v[8] = {};
    int n = std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                        &v[6], &v[7]);
    std::fclose(f);
    long hz = sysconf(_SC_CLK_TCK);
    timespec t;
    // Four fields are enough, as those not read stay 0 in v. At 100 ticks per second, 250 busy
    // ticks become 250 * 10000000 / 100 = 25000000 units, or 2.5 s.
    if (n < 4 || hz <= 0 || clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t) != 0) return false;
    // user, nice, system, irq, softirq and steal; idle and I/O wait are not busy.
    uint64_t busy = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
    *system_busy = busy * k100nsPerSecond / static_cast<uint64_t>(hz);
    *process = static_cast<uint64_t>(t.tv_sec) * k100nsPerSecond + static_cast<uint64_t>(t.tv_nsec) / 100;
    return true;
}

bool host_cpu_clock_open() {
    double percent, mhz;
    return host_cpu_clock_sample(&percent, &mhz);
}

bool host_cpu_clock_sample(double* percent, double* base_mhz) {
    uint64_t sum = 0, count = 0, base = 0;
    each_cpufreq("scaling_cur_freq", [&](uint64_t khz) {
        sum += khz;
        ++count;
    });
    each_cpufreq("base_frequency", [&](uint64_t khz) { base = std::max(base, khz); });
    if (!base) each_cpufreq("cpuinfo_max_freq", [&](uint64_t khz) { base = std::max(base, khz); });
    // Clocks of 4500000 and 3000000 average 3750000; over a base of 3000000 that is 125%, so
    // values above 100 are possible. The outputs are untouched on failure.
    if (!count || !base) return false;
    *percent = static_cast<double>(sum) / static_cast<double>(count) * 100.0 / static_cast<double>(base);
    *base_mhz = static_cast<double>(base) / 1000.0;
    return true;
}

bool host_hires_wait(uint64_t us) {
    // The default slack of 50 µs would stretch every short sleep by a quarter of 200 µs.
    static thread_local bool precise = prctl(PR_SET_TIMERSLACK, kTimerSlackNs) == 0;
    (void)precise;
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    // Whole seconds are split off first to keep ns small. From tv_nsec 700000000, a wait of
    // 1500000 µs gives ns = 700000000 + 500000000 = 1200000000: 1 + 1 seconds are added and
    // tv_nsec becomes 200000000.
    uint64_t ns = static_cast<uint64_t>(deadline.tv_nsec) + us % 1000000 * 1000;
    deadline.tv_sec += static_cast<time_t>(us / 1000000 + ns / 1000000000);
    deadline.tv_nsec = static_cast<long>(ns % 1000000000);
    int r;
    // The deadline is absolute, so a wait cut short by a signal resumes with the same end and does
    // not grow.
    while ((r = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr)) == EINTR) {
    }
    return r == 0;
}

void host_cpu_relax() { _mm_pause(); }

void host_yield() { sched_yield(); }
