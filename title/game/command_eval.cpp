// The command evaluator: run directly by the main loop once a frame, through an entry of its own
// (detour_entries.S) that the compiler can neither inline nor reshape. It counts its calls.
#include "title/game/functions.h"

extern "C" [[gnu::used]] void title_command_eval_body(PpuContext*) {
    constexpr uint32_t kRuns = title::kGameState + 4 * title::GW_EVAL_RUNS;
    vm_write32(kRuns, vm_read32(kRuns) + 1);
}
