// Linux keeps no cycle count per thread that every process may read; the thread's processor time
// at the counter's rate stands in. Reading that time is a system call (about 200 ns), so where the
// kernel lets a thread watch its own task clock, the time is carried forward on the time-stamp
// counter instead: the task clock's mapped page is rewritten at every switch of the thread, so
// while its sequence word is unchanged the thread has run without a break since the last system
// call and its processor time has grown by exactly the counter's ticks. The system call is made
// again only after a switch (a wait that slept, a preemption).
#include "host/thread.h"

#include <atomic>
#include <ctime>
#include <linux/perf_event.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "host/cpu.h"

namespace {

struct Anchor {
    const perf_event_mmap_page* page; // null: not watched (the kernel refused, or not yet asked)
    bool asked;
    int fd;
    uint32_t seq;    // the page's sequence word at the anchor; odd: no anchor
    uint64_t tsc;    // the counter at the anchor
    uint64_t cycles; // the thread's cycles at the anchor
    uint64_t last;   // the last answer: never less (steal time of a guest machine may make the counter
                     // run ahead of the kernel's account between two system calls)
};
// Trivially destructible, so the fast path pays no guard; the closer below is touched only once.
thread_local Anchor t_anchor{nullptr, false, -1, 1, 0, 0, 0};

struct AnchorCloser {
    ~AnchorCloser() {
        Anchor& a = t_anchor;
        if (a.page)
            munmap(const_cast<perf_event_mmap_page*>(a.page), static_cast<size_t>(sysconf(_SC_PAGESIZE)));
        if (a.fd >= 0) close(a.fd);
        a = {nullptr, true, -1, 1, 0, 0, 0};
    }
};
thread_local AnchorCloser t_closer;

uint32_t page_seq(const perf_event_mmap_page* page) {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(page->lock)).load(std::memory_order_acquire);
}

// The calling thread's own task clock, counting from now; false where the kernel refuses it
// (perf_event_paranoid, seccomp, no perf events).
bool watch(Anchor& a) {
    a.asked = true;
    perf_event_attr attr{};
    attr.size = sizeof attr;
    attr.type = PERF_TYPE_SOFTWARE;
    attr.config = PERF_COUNT_SW_TASK_CLOCK;
    attr.exclude_hv = 1;
    int fd = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
    if (fd < 0) return false;
    void* page = mmap(nullptr, static_cast<size_t>(sysconf(_SC_PAGESIZE)), PROT_READ, MAP_SHARED, fd, 0);
    if (page == MAP_FAILED) {
        close(fd);
        return false;
    }
    (void)&t_closer; // releases the page and the descriptor when the thread ends
    a.fd = fd;
    a.page = static_cast<const perf_event_mmap_page*>(page);
    return true;
}

uint64_t system_cycles(double hz) {
    timespec ts;
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
    return static_cast<uint64_t>((static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9) * hz);
}

} // namespace

uint64_t host_thread_cycles_self() {
    static const double hz = host_tsc_hz();
    if (hz <= 0) return 0;
    Anchor& a = t_anchor;
    uint64_t now;
    uint64_t tsc = host_tsc_now();
    // Read after the counter: a switch lands between instructions, so an unchanged word means the
    // counter was read before any switch since the anchor.
    if (a.page && page_seq(a.page) == a.seq) {
        now = a.cycles + (tsc - a.tsc);
    } else {
        if (!a.asked) watch(a);
        uint32_t seq = a.page ? page_seq(a.page) : 1;
        now = system_cycles(hz);
        tsc = host_tsc_now();
        // An anchor only when no switch came between the two reads of the sequence word.
        bool steady = a.page && (seq & 1) == 0 && page_seq(a.page) == seq;
        a.seq = steady ? seq : 1;
        a.tsc = tsc;
        a.cycles = now;
    }
    if (now < a.last) now = a.last;
    a.last = now;
    return now;
}

HostThreadStretch host_thread_stretch_begin() {
    uint64_t tsc = host_tsc_now();
    const Anchor& a = t_anchor;
    if (a.page && page_seq(a.page) == a.seq) return {tsc, a.cycles + (tsc - a.tsc), a.seq};
    uint64_t cycles = host_thread_cycles_self(); // anchors again where it can
    return {a.tsc, cycles, a.seq};
}

void host_thread_stretch_end(const HostThreadStretch& start, uint64_t* ticks, uint64_t* cycles) {
    uint64_t tsc = host_tsc_now();
    const Anchor& a = t_anchor;
    *ticks = tsc - start.tsc;
    // The anchor of the start still holds: the thread ran through, so its cycles are the ticks.
    if ((start.mark & 1) == 0 && a.page && a.seq == start.mark && page_seq(a.page) == start.mark) {
        *cycles = *ticks;
        return;
    }
    uint64_t now = host_thread_cycles_self();
    *cycles = now > start.cycles ? now - start.cycles : 0;
}
