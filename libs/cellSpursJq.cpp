// cellSpursJq: job queues whose jobs complete as they are pushed.
#include "libs/cellSpursJq.h"

#include <cstdio>
#include <cstring>

#include "libs/hle_args.h"
#include "src/core/memory/hle_store.h"

namespace {

// Keeps a fixed table of queues on the host; the first word of a guest object, in host byte order,
// is its queue's index. Creation claims a slot and writes that index, and later calls go from
// object to slot through queue_of, which refuses an index that is out of range or not in use. The
// push forms share one helper and the wait forms another, differing only in the register or error
// code they pass. No job is run here: a push records its id as done, and a wait searches those
// records without blocking.
constexpr uint32_t kMaxGrabAt = 4, kGroupBytesAt = 8, kGroupBytes = 8, kGroupValue = 8;

struct JobQueue {
    uint32_t in_use;
    uint32_t max_pending;
    uint32_t pending;
    uint32_t next_job_id;
    uint32_t pushed;
    uint32_t pushed_total;
    uint32_t done_ring[JQ_DONE_RING];
    uint32_t ring_head;
};

JobQueue g_queues[JQ_QUEUES];

uint32_t host_word(uint32_t at) {
    uint32_t v;
    std::memcpy(&v, vm_base + at, 4);
    return v;
}
void put_host_word(uint32_t at, uint32_t v) {
    std::memcpy(vm_base + at, &v, 4);
}

bool usable(uint32_t at, uint32_t bytes) {
    return at && vm_base && vm_in_guest_space(at, bytes);
}

JobQueue* queue_of(uint32_t object) {
    if (!usable(object, 4)) return nullptr;
    uint32_t id = host_word(object);
    if (id >= JQ_QUEUES || !g_queues[id].in_use) return nullptr;
    return &g_queues[id];
}

uint64_t push(uint32_t object, uint32_t id_out) {
    JobQueue* q = queue_of(object);
    // A zero id_out means the caller wants no id; a bad one is refused before any counter changes.
    if (!q || (id_out && !vm_in_guest_space(id_out, 4))) return JQ_EINVAL;
    if (q->pending >= q->max_pending) return JQ_EFULL;
    q->pending++;
    uint32_t id = q->next_job_id++;
    q->pushed++;
    if (id_out) hle_store_be32(id_out, id);
    q->done_ring[q->ring_head] = id;
    // With 256 slots, the push that fills slot 255 sends the head back to 0, so the next one
    // overwrites the oldest id, which waits then no longer find.
    q->ring_head = (q->ring_head + 1) % JQ_DONE_RING;
    q->pushed_total++;
    if (q->pending) q->pending--;
    return 0;
}

uint64_t wait(uint32_t object, uint32_t id, uint32_t missing) {
    JobQueue* q = queue_of(object);
    if (!q) return JQ_EINVAL;
    // Unfilled ring slots hold 0, so id 0 is answered before the search could match one of them.
    if (id == 0 || q->pushed == 0) return missing;
    for (uint32_t done : q->done_ring)
        if (done == id) return 0;
    return missing;
}

} // namespace

uint64_t cellSpursJobQueueAttributeInitialize(HLE_ARGS) {
    uint32_t at = hle_u32(r3);
    if (!usable(at, JQ_ATTRIBUTE_BYTES)) return JQ_EINVAL;
    std::memset(vm_base + at, 0, JQ_ATTRIBUTE_BYTES);
    put_host_word(at, JQ_DEFAULT_MAX_PENDING);
    put_host_word(at + kMaxGrabAt, 1);
    std::memset(vm_base + at + kGroupBytesAt, kGroupValue, kGroupBytes);
    return 0;
}

uint64_t cellSpursJobQueueAttributeSetMaxGrab(HLE_ARGS) {
    uint32_t at = hle_u32(r3);
    if (!usable(at, JQ_ATTRIBUTE_BYTES)) return JQ_EINVAL;
    put_host_word(at + kMaxGrabAt, hle_u32(r4));
    return 0;
}

uint64_t cellSpursCreateJobQueue(HLE_ARGS) {
    std::printf("[cellSpursJq] CreateJobQueue()\n");
    uint32_t object = hle_u32(r4), attribute = hle_u32(r5);
    if (!usable(object, 4) || !usable(attribute, JQ_ATTRIBUTE_BYTES)) return JQ_EINVAL;
    for (uint32_t id = 0; id < JQ_QUEUES; id++) {
        JobQueue& q = g_queues[id];
        if (q.in_use) continue;
        // Clears the ids left in the ring by the slot's previous queue, which waits on the new one
        // would otherwise find.
        q = JobQueue{};
        q.in_use = 1;
        q.max_pending = host_word(attribute);
        q.pending = 1;
        put_host_word(object, id);
        return 0;
    }
    return JQ_ENOMEM;
}

uint64_t cellSpursDestroyJobQueue(HLE_ARGS) {
    JobQueue* q = queue_of(hle_u32(r3));
    if (!q) return JQ_EINVAL;
    std::printf("[cellSpursJq] DestroyJobQueue(%u)\n", static_cast<uint32_t>(q - g_queues));
    // The guest object keeps its index, but queue_of refuses it while the slot is free.
    q->in_use = 0;
    return 0;
}

uint64_t cellSpursJobQueuePush(HLE_ARGS) {
    return push(hle_u32(r3), hle_u32(r7));
}
uint64_t cellSpursJobQueuePort2PushSync(HLE_ARGS) {
    return push(hle_u32(r3), hle_u32(r7));
}
uint64_t cellSpursJobQueuePushJob(HLE_ARGS) {
    return push(hle_u32(r3), hle_u32(r6));
}

uint64_t cellSpursJobQueuePort2Create(HLE_ARGS) {
    uint32_t from = hle_u32(r3), to = hle_u32(r4);
    if (!usable(from, 4) || !usable(to, 4)) return JQ_EINVAL;
    // Copying the index word makes both objects name the same queue, with one set of counters and
    // one ring.
    std::memmove(vm_base + to, vm_base + from, 4);
    return 0;
}

uint64_t cellSpursJobQueueWait(HLE_ARGS) {
    return wait(hle_u32(r3), hle_u32(r4), JQ_EWAIT);
}
uint64_t cellSpursJobQueueTryWait(HLE_ARGS) {
    return wait(hle_u32(r3), hle_u32(r4), JQ_ETRYWAIT);
}

uint64_t cellSpursJobQueueGetCount(HLE_ARGS) {
    JobQueue* q = queue_of(hle_u32(r3));
    uint32_t out = hle_u32(r4);
    if (!q || !usable(out, 4)) return JQ_EINVAL;
    hle_store_be32(out, q->pending);
    return 0;
}
