/*
 * Runs the job queue and small heap handlers through call() on guest memory and checks both their
 * answers and the bytes they write. Two wrapper types create a queue or heap in the constructor
 * and give it back in the destructor, so the library's fixed tables have room again for the next
 * test. The wrappers take scratch blocks at once, so test_guest_memory() must run before one is
 * built.
 */
#include <cstring>
#include <vector>

#include "kernel/kernel_test_support.h"
#include "libs/cellSpursJq.h"
#include "libs/hle_call.h"

namespace {

struct TestJobQueue {
    uint32_t object = test_scratch(16);
    TestJobQueue() {
        uint32_t attribute = test_scratch(JQ_ATTRIBUTE_BYTES);
        EXPECT_EQ(call(cellSpursJobQueueAttributeInitialize, attribute), 0u);
        EXPECT_EQ(call(cellSpursCreateJobQueue, 0, object, attribute), 0u);
    }
    ~TestJobQueue() { EXPECT_EQ(call(cellSpursDestroyJobQueue, object), 0u); }
    // Each push gets its own word for the id, and the value returned is the one the library wrote
    // there. Ids count up from 0 in each new queue.
    uint32_t push() {
        uint32_t id = test_scratch(4);
        EXPECT_EQ(call(cellSpursJobQueuePush, object, 0, 0, 0, id), 0u);
        return be32_at(id);
    }
};

// The attribute is read with host_word, not be32_at, because its words are kept in the host's byte
// order. The 0xEE fill makes sure initialisation writes the eight bytes of value 8 and also every
// zero after them.
TEST(JobQueue, AttributeIsWrittenInHostOrder) {
    test_guest_memory();
    uint32_t at = test_scratch(JQ_ATTRIBUTE_BYTES);
    std::memset(vm_base + at, 0xEE, JQ_ATTRIBUTE_BYTES);
    EXPECT_EQ(call(cellSpursJobQueueAttributeInitialize, at), 0u);
    EXPECT_EQ(host_word(at), 64u);
    EXPECT_EQ(host_word(at + 4), 1u);
    EXPECT_EQ(call(cellSpursJobQueueAttributeSetMaxGrab, at, 3), 0u);
    EXPECT_EQ(host_word(at + 4), 3u);
    for (uint32_t i = 8; i < 16; i++)
        EXPECT_EQ(vm_base[at + i], 8);
    for (uint32_t i = 16; i < JQ_ATTRIBUTE_BYTES; i++)
        EXPECT_EQ(vm_base[at + i], 0);
    EXPECT_EQ(call(cellSpursJobQueueAttributeInitialize, 0), JQ_EINVAL);
}

TEST(JobQueue, JobsCompleteAtPushAndLeaveTheRingAfter256More) {
    test_guest_memory();
    TestJobQueue q;
    uint32_t count = test_scratch(4);
    EXPECT_EQ(call(cellSpursJobQueueGetCount, q.object, count), 0u);
    EXPECT_EQ(be32_at(count), 1u);
    EXPECT_EQ(call(cellSpursJobQueueWait, q.object, 1), JQ_EWAIT); // nothing pushed yet
    EXPECT_EQ(q.push(), 0u);
    EXPECT_EQ(q.push(), 1u);
    EXPECT_EQ(call(cellSpursJobQueueWait, q.object, 0), JQ_EWAIT);
    EXPECT_EQ(call(cellSpursJobQueueWait, q.object, 1), 0u);
    EXPECT_EQ(call(cellSpursJobQueueTryWait, q.object, 1), 0u);
    EXPECT_EQ(call(cellSpursJobQueueTryWait, q.object, 2), JQ_ETRYWAIT);
    uint32_t id = test_scratch(4);
    EXPECT_EQ(call(cellSpursJobQueuePushJob, q.object, 0, 0, id), 0u);
    EXPECT_EQ(be32_at(id), 2u);
    // These 255 pushes take ids 3 to 257. Job 1 then has 256 newer jobs after it and has left the
    // ring, while 257 is the newest and can still be waited on.
    for (int i = 3; i < 258; i++)
        q.push();
    EXPECT_EQ(call(cellSpursJobQueueWait, q.object, 1), JQ_EWAIT);
    EXPECT_EQ(call(cellSpursJobQueueWait, q.object, 257), 0u);
    EXPECT_EQ(call(cellSpursJobQueueGetCount, q.object, count), 0u);
    EXPECT_EQ(be32_at(count), 1u);
}

TEST(JobQueue, BadObjectsAFullTableAndAFullQueueAnswerTheirCodes) {
    test_guest_memory();
    uint32_t never = test_scratch(4), attribute = test_scratch(JQ_ATTRIBUTE_BYTES);
    std::memset(vm_base + never, 0x20, 4);
    EXPECT_EQ(call(cellSpursJobQueuePush, never, 0, 0, 0, 0), JQ_EINVAL);
    EXPECT_EQ(call(cellSpursJobQueueWait, 0, 1), JQ_EINVAL);
    // A maximum of 1 pending: the queue's own count of 1 leaves no room.
    call(cellSpursJobQueueAttributeInitialize, attribute);
    // The first attribute word is the limit and is in host order, so it is copied in raw instead
    // of with put_be32.
    uint32_t one = 1;
    std::memcpy(vm_base + attribute, &one, 4);
    std::vector<uint32_t> objects;
    uint64_t answer = 0;
    // Queues are created until the table refuses one, so the test does not depend on the table's
    // size. The last object pushed belongs to the refused call and is removed before the clean-up.
    while (answer == 0) {
        objects.push_back(test_scratch(4));
        answer = call(cellSpursCreateJobQueue, 0, objects.back(), attribute);
    }
    EXPECT_EQ(answer, JQ_ENOMEM);
    objects.pop_back();
    EXPECT_EQ(call(cellSpursJobQueuePush, objects[0], 0, 0, 0, 0), JQ_EFULL);
    uint32_t port = test_scratch(4);
    EXPECT_EQ(call(cellSpursJobQueuePort2Create, objects[0], port), 0u);
    EXPECT_EQ(host_word(port), host_word(objects[0]));
    for (uint32_t o : objects)
        EXPECT_EQ(call(cellSpursDestroyJobQueue, o), 0u);
    EXPECT_EQ(call(cellSpursDestroyJobQueue, objects[0]), JQ_EINVAL);
}

// The result of initialisation is kept instead of checked, so a test can build a heap that must
// fail. The destructor finalizes a heap only if it was created. A non-zero base_at replaces the
// scratch block, for addresses that scratch memory would not give.
struct TestHeap {
    uint32_t id = 0;
    uint64_t created;
    uint32_t base;
    TestHeap(uint32_t size, uint32_t alignment, uint32_t base_at = 0) {
        base = base_at ? base_at : test_scratch(size);
        uint32_t record = test_scratch(12), out = test_scratch(4);
        put_be32(record, base);
        put_be32(record + 4, size);
        put_be32(record + 8, alignment);
        created = call(cellSheapInitialize, record, out);
        id = be32_at(out);
    }
    ~TestHeap() {
        if (created == 0) {
            EXPECT_EQ(call(cellSheapFinalize, id), 0u);
        }
    }
    uint32_t free_bytes() {
        uint32_t out = test_scratch(4);
        EXPECT_EQ(call(cellSheapQueryFree, id, out), 0u);
        return be32_at(out);
    }
};

// With alignment 16, a request of 1 takes 16 bytes and 40 takes 48, which fills all 64. Freeing
// marks the block, so a second free fails, but its bytes do not return.
TEST(Sheap, BlocksAreRoundedToTheAlignmentAndNeverReused) {
    test_guest_memory();
    TestHeap h(64, 16);
    ASSERT_EQ(h.created, 0u);
    EXPECT_EQ(call(cellSheapAllocate, h.id, 1), h.base);
    EXPECT_EQ(call(cellSheapAllocate, h.id, 40), h.base + 16);
    EXPECT_EQ(call(cellSheapAllocate, h.id, 16), 0u);
    EXPECT_EQ(h.free_bytes(), 0u);
    EXPECT_EQ(call(cellSheapFree, h.id, h.base), 0u);
    EXPECT_EQ(call(cellSheapFree, h.id, h.base), SHEAP_EINVAL);
    EXPECT_EQ(h.free_bytes(), 0u);
}

// Rounding 0xFFFFFFF8 up to 16 gives 0x100000000, which is 0 in 32 bits and would seem to fit. The
// free count of 0x100 - 0x10 = 0xF0 shows nothing was taken.
TEST(Sheap, TheEndTestHoldsForSizesNear4GB) {
    test_guest_memory();
    TestHeap h(0x100, 16);
    EXPECT_EQ(call(cellSheapAllocate, h.id, 16), h.base);
    EXPECT_EQ(call(cellSheapAllocate, h.id, 0xFFFFFFF8u), 0u); // rounds past 4 GB
    EXPECT_EQ(h.free_bytes(), 0xF0u);
}

// Each temporary heap is finalized at the end of its own statement, so none holds a slot when the
// table is filled below. Alignment 24 is refused, but 0 is accepted.
TEST(Sheap, InitialisationChecksItsRecordAndTheTable) {
    test_guest_memory();
    EXPECT_EQ(TestHeap(64, 24).created, SHEAP_EALIGN);
    EXPECT_EQ(TestHeap(0, 16).created, SHEAP_EINVAL);
    EXPECT_EQ(TestHeap(0x200, 16, 0xFFFFFF00u).created, SHEAP_EINVAL); // past 4 GB
    EXPECT_EQ(TestHeap(64, 0).created, 0u);
    // Pointers are stored because a copied TestHeap would finalize the same id twice.
    std::vector<TestHeap*> heaps;
    for (uint32_t i = 0; i < SHEAP_HEAPS; i++)
        heaps.push_back(new TestHeap(64, 16));
    EXPECT_EQ(heaps.back()->created, 0u);
    EXPECT_EQ(TestHeap(64, 16).created, SHEAP_ENOMEM);
    for (TestHeap* h : heaps)
        delete h;
    EXPECT_EQ(call(cellSheapFinalize, 9), SHEAP_EINVAL);
    EXPECT_EQ(call(cellSheapAllocate, 9, 16), 0u);
}

} // namespace
