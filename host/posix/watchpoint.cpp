/*
 * Sets hardware breakpoints on 4-byte words of one thread through perf events, and later tells
 * which of them raised a SIGTRAP. Arming records each aligned word in g_words and publishes
 * g_count last, once every event is open. The lookup compares a fault's address with those same
 * globals, so it reads only slots already filled.
 */
#include "host/watchpoint.h"

#include <fcntl.h>
#include <linux/hw_breakpoint.h>
#include <linux/perf_event.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "host/fault.h"

namespace {

constexpr uintptr_t kWordMask = ~uintptr_t{3};
std::atomic<uintptr_t> g_words[HOST_WATCH_SLOTS];
std::atomic<int> g_count{0};

} // namespace

int host_watch_arm(uint64_t thread, const uintptr_t* addresses, int count, bool reads, const char** why) {
    if (count > HOST_WATCH_SLOTS) count = HOST_WATCH_SLOTS;
    int fds[HOST_WATCH_SLOTS];
    for (int i = 0; i < count; i++) {
        perf_event_attr attr{};
        attr.type = PERF_TYPE_BREAKPOINT;
        attr.size = sizeof attr;
        attr.bp_type = reads ? HW_BREAKPOINT_RW : HW_BREAKPOINT_W;
        // Clearing the low two bits gives the alignment a 4-byte breakpoint needs: 0x1006 becomes
        // 0x1004, which covers 0x1004 to 0x1007.
        attr.bp_addr = addresses[i] & kWordMask;
        attr.bp_len = HW_BREAKPOINT_LEN_4;
        attr.sample_period = 1;
        attr.sample_type = PERF_SAMPLE_ADDR; // the signal carries the watched address
        attr.sigtrap = 1;
        // The kernel refuses sigtrap with EINVAL unless this is set too.
        attr.remove_on_exec = 1;
        attr.exclude_kernel = 1;
        attr.exclude_hv = 1;
        long fd =
            syscall(SYS_perf_event_open, &attr, static_cast<pid_t>(thread), -1, -1, PERF_FLAG_FD_CLOEXEC);
        if (fd < 0) {
            // Saved first, since the close calls below may overwrite errno.
            int e = errno;
            for (int j = 0; j < i; j++)
                close(fds[j]);
            if (why) *why = std::strerror(e);
            return e ? e : -1;
        }
        fds[i] = static_cast<int>(fd);
        g_words[i].store(attr.bp_addr);
    }
    // The events live as long as the process: their descriptors are never closed.
    g_count.store(count);
    if (why) *why = "ok";
    return 0;
}

int host_watch_slot_of(const HostFault* fault) {
    if (fault->kind != HOST_FAULT_BREAKPOINT || fault->code != SIGTRAP) return -1;
    int n = g_count.load();
    for (int i = 0; i < n; i++)
        if ((fault->data_address & kWordMask) == g_words[i].load()) return i;
    return -1;
}
