// The session settings as a user types them (QV_TEST_SKIP_PRESS, QV_NET_START, QV_NET_ROUNDS),
// the call tracer's list (QV_RB_CALLTRACE, never more than its 192 slots)
// and a match id (QV_NET_MATCH) or reason written into the result object: every text gives values
// in their bounds and an object of at most 640 bytes whose match id keeps only its safe letters.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_require.h"
#include "src/platform/call_trace.h"
#include "src/platform/result_files.h"
#include "src/platform/session_glue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    const char* t = text.c_str(); // stops at the first NUL, as an environment value does
    int32_t press[2] = {-7, -7};
    if (hook_parse_skip_press(t, press)) {
        require(press[0] >= -1 && press[1] >= -1);
    } else {
        require(press[0] == -7 && press[1] == -7);
    }
    uint32_t frame = 11;
    int32_t mode = hook_parse_start(t, 0, &frame);
    require(mode >= 0 && mode <= 2);
    require(mode == 2 || frame == 11);
    int32_t rounds = hook_parse_rounds(t);
    require(rounds >= 0 && rounds <= 5);
    std::vector<uint32_t> traced = hook_calltrace_parse(t, HOOK_CALLTRACE_SLOTS);
    require(traced.size() <= HOOK_CALLTRACE_SLOTS);
    require(traced.size() <= text.size());
    HookResult r{"null", 1, 2, t, 60, true, 0x1234, 61};
    std::string object = hook_result_json(r, t, 0, 60.0);
    require(object.size() <= HOOK_RESULT_MAX);
    require(object.rfind("{\"match\": ", 0) == 0);
    size_t id_end = object.find(',');
    require(id_end != std::string::npos);
    std::string id = object.substr(10, id_end - 10);
    if (id != "null") {
        require(id.size() >= 2 && id.front() == '"' && id.back() == '"');
        for (size_t i = 1; i + 1 < id.size(); i++) {
            char c = id[i];
            require((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                    c == '.' || c == '_');
        }
    }
    return 0;
}
