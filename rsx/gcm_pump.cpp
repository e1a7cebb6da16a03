/*
 * Gathers vblanks, flips and user commands as pending words in gcm_state and delivers them to the
 * title's handlers one pump run at a time. Producers post their bit or argument first and then
 * call gcm_pump_wanted; gcm_pump_run later takes everything posted in one exchange and makes the
 * guest calls while it owns pump_hold. A user command is first tried as a packet in the title's
 * command ring, and goes through the pending word when it cannot be placed there. The setters
 * record each handler's OPD, which delivery reads at the moment of the call.
 */
#include "rsx/gcm_pump.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "rsx/display_slots.h"
#include "rsx/fifo_walker.h"
#include "rsx/gcm_env.h"
#include "rsx/gcm_flip.h"
#include "rsx/gcm_io.h"
#include "rsx/gcm_kick.h"
#include "rsx/gcm_services.h"
#include "rsx/gcm_state.h"
#include "src/core/memory/hle_store.h"
#include "src/core/memory/vm.h"
#include "src/core/pending.h"
#include "src/core/process/boot.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"
#include "src/core/sched/sched.h"
#include "src/kernel/lv2_time.h"

namespace {

// Marks a user command as present above its 32-bit argument, so argument 0 is stored as
// 0x100000000 and still reads as pending. Casting back to 32 bits drops the mark.
constexpr uint64_t kPendingBit = uint64_t{1} << 32;
constexpr uint32_t kPumpDbgEvery = 20000;
constexpr int kHandlerFixLogs = 6, kUserCmdDbgLogs = 8;
// Scheduling-trace kinds.
constexpr uint16_t kTraceVblankTick = 6, kTraceVblankEnter = 7, kTraceVblankLeave = 8, kTraceFlipDone = 9,
                   kTraceUserCommand = 10, kTraceUserHandler = 23;

EnvSwitch g_handler_fix{"WYLO_HANDLERFIX", ENV_SET};
EnvSwitch g_pump_dbg{"GCM_PUMP_DBG", ENV_SET};
EnvSwitch g_usercmd_dbg{"GCM_USERCMD_DBG", ENV_SET};
std::atomic<int> g_fix_logs{0}, g_usercmd_logs{0};
std::atomic<uint32_t> g_pump_calls{0}, g_pump_vblanks{0}, g_pump_flips{0};

void trace(uint16_t kind, uint32_t value) {
    if (sched_trace_on.load(std::memory_order_relaxed)) sched_trace_tid(kind, value, 0);
}

// Decided on the first call and kept, so a later change of the environment has no effect.
bool sched_kick() {
    static const bool on = sched_enabled() && env_rule_holds(env_get("PS3_SCHED_KICK"), ENV_NOT_0);
    return on;
}

// Rebuilds the whole mask from the stored OPDs, so setting a handler to 0 drops its bit. The copy
// in guest memory is skipped while the driver info has no address.
void store_mask() {
    GcmState& g = gcm_state;
    uint32_t mask = (g.vblank_opd.get() ? GCM_HANDLER_VBLANK : 0) |
                    (g.flip_opd.get() ? GCM_HANDLER_FLIP : 0) | (g.user_opd.get() ? GCM_HANDLER_USER : 0);
    g.handler_mask.set(mask);
    uint32_t info = g.driver_info_addr.get();
    if (info) hle_store_be32(info + GCM_DRIVER_HANDLER_BITS, mask);
}

// The code word is kept for the handler fix, which puts it back when the title's OPD loses it.
void set_handler(GcmU32& opd_word, GcmU32& code_word, uint32_t opd) {
    opd_word.set(opd);
    // An OPD inside the null page is not read. A code of 0 leaves the earlier kept word in place.
    uint32_t code = opd >= VM_NULL_PAGE_END ? vm_read32(opd) : 0;
    if (code) code_word.set(code);
    store_mask();
}

// Acts only when the OPD's first word reads 0 and a code was kept; a different non-zero word is
// left alone.
void fix_handler(uint32_t opd, uint32_t code) {
    if (!g_handler_fix.on() || !code || vm_read32(opd) != 0) return;
    hle_store_be32(opd, code);
    if (report_turn(g_fix_logs, kHandlerFixLogs))
        std::printf("[HANDLERFIX] restored clobbered OPD 0x%08X code=0x%08X\n", opd, code);
}

void call(uint32_t opd, uint64_t argument) {
    if (opd && ppu_guest_call_hook) ppu_guest_call_hook(opd, argument, 0, 0, 0, 0, 0, 0, 0);
}

bool acquire_met() {
    GcmState& g = gcm_state;
    uint32_t label = vm_read32(g.pending_acquire_addr.get()), value = g.pending_acquire_value.get();
    // The signed difference keeps the order right across wrap: label 2 against value 0xFFFFFFFE
    // gives 4, which is met, while the reverse gives -4, which is not.
    return g.acquire_geq.get() ? static_cast<int32_t>(label - value) >= 0 : label == value;
}

void pump_dbg(uint32_t flags) {
    uint32_t calls = g_pump_calls.fetch_add(1) + 1;
    if (flags & GCM_PUMP_VBLANK) g_pump_vblanks.fetch_add(1);
    if (flags & GCM_PUMP_FLIP) g_pump_flips.fetch_add(1);
    if (calls % kPumpDbgEvery == 0)
        std::printf("[gcm-pump] calls=%u vblank=%u flip=%u vcount=%u%c", calls, g_pump_vblanks.load(),
                    g_pump_flips.load(), gcm_state.vblank_count.get(), '\n');
}

// Host bookkeeping comes before the handler test, so a flip completes even for a title without a
// flip handler, and a handler that does run already finds the status at GCM_FLIP_DONE.
void deliver_flip() {
    GcmState& g = gcm_state;
    int64_t now = lv2_qpc_now();
    uint32_t seq = g.lat_walk_seq.get();
    rsx_flip_done(now, seq);
    gcm_set_flip_status(GCM_FLIP_DONE);
    rsx_pacing_stamp(PACING_FLIP_HANDLER_DONE);
    if (sched_latency_enabled()) sched_latency_event('D', "%ld", static_cast<long>(seq));
    gcm_last_flip_done_qpc.store(now);
    gcm_flip_done_signal();
    trace(kTraceFlipDone, seq);
    uint32_t opd = g.flip_opd.get();
    if (!opd || !ppu_guest_call_hook) return;
    fix_handler(opd, g.flip_code.get());
    call(opd, 1);
}

void deliver_vblank() {
    GcmState& g = gcm_state;
    uint32_t opd = g.vblank_opd.get();
    if (!opd || !ppu_guest_call_hook) return;
    fix_handler(opd, g.vblank_code.get());
    trace(kTraceVblankEnter, g.vblank_count.get());
    call(opd, g.vblank_count.get());
    trace(kTraceVblankLeave, g.vblank_count.get());
}

// Writes the user-command packet at `at` (a guest address); false when it is not IO-mapped.
bool write_packet(uint32_t context, uint32_t at, uint32_t argument, bool wrapped) {
    // Order matters: both packet words are stored before the context's current pointer and PUT
    // move past them, so PUT does not cover words that are still unwritten.
    GcmState& g = gcm_state;
    uint32_t io = 0;
    if (!gcm_ea_to_io(at, &io)) return false;
    hle_store_be32(at, GCM_USER_COMMAND_HEADER);
    hle_store_be32(at + 4, argument);
    hle_store_be32(context + GCM_CTX_CURRENT, at + 8);
    uint32_t io_after = 0;
    // PUT moves only for the context at context_addr. For another one the packet still counts as
    // placed.
    if (context != g.context_addr.get() || !gcm_ea_to_io(at + 8, &io_after)) return true;
    // PUT must not move backwards: with the packet ending at IO 0x1008 and PUT at 0x1200, it
    // stays. After a wrap the new end is normally below the old PUT, so the comparison is skipped.
    if (!wrapped && vm_read32(gcm_inject(GCM_CONTROL_PUT)) >= io_after) return true;
    hle_store_be32(gcm_inject(GCM_CONTROL_PUT), io_after);
    g.kick_qpc.set(lv2_qpc_now());
    if (sched_kick()) gcm_kick_make();
    return true;
}

// Where the user command goes in the title's ring; false: deliver it at the next pump instead.
bool place_user_command(uint32_t context, uint32_t argument) {
    GcmState& g = gcm_state;
    // Three words are read from the context, so all 12 bytes must lie below the guest top; the
    // 64-bit sum keeps a high address from wrapping past the test.
    if (!context || context < VM_NULL_PAGE_END || uint64_t{context} + 12 > vm_guest_top()) return false;
    uint32_t begin = vm_read32(context + GCM_CTX_BEGIN), end = vm_read32(context + GCM_CTX_END),
             cur = vm_read32(context + GCM_CTX_CURRENT);
    if (!cur) return false;
    uint64_t room_needed = uint64_t{cur} + 8 + gcm_ring_slack();
    uint32_t io = 0;
    // Near the end of the library's own ring, the packet may still use the last bytes or go to the
    // start.
    if (cur <= end && room_needed > end && context == g.context_addr.get() && gcm_ring_end_wraps() &&
        gcm_ea_to_io(cur, &io)) {
        // With cur at end - 16 the packet still fits here; at end - 12 it does not, and the wrap
        // is tried.
        if (uint64_t{cur} + 16 <= end && !gcm_ring_wrap_forced())
            return write_packet(context, cur, argument, false);
        uint32_t io_begin = 0;
        // The packet will overwrite the words at begin, so the walker must be past them. If not,
        // the room test at the bottom fails too, since room_needed is above end, and the command
        // is left to the pump.
        if (cur >= begin && gcm_ea_to_io(begin, &io_begin) && gcm_walker_past_start(io_begin)) {
            if (!begin) return false;
            // The jump goes in before write_packet moves PUT to the start, because the walker
            // needs it to get from cur to begin.
            gcm_store_jump(cur, io_begin);
            return write_packet(context, begin, argument, true);
        }
    }
    return room_needed <= end && write_packet(context, cur, argument, false);
}

} // namespace

void gcm_queue_user_command(uint32_t argument) {
    // One command is held at a time: a newer one replaces an argument the pump has not taken. Both
    // stores precede gcm_pump_wanted, so the run it asks for can find them.
    gcm_state.user_command_arg.exchange(argument);
    gcm_state.pending_user_command.exchange(argument | kPendingBit);
    gcm_pump_wanted();
}

// ---- handlers ----

void cellGcmSetFlipHandler(uint32_t opd) {
    std::printf("[cellGcmSys] SetFlipHandler(opd=0x%08X)\n", opd);
    set_handler(gcm_state.flip_opd, gcm_state.flip_code, opd);
}

void cellGcmSetVBlankHandler(uint32_t opd) {
    std::printf("[cellGcmSys] SetVBlankHandler(opd=0x%08X)\n", opd);
    set_handler(gcm_state.vblank_opd, gcm_state.vblank_code, opd);
}

void cellGcmSetUserHandler(uint32_t opd) {
    std::printf("[cellGcmSys] SetUserHandler(opd=0x%08X)\n", opd);
    gcm_state.user_opd.set(opd);
    // No code word is kept for this handler, so the mask is refreshed directly instead of through
    // set_handler.
    store_mask();
}

void cellGcmSetSecondVHandler(uint32_t opd) {
    std::printf("[cellGcmSys] SetSecondVHandler(opd=0x%08X)\n", opd);
    gcm_state.second_v_opd.set(opd);
}

void cellGcmSetGraphicsHandler(uint32_t handler) {
    std::printf("[cellGcmSys] SetGraphicsHandler(%p)\n", reinterpret_cast<void*>(uintptr_t{handler}));
    gcm_state.graphics_handler.set(handler);
}

void cellGcmSetQueueHandler(uint32_t handler) {
    std::printf("[cellGcmSys] SetQueueHandler(%p)\n", reinterpret_cast<void*>(uintptr_t{handler}));
    gcm_state.queue_handler.set(handler);
}

void cellGcmSetVBlankFrequency(uint32_t value) {
    std::printf("[cellGcmSys] SetVBlankFrequency(%u)\n", value);
}
void cellGcmSetSecondVFrequency(uint32_t value) {
    std::printf("[cellGcmSys] SetSecondVFrequency(%u)\n", value);
}

// The read itself advances the count: titles that poll it see it move.
uint32_t cellGcmGetVBlankCount() {
    // Returns the value before its own increment: a count of 41 returns 41 and leaves 42.
    return gcm_state.vblank_count.v.fetch_add(1, std::memory_order_relaxed);
}

void cellGcmSetUserCommand(uint32_t context, uint32_t argument) {
    GcmState& g = gcm_state;
    trace(kTraceUserCommand, argument);
    if (g_usercmd_dbg.on() && report_turn(g_usercmd_logs, kUserCmdDbgLogs)) {
        // An unreadable context is logged with zeros instead of being read.
        bool readable = context >= VM_NULL_PAGE_END && uint64_t{context} + 12 <= vm_guest_top();
        uint32_t begin = readable ? vm_read32(context + GCM_CTX_BEGIN) : 0,
                 end = readable ? vm_read32(context + GCM_CTX_END) : 0,
                 cur = readable ? vm_read32(context + GCM_CTX_CURRENT) : 0, io = 0;
        gcm_ea_to_io(cur, &io);
        std::printf("[gcm] SetUserCommand ctx=0x%08X cause=0x%X begin=0x%08X end=0x%08X cur=0x%08X io=0x%08X "
                    "getoff=0x%X put=0x%X\n",
                    context, argument, begin, end, cur, io, g.walker_get.get(),
                    vm_read32(gcm_inject(GCM_CONTROL_PUT)));
    }
    if (!place_user_command(context, argument)) gcm_queue_user_command(argument);
}

// Skips the ring and leaves the command to the next pump run.
uint32_t cellGcmQueueUserCommand(uint32_t argument) {
    gcm_queue_user_command(argument);
    return argument;
}

// ---- ticker ----

void cellGcmTickVBlank() {
    // The count rises before the flag is posted, so the handler is passed a count that includes
    // this tick. Flags merge: two ticks before one pump run give one handler call, with the count
    // two higher.
    uint32_t n = gcm_state.vblank_count.add(1);
    gcm_state.pump_flags.v.fetch_or(GCM_PUMP_VBLANK);
    gcm_pump_wanted();
    trace(kTraceVblankTick, n);
}

uint32_t cellGcm_request_tick() {
    static const bool needs_fifo = gcm_env_number("GCM_FLIP_NEEDS_FIFO", 0) != 0;
    GcmState& g = gcm_state;
    g.vblank_count.add(1);
    uint32_t bits = GCM_PUMP_VBLANK | GCM_PUMP_FLIP;
    // With the switch on, the flip is withheld while PUT differs from the walker's position, that
    // is, while commands are still unwalked. The caller learns from the returned bits which events
    // were posted.
    if (needs_fifo && vm_read32(gcm_inject(GCM_CONTROL_PUT)) != g.walker_get.get()) bits = GCM_PUMP_VBLANK;
    g.pump_flags.v.fetch_or(bits);
    gcm_pump_wanted();
    return bits;
}

void cellGcm_set_sema_acquire_geq(uint32_t on) {
    gcm_state.acquire_geq.set(on);
}

// Takes or releases the same word gcm_pump_run needs, so no handler is delivered while it is held.
// Returns 1 only when taken; a release and a timeout both return 0. A timeout of 0 still makes one
// attempt.
uint32_t cellGcm_pump_hold(uint32_t take, uint32_t timeout_ms) {
    GcmU32& hold = gcm_state.pump_hold;
    if (!take) {
        hold.v.store(0, std::memory_order_release);
        return 0;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Set again each round, because a failed exchange overwrites it with the value it found.
        uint32_t free = 0;
        if (hold.v.compare_exchange_strong(free, 1, std::memory_order_acquire)) return 1;
        if (std::chrono::steady_clock::now() > deadline) return 0;
        std::this_thread::yield();
    }
}

// ---- the pump ----

void gcm_pump_run() {
    GcmState& g = gcm_state;
    // Checked ahead of the early return, so a waiting acquire is noticed even with no event
    // pending. The address is cleared before the kick, so the woken walker does not find the old
    // wait.
    if (g.pending_acquire_addr.get() && acquire_met()) {
        g.pending_acquire_addr.set(0);
        gcm_kick_make();
    }
    if (!g.pump_flags.get() && !g.pending_user_command.get()) return;
    uint32_t free = 0;
    // If the hold is taken, the posted work stays for a later run. This also turns away a handler
    // that re-enters the pump.
    if (!g.pump_hold.v.compare_exchange_strong(free, 1, std::memory_order_acquire)) return;
    sched_mark_in_callback(1);
    // Taken only once the hold is owned. Work posted while the handlers run lands in the emptied
    // words and waits for the next run.
    uint32_t flags = g.pump_flags.exchange(0);
    uint64_t user = g.pending_user_command.exchange(0);
    if (g_pump_dbg.on()) pump_dbg(flags);
    if (flags & GCM_PUMP_VBLANK) deliver_vblank();
    if (flags & GCM_PUMP_FLIP) deliver_flip();
    if (user) {
        trace(kTraceUserHandler, static_cast<uint32_t>(user));
        call(g.user_opd.get(), static_cast<uint32_t>(user));
        rsx_pacing_stamp(PACING_USER_HANDLER_DONE);
    }
    sched_mark_in_callback(0);
    // Released after the last handler returns; the release order pairs with the acquire of whoever
    // takes the hold next.
    g.pump_hold.v.store(0, std::memory_order_release);
}
