/*
 * Chooses a workload for one kernel SPU from a snapshot of the guest instance. It takes this SPU's
 * own shares out of the contention counts, weighs each workload, writes back the changed counts
 * and finally refreshes the module's local store copy. A selection commits the choice as
 * contention, while a poll that prefers another workload only announces it as pending contention.
 * The kernel lock is held throughout, so the SPUs of one record choose one after another, each
 * seeing the counts the last one left.
 */
#include <cstring>

#include "spu/spurs/kernel.h"
#include "spu/spurs/spurs_guest.h"

using namespace spurs;

namespace {

// The weight's fields do not overlap, so a higher one outranks everything below it. Priority 15
// with one ready and no contention gives 0x8000 | 0x0F00 | 0x20 | 0x01 = 0x8F21; being current as
// well makes it 0x8FA1.
constexpr uint32_t kWeightUrgent = 0x8000;
constexpr uint32_t kWeightCurrent = 0x80;
constexpr uint32_t kWeightBelowMin = 0x40;
constexpr uint32_t kWeightSameModule = 0x02;
constexpr uint32_t kWeightCandidate = 0x01;
constexpr uint32_t kSnapshotBytes = 0x80;
constexpr uint8_t kCountCap = 8;

uint8_t cap8(uint8_t v) {
    return v < kCountCap ? v : kCountCap;
}

} // namespace

uint32_t spurs_workload_weight(const SpursCandidate& c) {
    if (!c.runnable || c.priority == 0 || c.max_contention <= c.contention) return 0;
    uint32_t ready = cap8(c.ready_count), idle = cap8(c.idle_request);
    // Without a signal or flag there must be work left for one more SPU. Ready 2 and idle request
    // 1 still admit an SPU at contention 2, but not at 3; an idle request with a ready count of 0
    // admits none.
    if (!c.signalled && !c.flagged && (c.ready_count == 0 || ready + idle <= c.contention)) return 0;
    uint32_t w = kWeightCandidate;
    if (c.signalled || c.flagged || ready > c.contention) w |= kWeightUrgent;
    w |= uint32_t{c.priority & 0x7Fu} << 8;
    if (c.current) w |= kWeightCurrent;
    if (c.contention != 0 && c.min_contention > c.contention) w |= kWeightBelowMin;
    // Less crowded workloads weigh more: contention 0 adds 0x20, contention 1 adds 0x1C.
    w |= (0x20u - 4u * c.contention) & 0x3Cu;
    if (c.same_unique_id) w |= kWeightSameModule;
    return w;
}

uint32_t spurs_poll_status(const SpursCandidate& c) {
    return (cap8(c.ready_count) > c.contention ? SPURS_POLL_READY : 0) |
           (c.signalled ? SPURS_POLL_SIGNAL : 0) | (c.flagged ? SPURS_POLL_FLAG : 0);
}

uint64_t spurs_kernel_select_workload(SpursKernelSpu* spu, bool poll) {
    SpursKernel* k = spu->kernel;
    const uint32_t in = k->instance;
    const uint8_t spu_bit = static_cast<uint8_t>(1u << spu->spu_index);
    std::lock_guard<std::mutex> hold(k->lock);
    uint8_t guest[kSnapshotBytes];
    for (uint32_t i = 0; i < kSnapshotBytes; i += 8) {
        uint64_t v = guest_ref<uint64_t>(in + i).load(std::memory_order_acquire);
        std::memcpy(guest + i, &v, 8);
    }
    uint8_t contention[WID_COUNT], pending[WID_COUNT];
    for (uint32_t w = 0; w < WID_COUNT; w++) {
        // Without this step the SPU would compete with itself: a count of 1 that is its own share
        // must weigh as 0.
        contention[w] = static_cast<uint8_t>(guest[CONTENTION + w] - spu->local_contention[w]);
        pending[w] = static_cast<uint8_t>(guest[PENDING_CONTENTION + w] - spu->local_pending[w]);
        // A poll counts SPUs that have announced a move to another workload as already there, so
        // that several do not leave for the same work.
        if (poll && w != spu->current_wid) contention[w] = static_cast<uint8_t>(contention[w] + pending[w]);
    }
    uint32_t selected = WID_NONE, status = 0;
    if (guest[SYS_SRV_MESSAGE] & spu_bit) {
        spu->idle = 0;
        // A poll from a running workload leaves the message bit set, so the selection that follows
        // still finds it.
        if (!poll || spu->current_wid == WID_NONE)
            fetch_and<uint8_t>(in + SYS_SRV_MESSAGE, static_cast<uint8_t>(~spu_bit));
    } else {
        const uint16_t signal = static_cast<uint16_t>(guest[SIGNAL] << 8 | guest[SIGNAL + 1]);
        const bool flag_raised = load32(in + WORKLOAD_FLAG) == 0;
        const uint8_t receiver = guest[FLAG_RECEIVER];
        uint32_t best = 0;
        for (uint32_t w = 0; w < WID_COUNT; w++) {
            SpursCandidate c{(spu->runnable & wid_bit16(w)) != 0,
                             spu->priority[w],
                             guest[MAX_CONTENTION + w],
                             guest[MIN_CONTENTION + w],
                             contention[w],
                             guest[READY_COUNT + w],
                             guest[IDLE_REQUEST + w],
                             (signal & wid_bit16(w)) != 0,
                             flag_raised && receiver == w,
                             w == spu->current_wid,
                             spu->loaded_unique_id == spu->unique_id[w]};
            uint32_t weight = spurs_workload_weight(c);
            if (weight > best) {
                best = weight;
                selected = w;
                status = spurs_poll_status(c);
            }
        }
        spu->idle = selected == WID_NONE;
        // A poll that prefers another workload consumes nothing: the signal and flag must last
        // until an SPU really selects that workload.
        if (selected != WID_NONE && (!poll || selected == spu->current_wid)) {
            fetch_and<uint16_t>(in + SIGNAL, static_cast<uint16_t>(~wid_bit16(selected)));
            if (receiver == selected) store<uint32_t>(in + WORKLOAD_FLAG, 0xFFFFFFFFu);
        }
    }
    if (!poll) {
        // The old share is already out, so this adds the new one. Staying on a workload with a
        // guest count of 3 goes 3, 2, 3 and stores nothing.
        if (selected != WID_NONE) contention[selected]++;
        for (uint32_t w = 0; w < WID_COUNT; w++) {
            // Only this SPU's own shares change the guest count: other bytes keep their value.
            if (contention[w] != guest[CONTENTION + w]) store<uint8_t>(in + CONTENTION + w, contention[w]);
            uint8_t mine = spu->local_pending[w];
            if (mine)
                update<uint8_t>(in + PENDING_CONTENTION + w, [mine](uint8_t o) { return uint8_t(o - mine); });
        }
        std::memset(spu->local_contention, 0, WID_COUNT);
        std::memset(spu->local_pending, 0, WID_COUNT);
        if (selected != WID_NONE) spu->local_contention[selected] = 1;
        // The poll keeps the current workload, so an announcement made by an earlier poll is
        // withdrawn.
        spu->current_wid = selected;
    } else if (selected == spu->current_wid) {
        for (uint32_t w = 0; w < WID_COUNT; w++) {
            uint8_t mine = spu->local_pending[w];
            if (mine)
                update<uint8_t>(in + PENDING_CONTENTION + w, [mine](uint8_t o) { return uint8_t(o - mine); });
        }
        std::memset(spu->local_pending, 0, WID_COUNT);
    } else {
        // The earlier announcement was taken out of these counts above, so this moves it to the
        // new choice instead of adding a second one.
        if (selected != WID_NONE) pending[selected]++;
        for (uint32_t w = 0; w < WID_COUNT; w++)
            if (pending[w] != guest[PENDING_CONTENTION + w])
                store<uint8_t>(in + PENDING_CONTENTION + w, pending[w]);
        std::memset(spu->local_pending, 0, WID_COUNT);
        if (selected != WID_NONE) spu->local_pending[selected] = 1;
    }
    // The instance is read again because the stores above changed it; the module must see the
    // counts with its own share included.
    if (spu->context) {
        for (uint32_t i = 0; i < kSnapshotBytes; i += 8) {
            uint64_t v = guest_ref<uint64_t>(in + i).load(std::memory_order_acquire);
            std::memcpy(spu->context->ls + SPURS_KERNEL_AREA + i, &v, 8);
        }
    }
    return uint64_t{selected} << 32 | status;
}

uint64_t spurs_kernel_select_from_ctx(SpuContext* ctx, uint32_t poll) {
    auto* spu = static_cast<SpursKernelSpu*>(ctx->spurs_spu);
    if (!spu) return uint64_t{WID_NONE} << 32;
    return spurs_kernel_select_workload(spu, poll != 0);
}
