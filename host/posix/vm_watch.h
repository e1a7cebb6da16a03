#pragma once
// Between the Linux reservation and the fault dispatcher: a write fault on a page that the
// protection-based write watch guards marks the page written and opens it. True when it was one.
#include <cstdint>

bool host_vm_watch_fault(uintptr_t address);
