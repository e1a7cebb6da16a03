// The debug tools' lists as the environment gives them, and a script file's text: every parser
// ends at its first malformed entry, keeps ranges, pokes and addresses inside guest memory and
// at most four watchpoints; a script's buttons are the OR of its entries.
#include <cstddef>
#include <cstdint>
#include <string>

#include "control/df_lists.h"
#include "control/df_unit.h"
#include "fuzz/fuzz_require.h"

namespace {

constexpr uint64_t kTops[] = {0x100000000ull, 0x20000000ull};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fight_log_quiet = true;
    std::string text(reinterpret_cast<const char*>(data), size);
    const char* t = text.c_str();
    auto script = fight_parse_script(t);
    uint16_t all = 0;
    for (const DfScriptEntry& e : script)
        all |= e.buttons;
    for (const DfScriptEntry& e : script)
        require((fight_script_buttons(script, e.frame) & ~all) == 0);
    std::string inline_source = "@" + text;
    require(fight_load_script(inline_source.c_str()).size() == script.size());
    for (const DfFrame& f : fight_parse_frames(t))
        require(f.kind <= DF_FRAME_AFTER_EACH);
    for (uint64_t top : kTops) {
        for (const DfRange& r : fight_parse_ranges(t, top, "range"))
            require(uint64_t{r.start} + r.length <= top);
        for (const DfPoke& k : fight_parse_pokes(t, top))
            require(uint64_t{k.address} + (k.width == 1 ? 1 : k.width == 2 ? 2 : 4) <= top);
        auto watch = fight_parse_addresses(t, top, DF_WATCHPOINTS_MAX, "watchpoint");
        require(watch.size() <= DF_WATCHPOINTS_MAX);
        for (uint32_t a : watch)
            require(uint64_t{a} + 4 <= top);
    }
    int64_t frames = fight_parse_frame_count(t, "frames");
    require(frames >= -1 && frames <= int64_t{UINT32_MAX});
    for (const DfFind& f : fight_parse_finds(t))
        require(!f.text.empty() && f.text.find(',') == std::string::npos);
    return 0;
}
