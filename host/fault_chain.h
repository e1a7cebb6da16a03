#pragma once
// The ordered chain of fault handlers that each target's dispatcher walks. It is never edited in
// place: row n holds the chain after its n-th addition, and adding publishes the next row. A
// dispatcher walks the current row without a lock, so a fault on one thread while another adds a
// handler (the write guard arms while other threads run) never finds it half shifted.
#include "host/fault.h"

constexpr int HOST_FAULT_CHAIN_MAX = 16;

struct HostFaultChain {
    int count;
    HostFaultHandler handlers[HOST_FAULT_CHAIN_MAX];
};

const HostFaultChain* host_fault_chain_current();
// Publishes the chain with `handler` at its head or tail; false (and a line) when it is full.
bool host_fault_chain_add(HostFaultHandler handler, bool first);
