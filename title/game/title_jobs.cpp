/*
 * Runs a SPURS job chain and two SPURS queues once a frame and checks what comes back. jobs_begin
 * lays out the binaries, descriptors and command list in guest memory and creates the event queue,
 * chain, guard and queues; jobs_frame then writes inputs, runs the chain, takes its events and
 * compares the results. The SPU side is host functions, registered under the fingerprints of
 * generated binaries. Register the programs, begin once, run the frames, then end: the end
 * succeeds only if the tally of good walks equals the frame count.
 */
#include "title/game/title_jobs.h"

#include <array>
#include <cstdio>

#include "spu/fingerprint.h"
#include "spu/mfc.h"
#include "title/game/functions.h"
#include "title/game/queue_task.h"
#include "title/game/spu_ops.h"
#include "title/game/system.h"

namespace title {

namespace {

// The order matters: a kind is the index into kMarks and the position of its binary in guest
// memory.
enum JobKind : uint32_t { JK_HIT, JK_PARTICLE, JK_LOADER, JK_KINDS };
constexpr uint32_t kHitIndex = 0, kLoaderIndex = 1, kFirstParticle = 2;
constexpr uint32_t kHitKind = 0x105;
constexpr uint32_t kMarks[JK_KINDS] = {0x48495400, 0x50415254, 0x4C4F4144}; // "HIT", "PART", "LOAD"
constexpr uint32_t kJobContext = 0x3FBC0, kContextOut = 0x1C;
// Command codes that sit in the low bits of a 64-bit chain entry, beneath the address they apply
// to; an entry with no code is a job descriptor's address.
constexpr uint32_t kCmdJobList = 6, kCmdCall = 4, kCmdGuard = 0x0F, kCmdRet = 0x77, kCmdEnd = 0x7F;
constexpr uint32_t kUnits = kJobsBinaryBytes / 16;
constexpr uint32_t kLfDirection = 2;
// For the event queue receive, zero means wait without limit.
constexpr uint32_t kNoTimeout = 0;
// The routine the loader runs from LS 0x15000: a r3, r3, r4; bi r0.
constexpr uint32_t kOpA = 0x0C0, kOpBi = 0x1A8;
// Packs an SPU register-form instruction. rr(kOpA, 3, 3, 4) is 0x18000000 | 0x10000 | 0x180 | 3 =
// 0x18010183.
constexpr uint32_t rr(uint32_t op, uint32_t rt, uint32_t ra, uint32_t rb) {
    return op << 21 | rb << 14 | ra << 7 | rt;
}
// Two instructions and two zero words fill 16 bytes, a whole quadword for the DMA transfer.
constexpr uint32_t kRoutine[4] = {rr(kOpA, 3, 3, 4), rr(kOpBi, 0, 0, 0), 0, 0};

// Whole walks (chain, events, results and queue entries), counted in guest memory so that a restore
// rewinds the tally with the frames it counted.
constexpr uint32_t kWalksAt = kGameState + 4 * GW_JOB_WALKS;
bool g_stored = false; // the simple queue's pushes store their entries (SPURS_QUEUE_PUSH)

// The kind shifts the whole pattern, so each binary has its own fingerprint: the first bytes are
// 7, 108 and 209.
uint8_t binary_byte(JobKind k, uint32_t i) {
    return static_cast<uint8_t>(i * 31 + k * 101 + 7);
}
// Built from the same generator that jobs_begin uses to fill guest memory. The two must stay
// alike, or the registered functions no longer belong to the binaries the chain runs.
uint64_t binary_fingerprint(JobKind k) {
    std::array<uint8_t, kJobsBinaryBytes> bytes{};
    for (uint32_t i = 0; i < kJobsBinaryBytes; i++)
        bytes[i] = binary_byte(k, i);
    return spu_image_fingerprint(bytes.data(), bytes.size());
}
uint32_t binary_at(JobKind k) {
    return jobs_at(JS_BINARIES) + kJobsBinaryBytes * k;
}
uint32_t desc_at(uint32_t index) {
    return jobs_at(JS_DESCS) + kJobsDescBytes * index;
}
uint32_t input_at(uint32_t index) {
    return jobs_at(JS_INPUTS) + kJobsInputBytes * index;
}
// The inputs follow from frame and index alone, so check_results can work them out again. For
// frame 10 and index 2, a is 12 and b is 5; a particle job must answer 60.
uint32_t a_of(uint32_t frame, uint32_t index) {
    return frame + index;
}
uint32_t b_of(uint32_t index) {
    return 2 * index + 1;
}
uint32_t call(PpuContext* ctx, const char* name, std::initializer_list<uint64_t> args) {
    return kernel_result(library_call(ctx, nid_of(name), args));
}

// ---- the jobs' translated code ----

using spu::channel;
using spu::set_ls32;
using spu::transfer;

// The job's input {frame, index, a, b} from its io buffer; its result PUT into the fighter pool.
struct Input {
    uint32_t frame, index, a, b;
};
Input input(SpuContext* c) {
    // The first word of the job context is the local address of the input buffer.
    const uint32_t io = spu_ls_read32(c, kJobContext);
    return {spu_ls_read32(c, io), spu_ls_read32(c, io + 4), spu_ls_read32(c, io + 8),
            spu_ls_read32(c, io + 12)};
}
void put_result(SpuContext* c, const Input& in, uint32_t value, JobKind k) {
    const uint32_t out = spu_ls_read32(c, kJobContext + kContextOut);
    set_ls32(c, out, in.frame);
    set_ls32(c, out + 4, in.index);
    set_ls32(c, out + 8, value);
    set_ls32(c, out + 12, kMarks[k]);
    // Each job has its own 16-byte slot, chosen by index, so jobs running side by side do not
    // overwrite one another's results.
    transfer(c, out, kJobsResults + 16 * in.index, 16, MFC_PUT);
}

uint64_t hit_job(SpuContext* c) {
    const Input in = input(c);
    put_result(c, in, in.a + in.b, JK_HIT);
    // The frame is part of the word, so take_events can tell this walk's message from another's.
    channel(c, SPU_WR_OUT_MBOX, kJobsMailbox | in.frame);
    return 0;
}
uint64_t particle_job(SpuContext* c) {
    const Input in = input(c);
    put_result(c, in, in.a * in.b, JK_PARTICLE);
    return 0;
}
// Fetches the routine into LS 0x15000 and branches and links to it: only the interpreter runs it,
// and it comes back here.
uint64_t loader_job(SpuContext* c) {
    const Input in = input(c);
    // The routine must be in local store before the call below branches to it.
    transfer(c, kJobsRoutineLs, jobs_at(JS_ROUTINE), sizeof kRoutine, MFC_GET);
    // Scalars travel in the first word of an SPU register; the routine adds r4 to r3 and leaves
    // its answer in r3.
    c->gpr[3] = SpuReg{in.a, 0, 0, 0};
    c->gpr[4] = SpuReg{in.b, 0, 0, 0};
    // The return address given here is the one registered for loader_return, so the routine's
    // closing bi r0 has a known place to land.
    spu::call(c, kJobsRoutineLs, kJobsLoaderReturn);
    put_result(c, in, c->gpr[3][0], JK_LOADER);
    return 0;
}
uint64_t loader_return(SpuContext*) {
    return 0;
}

void put_desc(uint32_t index, JobKind k, uint32_t kind_address) {
    const uint32_t d = desc_at(index);
    // Fields not written below must read as zero, whatever the memory held before.
    for (uint32_t i = 0; i < kJobsDescBytes; i += 4)
        vm_write32(d + i, 0);
    vm_write64(d + 0x00, binary_at(k));
    // The binary's size goes in as 16-byte units, not bytes.
    vm_write16(d + 0x08, kUnits);
    vm_write16(d + 0x0A, 8); // one input entry
    vm_write32(d + 0x14, kJobsInputBytes);
    // The input entry is a DMA list element: the size sits in the low half of its first word,
    // hence 0x32, and the address follows at 0x34.
    vm_write16(d + 0x32, kJobsInputBytes);
    vm_write32(d + 0x34, input_at(index));
    vm_write32(d + 0x4C, kind_address);
}

bool check_results(uint32_t frame) {
    for (uint32_t i = 0; i < kJobsPerWalk; i++) {
        const uint32_t r = kJobsResults + 16 * i, a = a_of(frame, i), b = b_of(i);
        const JobKind k = i == kHitIndex ? JK_HIT : i == kLoaderIndex ? JK_LOADER : JK_PARTICLE;
        const uint32_t want = k == JK_PARTICLE ? a * b : a + b;
        // The frame is compared as well as the value, so a result left from an earlier walk does
        // not pass.
        if (vm_read32(r) != frame || vm_read32(r + 4) != i || vm_read32(r + 8) != want ||
            vm_read32(r + 12) != kMarks[k])
            return false;
    }
    return true;
}

// The twelve events of a walk: one per job, one at END, one as it ends; the hit job's carries its
// mailbox word.
bool take_events(PpuContext* ctx, uint32_t frame) {
    uint32_t mailboxes = 0;
    for (uint32_t n = 0; n < kJobsEvents; n++) {
        if (kernel_result(system_call(ctx, SC_EVENT_QUEUE_RECEIVE,
                                      {vm_read32(jobs_at(JS_QUEUE_ID)), 0, kNoTimeout})) != 0)
            return false;
        // The event's words arrive in registers; r5 must name this chain.
        if (low(ctx->gpr[5]) != jobs_at(JS_CHAIN)) return false;
        // Adds one when r7 holds this frame's mailbox word; exactly one event of the walk may do
        // so.
        mailboxes += ctx->gpr[7] == (kJobsMailbox | frame);
    }
    return mailboxes == 1;
}

void put_entry(uint32_t frame) {
    const uint32_t entry = jobs_at(JS_ENTRY);
    vm_write32(entry, frame);
    vm_write32(entry + 4, kJobsEntryMark);
    vm_write32(entry + 8, 3 * frame);
    vm_write32(entry + 12, 0);
}

// An entry through each queue, for the queue task to pop and check. The lock-free push waits for
// room when the task runs behind. The simple push stores its entry only with SPURS_QUEUE_PUSH set.
bool queues_frame(PpuContext* ctx, uint32_t frame) {
    put_entry(frame);
    // Both queues are given the same entry, so each walk accounts for two.
    const uint32_t entry = jobs_at(JS_ENTRY), q = jobs_at(JS_QUEUE);
    bool ok = queue_task_push(ctx, entry);
    ok = call(ctx, "cellSpursQueuePushBody", {q, entry, 0}) == 0 && ok;
    // When pushes do not store, the first buffer word and the queue's second word must both still
    // be zero.
    ok = (g_stored || (vm_read32(jobs_at(JS_QUEUE_BUFFER)) == 0 && vm_read32(q + 4) == 0)) && ok;
    return ok;
}

// Whether the simple queue's pushes store: one push before the task starts, then the queue anew.
bool simple_queue(PpuContext* ctx) {
    // Used twice: to set the queue up for the trial push, and again to put it back to empty.
    auto init = [ctx] {
        return call(ctx, "_cellSpursQueueInitialize",
                    {0, kSpursTaskset, jobs_at(JS_QUEUE), jobs_at(JS_QUEUE_BUFFER), kJobsEntryBytes,
                     kJobsQueueDepth, 0}) == 0;
    };
    bool ok = init();
    put_entry(0);
    ok = call(ctx, "cellSpursQueuePushBody", {jobs_at(JS_QUEUE), jobs_at(JS_ENTRY), 0}) == 0 && ok;
    // A single push into a fresh queue leaves 1 in this word if it stored its entry.
    g_stored = vm_read32(jobs_at(JS_QUEUE) + 4) == 1;
    // init stands first so that the queue is made anew even when an earlier step failed.
    return init() && ok;
}

} // namespace

void register_jobs_programs() {
    spu_workload_register_img(binary_fingerprint(JK_HIT), hit_job, kJobsImage, "hit job");
    spu_workload_register_img(binary_fingerprint(JK_PARTICLE), particle_job, kJobsImage, "particle job");
    spu_workload_register_img(binary_fingerprint(JK_LOADER), loader_job, kJobsImage, "loader job");
    spu_begin_image(kJobsImage);
    spu_register_function(kJobsLoaderReturn, loader_return);
    register_queue_task();
}

bool jobs_begin(PpuContext* ctx) {
    vm_write32(kWalksAt, 0);
    // The bytes must be in place before the chain first runs, as the descriptors point straight at
    // them.
    for (uint32_t k = 0; k < JK_KINDS; k++)
        for (uint32_t i = 0; i < kJobsBinaryBytes; i++)
            vm_base[binary_at(static_cast<JobKind>(k)) + i] = binary_byte(static_cast<JobKind>(k), i);
    for (uint32_t i = 0; i < 4; i++)
        vm_write32(jobs_at(JS_ROUTINE) + 4 * i, kRoutine[i]);
    // Only the hit job's descriptor points at this halfword; the other kinds pass zero for the
    // address.
    vm_write16(jobs_at(JS_KIND), kHitKind);
    put_desc(kHitIndex, JK_HIT, jobs_at(JS_KIND));
    put_desc(kLoaderIndex, JK_LOADER, 0);
    for (uint32_t i = kFirstParticle; i < kJobsPerWalk; i++)
        put_desc(i, JK_PARTICLE, 0);
    // The list record is a count, the size of one descriptor and the first one's address. The
    // particle descriptors lie one after another, so the chain can step through them.
    vm_write32(jobs_at(JS_LIST), kJobsListed);
    vm_write32(jobs_at(JS_LIST) + 4, kJobsDescBytes);
    vm_write64(jobs_at(JS_LIST) + 8, desc_at(kFirstParticle));
    // One walk runs the hit job, then the listed particle jobs, waits at the guard, calls the
    // sub-chain and ends. The sub-chain, written below, holds the loader job and a return.
    const uint64_t chain[] = {desc_at(kHitIndex), jobs_at(JS_LIST) | kCmdJobList,
                              jobs_at(JS_GUARD) | kCmdGuard, jobs_at(JS_SUB) | kCmdCall, kCmdEnd};
    for (uint32_t i = 0; i < sizeof chain / sizeof chain[0]; i++)
        vm_write64(jobs_at(JS_COMMANDS) + 8 * i, chain[i]);
    vm_write64(jobs_at(JS_SUB), desc_at(kLoaderIndex));
    vm_write64(jobs_at(JS_SUB) + 8, kCmdRet);

    bool ok = create(ctx, SC_EVENT_QUEUE_CREATE, jobs_at(JS_QUEUE_ID), {0, 0x7160, 32}) != 0;
    // Cleared first, so that the 17 required after the attach cannot be an old value.
    vm_base[jobs_at(JS_PORT)] = 0;
    ok = call(ctx, "cellSpursAttachLv2EventQueue",
              {kSpursInstance, vm_read32(jobs_at(JS_QUEUE_ID)), jobs_at(JS_PORT), 1}) == 0 &&
         ok;
    ok = vm_base[jobs_at(JS_PORT)] == 17 && ok;
    ok = call(ctx, "cellSpursCreateJobChain",
              {kSpursInstance, jobs_at(JS_CHAIN), jobs_at(JS_COMMANDS), kJobsDescBytes, 1, 0, 1, 0}) == 0 &&
         ok;
    // The guard opens after one notification and resets itself, so every frame has to notify it
    // again.
    ok = call(ctx, "cellSpursJobGuardInitialize", {jobs_at(JS_CHAIN), jobs_at(JS_GUARD), 1, 0, 1}) == 0 && ok;
    // The taskset owns both queues: their pushes wake its parked tasks.
    ok = call(ctx, "_cellSpursLFQueueInitialize",
              {kSpursTaskset, jobs_at(JS_LF_QUEUE), jobs_at(JS_LF_BUFFER), kJobsEntryBytes, kJobsQueueDepth,
               kLfDirection}) == 0 &&
         ok;
    // Must precede queue_task_begin, which is handed the g_stored found here.
    ok = simple_queue(ctx) && ok;
    return ok && queue_task_begin(ctx, g_stored);
}

bool jobs_frame(PpuContext* ctx, uint32_t frame) {
    // All inputs are written before the chain is started, since its jobs may fetch them at once.
    for (uint32_t i = 0; i < kJobsPerWalk; i++) {
        const uint32_t in = input_at(i);
        vm_write32(in, frame);
        vm_write32(in + 4, i);
        vm_write32(in + 8, a_of(frame, i));
        vm_write32(in + 12, b_of(i));
    }
    bool ok = call(ctx, "cellSpursRunJobChain", {jobs_at(JS_CHAIN)}) == 0;
    // Without this the walk would stop at the guard, the loader job would not run and take_events
    // would wait for its events without limit.
    ok = call(ctx, "cellSpursJobGuardNotify", {jobs_at(JS_GUARD)}) == 0 && ok;
    ok = take_events(ctx, frame) && ok;
    // The walk clears its running mark after its last event: the next frame's run must find it clear.
    ok = call(ctx, "cellSpursJoinJobChain", {jobs_at(JS_CHAIN)}) == 0 && ok;
    // Results are read only after the join, when every job of the walk has put its own.
    ok = check_results(frame) && ok;
    ok = queues_frame(ctx, frame) && ok;
    // A walk counts only if all its steps held; one bad frame leaves the tally short for good, and
    // jobs_end sees it.
    if (ok) vm_write32(kWalksAt, vm_read32(kWalksAt) + 1);
    return ok;
}

bool jobs_end(PpuContext* ctx, uint32_t passes, uint32_t frames, bool healthy) {
    uint32_t walks = vm_read32(kWalksAt);
    // The queue task is ended before the chain and the event queue are taken down.
    bool ok = queue_task_end(ctx, passes, g_stored);
    ok = call(ctx, "cellSpursShutdownJobChain", {jobs_at(JS_CHAIN)}) == 0 && ok;
    ok = call(ctx, "cellSpursJoinJobChain", {jobs_at(JS_CHAIN)}) == 0 && ok;
    // The port is detached from SPURS before the event queue behind it is destroyed.
    ok = call(ctx, "cellSpursDetachLv2EventQueue", {kSpursInstance, vm_base[jobs_at(JS_PORT)]}) == 0 && ok;
    ok = kernel_result(system_call(ctx, SC_EVENT_QUEUE_DESTROY, {vm_read32(jobs_at(JS_QUEUE_ID)), 0})) == 0 &&
         ok;
    char line[200];
    // The figures are multiplied out from the walk tally, not counted one by one; the two entries
    // a walk are one for each queue.
    std::snprintf(
        line, sizeof line,
        "Lantern Clash: SPURS job chain %u walks, %u jobs (%u from lists, %u interpreted calls), %u "
        "completion events; queues %u entries\n",
        walks, walks * kJobsPerWalk, walks * kJobsListed, walks, walks * kJobsEvents, 2 * walks);
    console_print(ctx, line);
    return ok && healthy && walks == frames;
}

} // namespace title
