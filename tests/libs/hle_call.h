#pragma once
// A register handler called as the dispatcher calls it: the arguments in r3 onwards, the rest 0.
#include <cstdint>

#include "src/core/hle/hle_registry.h"

template <typename... A> uint64_t call(HleHandler h, A... a) {
    uint64_t r[8] = {static_cast<uint64_t>(a)...};
    return h(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]);
}
