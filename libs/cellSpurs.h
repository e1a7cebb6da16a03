#pragma once
// cellSpurs: the context forms of its functions that take a ninth argument from the guest stack.
#include "spu/spurs/workload.h"
#include "src/core/calls/ppu_context.h"

// Runs the register form of the workload-attribute initialiser with r3 to r10; when that answers 0,
// stores the ninth argument (the low word of the doubleword at r1 + 112) as the attribute's maximum
// contention. The register form's answer stays in r3.
void _cellSpursWorkloadAttributeInitialize_ctx(PpuContext* ctx);
// The same for the initialiser without the leading underscore.
void cellSpursWorkloadAttributeInitialize_ctx(PpuContext* ctx);
