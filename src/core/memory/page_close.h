#pragma once
// Guest pages the runtime closes while the guest runs (a stack's guard page) close under one lock.
// A host copy that the guest did not ask for (a diagnostic poke, the debug console) holds the same
// lock from its open-page test to the end of its copy, so no page closes between the two.
#include <cstdint>
#include <mutex>

// Closes [addr, addr + bytes) of guest memory, or opens it again, under the lock.
bool vm_guard_pages_close(uint32_t addr, uint32_t bytes);
bool vm_guard_pages_reopen(uint32_t addr, uint32_t bytes);
// Held over an open-page test and the copy it allows; taken after the reply stream, never before.
std::mutex& vm_page_close_lock();
