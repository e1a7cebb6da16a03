// cellSpurs: the register handlers of the generated table, each unpacking the guest's registers
// for the SPU runtime's function of the same name, and the context forms of the two workload
// attribute initialisers.
#include "libs/cellSpurs.h"

#include "spu/spurs/event_flag.h"
#include "spu/spurs/instance.h"
#include "spu/spurs/job_chain.h"
#include "spu/spurs/job_walker.h"
#include "spu/spurs/ports.h"
#include "spu/spurs/queue.h"
#include "spu/spurs/taskset.h"
#include "spu/spurs/workload.h"
#include "src/core/hle/hle_nid.h"
#include "src/core/hle/hle_registry.h"
#include "src/core/memory/vm.h"
#include "libs/hle_args.h"

namespace {

constexpr uint32_t kNinthArgumentLow = 116; // r1 + 112 holds the ninth doubleword, big-endian

// Keeps the low 16 bits: 0x12345 becomes 0x2345.
uint16_t u16(uint64_t r) {
    return static_cast<uint16_t>(r);
}

// A handler sees only r3 to r10, so the ninth argument, the maximum contention, is added here: the
// ordinary handler runs first, and the value from the caller's stack is then stored in the
// attribute.
void attribute_init_ctx(PpuContext* ctx, uint32_t register_nid) {
    const HleEntry* e = hle_lookup(register_nid);
    const uint64_t* r = ctx->gpr;
    // When the lookup finds no entry the result is 0, which the test below treats as success.
    uint64_t result = e ? e->handler(r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10]) : 0;
    uint32_t attribute = hle_u32(r[3]);
    // The field is written only after a result whose low 32 bits are 0, and only if its four bytes
    // lie in guest space. The address is summed in 64 bits, so one near 4 GB cannot wrap round to
    // a low address and pass.
    if (hle_u32(result) == 0 && attribute &&
        vm_in_guest_space(attribute + uint64_t{SPURS_WORKLOAD_ATTRIBUTE_MAX_CONTENTION}, 4))
        vm_write32(attribute + SPURS_WORKLOAD_ATTRIBUTE_MAX_CONTENTION,
                   vm_read32(hle_u32(r[1]) + kNinthArgumentLow));
    ctx->gpr[3] = result;
}

} // namespace

void _cellSpursWorkloadAttributeInitialize_ctx(PpuContext* ctx) {
    // Looked up once, on the first call, and kept. It must name the ordinary handler's entry,
    // since attribute_init_ctx calls whatever is registered under it.
    static const uint32_t nid = hle_nid_from_name("_cellSpursWorkloadAttributeInitialize");
    attribute_init_ctx(ctx, nid);
}

void cellSpursWorkloadAttributeInitialize_ctx(PpuContext* ctx) {
    // The NID is the only difference from the function above; storing the ninth argument is
    // shared.
    static const uint32_t nid = hle_nid_from_name("cellSpursWorkloadAttributeInitialize");
    attribute_init_ctx(ctx, nid);
}

// The context form's own row: the calling thread's registers, when it has a context.
uint64_t _cellSpursWorkloadAttributeInitialize_ctx(HLE_ARGS) {
    PpuContext* ctx = ppu_current_context();
    // Without a context there is no stack pointer to follow, so the eight registers go straight to
    // the runtime and no ninth argument is stored.
    if (!ctx)
        return _cellSpursWorkloadAttributeInitialize(hle_u32(r3), hle_u32(r4), hle_u32(r5), hle_u32(r6), hle_u32(r7), r8, hle_u32(r9),
                                                     hle_u32(r10));
    // Works from the registers in the context, not from this function's arguments, and leaves its
    // result in the context's r3, which is read back below.
    _cellSpursWorkloadAttributeInitialize_ctx(ctx);
    return ctx->gpr[3];
}

// ---- instances ----
uint64_t cellSpursInitialize(HLE_ARGS) {
    // Handler and runtime function share a name, and overload resolution picks the runtime's by
    // its parameters. hle_u32 narrows a register to 32 bits, while the flag in r7 is tested over
    // the full 64.
    return cellSpursInitialize(hle_u32(r3), hle_u32(r4), hle_u32(r5), hle_u32(r6), r7 != 0);
}
uint64_t cellSpursInitializeWithAttribute(HLE_ARGS) {
    return cellSpursInitializeWithAttribute(hle_u32(r3), hle_u32(r4));
}
uint64_t cellSpursFinalize(HLE_ARGS) {
    return cellSpursFinalize(hle_u32(r3));
}
uint64_t _cellSpursAttributeInitialize(HLE_ARGS) {
    // The last of the seven arguments is a flag: any non-zero r9 counts as true.
    return _cellSpursAttributeInitialize(hle_u32(r3), hle_u32(r4), hle_u32(r5), hle_u32(r6), hle_u32(r7), hle_u32(r8), r9 != 0);
}
uint64_t cellSpursAttributeInitialize(HLE_ARGS) {
    return cellSpursAttributeInitialize(hle_u32(r3), hle_u32(r4), hle_u32(r5), hle_u32(r6), r7 != 0);
}
uint64_t cellSpursAttributeSetNamePrefix(HLE_ARGS) {
    return cellSpursAttributeSetNamePrefix(hle_u32(r3), hle_u32(r4), hle_u32(r5));
}
uint64_t cellSpursAttributeSetSpuThreadGroupType(HLE_ARGS) {
    // Only the attribute's address is passed on; the requested group type is not.
    return spurs_attribute_accept(hle_u32(r3));
}
uint64_t cellSpursAttributeEnableSpuPrintfIfAvailable(HLE_ARGS) {
    // Goes through the same acceptance function as the thread group type, again with nothing but
    // the attribute's address.
    return spurs_attribute_accept(hle_u32(r3));
}
uint64_t cellSpursGetNumSpuThread(HLE_ARGS) {
    return cellSpursGetNumSpuThread(hle_u32(r3), hle_u32(r4));
}
uint64_t cellSpursGetSpuThreadId(HLE_ARGS) {
    return cellSpursGetSpuThreadId(hle_u32(r3), hle_u32(r4), hle_u32(r5));
}
uint64_t cellSpursGetSpuThreadGroupId(HLE_ARGS) {
    return cellSpursGetSpuThreadGroupId(hle_u32(r3), hle_u32(r4));
}
uint64_t cellSpursGetInfo(HLE_ARGS) {
    return cellSpursGetInfo(hle_u32(r3), hle_u32(r4));
}
uint64_t cellSpursSetMaxContention(HLE_ARGS) {
    return cellSpursSetMaxContention(hle_u32(r3), hle_u32(r4), hle_u32(r5));
}
uint64_t cellSpursSetPriorities(HLE_ARGS) {
    return cellSpursSetPriorities(hle_u32(r3), hle_u32(r4), hle_u32(r5));
}
uint64_t cellSpursSetExceptionEventHandler(HLE_ARGS) {
    return cellSpursSetExceptionEventHandler(hle_u32(r3), hle_u32(r4));
}

// ---- workloads ----
uint64_t cellSpursAddWorkload(HLE_ARGS) {
    // r7 is passed at its full 64 bits and the others are narrowed. The narrowing also selects the
    // overload: eight raw 64-bit registers would match this handler's own signature, and it would
    // call itself.
    return cellSpursAddWorkload(hle_u32(r3), hle_u32(r4), hle_u32(r5), hle_u32(r6), r7, hle_u32(r8), hle_u32(r9), hle_u32(r10));
}
uint64_t cellSpursAddWorkloadWithAttribute(HLE_ARGS) {
    return cellSpursAddWorkloadWithAttribute(hle_u32(r3), hle_u32(r4), hle_u32(r5));
}
uint64_t _cellSpursWorkloadAttributeInitialize(HLE_ARGS) {
    // Here r8 is the argument kept at 64 bits. The casts on the others are needed for the overload
    // too, because this handler also takes eight values. The ninth argument is left to the context
    // form.
    return _cellSpursWorkloadAttributeInitialize(hle_u32(r3), hle_u32(r4), hle_u32(r5), hle_u32(r6), hle_u32(r7), r8, hle_u32(r9),
                                                 hle_u32(r10));
}
uint64_t cellSpursWorkloadAttributeInitialize(HLE_ARGS) {
    // Calls the runtime function with the leading underscore, so both names initialise the
    // attribute in the same way.
    return _cellSpursWorkloadAttributeInitialize(hle_u32(r3), hle_u32(r4), hle_u32(r5), hle_u32(r6), hle_u32(r7), r8, hle_u32(r9),
                                                 hle_u32(r10));
}
uint64_t cellSpursWorkloadAttributeSetName(HLE_ARGS) {
    return cellSpursWorkloadAttributeSetName(hle_u32(r3), hle_u32(r4), hle_u32(r5));
}
uint64_t cellSpursWorkloadAttributeSetShutdownCompletionEventHook(HLE_ARGS) {
    return cellSpursWorkloadAttributeSetShutdownCompletionEventHook(hle_u32(r3), hle_u32(r4), hle_u32(r5));
}
uint64_t cellSpursRemoveWorkload(HLE_ARGS) {
    return cellSpursRemoveWorkload(hle_u32(r3), hle_u32(r4));
}
uint64_t cellSpursReadyCountStore(HLE_ARGS) {
    return cellSpursReadyCountStore(hle_u32(r3), hle_u32(r4), hle_u32(r5));
}
uint64_t cellSpursReadyCountAdd(HLE_ARGS) {
    // The amount is signed, so a guest can count down: 0xFFFFFFFF in r6 arrives as -1.
    return cellSpursReadyCountAdd(hle_u32(r3), hle_u32(r4), hle_u32(r5), static_cast<int32_t>(hle_u32(r6)));
}
uint64_t cellSpursReadyCountSwap(HLE_ARGS) {
    return cellSpursReadyCountSwap(hle_u32(r3), hle_u32(r4), hle_u32(r5), hle_u32(r6));
}
uint64_t cellSpursReadyCountCompareAndSwap(HLE_ARGS) {
    return cellSpursReadyCountCompareAndSwap(hle_u32(r3), hle_u32(r4), hle_u32(r5), hle_u32(r6), hle_u32(r7));
}
uint64_t cellSpursSendWorkloadSignal(HLE_ARGS) {
    return cellSpursSendWorkloadSignal(hle_u32(r3), hle_u32(r4));
}
uint64_t cellSpursGetWorkloadData(HLE_ARGS) {
    return cellSpursGetWorkloadData(hle_u32(r3), hle_u32(r4), hle_u32(r5));
}
uint64_t cellSpursGetWorkloadFlag(HLE_ARGS) {
    return cellSpursGetWorkloadFlag(hle_u32(r3), hle_u32(r4));
}
uint64_t _cellSpursWorkloadFlagReceiver(HLE_ARGS) {
    // The flag is tested after narrowing, so only the low 32 bits of r5 decide, unlike the flags
    // of the initialisers above.
    return _cellSpursWorkloadFlagReceiver(hle_u32(r3), hle_u32(r4), hle_u32(r5) != 0);
}
uint64_t cellSpursWakeUp(HLE_ARGS) {
    return cellSpursWakeUp(hle_u32(r3));
}
uint64_t cellSpursRequestIdleSpu(HLE_ARGS) {
    return cellSpursRequestIdleSpu(hle_u32(r3), hle_u32(r4), hle_u32(r5));
}
uint64_t cellSpursGetWorkloadInfo(HLE_ARGS) {
    return cellSpursGetWorkloadInfo(hle_u32(r3), hle_u32(r4), hle_u32(r5));
}
uint64_t cellSpursShutdownWorkload(HLE_ARGS) {
    return cellSpursShutdownWorkload(hle_u32(r3), hle_u32(r4));
}
uint64_t cellSpursWaitForWorkloadShutdown(HLE_ARGS) {
    return cellSpursWaitForWorkloadShutdown(hle_u32(r3), hle_u32(r4));
}

// ---- tasksets and tasks ----
uint64_t cellSpursCreateTaskset(HLE_ARGS) {
    // The third argument keeps all 64 bits; narrowing it would lose the upper half of the value.
    return cellSpursCreateTaskset(hle_u32(r3), hle_u32(r4), r5);
}
uint64_t cellSpursCreateTasksetWithAttribute(HLE_ARGS) {
    // Shares the runtime function of cellSpursCreateTaskset: r4 takes the second place and the
    // third argument is fixed at 0, so r5 is not read.
    return cellSpursCreateTaskset(hle_u32(r3), hle_u32(r4), 0);
}
uint64_t cellSpursDestroyTaskset(HLE_ARGS) {
    return cellSpursDestroyTaskset(hle_u32(r3));
}
uint64_t cellSpursShutdownTaskset(HLE_ARGS) {
    return cellSpursShutdownTaskset(hle_u32(r3));
}
uint64_t cellSpursJoinTaskset(HLE_ARGS) {
    return cellSpursJoinTaskset(hle_u32(r3));
}
uint64_t cellSpursTasksetAttributeInitialize(HLE_ARGS) {
    return cellSpursTasksetAttributeInitialize(hle_u32(r3));
}
uint64_t _cellSpursTasksetAttributeInitialize(HLE_ARGS) {
    return _cellSpursTasksetAttributeInitialize(hle_u32(r3), hle_u32(r4));
}
uint64_t cellSpursTasksetAttributeSetName(HLE_ARGS) {
    // Only r3 is forwarded; the name itself does not reach the runtime.
    return cellSpursTasksetAttributeSetName(hle_u32(r3));
}
uint64_t cellSpursTasksetAttributeSetTasksetSize(HLE_ARGS) {
    return cellSpursTasksetAttributeSetTasksetSize(hle_u32(r3), hle_u32(r4));
}
uint64_t cellSpursCreateTask(HLE_ARGS) {
    // r7 is left out, so r8 and r9 become the fifth and sixth arguments. Keep the gap when editing
    // this row, or each later value moves into the wrong parameter.
    return cellSpursCreateTask(hle_u32(r3), hle_u32(r4), hle_u32(r5), hle_u32(r6), hle_u32(r8), hle_u32(r9));
}
uint64_t cellSpursCreateTaskWithAttribute(HLE_ARGS) {
    return cellSpursCreateTaskWithAttribute(hle_u32(r3), hle_u32(r4), hle_u32(r5));
}
uint64_t cellSpursTaskAttributeInitialize(HLE_ARGS) {
    return cellSpursTaskAttributeInitialize(hle_u32(r3));
}
uint64_t _cellSpursTaskAttributeInitialize(HLE_ARGS) {
    // r5 is left out here, so the runtime's third argument comes from r6.
    return _cellSpursTaskAttributeInitialize(hle_u32(r3), hle_u32(r4), hle_u32(r6), hle_u32(r7), hle_u32(r8), hle_u32(r9), hle_u32(r10));
}
uint64_t cellSpursJoinTask(HLE_ARGS) {
    return cellSpursJoinTask(hle_u32(r3), hle_u32(r4), hle_u32(r5));
}
uint64_t cellSpursSendSignal(HLE_ARGS) {
    // The two send-signal entry points share one runtime function and differ only in this last
    // flag: false here, true for the name with the underscore.
    return cellSpursSendSignal(hle_u32(r3), hle_u32(r4), false);
}
uint64_t _cellSpursSendSignal(HLE_ARGS) {
    return cellSpursSendSignal(hle_u32(r3), hle_u32(r4), true);
}
uint64_t cellSpursTaskGetReadOnlyAreaPattern(HLE_ARGS) {
    return cellSpursTaskGetReadOnlyAreaPattern(hle_u32(r3), hle_u32(r4));
}
uint64_t cellSpursTaskGetContextSaveAreaSize(HLE_ARGS) {
    return cellSpursTaskGetContextSaveAreaSize(hle_u32(r3), hle_u32(r4));
}

// ---- event flags ----
uint64_t cellSpursEventFlagInitialize(HLE_ARGS) {
    return cellSpursEventFlagInitialize(hle_u32(r3), hle_u32(r4), hle_u32(r5), hle_u32(r6));
}
uint64_t _cellSpursEventFlagInitialize(HLE_ARGS) {
    // Takes one argument more than the plain form: all five registers from r3 to r7 are forwarded.
    return _cellSpursEventFlagInitialize(hle_u32(r3), hle_u32(r4), hle_u32(r5), hle_u32(r6), hle_u32(r7));
}
uint64_t cellSpursEventFlagSet(HLE_ARGS) {
    // The bits to set are a 16-bit value; anything above them in r4 is dropped. The clear handler
    // does the same.
    return cellSpursEventFlagSet(hle_u32(r3), u16(r4));
}
uint64_t cellSpursEventFlagClear(HLE_ARGS) {
    return cellSpursEventFlagClear(hle_u32(r3), u16(r4));
}
uint64_t cellSpursEventFlagWait(HLE_ARGS) {
    // The second argument goes through at 32 bits, unlike the 16-bit value for set and clear. Wait
    // and try-wait unpack their registers identically, so a change to one row applies to the
    // other.
    return cellSpursEventFlagWait(hle_u32(r3), hle_u32(r4), hle_u32(r5));
}
uint64_t cellSpursEventFlagTryWait(HLE_ARGS) {
    return cellSpursEventFlagTryWait(hle_u32(r3), hle_u32(r4), hle_u32(r5));
}
uint64_t cellSpursEventFlagGetDirection(HLE_ARGS) {
    return cellSpursEventFlagGetDirection(hle_u32(r3), hle_u32(r4));
}
uint64_t cellSpursEventFlagAttachLv2EventQueue(HLE_ARGS) {
    return cellSpursEventFlagAttachLv2EventQueue(hle_u32(r3));
}
uint64_t cellSpursEventFlagDetachLv2EventQueue(HLE_ARGS) {
    return cellSpursEventFlagDetachLv2EventQueue(hle_u32(r3));
}

// ---- event ports ----
uint64_t cellSpursAttachLv2EventQueue(HLE_ARGS) {
    // r6 is a flag, true for any non-zero 64-bit value.
    return cellSpursAttachLv2EventQueue(hle_u32(r3), hle_u32(r4), hle_u32(r5), r6 != 0);
}
uint64_t cellSpursDetachLv2EventQueue(HLE_ARGS) {
    return cellSpursDetachLv2EventQueue(hle_u32(r3), hle_u32(r4));
}

// ---- job chains, guards and the walker ----
uint64_t _cellSpursJobChainAttributeInitialize(HLE_ARGS) {
    // All eight registers are used, so the casts are what keeps this from calling itself.
    // Arguments that the guest passed on the stack are not read here.
    return _cellSpursJobChainAttributeInitialize(hle_u32(r3), hle_u32(r4), hle_u32(r5), hle_u32(r6), hle_u32(r7), hle_u32(r8),
                                                 hle_u32(r9), hle_u32(r10));
}
uint64_t cellSpursJobChainAttributeSetName(HLE_ARGS) {
    return cellSpursJobChainAttributeSetName(hle_u32(r3), hle_u32(r4));
}
uint64_t cellSpursCreateJobChainWithAttribute(HLE_ARGS) {
    return cellSpursCreateJobChainWithAttribute(hle_u32(r3), hle_u32(r4), hle_u32(r5));
}
uint64_t cellSpursCreateJobChain(HLE_ARGS) {
    // As above, eight arguments: without the narrowing, the call would resolve to this handler.
    return cellSpursCreateJobChain(hle_u32(r3), hle_u32(r4), hle_u32(r5), hle_u32(r6), hle_u32(r7), hle_u32(r8), hle_u32(r9), hle_u32(r10));
}
uint64_t cellSpursRunJobChain(HLE_ARGS) {
    return cellSpursRunJobChain(hle_u32(r3));
}
uint64_t cellSpursKickJobChain(HLE_ARGS) {
    return cellSpursKickJobChain(hle_u32(r3));
}
uint64_t cellSpursShutdownJobChain(HLE_ARGS) {
    return cellSpursShutdownJobChain(hle_u32(r3));
}
uint64_t cellSpursJoinJobChain(HLE_ARGS) {
    return cellSpursJoinJobChain(hle_u32(r3));
}
uint64_t cellSpursJobChainGetError(HLE_ARGS) {
    return cellSpursJobChainGetError(hle_u32(r3), hle_u32(r4));
}
uint64_t cellSpursJobGuardInitialize(HLE_ARGS) {
    return cellSpursJobGuardInitialize(hle_u32(r3), hle_u32(r4), hle_u32(r5), hle_u32(r6), hle_u32(r7));
}
uint64_t cellSpursJobGuardNotify(HLE_ARGS) {
    return cellSpursJobGuardNotify(hle_u32(r3));
}
uint64_t cellSpursJobGuardReset(HLE_ARGS) {
    return cellSpursJobGuardReset(hle_u32(r3));
}
uint64_t cellSpurs_jobs_run(HLE_ARGS) {
    // Takes nothing from the guest; the registers are ignored.
    return cellSpurs_jobs_run();
}
uint64_t cellSpurs_queue_wait_help(HLE_ARGS) {
    // The argument is cut to its low 32 bits and read as signed, then the runtime's result is
    // widened to fill the return register.
    return static_cast<uint64_t>(cellSpurs_queue_wait_help(static_cast<int32_t>(r3)));
}
uint64_t cellSpurs_queue_wait_done(HLE_ARGS) {
    // Passed at full signed 64-bit width, where the help call above narrows its argument to 32
    // bits. The guest gets 0 back in any case.
    cellSpurs_queue_wait_done(static_cast<int64_t>(r3));
    return 0;
}

// ---- queues ----
uint64_t _cellSpursQueueInitialize(HLE_ARGS) {
    // Seven arguments, r3 to r9; r10 is not read.
    return _cellSpursQueueInitialize(hle_u32(r3), hle_u32(r4), hle_u32(r5), hle_u32(r6), hle_u32(r7), hle_u32(r8), hle_u32(r9));
}
uint64_t cellSpursQueuePushBody(HLE_ARGS) {
    return cellSpursQueuePushBody(hle_u32(r3), hle_u32(r4), hle_u32(r5));
}
uint64_t cellSpursQueueClear(HLE_ARGS) {
    return cellSpursQueueClear(hle_u32(r3));
}
uint64_t cellSpursQueueAttachLv2EventQueue(HLE_ARGS) {
    // Only the queue's address is needed, so other registers the guest filled have no effect.
    return cellSpursQueueAttachLv2EventQueue(hle_u32(r3));
}
uint64_t _cellSpursLFQueueInitialize(HLE_ARGS) {
    // One argument fewer than the plain queue's initialiser: it stops at r8.
    return _cellSpursLFQueueInitialize(hle_u32(r3), hle_u32(r4), hle_u32(r5), hle_u32(r6), hle_u32(r7), hle_u32(r8));
}
uint64_t _cellSpursLFQueuePushBody(HLE_ARGS) {
    // Same three-register row as cellSpursQueuePushBody, but for the LFQueue function. The two are
    // separate runtime calls, so a queue must be pushed through the family that initialised it.
    return _cellSpursLFQueuePushBody(hle_u32(r3), hle_u32(r4), hle_u32(r5));
}
uint64_t cellSpursLFQueueAttachLv2EventQueue(HLE_ARGS) {
    return cellSpursLFQueueAttachLv2EventQueue(hle_u32(r3));
}
