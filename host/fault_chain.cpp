/*
 * Copies the current chain into the next row of a static table with the new handler inserted, then
 * publishes that row through an atomic pointer.
 */
#include "host/fault_chain.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace {
HostFaultChain g_rows[HOST_FAULT_CHAIN_MAX + 1];
std::atomic<const HostFaultChain*> g_current{&g_rows[0]};
std::mutex g_add_lock;
} // namespace

const HostFaultChain* host_fault_chain_current() {
    return g_current.load(std::memory_order_acquire);
}

bool host_fault_chain_add(HostFaultHandler handler, bool first) {
    std::lock_guard<std::mutex> lock(g_add_lock);
    const HostFaultChain* cur = g_current.load(std::memory_order_relaxed);
    if (cur->count >= HOST_FAULT_CHAIN_MAX) {
        std::fprintf(stderr, "[host] fault handler chain full (%d handlers)\n", HOST_FAULT_CHAIN_MAX);
        return false;
    }
    HostFaultChain* next = &g_rows[cur->count + 1];
    int at = first ? 0 : cur->count;
    // Adding first to two handlers puts the new one in slot 0 and the old ones in 1 and 2.
    for (int i = 0, j = 0; i <= cur->count; i++)
        next->handlers[i] = i == at ? handler : cur->handlers[j++];
    next->count = cur->count + 1;
    // Release pairs with the acquire load, so whoever sees the row also sees its handlers and
    // count.
    g_current.store(next, std::memory_order_release);
    return true;
}
