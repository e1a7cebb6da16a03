// The system libraries' answers to what the boot below them asks. A constant table: whole before
// the first static initialiser runs.
#include "libs/cellFs.h"
#include "libs/cellGame.h"
#include "libs/hle_overrides.h"
#include "src/core/libs_slots.h"

constinit const CoreLibsSlots core_libs_slots = {
    .init_from_paramsfo = cellGame_init_from_paramsfo,
    .register_runtime_overrides = hle_register_runtime_overrides,
    .register_cellfs = hle_register_cellfs,
};
