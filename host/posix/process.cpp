/*
 * Wraps POSIX and Linux calls behind plain functions for the environment, process and thread ids,
 * CPU time, exit, module lookup and memory use. Failed queries for times, modules, the program
 * path and memory give false, 0 or an empty string. Both ways to exit run host_run_exit_quiesce
 * before anything is torn down.
 */
#include "host/process.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <execinfo.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

const char* host_getenv(const char* name) { return std::getenv(name); }

void host_setenv(const char* name, const char* value) {
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

// environ ends in a null pointer, so a caller counts up from 0 and stops at the first null.
const char* host_environment_entry(int i) { return environ[i]; }

uint64_t host_process_id() { return static_cast<uint64_t>(getpid()); }

uint64_t host_thread_id() { return static_cast<uint64_t>(syscall(SYS_gettid)); }

namespace {
uint64_t ticks_100ns(const timeval& t) {
    // 1.5 s arrives as tv_sec 1 and tv_usec 500000: 10000000 + 5000000 = 15000000 ticks.
    return static_cast<uint64_t>(t.tv_sec) * 10000000u + static_cast<uint64_t>(t.tv_usec) * 10u;
}
} // namespace

bool host_cpu_split(HostCpuSplit* out) {
    rusage p{}, t{};
    // On failure out is left untouched.
    if (getrusage(RUSAGE_SELF, &p) != 0 || getrusage(RUSAGE_THREAD, &t) != 0) return false;
    *out = {ticks_100ns(p.ru_stime), ticks_100ns(p.ru_utime), ticks_100ns(t.ru_stime), ticks_100ns(t.ru_utime)};
    return true;
}

// Linux timers are already fine-grained; there is no resolution to raise.
void host_timer_resolution_1ms() {}

void host_message_box_error(const char* caption, const char* text) {
    std::fprintf(stderr, "%s\n%s\n", caption, text);
    std::fflush(stderr);
}
void host_message_box_warning(const char* caption, const char* text) { host_message_box_error(caption, text); }

void host_exit_now(int code) {
    host_run_exit_quiesce();
    // _exit skips the atexit handlers and the stdio flush, so buffered output would be lost
    // without these two calls.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
}

// The runtime library's exit: its handlers run ours, and the sanitizers' leak check runs after them.
[[noreturn]] void host_exit(int code) {
    host_run_exit_quiesce();
    std::exit(code);
}

const char* host_program_path() {
    static char path[4096];
    if (!path[0]) {
        // readlink writes no terminator, so one byte is held back for it; a failure leaves the
        // path empty and the next call tries again.
        ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
        path[n > 0 ? n : 0] = 0;
    }
    return path;
}

int host_backtrace(void** frames, int max) { return backtrace(frames, max); }

uintptr_t host_module_base_of(const void* addr) {
    Dl_info info;
    if (!dladdr(addr, &info) || !info.dli_fbase) return 0;
    return reinterpret_cast<uintptr_t>(info.dli_fbase);
}

const char* host_module_file_of(const void* addr, char* out, size_t out_len) {
    Dl_info info;
    const char* path = dladdr(addr, &info) && info.dli_fname ? info.dli_fname : "";
    const char* slash = std::strrchr(path, '/');
    std::snprintf(out, out_len, "%s", slash ? slash + 1 : path);
    return out;
}

uintptr_t host_program_base() { return host_module_base_of(reinterpret_cast<const void*>(&host_program_base)); }

uint64_t host_resident_bytes() {
    unsigned long long size = 0, resident = 0;
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    int got = std::fscanf(f, "%llu %llu", &size, &resident);
    std::fclose(f);
    // statm counts pages: 5000 resident pages of 4096 bytes give 20480000.
    return got == 2 ? resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

bool host_stderr_is_terminal() { return isatty(2) == 1; }
