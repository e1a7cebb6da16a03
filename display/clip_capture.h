#pragma once
// The renderers' side of gameplay clips, whatever draws the frame: the two save hotkeys, the
// 30-a-second grid of copies, the ring of three readback slots and the size rule. A renderer
// supplies the GPU work through ClipCaptureOps and calls clip_capture_frame on each presented
// frame before its command list closes, clip_capture_submitted after the list ran.
#include <atomic>
#include <cstdint>

constexpr uint32_t CLIP_CAPTURE_SLOTS = 3;
constexpr uint32_t CLIP_CAPTURE_PORTS = 7;
constexpr int64_t CLIP_CAPTURE_INTERVAL = 333'333; // 100-ns units: 30 copies a second
// How far a copy may come after its grid point and keep the grid; later, the grid starts anew.
constexpr int64_t CLIP_CAPTURE_MAX_LAG = CLIP_CAPTURE_INTERVAL / 4;
constexpr int64_t CLIP_CAPTURE_HOLD = 10'000'000; // SELECT+R3 held for 1 s
constexpr uint32_t CLIP_CAPTURE_MAX_W = 3840, CLIP_CAPTURE_MAX_H = 2160;
constexpr uint32_t CLIP_CAPTURE_PITCH_ALIGN = 256;
constexpr uint32_t CLIP_PAD_SELECT = 0x0001, CLIP_PAD_R3 = 0x0004;
constexpr uint32_t CLIP_VK_CONTROL = 0x11, CLIP_VK_F10 = 0x79;

// One readback buffer, mapped for the life of the process.
struct ClipReadbackSlot {
    void* buffer; // the renderer's; null until first use
    const uint8_t* mapped;
    uint64_t fence_value; // 0: no copy pending
    int64_t time;
    std::atomic<uint32_t> in_use; // set while the recorder holds the pixels
};

// The recorder's release of a slot it took: the mapping stays, only in-use is cleared.
// Both renderers hand this one callback to the recorder.
void readback_slot_release(void* slot);

// And their make_buffer: a mapped readback buffer of `bytes` on `device` for `slot`; false
// with a failure code when it cannot be made.
struct GpuDevice;
struct GpuFence;
// The renderers' make_fence: the clip fence (initial value 0) on `device`.
bool clip_fence_make(GpuDevice* device, GpuFence** fence, uint32_t* code);
bool clip_readback_buffer(GpuDevice* device, ClipReadbackSlot* slot, uint64_t bytes, uint32_t* code);

struct ClipCaptureOps {
    // The clip fence's completed value; all ones when the device was removed.
    uint64_t (*completed)(void* ctx);
    bool (*make_fence)(void* ctx, uint32_t* code);
    // A readback buffer of `bytes`, mapped; false with the code on failure.
    bool (*make_buffer)(void* ctx, ClipReadbackSlot* slot, uint64_t bytes, uint32_t* code);
    // Records the back buffer's copy into the slot's buffer, rows `pitch` bytes apart.
    void (*record_copy)(void* ctx, ClipReadbackSlot* slot, uint32_t pitch);
    bool (*signal)(void* ctx, uint64_t value);
};

struct DisplayMediaSlots;
struct DisplayInputSlots;

struct ClipCapture {
    // The recorder and the pads it reaches; null: the layers' own tables (a test's seam).
    const DisplayMediaSlots* media;
    const DisplayInputSlots* input;
    ClipReadbackSlot slots[CLIP_CAPTURE_SLOTS];
    bool fence_made;
    uint64_t last_fence;
    uint32_t width, height, pitch;
    bool bgra;
    int64_t last_time; // 0: none yet
    bool disabled;
    bool f10_down;
    int64_t hold_since[CLIP_CAPTURE_PORTS];
    bool fired[CLIP_CAPTURE_PORTS];
    int32_t recorded;        // the slot copied this frame, -1 none
    const char* signal_line; // the renderer's line for a failed signal; null: the default renderer's
};

// Step 18 of a presented frame of `width` x `height` (pixels blue first when `bgra`).
void clip_capture_frame(ClipCapture* c, const ClipCaptureOps& ops, void* ctx, uint32_t width, uint32_t height,
                        bool bgra, bool present);
// Step 19: the fence of the copy recorded this frame, once the list was executed.
void clip_capture_submitted(ClipCapture* c, const ClipCaptureOps& ops, void* ctx);

// The parts, for tests.
void clip_capture_hotkeys(ClipCapture* c, int64_t now);
void clip_capture_hand_over(ClipCapture* c, const ClipCaptureOps& ops, void* ctx);
void clip_capture_copy(ClipCapture* c, const ClipCaptureOps& ops, void* ctx, uint32_t width, uint32_t height,
                       bool bgra, int64_t now);
