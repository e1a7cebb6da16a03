#pragma once
// SPU thread events, mailboxes and signals: the system calls that bind SPU ports and queue numbers
// to lv2 event queues and write an SPU thread's mailbox, signals and local store, and the three
// hooks the SPU side calls (event send, mailbox delivery, event receive on stop).
#include <cstdint>

#include "spu/context.h"
#include "src/core/syscall/syscall_table.h"

// An inbound-mailbox write from the PPU side: appended while at most 3 words wait, else it
// replaces the newest one.
void spu_fifo_put_inbound(SpuWordFifo* q, uint32_t w);

int spu_event_send(SpuContext* ctx, uint32_t word);
void spu_mbox_deliver(uint32_t group_id, uint32_t spu_id, uint32_t is_interrupt, uint32_t word);
uint64_t spu_stop_receive_event(SpuContext* ctx);

void spu_lv2_register_events(Lv2SyscallTable* t);
