// Walks over a stopped thread's stack, bounded by the stack's own region.
#include "host/thread_sample.h"

#if defined(__linux__)
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#endif

namespace {
__attribute__((no_sanitize("address"))) uintptr_t plain_word(uintptr_t at) {
    return *reinterpret_cast<const volatile uintptr_t*>(at);
}
} // namespace

#if defined(__linux__)
// Read through the kernel: the region comes from a map read before the thread stopped, and a
// mapping gone since then answers 0 instead of a fault in the reading thread. Where the kernel
// refuses the call (a sandbox without it), plain reads.
uintptr_t host_stack_word(uintptr_t at) {
    static std::atomic<bool> refused{false};
    if (refused.load(std::memory_order_relaxed)) return plain_word(at);
    uintptr_t word = 0;
    iovec local{&word, sizeof word}, remote{reinterpret_cast<void*>(at), sizeof word};
    if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(sizeof word))
        return word;
    if (errno == ENOSYS || errno == EPERM) {
        refused.store(true, std::memory_order_relaxed);
        return plain_word(at);
    }
    return 0;
}

// One call for a whole run of words: a report scans up to megabytes of each stack, and a call a
// word cost most of its time. A read stops short at a page that cannot be read: its words are 0.
void host_stack_words(uintptr_t at, uintptr_t* out, size_t n) {
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    size_t done = 0;
    while (done < n) {
        iovec local{out + done, (n - done) * sizeof *out};
        iovec remote{reinterpret_cast<void*>(at + done * sizeof *out), local.iov_len};
        ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
        if (got < 0 && (errno == ENOSYS || errno == EPERM)) {
            for (; done < n; done++) out[done] = host_stack_word(at + done * sizeof *out);
            return;
        }
        done += got > 0 ? static_cast<size_t>(got) / sizeof *out : 0;
        uintptr_t next_page = ((at + done * sizeof *out) / page + 1) * page;
        for (; done < n && at + done * sizeof *out < next_page; done++) out[done] = 0;
    }
}
#else
uintptr_t host_stack_word(uintptr_t at) {
    return plain_word(at);
}

void host_stack_words(uintptr_t at, uintptr_t* out, size_t n) {
    for (size_t i = 0; i < n; i++) out[i] = plain_word(at + i * sizeof *out);
}
#endif

#if !defined(_WIN32)
int host_frame_walk(const HostThreadRegs* regs, const HostProcessMap* map, uintptr_t* out, int max) {
    int n = 0;
    if (max <= 0) return 0;
    out[n++] = regs->pc;
    uintptr_t lo, hi;
    if (!host_process_map_region(map, regs->sp, &lo, &hi)) return n;
    uintptr_t fp = regs->fp;
    while (n < max && fp >= regs->sp && fp % 8 == 0 && fp + 16 <= hi) {
        uintptr_t next = host_stack_word(fp), ret = host_stack_word(fp + 8);
        if (!ret) break;
        out[n++] = ret;
        if (next <= fp) break;
        fp = next;
    }
    return n;
}
#endif
