// A cmd.json as the launcher (or anyone who can write the control directory) leaves it: a command
// that is accepted has a seq, a word, strings without NUL and env names that are names, and every
// file variable it sets stays in the control directory; a refusal says why. The same text as
// QV_DF_FRESH_RANGES gives ranges inside guest memory, and its escaped form holds no control byte.
#include <cstddef>
#include <cstdint>
#include <string>

#include "control/boot_state.h"
#include "control/ctl_json.h"
#include "control/df_unit.h"
#include "fuzz/fuzz_require.h"
#include "netplay/command_paths.h"

namespace {

constexpr const char* kDir = "/ctl";
constexpr uint64_t kGuestSpace = 0x100000000ull;

void require_clean(const std::string& s) {
    require(s.find('\0') == std::string::npos);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fight_log_quiet = true;
    std::string text(reinterpret_cast<const char*>(data), size);
    CtlRead r = ctl_read_command(text, kDir);
    if (r.verdict == CTL_READ_REFUSED) require(!r.reason.empty());
    if (r.verdict == CTL_READ_COMMAND) {
        const ControlCommand& c = r.command;
        require(c.seq != 0 && !c.cmd.empty());
        require_clean(c.cmd);
        require_clean(c.match);
        for (const auto& [name, value] : c.env) {
            require(!name.empty() && name.find('=') == std::string::npos);
            require_clean(name);
            require_clean(value);
            std::string path;
            CtlPathVerdict v = ctl_path_from_command(kDir, name.c_str(), value.c_str(), &path);
            require(v != CTL_PATH_REFUSED);
            if (v == CTL_PATH_INSIDE && !path.empty()) require(path.compare(0, 5, "/ctl/") == 0);
        }
    }
    for (char ch : ctl_json_escape(text))
        require(static_cast<unsigned char>(ch) >= 0x20);
    for (const FreshRange& f : fight_parse_fresh_ranges(text.c_str(), "QV_DF_FRESH_RANGES"))
        require(uint64_t{f.address} + f.length <= kGuestSpace);
    return 0;
}
