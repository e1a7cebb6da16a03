#pragma once
// SPU interrupts taken between driver steps, and the per-step hooks.
#include <cstdint>

#include "spu/context.h"

// The function to call for this step: `fn`, or the dispatcher at the handler's vector when an
// interrupt is taken.
SpuLiftedFn spu_irq_take(SpuContext* ctx, SpuLiftedFn fn);
// 1 when the dispatch at pc completes an interrupt return (registers restored; may leave to the
// taking frame or restart the driver), else 0.
int spu_irq_return(SpuContext* ctx);
// Interrupt takes to skip after a list stall-and-notify event (SPU_SN_DEFER).
int32_t spu_sn_defer();
bool spu_irq_trace_on();

// Whether the per-step hooks are on; computed and cached on first use.
bool spu_step_hooks_enabled();
// -1 until computed, then 0 or 1: the driver's per-step test.
int spu_step_hooks_state();
// The per-step hook; may halt the SPU.
void spu_step_hook(SpuContext* ctx, SpuLiftedFn fn);
