// cellGcmSys: the register handlers of the generated table. Each unpacks the guest's registers
// and calls the command front's function of the same name.
#include "rsx/fifo_walker.h"
#include "rsx/gcm_flip.h"
#include "rsx/gcm_kick.h"
#include "rsx/gcm_pump.h"
#include "rsx/gcm_refs.h"
#include "rsx/gcm_services.h"
#include "rsx/gcm_io.h"
#include "rsx/gcm_state.h"
#include "rsx/gcm_tables.h"
#include "src/core/hle/hle_registry.h"
#include "src/core/memory/vm.h"
#include "libs/hle_args.h"

namespace {

// Adapts guest register calls to the graphics command front: each handler narrows the registers it
// needs, calls the front and puts an answer in the 64-bit return value. The handlers keep no state
// of their own, so any order between calls is a matter for the front. Where a front call has no
// result to pass on, the handler answers GCM_OK. Arguments beyond the eight register ones are
// fetched from the calling guest thread's stack.
constexpr uint32_t kFirstStackArgument = 112;  // the ninth argument's doubleword above r1

// Argument n (0-based, 8 or more) of the calling guest thread: a doubleword on its stack.
uint32_t stack_argument(uint32_t n) {
    // Without a current guest context there is no stack to read, and the argument is taken as 0.
    const PpuContext* ctx = ppu_current_context();
    // r1 is gpr[1]. Argument 8 is read at r1 + 112, argument 9 at r1 + 120 and argument 11 at r1 +
    // 136. With n below 8 the unsigned subtraction would wrap and the address would miss the
    // argument area.
    return ctx ? hle_u32(vm_read64(hle_u32(ctx->gpr[1]) + kFirstStackArgument + 8 * (n - 8))) : 0;
}

} // namespace

// ---- configuration and initialisation ----
uint64_t cellGcmInit(HLE_ARGS) { return cellGcmInit(hle_u32(r3), hle_u32(r4), hle_u32(r5)); }
// A guest cannot hand over host functions: the table's row only initialises.
uint64_t cellGcmSetupContext(HLE_ARGS) { return cellGcmSetupContext(hle_u32(r3), hle_u32(r4), hle_u32(r5), hle_u32(r6), nullptr, nullptr); }
// Handler and front function share a name, and the argument list picks the overload. Passing the
// full register list on here would call this handler again without end, so the inner call must
// keep the front's own shape.
uint64_t cellGcmGetConfiguration(HLE_ARGS) { return cellGcmGetConfiguration(hle_u32(r3)); }
// With no arguments the inner call can only mean the front's function. Its result is widened to 64
// bits by the return.
uint64_t cellGcmGetControlRegister(HLE_ARGS) { return cellGcmGetControlRegister(); }
uint64_t cellGcmMapLocalMemory(HLE_ARGS) { return cellGcmMapLocalMemory(hle_u32(r3), hle_u32(r4)); }
// The guest always finds a value in its result register, so calls like this answer GCM_OK once the
// front returns. That code says nothing about what the front did.
uint64_t cellGcmTerminate(HLE_ARGS) {
    cellGcmTerminate();
    return GCM_OK;
}
uint64_t cellGcmSetDefaultCommandBuffer(HLE_ARGS) {
    cellGcmSetDefaultCommandBuffer();
    return GCM_OK;
}
uint64_t cellGcmInitDefaultFifoMode(HLE_ARGS) {
    // Takes the low 32 bits as a signed number, so 0xFFFFFFFF arrives as -1; the neighbouring
    // handlers pass unsigned values.
    cellGcmInitDefaultFifoMode(static_cast<int32_t>(r3));
    return GCM_OK;
}
// Unlike the two setters above, this one hands the front's own result to the guest.
uint64_t cellGcmSetDefaultFifoSize(HLE_ARGS) { return cellGcmSetDefaultFifoSize(hle_u32(r3)); }
uint64_t cellGcmGetDefaultCommandWordSize(HLE_ARGS) { return cellGcmGetDefaultCommandWordSize(); }
uint64_t cellGcmGetDefaultSegmentWordSize(HLE_ARGS) { return cellGcmGetDefaultSegmentWordSize(); }
uint64_t cellGcmSetDebugOutputLevel(HLE_ARGS) {
    cellGcmSetDebugOutputLevel(hle_u32(r3));
    return GCM_OK;
}
uint64_t cellGcmDumpGraphicsError(HLE_ARGS) {
    cellGcmDumpGraphicsError();
    return GCM_OK;
}
uint64_t cellGcm_syscall_bringup(HLE_ARGS) { return cellGcm_syscall_bringup(hle_u32(r3)); }

// ---- IO mapping ----
uint64_t cellGcmMapMainMemory(HLE_ARGS) { return cellGcmMapMainMemory(hle_u32(r3), hle_u32(r4), hle_u32(r5)); }
// The three registers are passed in guest order. All are plain 32-bit numbers, so the compiler
// would not notice two of them being swapped.
uint64_t cellGcmMapEaIoAddress(HLE_ARGS) { return cellGcmMapEaIoAddress(hle_u32(r3), hle_u32(r4), hle_u32(r5)); }
uint64_t cellGcmUnmapEaIoAddress(HLE_ARGS) { return cellGcmUnmapEaIoAddress(hle_u32(r3)); }
uint64_t cellGcmUnmapIoAddress(HLE_ARGS) { return cellGcmUnmapIoAddress(hle_u32(r3)); }
// Both values go on as numbers, with no test for zero or range at this level; such a test belongs
// in the front, where host callers of the same function pass through it too.
uint64_t cellGcmAddressToOffset(HLE_ARGS) { return cellGcmAddressToOffset(hle_u32(r3), hle_u32(r4)); }
uint64_t cellGcmIoOffsetToAddress(HLE_ARGS) { return cellGcmIoOffsetToAddress(hle_u32(r3), hle_u32(r4)); }
uint64_t cellGcmGetOffsetTable(HLE_ARGS) { return cellGcmGetOffsetTable(hle_u32(r3)); }
uint64_t cellGcmGetMaxIoMapSize(HLE_ARGS) { return cellGcmGetMaxIoMapSize(); }
uint64_t cellGcmReserveIoMapSize(HLE_ARGS) { return cellGcmReserveIoMapSize(hle_u32(r3)); }
uint64_t cellGcmUnreserveIoMapSize(HLE_ARGS) { return cellGcmUnreserveIoMapSize(hle_u32(r3)); }
uint64_t cellGcmResolveOffset(HLE_ARGS) { return cellGcmResolveOffset(hle_u32(r3)); }
uint64_t cellGcmResolveIO(HLE_ARGS) { return cellGcmResolveIO(hle_u32(r3)); }
uint64_t cellGcmResolveLocated(HLE_ARGS) { return cellGcmResolveLocated(hle_u32(r3), hle_u32(r4)); }
// This call returns the front's result, while its unmapping counterpart below answers GCM_OK
// whatever happens.
uint64_t cellGcm_syscall_iomap(HLE_ARGS) { return cellGcm_syscall_iomap(hle_u32(r3), hle_u32(r4), hle_u32(r5)); }
uint64_t cellGcm_syscall_iounmap(HLE_ARGS) {
    cellGcm_syscall_iounmap(hle_u32(r3), hle_u32(r4));
    return GCM_OK;
}
// Nothing to sort: the mappings are kept as they were made.
uint64_t cellGcmSortRemapEaIoAddress(HLE_ARGS) { return GCM_OK; }

// ---- labels, reports, tiles, zcull ----
uint64_t cellGcmGetLabelAddress(HLE_ARGS) { return cellGcmGetLabelAddress(hle_u32(r3)); }
uint64_t cellGcmGetReportDataAddress(HLE_ARGS) { return cellGcmGetReportDataAddress(hle_u32(r3)); }
uint64_t cellGcmGetReportDataAddressLocation(HLE_ARGS) {
    // Takes one argument more than the handler above it, and r3 keeps the same position in both.
    return cellGcmGetReportDataAddressLocation(hle_u32(r3), hle_u32(r4));
}
uint64_t cellGcmGetReport(HLE_ARGS) { return cellGcmGetReport(hle_u32(r3), hle_u32(r4)); }
uint64_t cellGcmGetReportDataLocation(HLE_ARGS) { return cellGcmGetReportDataLocation(hle_u32(r3), hle_u32(r4)); }
uint64_t cellGcmGetTimeStamp(HLE_ARGS) { return cellGcmGetTimeStamp(hle_u32(r3)); }
uint64_t cellGcmGetNotifyDataAddress(HLE_ARGS) { return cellGcmGetNotifyDataAddress(hle_u32(r3)); }
uint64_t cellGcmSetTile(HLE_ARGS) {
    // The braces fill the front's parameter record by position, from r3 to r10. These are all
    // eight register arguments, so nothing comes from the stack. Reordering the record's fields
    // would silently change what each register means.
    return cellGcmSetTile({hle_u32(r3), hle_u32(r4), hle_u32(r5), hle_u32(r6), hle_u32(r7), hle_u32(r8), hle_u32(r9), hle_u32(r10)});
}
uint64_t cellGcmBindTile(HLE_ARGS) { return cellGcmBindTile(hle_u32(r3)); }
uint64_t cellGcmUnbindTile(HLE_ARGS) { return cellGcmUnbindTile(hle_u32(r3)); }
uint64_t cellGcmSetInvalidateTile(HLE_ARGS) { return cellGcmSetInvalidateTile(hle_u32(r3)); }
uint64_t cellGcmGetTileInfo(HLE_ARGS) { return cellGcmGetTileInfo(hle_u32(r3)); }
// Twelve arguments: the last four come from the caller's stack.
uint64_t cellGcmSetZcull(HLE_ARGS) {
    // The first four registers fill the leading fields and the inner braces take the other eight
    // arguments: r7 to r10 are arguments 4 to 7, then the stack supplies 8 to 11 from r1 + 112 to
    // r1 + 136. Off a guest thread those last four are 0, while the register values still arrive.
    return cellGcmSetZcull({hle_u32(r3),
                            hle_u32(r4),
                            hle_u32(r5),
                            hle_u32(r6),
                            {hle_u32(r7), hle_u32(r8), hle_u32(r9), hle_u32(r10), stack_argument(8), stack_argument(9),
                             stack_argument(10), stack_argument(11)}});
}
uint64_t cellGcmBindZcull(HLE_ARGS) { return cellGcmBindZcull(hle_u32(r3)); }
uint64_t cellGcmUnbindZcull(HLE_ARGS) { return cellGcmUnbindZcull(hle_u32(r3)); }
uint64_t cellGcmGetZcullInfo(HLE_ARGS) { return cellGcmGetZcullInfo(hle_u32(r3)); }
uint64_t cellGcmGetTiledPitchSize(HLE_ARGS) { return cellGcmGetTiledPitchSize(hle_u32(r3)); }

// ---- the FIFO walker ----
uint64_t cellGcm_rsx_process_fifo(HLE_ARGS) {
    // A direct call on the caller's thread, so the guest continues after the front has returned.
    cellGcm_rsx_process_fifo();
    return GCM_OK;
}
uint64_t cellGcm_syscall_set_fifo(HLE_ARGS) {
    // The front's outcome is not reported; the guest sees GCM_OK in any case.
    cellGcm_syscall_set_fifo(hle_u32(r3), hle_u32(r4));
    return GCM_OK;
}
uint64_t cellGcm_walk_offset(HLE_ARGS) { return cellGcm_walk_offset(); }
uint64_t cellGcm_walk_io2ea(HLE_ARGS) { return cellGcm_walk_io2ea(hle_u32(r3)); }

// ---- flips and display buffers ----
uint64_t cellGcmSetDisplayBuffer(HLE_ARGS) {
    // Five registers, r3 to r7, are needed here, so the stack is not involved.
    return cellGcmSetDisplayBuffer(hle_u32(r3), hle_u32(r4), hle_u32(r5), hle_u32(r6), hle_u32(r7));
}
uint64_t cellGcmOffsetIsDisplay(HLE_ARGS) { return cellGcmOffsetIsDisplay(hle_u32(r3)); }
uint64_t cellGcm_display_buffer_count(HLE_ARGS) { return cellGcm_display_buffer_count(); }
uint64_t cellGcmGetCurrentDisplayBufferId(HLE_ARGS) { return cellGcmGetCurrentDisplayBufferId(); }
uint64_t cellGcmGetDisplayBufferByFlipIndex(HLE_ARGS) { return cellGcmGetDisplayBufferByFlipIndex(hle_u32(r3)); }
uint64_t cellGcmGetDisplayInfo(HLE_ARGS) { return cellGcmGetDisplayInfo(hle_u32(r3)); }
uint64_t cellGcmGetLastFlipTime(HLE_ARGS) { return cellGcmGetLastFlipTime(); }
uint64_t cellGcmSetFlip(HLE_ARGS) { return cellGcmSetFlip(hle_u32(r3), hle_u32(r4)); }
// The front has its own function for the underscore name, which receives r3 and r4 both. The plain
// form below passes r3 alone.
uint64_t _cellGcmSetFlipCommand(HLE_ARGS) { return _cellGcmSetFlipCommand(hle_u32(r3), hle_u32(r4)); }
uint64_t cellGcmSetFlipCommand(HLE_ARGS) { return cellGcmSetFlipCommand(hle_u32(r3)); }
uint64_t cellGcmSetFlipImmediate(HLE_ARGS) { return cellGcmSetFlipImmediate(hle_u32(r3)); }
uint64_t cellGcmSetFlipCommandWithWaitLabel(HLE_ARGS) {
    // Shares its front function with the underscore form below, which reads the same three values
    // one register later.
    return cellGcmSetFlipCommandWithWaitLabel(hle_u32(r3), hle_u32(r4), hle_u32(r5));
}
// The context is not used.
uint64_t _cellGcmSetFlipCommandWithWaitLabel(HLE_ARGS) {
    // The context takes up r3, so the real arguments sit in r4, r5 and r6 and move down one place.
    // Starting from r3 here would hand the context over as the first argument.
    return cellGcmSetFlipCommandWithWaitLabel(hle_u32(r4), hle_u32(r5), hle_u32(r6));
}
uint64_t cellGcmSetPrepareFlip(HLE_ARGS) { return cellGcmSetPrepareFlip(hle_u32(r3), hle_u32(r4)); }
uint64_t cellGcmSetFlipMode(HLE_ARGS) {
    // Flip mode and flip status are passed as raw numbers; a value outside the expected ones is
    // not caught here and still gets GCM_OK.
    cellGcmSetFlipMode(hle_u32(r3));
    return GCM_OK;
}
uint64_t cellGcmSetFlipStatus(HLE_ARGS) {
    cellGcmSetFlipStatus(hle_u32(r3));
    return GCM_OK;
}
uint64_t cellGcmResetFlipStatus(HLE_ARGS) {
    cellGcmResetFlipStatus();
    return GCM_OK;
}
// The counterpart of the set and reset calls above: here the front's answer itself is the return
// value, so it must not be replaced by GCM_OK.
uint64_t cellGcmGetFlipStatus(HLE_ARGS) { return cellGcmGetFlipStatus(); }
uint64_t cellGcm_flip_poll_plain(HLE_ARGS) {
    cellGcm_flip_poll_plain();
    return GCM_OK;
}
uint64_t cellGcmSetWaitFlip(HLE_ARGS) {
    // The handler returns when the front's wait call does, and the guest thread that called is
    // held until then.
    cellGcmSetWaitFlip();
    return GCM_OK;
}
uint64_t cellGcm_flip_request_count(HLE_ARGS) { return cellGcm_flip_request_count(); }
uint64_t cellGcm_lat_walk_seq(HLE_ARGS) { return cellGcm_lat_walk_seq(); }
uint64_t cellGcm_note_presented(HLE_ARGS) {
    cellGcm_note_presented();
    return GCM_OK;
}
uint64_t cellGcm_take_flip_pending(HLE_ARGS) { return cellGcm_take_flip_pending(); }
uint64_t cellGcm_take_flip_pending_synced(HLE_ARGS) { return cellGcm_take_flip_pending_synced(); }
uint64_t cellGcm_flip_held(HLE_ARGS) { return cellGcm_flip_held(); }
uint64_t cellGcm_xlat_presented(HLE_ARGS) { return cellGcm_xlat_presented(); }
// A negative count reaches the caller sign-extended.
uint64_t cellGcm_flip_presented(HLE_ARGS) {
    // Going through int64_t widens with the sign: -1 becomes 0xFFFFFFFFFFFFFFFF. Going through an
    // unsigned 32-bit value would give 0x00000000FFFFFFFF, which a 64-bit reader takes for
    // 4294967295.
    return static_cast<uint64_t>(static_cast<int64_t>(cellGcm_flip_presented()));
}
uint64_t cellGcmTickFlip(HLE_ARGS) {
    cellGcmTickFlip();
    return GCM_OK;
}

// ---- handlers and user commands ----
uint64_t cellGcmSetFlipHandler(HLE_ARGS) {
    // The handler stays a 32-bit guest number and is not turned into a host pointer. Zero is
    // passed on like any other value. The other five handler setters below follow the same
    // pattern.
    cellGcmSetFlipHandler(hle_u32(r3));
    return GCM_OK;
}
uint64_t cellGcmSetVBlankHandler(HLE_ARGS) {
    cellGcmSetVBlankHandler(hle_u32(r3));
    return GCM_OK;
}
uint64_t cellGcmSetUserHandler(HLE_ARGS) {
    cellGcmSetUserHandler(hle_u32(r3));
    return GCM_OK;
}
uint64_t cellGcmSetSecondVHandler(HLE_ARGS) {
    cellGcmSetSecondVHandler(hle_u32(r3));
    return GCM_OK;
}
uint64_t cellGcmSetGraphicsHandler(HLE_ARGS) {
    cellGcmSetGraphicsHandler(hle_u32(r3));
    return GCM_OK;
}
uint64_t cellGcmSetQueueHandler(HLE_ARGS) {
    cellGcmSetQueueHandler(hle_u32(r3));
    return GCM_OK;
}
uint64_t cellGcmSetVBlankFrequency(HLE_ARGS) {
    // The number goes to the front unjudged, and GCM_OK does not mean that the frequency was
    // accepted.
    cellGcmSetVBlankFrequency(hle_u32(r3));
    return GCM_OK;
}
uint64_t cellGcmSetSecondVFrequency(HLE_ARGS) {
    cellGcmSetSecondVFrequency(hle_u32(r3));
    return GCM_OK;
}
uint64_t cellGcmGetVBlankCount(HLE_ARGS) { return cellGcmGetVBlankCount(); }
uint64_t cellGcmSetUserCommand(HLE_ARGS) {
    // Takes two registers and reports nothing back, whereas the queueing call below takes one and
    // returns the front's result.
    cellGcmSetUserCommand(hle_u32(r3), hle_u32(r4));
    return GCM_OK;
}
uint64_t cellGcmQueueUserCommand(HLE_ARGS) { return cellGcmQueueUserCommand(hle_u32(r3)); }
uint64_t cellGcmTickVBlank(HLE_ARGS) {
    cellGcmTickVBlank();
    return GCM_OK;
}
uint64_t cellGcm_request_tick(HLE_ARGS) { return cellGcm_request_tick(); }
uint64_t cellGcm_set_sema_acquire_geq(HLE_ARGS) {
    cellGcm_set_sema_acquire_geq(hle_u32(r3));
    return GCM_OK;
}
// Both registers are forwarded and the front's result is returned, unlike the setter above it.
uint64_t cellGcm_pump_hold(HLE_ARGS) { return cellGcm_pump_hold(hle_u32(r3), hle_u32(r4)); }

// ---- kicks, references and recycling ----
// A host handle, for host callers of the row.
uint64_t cellGcm_fifo_kick_event(HLE_ARGS) { return reinterpret_cast<uintptr_t>(cellGcm_fifo_kick_event()); }
uint64_t cellGcm_fifo_kick_wait(HLE_ARGS) {
    // hle_u32 gives an unsigned value, so a guest's -1 leaves here as 4294967295. How the wait
    // ended is not reported: the answer is GCM_OK either way.
    cellGcm_fifo_kick_wait(hle_u32(r3));
    return GCM_OK;
}
uint64_t cellGcm_fifo_kick_wait_us(HLE_ARGS) {
    // Has the same shape as the wait above but goes to a separate front function, so the two
    // values of r3 are not interchangeable.
    cellGcm_fifo_kick_wait_us(hle_u32(r3));
    return GCM_OK;
}
uint64_t cellGcm_ref_on_poll(HLE_ARGS) {
    cellGcm_ref_on_poll();
    return GCM_OK;
}
uint64_t cellGcm_fifo_recycle(HLE_ARGS) {
    // r3 is forwarded unchanged, and the guest cannot tell from GCM_OK whether anything was
    // recycled.
    cellGcm_fifo_recycle(hle_u32(r3));
    return GCM_OK;
}
