// The frame fence and the GPU wait: allocators, upload halves and buffers the GPU may still read
// are reused only after a wait answered done.
#include "display/renderer/gpu_wait.h"

#include <cstdio>

#include "display/game_window.h"
#include "display/null_backend.h"
#include "display/renderer/state.h"

// The answer is one above the largest stored value, so it stays the same all through a frame's
// recording: with 7 and 8 stored it is 9 on each call, and becomes 10 only once d3d12_signal_frame
// has stored 9.
uint64_t d3d12_frame_fence() {
    uint64_t v = 0;
    for (uint64_t f : d3d12_backend.fence_values)
        if (f > v) v = f;
    return v + 1;
}

D3d12FenceOps d3d12_fence_ops = {gpu_fence_signal, gpu_fence_completed, gpu_fence_wait,
                                 gpu_device_removed_reason};

uint64_t d3d12_signal_frame() {
    D3d12BackendState& b = d3d12_backend;
    uint64_t v = d3d12_frame_fence();
    // Stored before the signal is tried, so a failed signal uses its number up and the next frame
    // takes a higher one.
    b.fence_values[b.frame_index] = v;
    return d3d12_fence_ops.signal(b.device, b.fence, v) ? v : 0;
}

void d3d12_device_lost(uint32_t reason) {
    D3d12BackendState& b = d3d12_backend;
    b.ready = 0;
    if (!b.lost_reported) {
        b.lost_reported = 1;
        std::printf("[D3D12] device lost (0x%08lX) -- rendering stopped\n",
                    static_cast<unsigned long>(reason));
        std::fflush(stdout);
    }
    // The null backend is reset before it takes over, so the first method it gets meets a fresh
    // state.
    null_backend_reset(DISPLAY_INITIAL_CLEAR);
    rsx_set_backend_ops(&null_backend_ops);
}

GpuWait d3d12_wait_for_gpu() {
    D3d12BackendState& b = d3d12_backend;
    uint64_t want = d3d12_signal_frame();
    if (!want) return GPU_WAIT_LOST;
    if (d3d12_fence_ops.completed(b.fence) >= want) return GPU_WAIT_DONE;
    for (uint32_t tries = 1; tries <= D3D12_WAIT_TRIES; tries++) {
        GpuWait w = d3d12_fence_ops.wait(b.fence, want, D3D12_WAIT_MS);
        if (w != GPU_WAIT_TIMED_OUT) return w;
        // A timeout alone does not tell a busy GPU from a removed device. A non-zero reason ends
        // the wait early as lost; a zero reason uses up one more try.
        uint32_t reason = d3d12_fence_ops.removed_reason(b.device);
        std::printf("[D3D12] wait_for_gpu STUCK %ds: want %llu got %llu removed=0x%08lX\n",
                    static_cast<int>(tries * D3D12_WAIT_MS / 1000), static_cast<unsigned long long>(want),
                    static_cast<unsigned long long>(d3d12_fence_ops.completed(b.fence)),
                    static_cast<unsigned long>(reason));
        std::fflush(stdout);
        if (reason) return GPU_WAIT_LOST;
    }
    return GPU_WAIT_TIMED_OUT;
}
