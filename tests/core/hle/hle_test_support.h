#pragma once
// The generated table, registered once per test process as the boot registers it.
#include "src/core/hle/hle_dispatch.h"

inline void test_hle_table() {
    [[maybe_unused]] static const bool registered = (ppu_hle_init(), true);
}
