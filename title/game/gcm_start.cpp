// The title's graphics set-up and its closing checks.
#include <algorithm>

#include "title/game/functions.h"
#include "title/game/gcm.h"
#include "title/game/gcm_scene.h"
#include "title/game/title_images.h"

namespace title {

namespace {

constexpr uint32_t kOffsetProbe = 0x40;
constexpr uint32_t kBytesPerPixel = 4;
constexpr uint64_t kPage1MFlag = 0x400;

// The library writes its answer to GX_OFFSET, the same word the main memory mapping fills, so the
// mapping's own offset has to be compared before the first call here.
bool offset_is(PpuContext* ctx, uint32_t ea, uint32_t expected) {
    return library_call(ctx, NID_cellGcmAddressToOffset, {ea, gcm_word_address(GX_OFFSET)}) == 0 &&
           gcm_word(GX_OFFSET) == expected;
}

// Set-up: the ring's block, the library, its configuration and control register, the mappings and
// the depth tile.
bool set_up(PpuContext* ctx) {
    uint32_t ring_at = gcm_word_address(GX_RING);
    // Failures gather in ok instead of ending the set-up, so the later steps still run and the
    // caller gets one verdict.
    bool ok = kernel_result(system_call(ctx, SC_MEMORY_ALLOCATE, {kGcmIoSize, kPage1MFlag, ring_at})) == 0 &&
              gcm_word(GX_RING) == kGcmRing;
    library_call(ctx, NID_cellGcmInitBody,
                 {gcm_word_address(GX_CONTEXT_PTR), kGcmCommandSize, kGcmIoSize, gcm_word(GX_RING)});
    uint32_t context = gcm_word(GX_CONTEXT_PTR);
    // The set-up call's result is not looked at; the context pointer it leaves is the test. The
    // null check comes first because the context's first word, the ring's start, is read through
    // that pointer.
    ok &= context != 0 && vm_read32(context) == kGcmRing;
    uint32_t config = gcm_word_address(GX_CONFIG);
    ok &= library_call(ctx, NID_cellGcmGetConfiguration, config) == 0 &&
          vm_read32(config) == kGcmLocalMemory && vm_read32(config + 4) == kGcmRing &&
          vm_read32(config + 12) == kGcmIoSize;
    set_gcm_word(GX_CONTROL, static_cast<uint32_t>(library_call(ctx, NID_cellGcmGetControlRegister)));
    ok &= library_call(ctx, NID_cellGcmMapMainMemory, {kGcmMainMemory, kGcmMainSize, gcm_word_address(GX_OFFSET)}) ==
              0 &&
          gcm_word(GX_OFFSET) == kGcmMainOffset;
    ok &= offset_is(ctx, kGcmMainMemory + kOffsetProbe, kGcmMainOffset + kOffsetProbe);
    ok &= offset_is(ctx, kGcmFighterProgram, kGcmFighterProgram - kGcmLocalMemory);
    ok &= library_call(ctx, NID_cellGcmAddressToOffset, {vm_read32(context), gcm_word_address(GX_IO_BEGIN)}) == 0;
    uint32_t table = gcm_word_address(GX_OFFSET_TABLE);
    // The table's second word points to 16-bit entries, one per megabyte of offset, each holding
    // the megabyte number of the address mapped there; hence the shifts by 20 and the factor 2.
    ok &= library_call(ctx, NID_cellGcmGetOffsetTable, table) == 0 &&
          vm_read16(vm_read32(table + 4) + 2 * (kGcmMainOffset >> 20)) == kGcmMainMemory >> 20;
    // The tile is sized with the pitch the library answers, which can be wider than a row of
    // pixels.
    uint32_t pitch = static_cast<uint32_t>(library_call(ctx, NID_cellGcmGetTiledPitchSize, kGcmWidth * kBytesPerPixel));
    ok &= library_call(ctx, NID_cellGcmSetTile, {0, 0, kGcmDepthOffset, pitch * kGcmHeight, pitch, 0, 0, 0}) == 0;
    ok &= library_call(ctx, NID_cellGcmBindTile, 0) == 0;
    return ok;
}

// The scene's fragment programs are whole after the run, and the 2D engine's swizzled copy of its
// texture holds the four quadrants where the swizzled order puts them: a quarter of the texels each.
bool scene_intact() {
    bool ok = scene_words_at(kGcmFighterProgram, kFighterProgram) && scene_words_at(kGcmStageProgram, kStageProgram);
    constexpr uint32_t kQuarter = kStageTextureSide * kStageTextureSide / 4;
    constexpr uint32_t kHalf = kStageTextureSide / 2;
    // In swizzled order each quadrant is one unbroken run, so its first and last texels are enough
    // to place it. With a side of 64, q = 2 covers texels 2048 to 3071 and must match row 32,
    // column 0.
    for (uint32_t q = 0; q < 4; q++)
        for (uint32_t texel : {q * kQuarter, (q + 1) * kQuarter - 1})
            ok &= vm_read32(kGcmLocalMemory + kGcmSwizzled + 4 * texel) == stage_texel(q / 2 * kHalf, q % 2 * kHalf);
    return ok;
}

uint64_t report_stamp(PpuContext* ctx, uint32_t index) {
    return vm_read64(static_cast<uint32_t>(library_call(ctx, NID_cellGcmGetReportDataAddress, index)));
}

// Swaps the lowest byte with the third and keeps the other two: 0x00000102 becomes 0x00020100.
uint32_t swap_bytes_0_2(uint32_t v) { return (v & 0xFF00FF00) | ((v >> 16) & 0xFF) | ((v & 0xFF) << 16); }

} // namespace

void gcm_start(PpuContext* ctx) {
    set_gcm_word(GX_WRAPS, 0);
    set_gcm_word(GX_WRAPS_FOLLOWED, 0);
    set_result(RES_GCM_SETUP, set_up(ctx));
    gcm_display_start(ctx);
    // Comes after set_up, which maps the main memory that the corners and the texture source are
    // written to.
    scene_write_data();
    title_stage_image(ctx);
}

void gcm_finish(PpuContext* ctx, uint32_t frames, uint32_t shown) {
    gcm_display_finish(ctx, frames, shown);
    set_result(RES_GCM_FIFO_LABEL, gcm_wait(ctx, [&] { return gcm_label(ctx, kGcmFifoLabel) == frames; }));
    set_result(RES_GCM_BACKEND_LABEL, gcm_label(ctx, kGcmBackendLabel) == swap_bytes_0_2(frames));
    bool reports = true, rising = true;
    // Frame f reports in slot f % kGcmReports, so frame kGcmReports uses slot 0. With no frames
    // the loop is skipped and the result stays true.
    for (uint32_t f = 1; f <= std::min(frames, kGcmReports); f++)
        reports &= library_call(ctx, NID_cellGcmGetReport, {kReportZpass, f % kGcmReports}) == 0xFFFF;
    // Only the last kGcmReports frames still have their own stamps, since older slots were reused.
    // With 4 slots and 10 frames, say, the pairs are 7-8, 8-9 and 9-10, read from slots 3, 0, 1
    // and 2.
    for (uint32_t f = frames > kGcmReports ? frames - kGcmReports + 1 : 1; f < frames; f++)
        rising &= report_stamp(ctx, f % kGcmReports) < report_stamp(ctx, (f + 1) % kGcmReports);
    set_result(RES_GCM_REPORTS, reports);
    set_result(RES_GCM_STAMPS, rising);
    set_result(RES_GCM_CAUGHT_UP, gcm_wait(ctx, [] { return gcm_get() == gcm_put(); }));
    set_result(RES_GCM_WRAPS, gcm_word(GX_WRAPS));
    set_result(RES_GCM_WRAPS_FOLLOWED, gcm_word(GX_WRAPS_FOLLOWED) == gcm_word(GX_WRAPS));
    set_result(RES_GCM_SCENE_OK, scene_intact());
}

} // namespace title
