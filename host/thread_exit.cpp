/*
 * Keeps a thread's exit functions as a linked stack with its head in the thread slot: registering
 * pushes in front, running calls and frees from the head.
 */
#include "host/thread_exit.h"

#include <new>

#include "host/thread.h"

namespace {
struct ExitEntry {
    void (*fn)(void*);
    void* arg;
    ExitEntry* next;
};
} // namespace

bool host_thread_at_exit(void (*fn)(void*), void* arg) {
    auto* e = new (std::nothrow) ExitEntry{fn, arg, static_cast<ExitEntry*>(host_thread_exit_slot_get())};
    if (!e) return false;
    if (host_thread_exit_slot_set(e)) return true;
    delete e;
    return false;
}

void host_thread_exit_run(void* head) {
    while (head) {
        for (auto* e = static_cast<ExitEntry*>(head); e;) {
            ExitEntry* next = e->next;
            e->fn(e->arg);
            delete e;
            e = next;
        }
        // Functions just run may have registered more; the slot is cleared before those are freed.
        head = host_thread_exit_slot_get();
        if (head) host_thread_exit_slot_set(nullptr);
    }
}
