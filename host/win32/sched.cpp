/*
 * Reads the processor layout, power state and clock speeds of the machine, and applies scheduling
 * settings to the calling thread or to the process. Many system calls are looked up by name at run
 * time, and setters built that way mostly answer -1 for a missing call, 0 for a refused one and 1
 * for success. The layout is built in order: the CPU set records first, then level 3 cache sizes
 * matched to them, then the core count. Clock sampling goes through one shared query, which has to
 * be opened before a sample can succeed.
 */
#include "host/sched.h"

#include <windows.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "host/win32/thread_timer.h"

namespace {

constexpr DWORD kCpuSetRecordMin = 24;   // through the scheduling-class byte
constexpr DWORD kCpuSetTypeCpuSet = 0;
constexpr unsigned kDescriptionUnits = 64;
constexpr ULONG kThrottleVersion = 1;
constexpr ULONG kThrottleExecutionSpeed = 0x1;
constexpr ULONG kThrottleIgnoreTimerResolution = 0x4;
constexpr int kProcessorInformation = 11;  // CallNtPowerInformation's processor power records
constexpr int kMaxProcessors = 256;
constexpr DWORD kPdhFormatDouble = 0x200;
// Statuses 0 and 1 both mark a usable value; the sampler rejects anything greater.
constexpr DWORD kPdhStatusValid = 1;
constexpr unsigned kPlanNameUnits = 128;
constexpr unsigned kPlanNameCap = 160;
constexpr GUID kPowerSaverScheme = {0xA1841308, 0x3541, 0x4FAB, {0xBC, 0x81, 0xF7, 0x15, 0x56, 0xF2, 0x0B, 0x4A}};

// Records and arguments of calls that the cross compiler's headers do not declare, laid out as
// the system documents them.
struct PowerThrottlingState {
    ULONG version, control_mask, state_mask;
};
struct ProcessorPowerInformation {
    ULONG number, max_mhz, current_mhz, mhz_limit, max_idle_state, current_idle_state;
};
struct PdhValue {
    DWORD status;
    double value;
};

// Without load, the module must already be in the process, as kernel32.dll is. A module loaded
// here stays loaded, so a pointer kept in a static stays valid. A missing module and a missing
// export both give null, which callers have to test.
template <typename F> F resolve(const char* module, const char* name, bool load = false) {
    HMODULE m = load ? LoadLibraryA(module) : GetModuleHandleA(module);
    return m ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name))) : nullptr;
}

using GetCpuSetsFn = BOOL(WINAPI*)(void*, ULONG, PULONG, HANDLE, ULONG);
using SetCpuSetsFn = BOOL(WINAPI*)(HANDLE, const ULONG*, ULONG);
using SetThreadInfoFn = BOOL(WINAPI*)(HANDLE, int, LPVOID, DWORD);
using SetProcessInfoFn = BOOL(WINAPI*)(HANDLE, int, LPVOID, DWORD);
using SetDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
using AvSetFn = HANDLE(WINAPI*)(LPCSTR, LPDWORD);
using PowerInfoFn = LONG(WINAPI*)(int, PVOID, ULONG, PVOID, ULONG);
using ActiveSchemeFn = DWORD(WINAPI*)(HKEY, GUID**);
using FriendlyNameFn = DWORD(WINAPI*)(HKEY, const GUID*, const GUID*, const GUID*, UCHAR*, DWORD*);
using PdhOpenFn = LONG(WINAPI*)(LPCWSTR, DWORD_PTR, HANDLE*);
using PdhAddFn = LONG(WINAPI*)(HANDLE, LPCWSTR, DWORD_PTR, HANDLE*);
using PdhCollectFn = LONG(WINAPI*)(HANDLE);
using PdhValueFn = LONG(WINAPI*)(HANDLE, DWORD, LPDWORD, PdhValue*);

// The control mask names the policy being set and the state mask gives its value, so eco sends 1
// and 1, and normal speed sends 1 and 0. Clearing the control bit as well would hand the choice
// back to the system instead of turning throttling off.
int throttle_state(bool eco) {
    static auto set = resolve<SetThreadInfoFn>("kernel32.dll", "SetThreadInformation");
    if (!set) return -1;
    PowerThrottlingState s{kThrottleVersion, kThrottleExecutionSpeed, eco ? kThrottleExecutionSpeed : 0};
    return set(GetCurrentThread(), ThreadPowerThrottling, &s, sizeof s) ? 1 : 0;
}

// Calls fn with every record of one relation of the logical-processor information.
template <typename Fn> void each_processor_record(LOGICAL_PROCESSOR_RELATIONSHIP relation, Fn fn) {
    DWORD len = 0;
    // Called without a buffer just for its length: the call fails but stores the number of bytes
    // needed in len.
    GetLogicalProcessorInformationEx(relation, nullptr, &len);
    if (!len) return;
    auto* buf = static_cast<BYTE*>(std::malloc(len));
    // Records differ in length, so the walk steps by the Size stored in the current record and not
    // by sizeof.
    if (buf && GetLogicalProcessorInformationEx(relation, reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(buf), &len))
        for (DWORD at = 0; at < len; at += reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(buf + at)->Size)
            fn(*reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(buf + at));
    std::free(buf);
}

// Writes into the CPU sets already stored in m, so those have to be filled first. A set that no
// level 3 cache covers keeps the l3_kb it had.
void l3_sizes(SchedMachine* m) {
    each_processor_record(RelationCache, [m](const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX& r) {
        if (r.Cache.Level != 3 || r.Cache.GroupMask.Group != 0) return;
        // Bit n of the cache's mask stands for logical processor n, so a mask of 0xF0 gives its
        // size to processors 4 to 7. The test against 64 comes first because shifting a 64-bit
        // mask by 64 or more is undefined. A cache of 33554432 bytes is stored as 32768 KB.
        for (int i = 0; i < m->set_count; ++i)
            if (m->sets[i].logical_processor < 64 && (r.Cache.GroupMask.Mask >> m->sets[i].logical_processor & 1))
                m->sets[i].l3_kb = r.Cache.CacheSize / 1024;
    });
}

void core_count(SchedMachine* m, uint64_t affinity) {
    each_processor_record(RelationProcessorCore, [m, affinity](const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX& r) {
        // One record is one core, counted once if at least one of its logical processors is in
        // affinity: a core with mask 0b11 and affinity 0b01 adds one. The smt flag is taken from
        // all cores, inside affinity or not.
        if (r.Processor.GroupMask[0].Group == 0 && (r.Processor.GroupMask[0].Mask & affinity)) ++m->cores;
        if (r.Processor.Flags & LTP_PC_SMT) m->smt = true;
    });
}

// The processor power records of every processor, or 0 when the call is missing.
int processor_power(ProcessorPowerInformation* out) {
    static auto call = resolve<PowerInfoFn>("powrprof.dll", "CallNtPowerInformation", true);
    // The count is capped because out is filled with n records; callers must provide room for
    // kMaxProcessors of them.
    int n = std::min<int>(static_cast<int>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS)), kMaxProcessors);
    if (!call || n <= 0) return 0;
    ULONG size = static_cast<ULONG>(n * sizeof *out);
    // Status 0 is success; a refused call reports no records, just like a missing one.
    return call(kProcessorInformation, nullptr, 0, out, size) == 0 ? n : 0;
}

// Joins the halves into one count of 100 ns units: high 1 and low 5 give 4294967301.
uint64_t filetime(const FILETIME& f) { return uint64_t{f.dwHighDateTime} << 32 | f.dwLowDateTime; }

// An open performance query, its two counters and the two entry points that sampling needs, kept
// together so a sample does no lookups.
struct ClockQuery {
    HANDLE query, performance, frequency;
    PdhCollectFn collect;
    PdhValueFn value;
};
// Zeroed until host_cpu_clock_open succeeds; the null query is how the sampler knows that nothing
// is open.
ClockQuery g_clock{};

} // namespace

void host_sched_read_machine(SchedMachine* m) {
    *m = {};
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) m->affinity = process;
    m->active = system;
    static auto get = resolve<GetCpuSetsFn>("kernel32.dll", "GetSystemCpuSetInformation");
    ULONG len = 0;
    // With no buffer the call just reports the size it needs. len stays 0 when the function is
    // missing, so a non-null buf below also proves that get is non-null.
    if (get) get(nullptr, 0, &len, GetCurrentProcess(), 0);
    BYTE* buf = len ? static_cast<BYTE*>(std::malloc(len)) : nullptr;
    if (buf && get(buf, len, &len, GetCurrentProcess(), 0)) {
        // At least 8 bytes must remain, since the size and type are read before the record's
        // length is known.
        for (ULONG at = 0; at + 8 <= len && m->set_count < HOST_CPU_SETS_MAX;) {
            DWORD size, type;
            std::memcpy(&size, buf + at, 4);
            std::memcpy(&type, buf + at + 4, 4);
            // A size of 0 would keep the walk at the same record forever, and a size past len
            // would carry it outside the buffer.
            if (size < 8 || at + size > len) break;
            WORD group;
            std::memcpy(&group, buf + at + 12, 2);
            // A record of another type, a short one or one from another processor group is stepped
            // over and does not end the walk. Group 0 alone is kept because the masks matched
            // against these sets cover a single group.
            if (type == kCpuSetTypeCpuSet && size >= kCpuSetRecordMin && group == 0) {
                SchedCpuSet& s = m->sets[m->set_count++];
                // Fields are taken by byte offset, and the wider ones through memcpy so that no
                // alignment is assumed.
                std::memcpy(&s.id, buf + at + 8, 4);
                s.logical_processor = buf[at + 14];
                s.core = buf[at + 15];
                s.cache_group = buf[at + 16];
                s.efficiency_class = buf[at + 18];
                s.scheduling_class = buf[at + 20];
            }
            at += size;
        }
    }
    std::free(buf);
    // Has to follow the loop above, since it looks up the sets stored there.
    l3_sizes(m);
    // When the process mask could not be read it is 0 and would match no core, so the system's
    // mask takes its place.
    core_count(m, m->affinity ? m->affinity : m->active);
}

void host_sched_thread_begin() {}

bool host_sched_set_priority(int priority) { return SetThreadPriority(GetCurrentThread(), priority) != 0; }

// A failed read comes back as THREAD_PRIORITY_ERROR_RETURN inside the same int, so callers must
// tell it from a real priority.
int host_sched_get_priority() { return GetThreadPriority(GetCurrentThread()); }

// The ids are the system's CPU set ids, as stored in SchedCpuSet::id, and not logical processor
// numbers.
int host_sched_set_thread_cpu_sets(const uint32_t* ids, int count) {
    static auto set = resolve<SetCpuSetsFn>("kernel32.dll", "SetThreadSelectedCpuSets");
    if (!set) return -1;
    return set(GetCurrentThread(), reinterpret_cast<const ULONG*>(ids), static_cast<ULONG>(count)) ? 1 : 0;
}

// Sets the default for threads of the process that have no selection of their own; one made with
// host_sched_set_thread_cpu_sets takes precedence.
int host_sched_set_process_cpu_sets(const uint32_t* ids, int count) {
    static auto set = resolve<SetCpuSetsFn>("kernel32.dll", "SetProcessDefaultCpuSets");
    if (!set) return -1;
    return set(GetCurrentProcess(), reinterpret_cast<const ULONG*>(ids), static_cast<ULONG>(count)) ? 1 : 0;
}

int host_sched_set_ideal_processor(int lp) {
    // The call returns the previous ideal processor, so 0 is a success and just -1 means failure.
    return SetThreadIdealProcessor(GetCurrentThread(), static_cast<DWORD>(lp)) != static_cast<DWORD>(-1) ? 1 : 0;
}

int host_sched_set_thread_throttle(bool eco) { return throttle_state(eco); }

int host_sched_process_throttle_off() {
    static auto set = resolve<SetProcessInfoFn>("kernel32.dll", "SetProcessInformation");
    if (!set) return -1;
    // Both policies are named in the control mask and left clear in the state mask, which turns
    // both off: no slowed execution, and timer resolution requests are honoured.
    PowerThrottlingState s{kThrottleVersion, kThrottleExecutionSpeed | kThrottleIgnoreTimerResolution, 0};
    if (set(GetCurrentProcess(), ProcessPowerThrottling, &s, sizeof s)) return 1;
    // A system that does not know the timer policy refuses the whole request, so the second try
    // asks for execution speed alone.
    s.control_mask = kThrottleExecutionSpeed;
    return set(GetCurrentProcess(), ProcessPowerThrottling, &s, sizeof s) ? 1 : 0;
}

bool host_sched_set_priority_class(int level) {
    // Levels below 2, negative ones included, all give above normal; no level leads back to the
    // normal class.
    return SetPriorityClass(GetCurrentProcess(), level >= 2 ? HIGH_PRIORITY_CLASS : ABOVE_NORMAL_PRIORITY_CLASS) != 0;
}

int host_sched_join_media_task(const char* task) {
    static auto join = resolve<AvSetFn>("avrt.dll", "AvSetMmThreadCharacteristicsA", true);
    if (!join) return -1;
    // The index must be 0 when a thread first joins a task; the call writes the task's index back.
    DWORD index = 0;
    return join(task, &index) ? 1 : 0;
}

bool host_sched_set_description(const char* utf8) {
    static auto set = resolve<SetDescriptionFn>("kernel32.dll", "SetThreadDescription");
    if (!set) return false;
    // A name that does not fit, or does not convert, gives an empty description.
    wchar_t wide[kDescriptionUnits];
    // The length of -1 converts the terminator too, so at most 63 UTF-16 units of text fit.
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, wide, kDescriptionUnits) <= 0) wide[0] = 0;
    return SUCCEEDED(set(GetCurrentThread(), wide));
}

bool host_power_status(HostPowerStatus* out) {
    SYSTEM_POWER_STATUS s;
    if (!GetSystemPowerStatus(&s)) return false;
    // The system's 255 for unknown, like other unexpected values, becomes -1.
    out->ac = s.ACLineStatus == 1 ? 1 : s.ACLineStatus == 0 ? 0 : -1;
    // The flag is compared whole and not bit by bit, because 255 for unknown also contains the 128
    // bit. Other values are charge bits, such as 9 for high and charging, and mean that a battery
    // is present.
    out->battery = s.BatteryFlag == 128 ? HOST_BATTERY_NONE : s.BatteryFlag == 255 ? HOST_BATTERY_UNKNOWN : HOST_BATTERY_PRESENT;
    // An unknown charge is reported as 255, which fails the range test and becomes -1.
    out->percent = s.BatteryLifePercent <= 100 ? s.BatteryLifePercent : -1;
    out->saver = (s.Reserved1 & 1) != 0;  // the system status flag: bit 0 is the battery saver
    return true;
}

bool host_power_plan_is_saver() {
    static auto active = resolve<ActiveSchemeFn>("powrprof.dll", "PowerGetActiveScheme", true);
    GUID* scheme = nullptr;
    if (!active || active(nullptr, &scheme) != 0 || !scheme) return false;
    bool saver = IsEqualGUID(*scheme, kPowerSaverScheme);
    // The system allocates the GUID and the caller frees it, so the comparison has to come before
    // this.
    LocalFree(scheme);
    return saver;
}

bool host_power_plan_name(char* out, size_t cap) {
    static auto active = resolve<ActiveSchemeFn>("powrprof.dll", "PowerGetActiveScheme", true);
    static auto name = resolve<FriendlyNameFn>("powrprof.dll", "PowerReadFriendlyName", true);
    GUID* scheme = nullptr;
    if (!active || !name || active(nullptr, &scheme) != 0 || !scheme) return false;
    wchar_t wide[kPlanNameUnits] = {};
    // One unit is held back from the zeroed array so that a terminator remains whatever is
    // written: of its 256 bytes, 254 are offered.
    DWORD size = sizeof wide - sizeof(wchar_t);
    bool ok = name(nullptr, scheme, nullptr, nullptr, reinterpret_cast<UCHAR*>(wide), &size) == 0;
    LocalFree(scheme);
    char utf8[kPlanNameCap];
    int n = ok ? WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8, sizeof utf8, nullptr, nullptr) : 0;
    // n includes the terminator, so 1 is an empty name and 0 a failed read or conversion. Either
    // way out is left untouched.
    if (n <= 1) return false;
    std::snprintf(out, cap, "%s", utf8);
    return true;
}

bool host_cpu_name(char* out, size_t cap) {
    char name[128];
    DWORD size = sizeof name;
    // Just a string value is accepted, and RegGetValueA makes sure it is terminated, so name can
    // be printed directly. A name too long for the array fails the call.
    if (RegGetValueA(HKEY_LOCAL_MACHINE, "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", "ProcessorNameString",
                     RRF_RT_REG_SZ, nullptr, name, &size) != ERROR_SUCCESS)
        return false;
    std::snprintf(out, cap, "%s", name);
    return true;
}

bool host_cpu_clock_limits(uint32_t* max_mhz, uint32_t* limit_mhz) {
    // Static to keep 256 records of 24 bytes, 6144 bytes in all, off the stack.
    static ProcessorPowerInformation info[kMaxProcessors];
    int n = processor_power(info);
    uint32_t max = 0, limit = 0;
    for (int i = 0; i < n; ++i) {
        max = std::max<uint32_t>(max, info[i].max_mhz);
        // Keeps the lowest limit and skips zeros: limits of 3600, 0 and 2400 give 2400. Without
        // the test of limit itself, its starting 0 would beat every reading.
        if (info[i].mhz_limit && (!limit || info[i].mhz_limit < limit)) limit = info[i].mhz_limit;
    }
    *max_mhz = max;
    *limit_mhz = limit;
    // With no records both outputs have been set to 0, and the result is false.
    return max > 0;
}

int host_cpu_count() { return static_cast<int>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS)); }

bool host_cpu_times(uint64_t* system_busy, uint64_t* process) {
    FILETIME idle, kernel, user, created, exited, pkernel, puser;
    if (!GetSystemTimes(&idle, &kernel, &user) ||
        !GetProcessTimes(GetCurrentProcess(), &created, &exited, &pkernel, &puser))
        return false;
    // The system's kernel time includes its idle time.
    *system_busy = filetime(kernel) + filetime(user) - filetime(idle);
    *process = filetime(pkernel) + filetime(puser);
    return true;
}

bool host_cpu_clock_open() {
    auto open = resolve<PdhOpenFn>("pdh.dll", "PdhOpenQueryW", true);
    auto add = resolve<PdhAddFn>("pdh.dll", "PdhAddEnglishCounterW", true);
    // Built in a local and copied to g_clock after the last step, so the sampler does not see a
    // partly opened query.
    ClockQuery q{};
    q.collect = resolve<PdhCollectFn>("pdh.dll", "PdhCollectQueryData", true);
    q.value = resolve<PdhValueFn>("pdh.dll", "PdhGetFormattedCounterValue", true);
    if (!open || !add || !q.collect || !q.value || open(nullptr, 0, &q.query) != 0) return false;
    // The English counter paths work whatever the system's language. The collection at the end
    // gives counters that compare two readings their first one, ready for the first sample.
    if (add(q.query, L"\\Processor Information(_Total)\\% Processor Performance", 0, &q.performance) != 0 ||
        add(q.query, L"\\Processor Information(_Total)\\Processor Frequency", 0, &q.frequency) != 0 ||
        q.collect(q.query) != 0)
        return false;
    g_clock = q;
    return true;
}

// The first counter is a percentage of the nominal frequency and can pass 100 when the processor
// boosts: 120 with a base of 3000 MHz means about 3600 MHz.
bool host_cpu_clock_sample(double* percent, double* base_mhz) {
    if (!g_clock.query || g_clock.collect(g_clock.query) != 0) return false;
    PdhValue p{}, f{};
    // Both values must be valid before either output is written.
    if (g_clock.value(g_clock.performance, kPdhFormatDouble, nullptr, &p) != 0 || p.status > kPdhStatusValid ||
        g_clock.value(g_clock.frequency, kPdhFormatDouble, nullptr, &f) != 0 || f.status > kPdhStatusValid)
        return false;
    *percent = p.value;
    *base_mhz = f.value;
    return true;
}

bool host_hires_wait(uint64_t us) {
    HANDLE timer = host_thread_timer();
    if (!timer) return false;
    LARGE_INTEGER due;
    // A negative due time is relative and counts 100 ns units, so 500 us becomes -5000. Capping us
    // before the multiplication keeps the product within a signed 64-bit value.
    due.QuadPart = -static_cast<LONGLONG>(std::min<uint64_t>(us, INT64_MAX / 10) * 10);
    if (!SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) return false;
    return WaitForSingleObject(timer, INFINITE) == WAIT_OBJECT_0;
}

void host_cpu_relax() { _mm_pause(); }

// Gives way to another thread that is ready on this processor, and returns at once if there is
// none; host_cpu_relax merely pauses and keeps the processor.
void host_yield() { SwitchToThread(); }
