/*
 * Decodes the stage picture from the disc straight into the texture memory that the scene samples,
 * and proves it against the generated pattern. The media checks and the name drawing run first,
 * then the texture is cleared, decoded and compared. The decoder's records sit at fixed offsets in
 * kMediaArea, and each call leaves handles or answers there for the next one.
 */
#include "title/game/title_images.h"

#include <cstdio>
#include <cstring>

#include "title/game/functions.h"
#include "title/game/gcm_scene.h"
#include "title/game/system.h"
#include "title/game/title_media.h"

namespace title {

namespace {

// Byte offsets from kMediaArea; the 28 bytes of the source record end at 0x3C, just below the
// path.
enum MediaSlot : uint32_t {
    MS_MAIN = 0x000,
    MS_SUB = 0x010,
    MS_INFO = 0x018,
    MS_SOURCE = 0x020, // 28 bytes
    MS_PATH = 0x040,   // 192 bytes
    MS_HEADER = 0x100, // 7 words
    MS_IN = 0x140,     // 7 words
    MS_OUT = 0x180,    // 10 words
    MS_CONTROL = 0x1C0,
    MS_DATA_OUT = 0x1D0,
};
constexpr uint32_t kSourceFile = 0, kColourArgb = 20, kHeaderComponents = 4;

uint32_t media(MediaSlot s) {
    return kMediaArea + s;
}

uint32_t png(PpuContext* ctx, const char* name, std::initializer_list<uint64_t> args) {
    return static_cast<uint32_t>(library_call(ctx, nid_of(name), args));
}

bool decode_stage(PpuContext* ctx) {
    uint32_t texture = kGcmMainMemory + kGcmTextureOffset;
    if (png(ctx, "cellPngDecCreate", {media(MS_MAIN), 0, 0}) != 0) return false;
    uint32_t main = vm_read32(media(MS_MAIN));
    write_guest_bytes(media(MS_PATH), kStagePngPath, static_cast<uint32_t>(std::strlen(kStagePngPath)) + 1);
    // Selects a file as the source and points at its path; the remaining words stay zero.
    const uint32_t source[7] = {kSourceFile, media(MS_PATH), 0, 0, 0, 0, 0};
    for (uint32_t i = 0; i < 7; i++)
        vm_write32(media(MS_SOURCE) + 4 * i, source[i]);
    bool ok = png(ctx, "cellPngDecOpen", {main, media(MS_SUB), media(MS_SOURCE), media(MS_INFO)}) == 0;
    uint32_t sub = vm_read32(media(MS_SUB));
    // The first three header words must be width, height and component count, so a picture of
    // another shape stops here, before any texel is written.
    ok = ok && png(ctx, "cellPngDecReadHeader", {main, sub, media(MS_HEADER)}) == 0 &&
         vm_read32(media(MS_HEADER)) == kStageTextureSide &&
         vm_read32(media(MS_HEADER) + 4) == kStageTextureSide &&
         vm_read32(media(MS_HEADER) + 8) == kHeaderComponents;
    // Byte 8 asks for ARGB output, and byte 28 of the answer must confirm it.
    vm_write32(media(MS_IN) + 8, kColourArgb);
    ok = ok && png(ctx, "cellPngDecSetParameter", {main, sub, media(MS_IN), media(MS_OUT)}) == 0 &&
         vm_read32(media(MS_OUT) + 28) == kColourArgb;
    // The decoder steps by this many bytes from row to row, which must agree with the pitch used
    // by the comparison below.
    vm_write64(media(MS_CONTROL), kGcmTexturePitch);
    // Byte 12 of the data output is the decode status, where zero means finished.
    ok = ok &&
         png(ctx, "cellPngDecDecodeData", {main, sub, texture, media(MS_CONTROL), media(MS_DATA_OUT)}) == 0 &&
         vm_read32(media(MS_DATA_OUT) + 12) == 0;
    ok = png(ctx, "cellPngDecClose", {main, sub}) == 0 && ok;
    ok = png(ctx, "cellPngDecDestroy", {main}) == 0 && ok;
    // Runs only after a good decode and stops at the first texel that differs.
    for (uint32_t r = 0; ok && r < kStageTextureSide; r++)
        for (uint32_t c = 0; ok && c < kStageTextureSide; c++)
            ok = vm_read32(texture + r * kGcmTexturePitch + 4 * c) == stage_texel(r, c);
    return ok;
}

} // namespace

void title_stage_image(PpuContext* ctx) {
    title_media_checks(ctx);
    title_draw_names(ctx);
    uint32_t texture = kGcmMainMemory + kGcmTextureOffset;
    // Without this clear, texels already in place could pass the comparison though the decoder
    // wrote nothing.
    for (uint32_t r = 0; r < kStageTextureSide; r++)
        for (uint32_t c = 0; c < kStageTextureSide; c++)
            vm_write32(texture + r * kGcmTexturePitch + 4 * c, 0);
    bool ok = decode_stage(ctx);
    set_result(RES_STAGE_IMAGE_OK, ok);
    if (ok) {
        char line[96];
        std::snprintf(line, sizeof line, "Lantern Clash: stage texture decoded from %s (%ux%u)\n",
                      kStagePngName, kStageTextureSide, kStageTextureSide);
        console_print(ctx, line);
    }
}

} // namespace title
