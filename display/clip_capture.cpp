/*
 * Copies presented frames into a small ring of readback slots and passes finished ones to the clip
 * recorder, at a limited rate. A slot goes from free to pending when clip_capture_copy gives it a
 * fence value, to in use when clip_capture_hand_over sees that value completed, and back to free
 * when the recorder releases it. clip_capture_frame runs these steps and polls the save hotkeys;
 * clip_capture_submitted must follow once the command list was executed, to signal the fence. A
 * failure sets `disabled`, which stops new copies and is not cleared here.
 */
#include "display/clip_capture.h"

#include <cstdio>

#include "display/input_slots.h"
#include "display/media_slots.h"
#include "display/window_host.h"
#include "gpu/gpu.h"

namespace {

constexpr uint64_t kDeviceRemoved = ~uint64_t{0};
constexpr uint32_t kFailed = 0x80004005;

void disable(ClipCapture* c) {
    c->disabled = true;
}

const DisplayMediaSlots& media(const ClipCapture* c) {
    return c->media ? *c->media : display_media_slots;
}
const DisplayInputSlots& input(const ClipCapture* c) {
    return c->input ? *c->input : display_input_slots;
}

} // namespace

// The code is written on success too; it means something only when the result is false.
bool clip_fence_make(GpuDevice* device, GpuFence** fence, uint32_t* code) {
    *fence = gpu_fence_create(device, 0);
    *code = kFailed;
    return *fence != nullptr;
}

bool clip_readback_buffer(GpuDevice* device, ClipReadbackSlot* slot, uint64_t bytes, uint32_t* code) {
    void* mapped = nullptr;
    GpuBuffer* buffer = gpu_buffer_create(device, GPU_HEAP_READBACK, bytes, &mapped);
    *code = kFailed;
    // On failure the slot keeps its null buffer and is not half filled.
    if (!buffer) return false;
    slot->buffer = buffer;
    slot->mapped = static_cast<const uint8_t*>(mapped);
    return true;
}

void readback_slot_release(void* slot) {
    static_cast<ClipReadbackSlot*>(slot)->in_use.exchange(0);
}

// Ctrl+F10 saves on the press, not while held. SELECT+R3 saves once per hold on each port and must
// be let go before it can save again.
void clip_capture_hotkeys(ClipCapture* c, int64_t now) {
    bool ctrl = display_window_ops.focused && display_window_ops.focused() && display_window_ops.key_held &&
                display_window_ops.key_held(CLIP_VK_CONTROL);
    bool f10 = ctrl && display_window_ops.key_held(CLIP_VK_F10);
    if (f10 && !c->f10_down) media(c).clip_request_save();
    c->f10_down = f10;
    for (uint32_t port = 0; port < CLIP_CAPTURE_PORTS; port++) {
        uint32_t buttons = 0;
        bool connected = false;
        int r = input(c).pad_peek ? input(c).pad_peek(port, &buttons, &connected) : 0;
        // A negative result leaves the port's hold running; only a zero result, a disconnect or a
        // released button resets it.
        if (r < 0) continue;
        const uint32_t both = CLIP_PAD_SELECT | CLIP_PAD_R3;
        if (r == 0 || !connected || (buttons & both) != both) {
            c->hold_since[port] = 0;
            c->fired[port] = false;
        } else if (!c->hold_since[port]) {
            c->hold_since[port] = now;
        } else if (now - c->hold_since[port] >= CLIP_CAPTURE_HOLD && !c->fired[port]) {
            c->fired[port] = true;
            media(c).clip_request_save();
        }
    }
}

void clip_capture_hand_over(ClipCapture* c, const ClipCaptureOps& ops, void* ctx) {
    if (!c->fence_made) return;
    uint64_t done = ops.completed(ctx);
    // All ones would otherwise pass as a completed value above every pending one and hand over
    // unfinished copies.
    if (done == kDeviceRemoved) {
        if (!c->disabled) std::fprintf(stderr, "[clips] GPU readback disabled: device removed\n");
        disable(c);
        return;
    }
    // Oldest first, so the recorder gets frames in the order they were copied; the first
    // unfinished one ends the search.
    for (uint32_t round = 0; round < CLIP_CAPTURE_SLOTS; round++) {
        ClipReadbackSlot* oldest = nullptr;
        for (ClipReadbackSlot& s : c->slots)
            if (s.fence_value && (!oldest || s.fence_value < oldest->fence_value)) oldest = &s;
        if (!oldest || oldest->fence_value > done) return;
        // The buffers stay mapped: there is no mapping to fail.
        oldest->in_use.exchange(1);
        oldest->fence_value = 0;
        // in_use is set before this call because the release callback may run before it returns;
        // setting it afterwards could undo that release and lose the slot. A refused frame is
        // dropped and its slot freed at once.
        if (!media(c).clip_submit_frame(oldest->mapped, c->width, c->height, c->pitch, c->bgra, oldest->time,
                                        readback_slot_release, oldest))
            oldest->in_use.exchange(0);
    }
}

void clip_capture_copy(ClipCapture* c, const ClipCaptureOps& ops, void* ctx, uint32_t width, uint32_t height,
                       bool bgra, int64_t now) {
    c->recorded = -1;
    if (c->disabled || !width || width > CLIP_CAPTURE_MAX_W || !height || height > CLIP_CAPTURE_MAX_H) return;
    if (c->last_time && now - c->last_time < CLIP_CAPTURE_INTERVAL) return;
    if (!c->fence_made) {
        uint32_t code = 0;
        if (!ops.make_fence(ctx, &code)) {
            std::fprintf(stderr, "[clips] GPU fence failed 0x%08lX\n", static_cast<unsigned long>(code));
            return disable(c);
        }
        c->fence_made = true;
        c->width = width;
        c->height = height;
        // Rounds the row size up to the alignment: 1366 pixels take 5464 bytes, which become 5632.
        // Size and pitch are fixed at the first copy, since the hand-over applies them to every
        // slot.
        c->pitch =
            (width * 4 + CLIP_CAPTURE_PITCH_ALIGN - 1) / CLIP_CAPTURE_PITCH_ALIGN * CLIP_CAPTURE_PITCH_ALIGN;
        c->bgra = bgra;
    } else if (width != c->width || height != c->height) {
        std::fprintf(stderr, "[clips] GPU readback disabled: swapchain size changed\n");
        return disable(c);
    }
    ClipReadbackSlot* slot = nullptr;
    for (ClipReadbackSlot& s : c->slots) {
        uint32_t free_flag = 0;
        // Swapping 0 for 0 changes nothing: it is an atomic test that the recorder has released
        // the slot.
        if (!s.fence_value && s.in_use.compare_exchange_strong(free_flag, 0)) {
            slot = &s;
            break;
        }
    }
    // With no slot free the frame is skipped and last_time stays, so the next frame may try again
    // at once.
    if (!slot) return;
    if (!slot->buffer) {
        uint32_t code = 0;
        if (!ops.make_buffer(ctx, slot, uint64_t{c->pitch} * c->height, &code)) {
            std::fprintf(stderr, "[clips] GPU readback allocation failed 0x%08lX\n",
                         static_cast<unsigned long>(code));
            return disable(c);
        }
    }
    ops.record_copy(ctx, slot, c->pitch);
    // Values start at 1, which keeps 0 free to mean no copy pending, and they rise, so the
    // smallest is the oldest.
    slot->fence_value = ++c->last_fence;
    slot->time = now;
    // The grid point stands while the copy came close to it. A grid left to lag by up to a whole
    // interval (a display a little slower than 60 Hz falls behind it at every copy) would let the
    // next frame pass at once: two copies a frame apart.
    bool behind = !c->last_time || now - (c->last_time + CLIP_CAPTURE_INTERVAL) >= CLIP_CAPTURE_MAX_LAG;
    // From 1,000,000 the next grid point is 1,333,333. A copy at 1,340,000 keeps that point; one
    // at 1,450,000 is 116,667 late, over the limit of 83,333, and starts the grid anew there.
    c->last_time = behind ? now : c->last_time + CLIP_CAPTURE_INTERVAL;
    c->recorded = static_cast<int32_t>(slot - c->slots);
}

void clip_capture_frame(ClipCapture* c, const ClipCaptureOps& ops, void* ctx, uint32_t width, uint32_t height,
                        bool bgra, bool present) {
    c->recorded = -1;
    if (!present || !media(c).clip_enabled || !media(c).clip_enabled()) return;
    int64_t now = media(c).clip_clock_100ns();
    clip_capture_hotkeys(c, now);
    // Handing over before copying lets a slot that the recorder refuses or releases at once serve
    // this same frame.
    clip_capture_hand_over(c, ops, ctx);
    clip_capture_copy(c, ops, ctx, width, height, bgra, now);
}

void clip_capture_submitted(ClipCapture* c, const ClipCaptureOps& ops, void* ctx) {
    if (c->recorded < 0) return;
    ClipReadbackSlot& s = c->slots[c->recorded];
    // Cleared before signalling, so a second call cannot signal the same copy again.
    c->recorded = -1;
    if (!ops.signal(ctx, s.fence_value)) {
        std::fputs(c->signal_line ? c->signal_line : "[clips] GPU capture signal failed\n", stderr);
        disable(c);
    }
}
