// Garbage vertex-program microcode, constants and inputs through the processor's run of the
// program that always-left mirroring boxes HUD draws with, and the HUD rule over what comes out.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_bytes.h"
#include "live_draw/always_left.h"
#include "live_draw/vp_interpret.h"

namespace {

constexpr uint32_t kStartRange = RSX_VP_INSTRUCTIONS + 16; // a few starts past the store

struct Store {
    uint32_t ucode[RSX_VP_INSTRUCTIONS][4];
    uint32_t constants[RSX_VP_CONSTANTS][4];
    float in[LD_VP_INPUTS][4], out[LD_VP_OUTPUTS][4];
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::unique_ptr<Store> store = std::make_unique<Store>();
    Store& s = *store;
    std::memset(&s, 0, sizeof s);
    FuzzBytes in{data, size};
    const uint32_t start = in.take(2) % kStartRange;
    for (auto& v : s.in)
        for (float& x : v) {
            const uint32_t bits = in.take(4);
            std::memcpy(&x, &bits, 4);
        }
    for (uint32_t i = 0; i < 8 && in.left; i++)
        for (uint32_t& w : s.constants[in.take(2) % RSX_VP_CONSTANTS])
            w = in.take(4);
    // The rest is the program, from its start slot on.
    for (uint32_t i = start; i < RSX_VP_INSTRUCTIONS && in.left; i++)
        for (uint32_t& w : s.ucode[i])
            w = in.take(4);
    if (ld_vp_interpret(s.ucode, start, s.in, s.constants, s.out) != LD_VP_RAN) return 0;
    const float w = s.out[0][3];
    if (!(w > 0.0f)) return 0;
    const float x = s.out[0][0] / w, y = s.out[0][1] / w;
    if (!std::isfinite(x) || !std::isfinite(y)) return 0;
    always_left_hud_rule({x, -x, y, -y}, in.take(1));
    return 0;
}
