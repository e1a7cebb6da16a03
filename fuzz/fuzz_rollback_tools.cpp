// The rollback tools' settings as a user types them: the access tracer's range, the write-fault
// tracer's pairs and address filter, the kernel-object tracer's level, the pose dump list and frame
// limit, the profiler's interval, the test harness's numbers and the rollback loop's trace windows. Any text
// gives a bounded answer.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_require.h"
#include "rollback/access_tracer.h"
#include "rollback/hex_pairs.h"
#include "rollback/kernel_trace.h"
#include "rollback/net_loop.h"
#include "rollback/profiler.h"
#include "rollback/shadow_pose.h"
#include "rollback/test_harness.h"
#include "rollback/write_fault_tracer.h"

namespace {
const char* g_text = nullptr;
const char* every_setting(const char*) {
    return g_text;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    const char* t = text.c_str(); // stops at the first NUL, as an environment value does
    uint32_t start = 0, length = 0;
    if (rb_rft_parse(t, &start, &length)) require(length != 0);
    RbWftConfig c = rb_wft_parse(t);
    require(c.ranges.size() <= RB_WFT_RANGES);
    require(!c.diff || c.ranges.size() == 1);
    require(rb_wft_addr_parse(t) % 4 == 0);
    require(rb_parse_hex_pairs(t, RB_WFT_RANGES).size() <= RB_WFT_RANGES);
    int level = rb_ktrace_level(t);
    require(level == 0 || level >= 1);
    rb_shadow_dump_has(t, 0);
    rb_shadow_dump_has(t, 120);
    rb_shadow_frame_limit(t);
    int64_t us = rb_prof_interval_us(t);
    require(us >= RB_PROF_INTERVAL_MIN_US && us <= RB_PROF_INTERVAL_MAX_US);
    uint32_t frame = 0, count = 0;
    rb_net_parse_frame_count(t, &frame, &count);
    require(count >= 1 && frame + count >= frame);
    g_text = t;
    RbTestSettings s = rb_test_settings(every_setting);
    require(s.save_every >= 1 && s.resim >= 1 && s.wft_frames >= 1);
    require(s.stage >= -1);
    return 0;
}
