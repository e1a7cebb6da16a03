/*
 * Writes both fighters' poses, a box around them and a projection block into guest memory once a
 * frame, in that order, since the box is fitted to the new poses and the projection is computed
 * from the box. tools_begin must have set the player pointers and pose blocks first. The bodies at
 * the end take their arguments from r3 on and answer in r3, with file work passed to the cellFs
 * library.
 */
#include "title/game/title_tools.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "title/game/system.h"

namespace title {

namespace {

constexpr uint32_t kPointSpread = 24;        // pixels between a pose's points
constexpr uint32_t kInflateLimit = 0x100000; // the most one call unpacks
constexpr float kEyeHeight = 300.0f, kEyeDistance = 900.0f;

float get_float(uint32_t a) {
    return std::bit_cast<float>(vm_read32(a));
}
void put_float(uint32_t a, float v) {
    vm_write32(a, std::bit_cast<uint32_t>(v));
}
uint32_t block_of(uint32_t n) {
    return kPoseBlocks + kPoseBlockBytes * n;
}
uint32_t low32(uint64_t v) {
    return static_cast<uint32_t>(v);
}
uint64_t library(PpuContext* ctx, const char* name, std::initializer_list<uint64_t> args) {
    return library_call(ctx, nid_of(name), args);
}

// The current buffer becomes the previous one and the new pose goes into the other.
void pose_frame(uint32_t n) {
    uint32_t block = block_of(n);
    // The names are those after the swap: with A current and B previous, B becomes current and is
    // overwritten, while A keeps the last pose as previous.
    uint32_t current = vm_read32(block + kPosePrevious), previous = vm_read32(block + kPoseCurrent);
    vm_write32(block + kPoseCurrent, current);
    vm_write32(block + kPosePrevious, previous);
    float x = get_float(kPadFighters[n] + PF_X), y = get_float(kPadFighters[n] + PF_Y);
    for (uint32_t p = 0; p < 6; p++) {
        // Odd points stand 24 pixels to the side, and each point 24 further along y: point 3 lands
        // at x + 24, y + 72. The third word is the fighter's number.
        put_float(current + kPosePoints[p], x + static_cast<float>(p % 2 * kPointSpread));
        put_float(current + kPosePoints[p] + 4, y + static_cast<float>(p * kPointSpread));
        put_float(current + kPosePoints[p] + 8, static_cast<float>(n));
    }
}

// The eye above the fighters' middle, looking at it, and the box's extent unfitted.
void aim_box() {
    // Fighters at x 100 and 500 give a middle of 300, so the eye is at (300, 300, 900). The
    // direction is target minus eye and is not normalised.
    float mid = (get_float(kPadFighters[0] + PF_X) + get_float(kPadFighters[1] + PF_X)) / 2;
    const float eye[3] = {mid, kEyeHeight, kEyeDistance}, target[3] = {mid, 0, 0},
                dir[3] = {0, -kEyeHeight, -kEyeDistance};
    for (uint32_t i = 0; i < 3; i++) {
        put_float(kShadowBox + kShadowEye + 4 * i, eye[i]);
        put_float(kShadowBox + kShadowTarget + 4 * i, target[i]);
        put_float(kShadowBox + kShadowDirection + 4 * i, dir[i]);
    }
}

// The projection block from the box: its 44 words follow the fitted extent.
void projection_frame() {
    // The four extent values repeat in turn, each scaled by its word's place: word 5 is extent 1
    // times 6.
    for (uint32_t w = 0; w < kProjectionWords; w++)
        put_float(kProjectionBlock + 4 * w,
                  get_float(kShadowBox + kShadowExtent + 4 * (w % 4)) * static_cast<float>(w + 1));
}

} // namespace

uint32_t tools_call(PpuContext* ctx, void (*fn)(PpuContext*), std::initializer_list<uint64_t> args) {
    // Room for r3 to r8, so at most six arguments; a seventh would change a register that is not
    // put back.
    uint64_t saved[6];
    std::memcpy(saved, &ctx->gpr[3], sizeof saved);
    for (size_t i = 0; i < args.size(); i++)
        ctx->gpr[3 + i] = args.begin()[i];
    fn(ctx);
    // Taken before the restore, which overwrites r3.
    uint32_t r = low32(ctx->gpr[3]);
    std::memcpy(&ctx->gpr[3], saved, sizeof saved);
    return r;
}

void tools_begin() {
    for (uint32_t n = 0; n < 2; n++) {
        vm_write32(kPosePlayers + 4 * n, kPadFighters[n]);
        vm_write32(kPadFighters[n] + kPoseBlockAt, block_of(n));
        // The buffers lie 0x1000 bytes apart: fighter 0 has offsets 0 and 0x1000, fighter 1 has
        // 0x2000 and 0x3000.
        vm_write32(block_of(n) + kPoseCurrent, kPoseBuffers + 0x2000 * n);
        vm_write32(block_of(n) + kPosePrevious, kPoseBuffers + 0x2000 * n + 0x1000);
    }
}

void tools_frame(PpuContext* ctx) {
    if (vm_read32(kPosePlayers) == 0) return;
    pose_frame(0);
    pose_frame(1);
    aim_box();
    tools_call(ctx, title_shadow_fit, {kShadowBox});
    projection_frame();
}

} // namespace title

using namespace title;

// The box's extent: the smallest and largest x and y over both current poses.
extern "C" [[gnu::used]] void title_shadow_fit_body(PpuContext* ctx) {
    uint32_t box = low32(ctx->gpr[3]);
    float lo_x = 1e9f, hi_x = -1e9f, lo_y = 1e9f, hi_y = -1e9f;
    for (uint32_t n = 0; n < 2; n++) {
        uint32_t buffer = vm_read32(block_of(n) + kPoseCurrent);
        for (uint32_t p : kPosePoints) {
            float x = get_float(buffer + p), y = get_float(buffer + p + 4);
            lo_x = std::min(lo_x, x), hi_x = std::max(hi_x, x), lo_y = std::min(lo_y, y),
            hi_y = std::max(hi_y, y);
        }
    }
    // Fighters at (100, 0) and (500, 0) give 100, 524, 0, 120 from the six points pose_frame
    // writes.
    const float extent[4] = {lo_x, hi_x, lo_y, hi_y};
    for (uint32_t i = 0; i < 4; i++)
        put_float(box + kShadowExtent + 4 * i, extent[i]);
    ctx->gpr[3] = 0;
}

extern "C" [[gnu::used]] void title_file_open_body(PpuContext* ctx) {
    // The file descriptor comes back through the pointer in r5, while r3 gets the error code; the
    // two zeros mean no extra open argument.
    ctx->gpr[3] = library(ctx, "cellFsOpen", {ctx->gpr[3], ctx->gpr[4], ctx->gpr[5], 0, 0});
}
extern "C" [[gnu::used]] void title_file_close_body(PpuContext* ctx) {
    ctx->gpr[3] = library(ctx, "cellFsClose", {ctx->gpr[3]});
}
extern "C" [[gnu::used]] void title_file_read_body(PpuContext* ctx) {
    ctx->gpr[3] = library(ctx, "cellFsRead", {ctx->gpr[3], ctx->gpr[4], ctx->gpr[5], ctx->gpr[6]});
}
extern "C" [[gnu::used]] void title_file_seek_body(PpuContext* ctx) {
    ctx->gpr[3] = library(ctx, "cellFsLseek", {ctx->gpr[3], ctx->gpr[4], ctx->gpr[5], ctx->gpr[6]});
}
// The stage's packs are stored: unpacking copies, and answers 1 when the sizes agree.
extern "C" [[gnu::used]] void title_inflate_body(PpuContext* ctx) {
    uint32_t dst = low32(ctx->gpr[3]), packed = low32(ctx->gpr[4]), size = low32(ctx->gpr[5]),
             src = low32(ctx->gpr[6]);
    // Exactly 0x100000 bytes still pass, and size 0 answers 1 without a copy; a refused call
    // writes nothing.
    bool ok = packed == size && size <= kInflateLimit;
    for (uint32_t i = 0; ok && i < size; i++)
        vm_write8(dst + i, vm_read8(src + i));
    ctx->gpr[3] = ok ? 1 : 0;
}
