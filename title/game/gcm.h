#pragma once
// The stand-in's graphics: it sets the library up, writes each frame's RSX commands into the
// command buffer through its context, moves put, and checks afterwards what the RSX left in the
// labels, the reports and the control register.
#include <cstdint>
#include <initializer_list>

#include "title/game/system.h"
#include "title/title_layout.h"

namespace title {

// Sets up the library, maps the title's main memory and writes its vertices and fragment program;
// notes whether every set-up call answered as expected.
void gcm_start(PpuContext* ctx);
// Frame `frame` (counted from 1): waits until the RSX has finished the previous one, then writes
// this one's commands and moves put. Wraps the ring to its start when it runs short of room. A game
// frame simulated again after a restore (`again`) finds the RSX ahead of it and waits for nothing.
void gcm_frame(PpuContext* ctx, uint32_t frame, bool again);
// After the last of `frames` passes, `shown` of them the game's frames that remain: waits until the
// RSX has caught up and records the checks.
void gcm_finish(PpuContext* ctx, uint32_t frames, uint32_t shown);

// ---- display: buffers, flips, handlers, the driver's queue, the 2D engine (gcm_display.cpp) ----
void gcm_display_start(PpuContext* ctx);
// Before a frame's commands: the handlers get their turn, the last flip is waited for and reset.
void gcm_display_frame_begin(PpuContext* ctx, uint32_t frame);
// The frame's display commands: the reference, the health bars and, once, the texture and pixels.
struct GcmCommands;
void gcm_display_commands(GcmCommands& c, uint32_t frame);
// After the frame's commands are in the ring: the user command, the flip, the polls.
void gcm_display_frame_end(PpuContext* ctx, uint32_t frame);
void gcm_display_finish(PpuContext* ctx, uint32_t frames, uint32_t shown);
// The vblank count the vblank handler was handed last, once pending handlers have run.
uint32_t gcm_vblank_seen(PpuContext* ctx);
// The same, as soon as the display's next vblank has reached the handler: the count is then as
// current as the display's clock, however late the display thread ran.
uint32_t gcm_next_vblank(PpuContext* ctx);
// The display buffer frame `frame` draws to.
inline uint32_t gcm_display_buffer(uint32_t frame) { return kGcmDisplayBuffers[frame & 1]; }

// ---- shared by the title's graphics units ----

// NIDs of the graphics functions the title imports.
enum GcmNid : uint32_t {
    NID_cellGcmInitBody = 0x15BAE46B,
    NID_cellGcmGetConfiguration = 0xE315A0B2,
    NID_cellGcmGetControlRegister = 0xA547ADDE,
    NID_cellGcmMapMainMemory = 0xA114EC67,
    NID_cellGcmAddressToOffset = 0x21AC3697,
    NID_cellGcmGetOffsetTable = 0x2922AED0,
    NID_cellGcmGetTiledPitchSize = 0x055BD74D,
    NID_cellGcmSetTile = 0xD0B1D189,
    NID_cellGcmBindTile = 0x4524CCCD,
    NID_cellGcmGetReport = 0x99D397AC,
    NID_cellGcmGetReportDataAddress = 0x9A0159AF,
    NID_cellGcmGetLabelAddress = 0xF80196C1,
    NID_cellGcmSetDisplayBuffer = 0xA53D12AE,
    NID_cellGcmSetFlipHandler = 0xA41EF7E8,
    NID_cellGcmSetVBlankHandler = 0xA91B0402,
    NID_cellGcmSetUserHandler = 0x06EDEA9E,
    NID_cellGcmGetFlipStatus = 0x72A577CE,
    NID_cellGcmResetFlipStatus = 0xB2E761D4,
    NID_cellGcmSetUserCommand = 0x8BDE5EBF,
    NID_cellGcmSetFlip = 0xDC09357E,
    NID_cellSysutilCheckCallback = 0x189A74DA,
};

// The registers the title writes besides its scene's (gcm_scene.h).
enum TitleMethod : uint32_t {
    TM_SET_REFERENCE = 0x0050,
    TM_FIFO_SEMAPHORE_OFFSET = 0x0064,
    TM_FIFO_SEMAPHORE_RELEASE = 0x006C,
    TM_GET_REPORT = 0x1800,
    TM_SEMAPHORE_OFFSET = 0x1D6C,
    TM_BACKEND_RELEASE = 0x1D70,
};

constexpr uint32_t kReportZpass = 1;

constexpr uint32_t kWaitPollUs = 100;

// The title's graphics words.
inline uint32_t gcm_word_address(GcmTitleWord w) { return kGcmWords + 4 * w; }
inline uint32_t gcm_word(GcmTitleWord w) { return vm_read32(gcm_word_address(w)); }
inline void set_gcm_word(GcmTitleWord w, uint32_t v) { vm_write32(gcm_word_address(w), v); }
// The control register's words: put (where the title has written up to) and get (the RSX).
inline uint32_t gcm_put() { return vm_read32(gcm_word(GX_CONTROL)); }
inline uint32_t gcm_get() { return vm_read32(gcm_word(GX_CONTROL) + 4); }
inline void gcm_set_put(uint32_t io) { vm_write32(gcm_word(GX_CONTROL), io); }
inline uint32_t gcm_label(PpuContext* ctx, uint32_t index) {
    return vm_read32(static_cast<uint32_t>(library_call(ctx, NID_cellGcmGetLabelAddress, index)));
}

// Polls `done` every 100 µs for at most `bound_us`; answers whether it came true.
template <typename Done> bool gcm_wait(PpuContext* ctx, Done done, uint32_t bound_us = kGcmWaitUs) {
    uint64_t until = now_us(ctx) + bound_us;
    while (!done()) {
        if (now_us(ctx) > until) return done();
        system_call(ctx, SC_TIMER_USLEEP, {kWaitPollUs});
    }
    return true;
}

// Commands written at the context's current word.
struct GcmCommands {
    uint32_t at;

    void word(uint32_t w) {
        vm_write32(at, w);
        at += 4;
    }
    void method(uint32_t m, std::initializer_list<uint32_t> data, uint32_t subchannel = 0) {
        word(static_cast<uint32_t>(data.size()) << 18 | subchannel << 13 | m);
        for (uint32_t d : data) word(d);
    }
    // `n` words from `data` at method `m` on subchannel 0.
    void put(uint32_t m, const uint32_t* data, uint32_t n) {
        word(n << 18 | m);
        for (uint32_t i = 0; i < n; i++) word(data[i]);
    }
};

} // namespace title
