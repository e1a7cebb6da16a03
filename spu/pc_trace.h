#pragma once
// The SPU program-counter trace: one line per interpreted instruction, to SPU_TRACE_FILE or to
// standard error under SPU_TRACE, at most SPU_TRACE_MAX lines.
#include <cstdint>

#include "spu/context.h"

void spu_pc_trace(SpuContext* ctx, uint32_t pc);
// Opens `path` as the trace's destination; false (and standard error stays the destination) when
// it cannot be opened.
bool spu_pc_trace_open(const char* path);
