/*
 * Decides once, from environment variables, whether the game's camera is forced to 16:9 framing on
 * a console set to 4:3. Init resolves the guest addresses and makes a first install attempt;
 * install does nothing until detours can be placed, so it has to be called again later. Once
 * installed, the hooks hand the game's original function to the step functions, which change the
 * mode before the call or rewrite the aspect word after it.
 */
#include "src/platform/aspect_camera.h"

#include <cstdlib>
#include <cstring>

#include "display/picture_widening.h"
#include "src/core/calls/ppu_context.h"
#include "src/core/memory/hle_store.h"
#include "src/core/pending.h"
#include "src/core/process/env.h"
#include "src/platform/control_slots.h"
#include "src/platform/detour.h"
#include "src/platform/guest_diag.h"
#include "src/platform/qv_addr.h"

namespace {

// Inclusive bounds for a camera record pointer; starting at 1 rejects a null pointer.
constexpr uint32_t kRecordLow = 0x00000001, kRecordHigh = 0x1FFFFFFF;
constexpr uint32_t kLoggedTimes = 3;
// The ratio between the two aspects: 16/9 divided by 4/3 is again 4/3.
constexpr float kPictureWidening = 4.0f / 3.0f;
constexpr const char* kOnlineSuffix = " -- a game started for online play: the other PC must be on True 4:3 "
                                      "too, mixed settings do not stay in sync";

uint32_t g_setup = 0, g_set_mode = 0, g_pointer = 0;
bool g_done = false, g_installed = false;
PpuHostFunction g_setup_original = nullptr, g_set_mode_original = nullptr;
uint32_t g_kept_lines = 0, g_other_lines = 0, g_mode_lines = 0;

// True for the first three occasions of a message.
bool first_times(uint32_t* count) {
    if (*count >= kLoggedTimes) return false;
    ++*count;
    return true;
}

bool env_is(const char* name, const char* value) {
    const char* v = env_get(name);
    return v && std::strcmp(v, value) == 0;
}

bool env_set(const char* name) {
    const char* v = env_get(name);
    return v && *v;
}

bool console_4_3() {
    return env_is("PS3_VIDEO_ASPECT", "4:3") || env_is("PS3_VIDEO_ASPECT", "4_3") ||
           env_is("PS3_VIDEO_ASPECT", "43");
}

} // namespace

void game_aspect_camera_init() {
    g_setup = game_addr(aspect_us::CAMERA_SETUP, 1);
    g_set_mode = game_addr(aspect_us::CAMERA_SET_MODE, 1);
    g_pointer = game_addr(aspect_us::CAMERA_POINTER, 1);
    game_aspect_camera_install(); // detours are not ready yet: the first frame boundary decides
}

void game_aspect_camera_install() {
    if (g_done || !hook_detours_ready()) return;
    // Marked before the checks below, so the decision holds until a reset even when nothing gets
    // installed.
    g_done = true;
    if (!console_4_3()) return;
    bool online =
        env_set("QV_NET_MODE") || env_set("QV_CTL_DIR") || env_set("QV_FIGHT") || env_set("QV_FIGHT_FILE");
    if (!env_is("QV_ASPECT_CAMERA", "16:9")) {
        fight_log("aspect: True 4:3 with the game's own 4:3 camera%s", online ? kOnlineSuffix : "");
        return;
    }
    g_installed = hook_detour(g_setup, game_aspect_camera_setup_hook, &g_setup_original);
    // The second detour is tried only after the first succeeded; its failure is logged and leaves
    // the first one in place.
    if (g_installed && !hook_detour(g_set_mode, game_aspect_set_mode_hook, &g_set_mode_original))
        fight_log("aspect: 0x80F10 not detourable -- its camera set-ups keep the game's 4:3");
    if (g_installed) ld_set_picture_widening(kPictureWidening);
    fight_log("aspect: QV_ASPECT_CAMERA=16:9 (research) -- the camera keeps the 16:9 framing, the 3D picture "
              "is its "
              "middle 4:3; not safe for mixed online play: %s",
              g_installed ? "on" : "0x816D4 not detourable, the game's own camera");
}

void aspect_camera_setup(PpuContext* ctx, PpuHostFunction original) {
    // The original runs first, so that the aspect word it leaves behind is the one examined and
    // replaced.
    original(ctx);
    uint32_t record = game_peek32(g_pointer);
    if (record < kRecordLow || record > kRecordHigh) return;
    uint32_t bits = game_peek32(record + ASPECT_CAMERA_WORD);
    if (bits == ASPECT_BITS_16_9) return;
    if (bits == ASPECT_BITS_4_3) {
        // Compared and stored as raw float bits: 0x3FAAAAAB (about 1.3333) becomes 0x3FE38E39
        // (about 1.7778), with no rounding involved.
        hle_store_be32(record + ASPECT_CAMERA_WORD, ASPECT_BITS_16_9);
        if (first_times(&g_kept_lines))
            fight_log("aspect: camera set-up -> 16:9 framing kept (QV_ASPECT_CAMERA=16:9; HUD 4:3)");
        return;
    }
    if (first_times(&g_other_lines))
        fight_log("aspect: camera aspect 0x%08X is neither 4/3 nor 16/9 -- left as it is", bits);
}

void aspect_set_mode(PpuContext* ctx, PpuHostFunction original) {
    uint32_t mode = static_cast<uint32_t>(ctx->gpr[3]);
    // Only modes 0 and 2 are replaced, and before the call, so that the original finds the new
    // mode in gpr[3]; other values pass through.
    if (mode == 0 || mode == 2) {
        ctx->gpr[3] = 1;
        if (first_times(&g_mode_lines)) fight_log("aspect: set-mode(%u) -> 1 (16:9 camera)", mode);
    }
    original(ctx);
}

void game_aspect_camera_setup_hook(PpuContext* ctx) {
    aspect_camera_setup(ctx, g_setup_original);
}

void game_aspect_set_mode_hook(PpuContext* ctx) {
    aspect_set_mode(ctx, g_set_mode_original);
}

void game_aspect_camera_reset() {
    g_done = g_installed = false;
    g_kept_lines = g_other_lines = g_mode_lines = 0;
}
