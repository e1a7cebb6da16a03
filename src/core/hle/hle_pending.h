#pragma once
// Shared handlers of the generated table.
#include "src/core/hle/hle_registry.h"

// The table's own do-nothing rows: the guest sees success.
uint64_t hle_return_zero(HLE_ARGS);
// Rows whose library is not built yet: each function is logged once under its library's tag (the
// dispatcher has recorded which one is running), and the guest sees success.
uint64_t hle_pending(HLE_ARGS);
void hle_pending_ctx(PpuContext* ctx);
