#pragma once
// Bookkeeping versions of the system library's interrupt-tag functions: they hand out and take
// back numbers only. Register handlers: r3..r10 in, the value for r3 out.
#include <cstdint>

uint64_t sys_interrupt_tag_create(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7,
                                  uint64_t r8, uint64_t r9, uint64_t r10);
uint64_t sys_interrupt_tag_destroy(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7,
                                   uint64_t r8, uint64_t r9, uint64_t r10);
uint64_t sys_interrupt_thread_establish(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7,
                                        uint64_t r8, uint64_t r9, uint64_t r10);
uint64_t sys_interrupt_thread_disestablish(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7,
                                           uint64_t r8, uint64_t r9, uint64_t r10);
