// The rollback modes' "(rb)" overrides and slot hooks: re-simulated frames skip the picture's
// work, the measure and test modes read scripted pads and take their frame boundary at the main
// thread's frame-semaphore wait.
#include <cstdio>

#include "display/pacing_clock.h"
#include "display/pacing_wait.h"
#include "rsx/gcm_flip.h"
#include "rsx/gcm_pump.h"
#include "src/core/memory/hle_store.h"
#include "src/platform/guest_diag.h"
#include "src/platform/hook_net.h"
#include "src/platform/rb_log.h"
#include "src/platform/rb_mode_state.h"
#include "src/platform/rollback_slots.h"
#include "src/platform/slot_hooks.h"

namespace {

constexpr uint32_t kPadsConnected = 2;

// Multiplies before dividing, so short waits keep their precision: with a 10 MHz counter, 1500 us
// become 15000 ticks past now.
void delay_precise(int64_t us) {
    PacingWaitResult r{};
    int64_t freq = pacing_counter.frequency();
    pacing_wait_until(&r, pacing_counter.now() + us * freq / 1000000, freq, nullptr, nullptr, 0, 0, 0);
}
void (*g_delay_wait)(int64_t us) = delay_precise;

bool on_main(const PpuContext* ctx) {
    return ctx->tid == hook_main_tid();
}
bool resim() {
    return hook_rb_resim();
}
uint32_t u32(uint64_t v) {
    return static_cast<uint32_t>(v);
}

} // namespace

// Null puts the precise wait back.
void hook_rb_set_delay_wait(void (*wait_us)(int64_t us)) {
    g_delay_wait = wait_us ? wait_us : delay_precise;
}

// A re-simulated frame drops only the main thread's command. The time is still stamped, other
// threads' commands still pass, and r3 is 0 either way.
void hook_rb_gcm_user_command(PpuContext* ctx) {
    bool main = on_main(ctx);
    if (main) rb_state.last_user_command = pacing_counter.now();
    if (!(main && resim())) cellGcmSetUserCommand(u32(ctx->gpr[3]), u32(ctx->gpr[4]));
    ctx->gpr[3] = 0;
}

void hook_rb_gcm_set_flip(PpuContext* ctx) {
    RbState& s = rb_state;
    bool main = on_main(ctx);
    if (main) s.last_flip = pacing_counter.now();
    if (main && resim()) {
        ctx->gpr[3] = 0;
        return;
    }
    // Armed only for a flip that is really submitted; in net mode hook_rb_gcm_flip_status uses it
    // up at the next poll that isn't done.
    if (main) s.commit_pending = s.early_commit_at_flip;
    ctx->gpr[3] = cellGcmSetFlip(u32(ctx->gpr[3]), u32(ctx->gpr[4]));
}

void hook_rb_gcm_flip_status(PpuContext* ctx) {
    RbState& s = rb_state;
    bool main = on_main(ctx);
    if (main && resim()) {
        // hook_rb_gcm_set_flip submitted nothing for a re-simulated frame, so there is no flip to
        // wait for and the poll reports done at once.
        ctx->gpr[3] = GCM_FLIP_DONE;
        return;
    }
    uint32_t status = cellGcmGetFlipStatus();
    if (s.mode == RB_MODE_NET && main && status != GCM_FLIP_DONE) {
        bool presented = cellGcm_xlat_presented() != 0;
        // The first unfinished poll after a flip commits even when nothing is presented yet; later
        // polls commit only while a presented picture is reported.
        if (s.commit_pending || presented) {
            if (platform_rollback_slots.net_present_commit) platform_rollback_slots.net_present_commit();
            s.commit_pending = false;
        }
        if (presented && platform_rollback_slots.net_early_check && platform_rollback_slots.net_early_check())
            status = GCM_FLIP_DONE;
        cellGcm_flip_poll_plain();
    }
    ctx->gpr[3] = status;
}

void hook_rb_gcm_reset_flip(PpuContext* ctx) {
    if (!(on_main(ctx) && resim())) cellGcmResetFlipStatus();
    ctx->gpr[3] = 0;
}

void hook_rb_gcm_wait_flip(PpuContext* ctx) {
    bool main = on_main(ctx);
    if (!(main && resim())) {
        cellGcmSetWaitFlip();
        if (main) {
            // Taking the delay and clearing it in one step makes it count for a single wait.
            int32_t us = rb_state.flip_delay_us.exchange(0);
            if (us > 0) g_delay_wait(us);
        }
    }
    ctx->gpr[3] = 0;
}

void hook_rb_pad_init(PpuContext* ctx) {
    RbState& s = rb_state;
    ctx->gpr[3] = static_cast<uint64_t>(
        static_cast<int64_t>(static_cast<int32_t>(hook_pad_ordinary(NID_PAD_INIT, ctx))));
    uint8_t expected = 0;
    // Only the first call installs the hooks. A second pass would save the hooks as their own
    // originals, and they would then call themselves without end.
    if (!s.slots_installed.compare_exchange_strong(expected, 1)) return;
    s.saved_wait = lv2_syscall_table.entry[HOOK_SLOT_SEM_WAIT];
    s.saved_post = lv2_syscall_table.entry[HOOK_SLOT_SEM_POST];
    lv2_syscall_table.entry[HOOK_SLOT_SEM_WAIT] = hook_rb_sem_wait;
    lv2_syscall_table.entry[HOOK_SLOT_SEM_POST] = hook_rb_sem_post;
    rb_log("frame-boundary hook installed (sys_semaphore_wait)");
}

void hook_rb_pad_get_info(PpuContext* ctx) {
    uint32_t a = u32(ctx->gpr[3]);
    int64_t r = static_cast<int32_t>(hook_pad_ordinary(NID_PAD_GET_INFO, ctx));
    // The pad count is filled in only after the ordinary call succeeded and when there is a record
    // to write to.
    if (r == 0 && a != 0) hook_pad_info_fill(a, kPadsConnected);
    ctx->gpr[3] = static_cast<uint64_t>(r);
}

void hook_rb_pad_get_data(PpuContext* ctx) {
    RbState& s = rb_state;
    s.pad_calls.fetch_add(1);
    uint32_t port = u32(ctx->gpr[3]), a = u32(ctx->gpr[4]);
    if (a == 0) {
        ctx->gpr[3] = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(HOOK_PAD_NO_RECORD)));
        return;
    }
    if (port > 1) {
        hle_store_be32(a, 0);
        ctx->gpr[3] = 0;
        return;
    }
    // Test mode looks the script up by the frame number in the state, the other modes by the
    // boundaries hook_rb_sem_wait has counted.
    uint32_t frame = s.mode == RB_MODE_TEST ? s.frame.load() : s.frames_seen.load();
    NetInput in;
    hook_rb_script_pad(&in, static_cast<int>(port), frame);
    hook_pad_write_record(a, in);
    ctx->gpr[3] = 0;
}

// Both ids are read from guest memory on each call. A zero word matches nothing, so waits pass
// through until the semaphore's id is there.
int64_t hook_rb_sem_wait(PpuContext* ctx, Lv2SyscallTable* table) {
    RbState& s = rb_state;
    uint32_t id = u32(ctx->gpr[3]);
    uint32_t k = game_peek32(s.keyread_sem), f = game_peek32(s.frame_sem);
    bool main = on_main(ctx);
    if (k != 0 && id == k && !main) {
        // Set before the call that may block, so that hook_rb_sem_post can see from another thread
        // that this one is waiting.
        s.keyread_in_wait.store(1);
        if (s.gate_armed.load() & 1) s.parked.store(1);
        int64_t r = s.saved_wait(ctx, table);
        s.keyread_in_wait.store(0);
        // Woken: it ticks on until its next wait parks it again.
        if (r == 0) s.parked.store(0);
        return r;
    }
    if (f != 0 && id == f && main) {
        // A re-simulated frame must not wait: hook_rb_sem_post swallows the matching post, so no
        // token would come.
        if (!resim()) {
            int64_t r = s.saved_wait(ctx, table);
            // A failed wait is no frame boundary: the frame hook doesn't run and the count stays.
            if (r != 0) return r;
        }
        if (s.frame_hook) s.frame_hook(ctx);
        s.frames_seen.fetch_add(1);
        return 0;
    }
    return s.saved_wait(ctx, table);
}

int64_t hook_rb_sem_post(PpuContext* ctx, Lv2SyscallTable* table) {
    RbState& s = rb_state;
    uint32_t id = u32(ctx->gpr[3]);
    // With the gate armed and no request in guest memory, the post is swallowed but reported as
    // success, which leaves the waiting thread parked.
    if ((s.gate_armed.load() & 1) && id == game_peek32(s.keyread_sem) &&
        game_peek32(s.keyread_request) == 0) {
        if (s.keyread_in_wait.load()) s.parked.store(1);
        return 0;
    }
    // Pairs with the skipped wait in hook_rb_sem_wait; a token let through here would release a
    // later wait too early.
    if (resim() && id == game_peek32(s.frame_sem)) return 0;
    return s.saved_post(ctx, table);
}
