/*
 * Waits on the frame fence and decides when the GPU counts as lost, then reports the state and
 * ends the process. Loss is found in three ways: the device gives a removal reason, the fence
 * stands still too long, or too many submissions or presents fail in a row. All of them end in one
 * handler that does not return. The waits and reports share the highest fence value seen and the
 * time it was seen, read from a replaceable clock.
 */
#include "live_draw/device_loss.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "gpu/gpu.h"
#include "live_draw/context.h"
#include "live_draw/fatal.h"
#include "live_draw/frame_number.h"
#include "src/core/process/env.h"

namespace {

constexpr uint32_t kMessageBytes = 1024;
const char kLossCaption[] = "QVRA Online - graphics error";

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::atomic<LdClockMs> g_clock{steady_ms};
uint64_t g_highest_completed = 0;
int64_t g_highest_at_ms = 0;
uint64_t g_last_reported = 0;
uint32_t g_reports = 0;

// The time moves only when the value rises, so it gives the age of the last progress seen. A time
// of 0 means nothing has been noted yet and forces a first stamp.
void note_completed(uint64_t v) {
    if (v > g_highest_completed || g_highest_at_ms == 0) {
        g_highest_completed = v;
        g_highest_at_ms = ld_loss_now_ms();
    }
}

} // namespace

// Times from the old clock cannot be compared with the new one, so the stamp is cleared and the
// next completed value sets it afresh.
void ld_set_loss_clock(LdClockMs clock) {
    g_clock.store(clock ? clock : steady_ms);
    g_highest_at_ms = 0;
    g_reports = 0;
}

int64_t ld_loss_now_ms() {
    return g_clock.load()();
}

// The fence is noted before printing, so progress made since the last look shows in the line.
void ld_gpu_wait_report(LiveDrawContext* c, const char* where, const char* what, uint64_t value) {
    uint64_t done = gpu_fence_completed(c->fence);
    note_completed(done);
    std::fprintf(
        stderr,
        "[gpu] %s at %s: waiting for the list of frame %u (fence %llu); the last list submitted: frame %u "
        "(fence %llu); the GPU had finished fence %llu when checked %lld ms ago; video memory: unknown\n",
        what, where, ld_frame_number(), static_cast<unsigned long long>(value), ld_frame_number(),
        static_cast<unsigned long long>(c->fence_value), static_cast<unsigned long long>(g_highest_completed),
        static_cast<long long>(ld_loss_now_ms() - g_highest_at_ms));
    std::fflush(stderr);
}

void ld_on_device_lost(LiveDrawContext* c, const char* where, uint32_t code) {
    // The device's own reason is preferred; the caller's code stands in when there is no device or
    // it reports 0.
    uint32_t reason = c->device ? gpu_device_removed_reason(c->device) : 0;
    if (reason == 0) reason = code;
    const char* text = gpu_loss_text(reason);
    if (!text) text = "graphics device error";
    std::fprintf(stderr, "[gpu] device lost at %s: hr=0x%08lX reason=0x%08lX (%s)\n", where,
                 static_cast<unsigned long>(code), static_cast<unsigned long>(reason), text);
    // A loss can come before the fence exists, and the report reads the fence.
    if (c->fence) ld_gpu_wait_report(c, where, "state at the loss", c->fence_value);
    std::fprintf(
        stderr,
        "[dred] trigger=%s hr=0x%08lX removed=0x%08lX frame=%u surfaces=%u zetas=0 textures=0 psos=0\n",
        where, static_cast<unsigned long>(code), static_cast<unsigned long>(reason), ld_frame_number(),
        c->surface_count);
    std::fprintf(stderr, "[dred] query failed hr=0x%08lX\n", 0ul);
    char message[kMessageBytes];
    std::snprintf(
        message, sizeof message,
        "The graphics card stopped working for the game (%s, code 0x%08lX).\n\nThe game has to close. Start "
        "it again.\n\nIf this happens again: update the graphics driver, close other programs that use the "
        "graphics card, and make sure the PC does not overheat.",
        text, static_cast<unsigned long>(reason));
    ld_fatal_error(LD_EXIT_DEVICE_LOST, kLossCaption, message);
}

// Waits in slices, 1 s and then 2 s each, so that a removed device or a stalled fence is noticed
// between them. A value already reached returns without waiting.
void ld_wait_fence(LiveDrawContext* c, uint64_t value, const char* where) {
    uint32_t timeout = LD_WAIT_FIRST_MS;
    int64_t started = ld_loss_now_ms();
    uint64_t v = gpu_fence_completed(c->fence);
    note_completed(v);
    // UINT64_MAX is taken as a sign of loss, not as progress. Without this test it would pass as
    // having reached any value.
    while (v != UINT64_MAX) {
        note_completed(v);
        if (v >= value) return;
        if (uint32_t reason = gpu_device_removed_reason(c->device)) ld_on_device_lost(c, where, reason);
        GpuWait w = gpu_fence_wait(c->fence, value, timeout);
        if (w == GPU_WAIT_LOST) ld_on_device_lost(c, where, gpu_device_removed_reason(c->device));
        if (w == GPU_WAIT_TIMED_OUT) {
            // One line for each stuck value in a row, and at most 8 until the clock is set again,
            // so a long stall does not flood the log.
            if (value != g_last_reported && g_reports < LD_WAIT_REPORTS) {
                g_last_reported = value;
                g_reports++;
                ld_gpu_wait_report(c, where, "GPU not done after 1 s", value);
            }
            timeout = LD_WAIT_LATER_MS;
            // Nothing finished for 10 s: the device is gone even when it does not say so.
            int64_t since = g_highest_at_ms > started ? g_highest_at_ms : started;
            // Stall time counts from the later of the last progress and the start of this wait, so
            // idle time before the wait is not held against the GPU. The check runs only after a
            // timeout: with no progress these fall at 1, 3, 5, 7, 9 and 11 s, so the loss is
            // declared at about 11 s. The fence is read afresh in case it moved meanwhile.
            if (gpu_fence_completed(c->fence) <= g_highest_completed &&
                ld_loss_now_ms() - since >= LD_STALL_LOST_MS)
                ld_on_device_lost(c, where, gpu_device_removed_reason(c->device));
        }
        v = gpu_fence_completed(c->fence);
    }
    // Reached only when the fence read UINT64_MAX. If the device gives no reason, the wait simply
    // ends.
    if (uint32_t reason = gpu_device_removed_reason(c->device)) ld_on_device_lost(c, where, reason);
}

void ld_test_device_removed(LiveDrawContext* c) {
    // -2 means the variable has not been read and -1 that it is unset or empty. With 3 the third
    // call removes the device; 0 never matches, because the count starts at 1.
    static long n = -2;
    static long calls = 0;
    if (n == -2) {
        const char* v = env_get("RSX_TEST_DEVICE_REMOVED");
        n = v && *v ? std::strtol(v, nullptr, 10) : -1;
    }
    if (n < 0 || ++calls != n) return;
    if (gpu_device_remove_for_test(c->device))
        std::fprintf(stderr, "[gpu] RSX_TEST_DEVICE_REMOVED: removing the device after %d presents\n",
                     static_cast<int>(n));
}

// One success clears the run, so 59 failures, a success and another failure leave the count at 1.
// The 60th failure in a row does not return.
void ld_note_gpu_result(LiveDrawContext* c, const char* where, uint32_t code, bool ok) {
    if (ok) {
        c->present_failures_in_row = 0;
        return;
    }
    // A failure that is not a loss: the next frame tries again, and a run of them is a lost device.
    if (++c->present_failures_in_row >= LD_FAILURES_LOST) ld_on_device_lost(c, where, code);
}
