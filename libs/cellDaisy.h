#pragma once
// cellDaisy: fixed-size message pipes, kept as host ring buffers that neither push nor pop waits on.
#include <cstdint>

#include "src/core/hle/hle_registry.h"

constexpr uint32_t DAISY_PIPES = 32;
constexpr uint32_t DAISY_DEPTH_MAX = 256;
// A pipe's buffer larger than this is refused as memory the host will not give.
constexpr uint64_t DAISY_PIPE_BYTES_MAX = 0x1000000;

enum DaisyError : uint32_t {
    DAISY_EINVAL = 0x80410B03,
    DAISY_ENOMEM = 0x80410B04,  // no free pipe, or no memory for its buffer
    DAISY_EFULL = 0x80410B05,
    DAISY_EEMPTY = 0x80410B06,
};

// r3 attribute, r4 first word, r5 entry size, r6 depth: the attribute, in host byte order.
uint64_t cellDaisyPipeAttributeInitialize(HLE_ARGS);
// r4 where the pipe id goes, r5 attribute.
uint64_t cellDaisyCreatePipe(HLE_ARGS);
// r3 pipe id address.
uint64_t cellDaisyDestroyPipe(HLE_ARGS);
// r3 pipe id address, r4 the entry's source or destination.
uint64_t cellDaisyPipePush(HLE_ARGS);
uint64_t cellDaisyPipeTryPush(HLE_ARGS);
uint64_t cellDaisyPipePop(HLE_ARGS);
uint64_t cellDaisyPipeTryPop(HLE_ARGS);
// r3 pipe id address, r4 where the count goes.
uint64_t cellDaisyPipeGetCount(HLE_ARGS);
uint64_t cellDaisyPipeGetFreeCount(HLE_ARGS);
