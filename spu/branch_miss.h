#pragma once
// Targets that the dispatcher finds no translated function for, and its special cases.
#include <cstdint>

#include "spu/context.h"

// The result of the function it ends by calling, or 0 when it stopped the context.
uint64_t spu_branch_miss(SpuContext* ctx);
