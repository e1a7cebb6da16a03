// The title's display: two buffers, flips through its own context, the flip, vblank and user
// handlers, the driver's queue for user commands, and its health bars blitted by the 2D engine.
#include <bit>

#include "title/game/functions.h"
#include "title/game/gcm.h"
#include "title/game/gcm_scene.h"

namespace title {

namespace {

constexpr uint32_t kPitch = kGcmWidth * 4;
constexpr uint32_t kFlipDone = 0;
constexpr uint32_t kFlipPollUs = 300;
constexpr uint32_t kSysRsxContextAllocate = 670;
constexpr uint32_t kRsxContextId = 0x55555555;
constexpr uint32_t kDmaControlBelow = 64;
constexpr uint32_t kHandlerBits = 0x12C0, kUserArgument = 0x12CC, kQueueId = 0x12D0;
constexpr uint32_t kUserEvent = 0x80;
constexpr uint32_t kMaxEvents = 8;
// The 2D objects: the surface on subchannel 3, image from CPU on 5, swizzled surface on 4,
// scaled image on 6.
constexpr uint32_t kSurface = 3, kSwizzleSub = 4, kImage = 5, kScaled = 6;
constexpr uint32_t kLocationMain = 0xFEED0001, kLocationLocal = 0xFEED0000;
constexpr uint32_t kColourFormat = 3, kSurfaceFormat = 0xA;
constexpr uint32_t kOne = 0x100000;
constexpr uint32_t kBarsWidth = 64, kBarsHeight = 8, kTextureLog2 = 6;
constexpr uint32_t kPixelsRow = 100; // the four inline pixels, at the row's start
constexpr uint32_t kPixels[4] = {0xFF0000FF, 0xFF00FF00, 0xFFFF0000, 0xFFFFFFFF};

uint32_t word_of(GcmTitleWord w) {
    return gcm_word(w);
}
void bump(GcmTitleWord w) {
    set_gcm_word(w, gcm_word(w) + 1);
}

// A value that must rise: notes a fall.
void rising(GcmTitleWord last, uint32_t value) {
    if (value < word_of(last)) bump(GX_FALLING);
    set_gcm_word(last, value);
}

uint32_t bar_pixel(uint32_t x, uint32_t y) {
    return 0xFF000000 | (y * 32) << 8 | x * 4;
}
uint32_t local(uint32_t offset) {
    return kGcmLocalMemory + offset;
}

void write_bars() {
    for (uint32_t y = 0; y < kBarsHeight; y++)
        for (uint32_t x = 0; x < kBarsWidth; x++)
            vm_write32(kGcmMainMemory + kGcmBarsOffset + y * kGcmTexturePitch + 4 * x, bar_pixel(x, y));
}

// The driver's context: its report, then the handler bit that lets user commands reach its queue.
bool rsx_context(PpuContext* ctx) {
    uint32_t out = gcm_word_address(GX_RSX_OUT);
    system_call(ctx, kSysRsxContextAllocate, {out, out + 8, out + 16, out + 24, 0, 0});
    uint32_t info = static_cast<uint32_t>(vm_read64(out + 16));
    uint32_t control = gcm_word(GX_CONTROL);
    bool ok = vm_read32(out) == kRsxContextId && vm_read64(out + 8) == control - kDmaControlBelow && info &&
              vm_read64(out + 24) && vm_read32(info + kQueueId) != 0;
    set_gcm_word(GX_DRIVER_INFO, info);
    set_gcm_word(GX_ISR_QUEUE, vm_read32(info + kQueueId));
    vm_write32(info + kHandlerBits, kUserEvent);
    return ok;
}

// The surface words the 2D engine writes to: display buffer `buffer`.
void surface_2d(GcmCommands& c, uint32_t buffer) {
    c.method(0x184, {kLocationLocal}, kSurface);
    c.method(0x300, {kSurfaceFormat, kPitch << 16 | kGcmTexturePitch}, kSurface);
    c.method(0x30C, {buffer}, kSurface);
}

// A 1:1 scaled-image copy from main memory at `source` (IO offset) of w x h to (x, y).
void blit(GcmCommands& c, uint32_t source, uint32_t w, uint32_t h, uint32_t x, uint32_t y) {
    c.method(0x184, {kLocationMain}, kScaled);
    c.method(0x300, {kColourFormat}, kScaled);
    c.method(0x308, {0, 0, y << 16 | x, h << 16 | w, kOne, kOne}, kScaled);
    c.method(0x400, {h << 16 | w, kGcmTexturePitch, source, 0}, kScaled);
}

// Takes what the driver's queue holds: each event must be the user command's.
void drain_isr_queue(PpuContext* ctx, uint32_t frame) {
    uint32_t events = gcm_word_address(GX_EVENTS), count = gcm_word_address(GX_ISR_COUNT);
    system_call(ctx, SC_EVENT_QUEUE_TRY_RECEIVE, {word_of(GX_ISR_QUEUE), events, kMaxEvents, count});
    uint32_t n = vm_read32(count);
    for (uint32_t i = 0; i < n && i < kMaxEvents; i++)
        if (vm_read64(events + 32 * i + 16) != kUserEvent) bump(GX_ISR_BAD);
    uint32_t argument = vm_read32(word_of(GX_DRIVER_INFO) + kUserArgument);
    if (n && (argument == 0 || argument > frame)) bump(GX_ISR_BAD);
    set_gcm_word(GX_ISR_EVENTS, word_of(GX_ISR_EVENTS) + n);
}

bool buffer_has_bars() {
    for (uint32_t buffer : kGcmDisplayBuffers)
        for (uint32_t y = 0; y < kBarsHeight; y++)
            for (uint32_t x = 0; x < kBarsWidth; x += 9)
                if (vm_read32(local(buffer) + (kGcmBarsAt + y) * kPitch + 4 * (kGcmBarsAt + x)) !=
                    bar_pixel(x, y))
                    return false;
    return true;
}

bool inline_pixels() {
    bool ok = true;
    for (uint32_t i = 0; i < 4; i++)
        ok &= vm_read32(local(gcm_display_buffer(1)) + kPixelsRow * kPitch + 4 * i) == kPixels[i];
    return ok;
}

} // namespace

void f_flip_handler(PpuContext* ctx) {
    uint64_t argument = ctx->gpr[3];
    bump(argument == 0 ? GX_FLIPS_MADE : argument == 1 ? GX_FLIPS_DONE : GX_FLIP_STRAY);
}

void f_vblank_handler(PpuContext* ctx) {
    bump(GX_VBLANKS);
    rising(GX_VBLANK_LAST, static_cast<uint32_t>(ctx->gpr[3]));
}

void f_user_handler(PpuContext* ctx) {
    bump(GX_USERS);
    rising(GX_USER_LAST, static_cast<uint32_t>(ctx->gpr[3]));
}

void gcm_display_start(PpuContext* ctx) {
    for (GcmTitleWord w : {GX_FLIPS_MADE, GX_FLIPS_DONE, GX_FLIP_STRAY, GX_VBLANKS, GX_VBLANK_LAST, GX_USERS,
                           GX_USER_LAST, GX_FALLING, GX_REF_LAST, GX_ISR_EVENTS, GX_ISR_BAD})
        set_gcm_word(w, 0);
    for (uint32_t i = 0; i < 2; i++)
        library_call(ctx, NID_cellGcmSetDisplayBuffer,
                     {i, kGcmDisplayBuffers[i], kPitch, kGcmWidth, kGcmHeight});
    library_call(ctx, NID_cellGcmSetFlipHandler, kOpdFlipHandler);
    library_call(ctx, NID_cellGcmSetVBlankHandler, kOpdVblankHandler);
    if (title_resc_flips()) title_resc_start(ctx);
    set_gcm_word(GX_RSX_REPORT_OK, rsx_context(ctx));
    write_bars();
}

void gcm_display_frame_begin(PpuContext* ctx, uint32_t frame) {
    library_call(ctx, NID_cellSysutilCheckCallback);
    if (frame == kGcmUserHandlerFrom) library_call(ctx, NID_cellGcmSetUserHandler, kOpdUserHandler);
    uint64_t until = now_us(ctx) + kGcmWaitUs;
    while (library_call(ctx, NID_cellGcmGetFlipStatus) != kFlipDone && now_us(ctx) < until)
        system_call(ctx, SC_TIMER_USLEEP, {kFlipPollUs});
    library_call(ctx, NID_cellGcmResetFlipStatus);
}

void gcm_display_commands(GcmCommands& c, uint32_t frame) {
    c.method(TM_SET_REFERENCE, {frame});
    surface_2d(c, gcm_display_buffer(frame));
    blit(c, kGcmMainOffset + kGcmBarsOffset, kBarsWidth, kBarsHeight, kGcmBarsAt, kGcmBarsAt);
    if (frame != 1) return;
    c.method(0x300, {kTextureLog2 << 24 | kTextureLog2 << 16 | kSurfaceFormat, kGcmSwizzled}, kSwizzleSub);
    blit(c, kGcmMainOffset + kGcmTextureOffset, kStageTextureSide, kStageTextureSide, 0, 0);
    c.method(0x304, {kPixelsRow << 16}, kImage);
    c.method(0x400, {kPixels[0], kPixels[1], kPixels[2], kPixels[3]}, kImage);
}

void gcm_display_frame_end(PpuContext* ctx, uint32_t frame) {
    uint32_t context = gcm_word(GX_CONTEXT_PTR);
    library_call(ctx, NID_cellGcmSetUserCommand, {context, frame});
    // Counted on from what it holds: the runtime sets and realigns it at a session's sync points.
    vm_write32(kSimulationWord, vm_read32(kSimulationWord) + 1);
    if (title_resc_flips())
        title_resc_flip(ctx, frame);
    else
        library_call(ctx, NID_cellGcmSetFlip, {context, frame & 1});
    rising(GX_REF_LAST, vm_read32(gcm_word(GX_CONTROL) + 8));
    if (frame < kGcmUserHandlerFrom) drain_isr_queue(ctx, frame);
}

uint32_t gcm_vblank_seen(PpuContext* ctx) {
    library_call(ctx, NID_cellSysutilCheckCallback);  // the handler catches up with the display first
    return word_of(GX_VBLANK_LAST);
}

uint32_t gcm_next_vblank(PpuContext* ctx) {
    uint32_t before = gcm_vblank_seen(ctx), now = before;
    gcm_wait(ctx, [&] { return (now = gcm_vblank_seen(ctx)) != before; });
    return now;
}

void gcm_display_finish(PpuContext* ctx, uint32_t frames, uint32_t shown) {
    uint32_t ref = gcm_word(GX_CONTROL) + 8, slack = frames / 4 + 1;
    // A short run on a busy machine may end before a vblank, a flip completion or the driver's
    // queue caught up: wait for them as for the last reference, within the longer final bound.
    bool ok = gcm_wait(ctx, [&] {
        library_call(ctx, NID_cellSysutilCheckCallback);
        if (frames < kGcmUserHandlerFrom) drain_isr_queue(ctx, frames);
        // The reference comes before the frame's blits; the FIFO label only after them.
        return vm_read32(ref) == frames && gcm_label(ctx, kGcmFifoLabel) == frames &&
               (frames < kGcmUserHandlerFrom || word_of(GX_USER_LAST) == frames) && word_of(GX_VBLANKS) > 0 &&
               word_of(GX_FLIPS_DONE) + slack >= shown && (frames < 2 || word_of(GX_ISR_EVENTS) > 0);
    }, kGcmFinishWaitUs);
    rising(GX_REF_LAST, vm_read32(ref));
    uint32_t made = word_of(GX_FLIPS_MADE), done = word_of(GX_FLIPS_DONE);
    // A re-simulated pass flips nothing; each frame that remains was shown at least once.
    ok &= word_of(GX_RSX_REPORT_OK) == 1 && made >= shown && made <= frames && word_of(GX_FLIP_STRAY) == 0;
    ok &= done + slack >= shown && done <= frames + slack;
    ok &= word_of(GX_FALLING) == 0 && word_of(GX_VBLANKS) > 0 && word_of(GX_ISR_BAD) == 0;
    ok &= frames < 2 || word_of(GX_ISR_EVENTS) > 0;
    ok &= buffer_has_bars() || frames < 2;
    ok &= inline_pixels();
    set_result(RES_GCM_FLIPS, made);
    set_result(RES_GCM_DISPLAY_OK, ok);
}

} // namespace title
