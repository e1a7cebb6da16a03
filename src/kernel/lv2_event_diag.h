#pragma once
// Diagnostics and answering switches of the event-queue receive and the port send: log lines,
// guest stack dumps, push statistics, and the switches that answer a receive on chosen queues.
#include <cstdint>

#include "src/core/calls/ppu_context.h"

// Before the receive's checks: the verbose line and the PS3_WAITBT / WAITBT_EVERY dumps.
void lv2_evt_diag_receive(const PpuContext* ctx, uint32_t q);
// The answering switches: true when one answered the receive (its result is 0).
bool lv2_evt_answer_receive(const PpuContext* ctx, uint32_t q, uint64_t timeout, bool empty);
// Before the send's checks: the PS3_EVT_SEND_STACK dump and the verbose line.
void lv2_evt_diag_send(const PpuContext* ctx, uint32_t port, uint64_t data1, uint64_t data2, uint64_t data3);
// PS3_EVQSTAT: one push into queue `q` counted, the statistics printed every so many pushes.
void lv2_evt_count_push(uint32_t q);
