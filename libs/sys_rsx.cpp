// sys_rsx: the library row of the RSX driver. The system calls themselves are installed into the
// system-call table when it is filled; a guest cannot hand over a host table, so the row only
// answers.
#include "src/core/hle/hle_registry.h"

uint64_t sys_rsx_init(HLE_ARGS) {
    return 0;
}
