#pragma once
// A fuzz target's property check: a broken one is a crash the fuzzer keeps.
#include <cstdlib>

inline void require(bool holds) {
    if (!holds) std::abort();
}
