#pragma once
// The lockstep scheduler's points in the driver and the channels. The scheduler is not built:
// it is never armed and every context runs ungated.
#include "spu/context.h"

inline bool spu_lockstep_enabled() { return false; }
inline void spu_lockstep_enter(SpuContext*) {}
inline void spu_lockstep_leave(SpuContext*) {}
inline void spu_lockstep_quantum(SpuContext*) {}
inline void spu_lockstep_block(SpuContext*) {}
inline void spu_lockstep_resume(SpuContext*) {}
