/*
 * Runs two SPURS workloads, one taskset and one event flag against known answers, from the PPU
 * side through library calls and from the SPU side through translated programs. Both sides meet in
 * guest memory: 128-byte lines carry the frame, the sums and the turn counts, and a table of words
 * holds ids and arguments. Programs are registered first, then spurs_begin sets everything up,
 * spurs_frame runs once per frame and spurs_end tears it down. Frames have to count 1, 2, 3 and so
 * on, because the expected sums and counts are worked out from the frame number.
 */
#include "title/game/spurs.h"

#include <cstdio>

#include "spu/mfc.h"
#include "title/game/functions.h"
#include "title/game/spu_ops.h"
#include "title/game/system.h"
#include "title_spu_image.h"

namespace title {

namespace {

constexpr uint32_t kSpuCount = 2;
constexpr uint32_t kSpuPriority = 100;
constexpr uint32_t kPpuPriority = 1000;
constexpr uint32_t kPolicyEntry = 0xA00;
constexpr uint32_t kSelectEntry = 0x290;
constexpr uint32_t kExitEntry = 0x808;
constexpr uint32_t kTaskSyscall = 0xA70;
constexpr uint32_t kNoWorkload = 32;
constexpr uint32_t kLineBytes = 128;
constexpr uint32_t kFlagBit0 = 0x0001;
constexpr uint32_t kFlagOr = 0;
constexpr uint32_t kClearAuto = 0;
constexpr uint32_t kDirectionAnyToAny = 2;
constexpr uint32_t kNinthArgument = 112; // the parameter save area's ninth doubleword
constexpr uint32_t kFrameBytes = 0x100;
// Task system call numbers, passed in the first word of r3.
constexpr uint32_t kWaitSignal = 2, kExit = 0;

uint32_t word_address(SpursTitleWord w) {
    return kSpursWords + 4 * w;
}
uint32_t word(SpursTitleWord w) {
    return vm_read32(word_address(w));
}
uint32_t call(PpuContext* ctx, const char* name, std::initializer_list<uint64_t> args) {
    return kernel_result(library_call(ctx, nid_of(name), args));
}
uint32_t wid(bool lifted) {
    return word(lifted ? SPW_WID_LIFTED : SPW_WID_PLAIN);
}
// The first word of a workload's turn line, which the module raises by one for each turn taken.
uint32_t turns(bool lifted) {
    return vm_read32(spurs_line(lifted ? SL_LIFTED_TURN : SL_PLAIN_TURN));
}

// ---- the translated programs: the channel calls their SPU code makes ----

using spu::channel;
using spu::set_ls32;
using spu::transfer;
uint32_t ls32(SpuContext* c, uint32_t at) {
    return spu_ls_read32(c, at);
}
// GETLLAR, `change` on the line in local store, PUTLLC, again until it holds.
template <typename Change> void lockline(SpuContext* c, uint32_t ls, uint32_t ea, Change change) {
    // `change` runs again on every retry, after GETLLAR has overwritten the local copy, so it
    // should work from the line's fresh contents and leave nothing behind outside it. A nonzero
    // status after PUTLLC means the reservation was lost.
    do {
        transfer(c, ls, ea, kLineBytes, MFC_GETLLAR);
        // Takes GETLLAR's status off the channel, so that the read in the loop condition gets the
        // one for PUTLLC.
        spu_rdch(c, MFC_RD_ATOMIC_STAT);
        change();
        // Writes only the command: PUTLLC relies on the addresses, size and tag that transfer left
        // in the channels.
        channel(c, MFC_CMD, MFC_PUTLLC);
    } while (spu_rdch(c, MFC_RD_ATOMIC_STAT)[0] != 0);
}

// The module at 0xA00 (title/image/spurs_programs.cpp, scratch kSpursModuleScratchLifted).
uint64_t spurs_module_lifted(SpuContext* c) {
    // Read before the call below, which puts its own return address in r0. The turn line's address
    // is the data argument add_workload gave the attribute.
    const uint32_t link = c->gpr[0][0], turn = c->gpr[4][1], scratch = kSpursModuleScratchLifted;
    spu::call(c, kSelectEntry, kPolicyEntry + 0x10);
    const uint32_t own = ls32(c, 0x1DC), instance = ls32(c, 0x1C4);
    if (c->gpr[3][0] == own) {
        // Zeroes this workload's byte in the instance's first line, the ready count that
        // spurs_frame set to 1; workload 1 clears byte 1. This comes before the turn is counted:
        // spurs_frame waits for the count and may then store the next frame's 1, which a later
        // clear would wipe out.
        lockline(c, scratch, instance, [&] { c->ls[scratch + (own & 15)] = 0; });
        lockline(c, scratch, turn, [&] { set_ls32(c, scratch, ls32(c, scratch) + 1); });
    }
    return spu::tail(c, link & SPU_LS_MASK, spu_indirect_branch);
}

// Task 0 at kSpursTaskCode (title/image/spurs_programs.cpp).
uint64_t spurs_task0_lifted(SpuContext* c) {
    // The first two argument words from spurs_begin, saved because r3 is reused for system call
    // numbers.
    const uint32_t frame_line = c->gpr[3][0], answer_line = c->gpr[3][1];
    constexpr uint32_t kBuffers = 0x3000;
    const uint32_t taskset = ls32(c, 0x27BC);
    uint32_t taken = 0;
    for (;;) {
        c->gpr[3][0] = kWaitSignal;
        spu::call(c, kTaskSyscall, kSpursTaskCode + 0x20);
        transfer(c, kBuffers, frame_line, 16, MFC_GET);
        const bool quit = ls32(c, kBuffers) != 0;
        if (!quit) {
            // The answer and the running count lie 16 bytes apart, so one 32-byte PUT carries
            // both. For frame 5 the words are 5 and 15, the answer is 20 and the count is 5.
            set_ls32(c, kBuffers + 0x10, ls32(c, kBuffers + 4) + ls32(c, kBuffers + 8));
            set_ls32(c, kBuffers + 0x20, ++taken);
            transfer(c, kBuffers + 0x10, answer_line, 32, MFC_PUT);
        }
        // Signals task 1 by setting its bit 0x40 bytes into the taskset line, after the PUT of the
        // answer has been issued. This also happens on quit, since spurs_end signals task 0 alone
        // yet joins both tasks.
        lockline(c, kBuffers + 0x80, taskset,
                 [&] { set_ls32(c, kBuffers + 0xC0, ls32(c, kBuffers + 0xC0) | kSpursTask1SignalBit); });
        if (quit) break;
    }
    c->gpr[3][0] = kExit;
    spu::call(c, kTaskSyscall, kSpursTaskCode + 0x30);
    return 0;
}

bool add_workload(PpuContext* ctx, bool lifted) {
    const uint32_t attr = kSpursWorkloadAttr, module = lifted ? kSpursLiftedModule : kSpursPlainModule;
    const uint32_t size = lifted ? kSpuSpursLiftedModuleSize : kSpuSpursPlainModuleSize;
    const uint32_t turn = spurs_line(lifted ? SL_LIFTED_TURN : SL_PLAIN_TURN);
    vm_write32(word_address(SPW_PRIORITIES), 0x01010101);
    vm_write32(word_address(SPW_PRIORITIES) + 4, 0x01010101);
    // The first eight arguments travel in registers; the ninth goes on the stack at 48 + 8 * 8 =
    // 112 from r1. The pushed frame keeps that write out of the caller's frame and has to stay
    // until the call returns.
    push_frame(ctx, kFrameBytes);
    vm_write64(low(ctx->gpr[1]) + kNinthArgument, 1); // maximum contention
    bool ok = call(ctx, "_cellSpursWorkloadAttributeInitialize",
                   {attr, 1, kSdkVersion, module, size, turn, word_address(SPW_PRIORITIES), 1}) == 0;
    pop_frame(ctx);
    // The maximum contention read back from the attribute, showing that the stack argument
    // arrived.
    ok = vm_read32(attr + 0x24) == 1 && ok;
    // The plain workload gets no hook, which is why spurs_end expects exactly one hook call for
    // two shutdowns.
    if (lifted) {
        ok = call(ctx, "cellSpursWorkloadAttributeSetShutdownCompletionEventHook",
                  {attr, kOpdSpursShutdownHook, kSpursHookArgument}) == 0 &&
             ok;
    }
    return call(ctx, "cellSpursAddWorkloadWithAttribute",
                {kSpursInstance, word_address(lifted ? SPW_WID_LIFTED : SPW_WID_PLAIN), attr}) == 0 &&
           ok;
}

bool create_task(PpuContext* ctx, uint32_t elf, SpursTitleWord id, SpursTitleWord arg,
                 std::initializer_list<uint32_t> words) {
    // The words are stored one after another from `arg`; four of them fill the 16-byte argument
    // the task finds in r3.
    uint32_t at = word_address(arg);
    for (uint32_t w : words) {
        vm_write32(at, w);
        at += 4;
    }
    return call(ctx, "cellSpursCreateTask",
                {kSpursTaskset, word_address(id), elf, 0, 0, 0, word_address(arg)}) == 0;
}

} // namespace

void register_spurs_programs() {
    spu_workload_register_img(kSpuSpursLiftedModuleFingerprint, spurs_module_lifted, kSpursModuleImage,
                              "lifted module");
    spu_workload_register_img(kSpuSpursTask0Fingerprint, spurs_task0_lifted, kSpursTaskImage, "task 0");
}

void f_spurs_shutdown_hook(PpuContext* ctx) {
    // Counts right and wrong calls separately, for spurs_end to check.
    bool right = low(ctx->gpr[3]) == kSpursInstance && low(ctx->gpr[4]) == wid(true) &&
                 low(ctx->gpr[5]) == kSpursHookArgument;
    SpursTitleWord w = right ? SPW_HOOK_CALLS : SPW_HOOK_BAD;
    vm_write32(word_address(w), word(w) + 1);
    ctx->gpr[3] = 0;
}

bool spurs_begin(PpuContext* ctx) {
    // Turn counts and sums are compared with frame numbers, so they have to start from zero.
    for (uint32_t l = SL_LIFTED_TURN; l <= SL_SUM1; l++)
        for (uint32_t i = 0; i < kLineBytes; i += 4)
            vm_write32(spurs_line(static_cast<SpursLine>(l)) + i, 0);
    write_guest_bytes(word_address(SPW_NAME), "Lantern", 8);
    bool ok = call(ctx, "cellSpursAttributeInitialize",
                   {kSpursAttribute, kSpuCount, kSpuPriority, kPpuPriority, 1}) == 0;
    ok =
        call(ctx, "cellSpursAttributeSetNamePrefix", {kSpursAttribute, word_address(SPW_NAME), 7}) == 0 && ok;
    ok = call(ctx, "cellSpursInitializeWithAttribute", {kSpursInstance, kSpursAttribute}) == 0 && ok;
    ok = add_workload(ctx, true) && add_workload(ctx, false) && ok;
    ok = call(ctx, "cellSpursCreateTaskset", {kSpursInstance, kSpursTaskset, 0}) == 0 && ok;
    ok = call(ctx, "cellSpursEventFlagInitialize",
              {kSpursTaskset, kSpursEventFlag, kClearAuto, kDirectionAnyToAny}) == 0 &&
         ok;
    ok = create_task(ctx, kSpursTask0Elf, SPW_TASK0, SPW_ARG0,
                     {spurs_line(SL_FRAME), spurs_line(SL_SUM0), 0, 0}) &&
         ok;
    ok = create_task(ctx, kSpursTask1Elf, SPW_TASK1, SPW_ARG1,
                     {spurs_line(SL_FRAME), spurs_line(SL_SUM0), spurs_line(SL_SUM1), kSpursEventFlag}) &&
         ok;
    // Task 0 signals task 1 through a constant bit, so the ids have to come out as 0 and 1.
    return ok && word(SPW_TASK0) == 0 && word(SPW_TASK1) == 1;
}

bool spurs_frame(PpuContext* ctx, uint32_t frame) {
    bool ok = true;
    for (bool lifted : {true, false})
        ok = call(ctx, "cellSpursReadyCountStore", {kSpursInstance, wid(lifted), 1}) == 0 && ok;
    ok = call(ctx, "cellSpursWakeUp", {kSpursInstance}) == 0 && ok;
    if (!poll_until(ctx, [&] { return turns(true) >= frame && turns(false) >= frame; }, kSpursWaitUs)) {
        // A module that never takes its turn (a damaged image) would keep the kernel's SPUs
        // selecting it for the rest of the run: its work is taken back.
        for (bool lifted : {true, false})
            call(ctx, "cellSpursReadyCountStore", {kSpursInstance, wid(lifted), 0});
        return false;
    }
    const uint32_t frame_line = spurs_line(SL_FRAME);
    // Filled in before the signal, as task 0 fetches the line once woken. Word 0 stays 0, meaning
    // no quit.
    vm_write32(frame_line + 4, frame);
    vm_write32(frame_line + 8, 3 * frame);
    ok = call(ctx, "cellSpursSendSignal", {kSpursTaskset, word(SPW_TASK0)}) == 0 && ok;
    // The wait writes the received bits back over the pattern, so it is set anew each frame and
    // checked afterwards.
    vm_write16(word_address(SPW_PATTERN), kFlagBit0);
    ok =
        call(ctx, "cellSpursEventFlagWait", {kSpursEventFlag, word_address(SPW_PATTERN), kFlagOr}) == 0 && ok;
    ok = vm_read16(word_address(SPW_PATTERN)) == kFlagBit0 && ok;
    const uint32_t sum0 = spurs_line(SL_SUM0), sum1 = spurs_line(SL_SUM1);
    ok = vm_read32(sum0) == 4 * frame && vm_read32(sum0 + 16) == frame && ok;
    // The sum of task 0's answers so far: for frame 3, 4 + 8 + 12 = 24 = 2 * 3 * 4. A skipped or
    // repeated frame breaks the match.
    ok = vm_read32(sum1) == 2 * frame * (frame + 1) && vm_read32(sum1 + 16) == 0 && ok;
    return ok;
}

bool spurs_end(PpuContext* ctx, uint32_t frames, bool healthy) {
    vm_write32(spurs_line(SL_FRAME), 1); // quit
    // Task 0 sees the quit word, passes the signal on to task 1 and exits, so both joins can
    // finish.
    bool ok = call(ctx, "cellSpursSendSignal", {kSpursTaskset, word(SPW_TASK0)}) == 0;
    for (SpursTitleWord t : {SPW_TASK0, SPW_TASK1})
        ok = call(ctx, "cellSpursJoinTask", {kSpursTaskset, word(t), word_address(SPW_EXIT)}) == 0 && ok;
    ok = call(ctx, "cellSpursJoinTaskset", {kSpursTaskset}) == 0 && ok;
    for (bool lifted : {true, false}) {
        ok = call(ctx, "cellSpursShutdownWorkload", {kSpursInstance, wid(lifted)}) == 0 && ok;
        ok = call(ctx, "cellSpursWaitForWorkloadShutdown", {kSpursInstance, wid(lifted)}) == 0 && ok;
        ok = call(ctx, "cellSpursRemoveWorkload", {kSpursInstance, wid(lifted)}) == 0 && ok;
    }
    ok = word(SPW_HOOK_CALLS) == 1 && word(SPW_HOOK_BAD) == 0 && ok;
    ok = call(ctx, "cellSpursFinalize", {kSpursInstance}) == 0 && ok;
    char line[160];
    // Task 0's signals and the turns are read from guest memory; the last two figures are simply
    // the frame count, or 0 after an unhealthy run.
    std::snprintf(
        line, sizeof line,
        "Lantern Clash: SPURS workloads %u lifted + %u interpreted turns; tasks %u + %u signals; event flag "
        "%u waits\n",
        turns(true), turns(false), vm_read32(spurs_line(SL_SUM0) + 16), healthy ? frames : 0u,
        healthy ? frames : 0u);
    console_print(ctx, line);
    // Stricter than the wait in spurs_frame: an extra turn fails here, though it passes there.
    return ok && healthy && turns(true) == frames && turns(false) == frames;
}

} // namespace title
