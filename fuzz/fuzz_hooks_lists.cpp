// The hook unit's settings as a user types them: any text gives ranges inside the 32-bit guest
// space, bounded decimal lists, field counts within their bounds and drain marks of ids 1 to 63.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_require.h"
#include "src/platform/hook_ranges.h"
#include "src/platform/hook_state.h"
#include "src/platform/rb_mode.h"
#include "src/platform/resim_cuts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    const char* t = text.c_str(); // stops at the first NUL, as an environment value does
    for (const HashRange& r : hook_parse_ranges(t))
        require(uint64_t{r.address} + r.length <= 0x100000000ull);
    uint32_t dropped = 0;
    std::vector<uint32_t> frames = hook_parse_decimal_list(t, HOOK_FRAME_LIST_MAX, &dropped);
    require(frames.size() <= HOOK_FRAME_LIST_MAX);
    require(dropped == 0 || frames.size() == HOOK_FRAME_LIST_MAX);
    uint32_t fields[3];
    int n = hook_scan_fields(t, ':', fields, 3);
    require(n >= 0 && n <= 3);
    uint8_t table[HOOK_DRAIN_SLOTS];
    hook_parse_drain(t, table);
    require(table[0] == 0);
    for (uint8_t marked : table)
        require(marked <= 1);
    // The rollback modes' lists: scripted presses and the cut and direct-call lists.
    for (const RbScriptPress& p : hook_rb_script_items(t))
        require(p.length <= UINT32_MAX);
    static CutSet set;
    set = CutSet{};
    cut_set_parse(&set, t);
    require(set.count <= CUT_SET_SLOTS);
    for (uint32_t slot : set.slot)
        require(slot == 0 || cut_set_find(set, slot));
    FrameBoundaryContext fbc;
    hook_read_hitch(t, &fbc);
    require(fbc.stall_min != 0 && fbc.stall_min <= fbc.stall_max);
    require(fbc.stall_countdown >= fbc.stall_min && fbc.stall_countdown <= fbc.stall_max);
    return 0;
}
