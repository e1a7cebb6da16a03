/*
 * Checks pipes that pass fixed-size entries between addresses in guest memory, first in, first
 * out. Attributes are written to guest memory, a pipe is created from them, and its id goes into a
 * guest word; later calls take the address of that word, not the id. A small wrapper ties the
 * pipe's life to the scope of a case. The cases cover the attribute layout, order and wrapping,
 * bad arguments, the limit of 32 pipes, and one producer thread against one consumer.
 */
#include <cstring>
#include <thread>
#include <vector>

#include "kernel/kernel_test_support.h"
#include "libs/cellDaisy.h"

namespace {

uint64_t attribute_init(uint32_t at, uint32_t entry_size, uint32_t depth) {
    return cellDaisyPipeAttributeInitialize(at, 0xA11CE, entry_size, depth, 0, 0, 0, 0);
}

// A pipe of `entry_size` × `depth`, destroyed with the case. Its id address is `id`.
struct TestPipe {
    uint32_t id = test_scratch(4);
    uint64_t created;
    TestPipe(uint32_t entry_size, uint32_t depth) {
        uint32_t attribute = test_scratch(32);
        EXPECT_EQ(attribute_init(attribute, entry_size, depth), 0u);
        // The result is kept and not checked here, because some cases expect the creation to fail.
        created = cellDaisyCreatePipe(0, id, attribute, 0, 0, 0, 0, 0);
    }
    ~TestPipe() {
        // After a failed creation the id word does not name a pipe of this object, and destroying
        // through it could hit another one.
        if (created == 0) {
            EXPECT_EQ(cellDaisyDestroyPipe(id, 0, 0, 0, 0, 0, 0, 0), 0u);
        }
    }
    uint64_t push(uint32_t from) { return cellDaisyPipePush(id, from, 0, 0, 0, 0, 0, 0); }
    uint64_t pop(uint32_t to) { return cellDaisyPipeTryPop(id, to, 0, 0, 0, 0, 0, 0); }
    uint32_t count(bool free_entries) {
        uint32_t out = test_scratch(4);
        // The conditional picks one of two functions with the same signature, and the one call
        // then serves both.
        EXPECT_EQ((free_entries ? cellDaisyPipeGetFreeCount : cellDaisyPipeGetCount)(id, out, 0, 0, 0, 0, 0, 0), 0u);
        return be32_at(out);
    }
};

uint32_t entry_with(uint32_t value) {
    uint32_t at = test_scratch(16);
    vm_write32(at, value);
    return at;
}

TEST(Daisy, AttributeIsWrittenInHostOrderAndChecked) {
    uint32_t at = test_scratch(32);
    std::memset(vm_base + at, 0xEE, 32);
    EXPECT_EQ(attribute_init(at, 16, 8), 0u);
    uint32_t words[8];
    // Copied raw and compared as host integers; be32_at would swap the bytes on a little-endian
    // host.
    std::memcpy(words, vm_base + at, sizeof words);
    EXPECT_EQ(words[0], 0xA11CEu);
    EXPECT_EQ(words[1], 16u);
    EXPECT_EQ(words[2], 8u);
    for (int i = 3; i < 8; i++) EXPECT_EQ(words[i], 0u);
    struct Bad {
        uint32_t at, entry_size, depth;
    };
    // Depth 257 is one over the limit, and the last address leaves only 16 bytes of guest space
    // for the 32-byte attribute.
    for (Bad b : {Bad{at, 16, 0}, Bad{at, 16, 257}, Bad{at, 0, 8}, Bad{0, 16, 8},
                  Bad{static_cast<uint32_t>(VM_GUEST_SPACE - 16), 16, 8}})
        EXPECT_EQ(attribute_init(b.at, b.entry_size, b.depth), DAISY_EINVAL) << b.entry_size << " " << b.depth;
}

TEST(Daisy, EntriesLeaveInPushOrderAndFullAndEmptyAnswerAtOnce) {
    TestPipe p(16, 2);
    ASSERT_EQ(p.created, 0u);
    EXPECT_EQ(p.count(true), 2u);
    EXPECT_EQ(p.push(entry_with(1)), 0u);
    EXPECT_EQ(p.count(true), 1u);
    EXPECT_EQ(p.push(entry_with(2)), 0u);
    EXPECT_EQ(p.count(true), 0u);
    EXPECT_EQ(p.count(false), 2u);
    EXPECT_EQ(p.push(entry_with(3)), DAISY_EFULL);
    EXPECT_EQ(cellDaisyPipeTryPush(p.id, entry_with(3), 0, 0, 0, 0, 0, 0), DAISY_EFULL);
    uint32_t out = test_scratch(16);
    EXPECT_EQ(p.pop(out), 0u);
    EXPECT_EQ(vm_read32(out), 1u);
    EXPECT_EQ(cellDaisyPipePop(p.id, out, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(vm_read32(out), 2u);
    EXPECT_EQ(p.pop(out), DAISY_EEMPTY);
    EXPECT_EQ(p.count(true), 2u);
    // The ring wraps.
    for (uint32_t v = 10; v < 20; v++) {
        EXPECT_EQ(p.push(entry_with(v)), 0u);
        EXPECT_EQ(p.pop(out), 0u);
        EXPECT_EQ(vm_read32(out), v);
    }
}

TEST(Daisy, BadIdsAndAddressesAnswerInvalid) {
    TestPipe p(16, 4);
    uint32_t entry = entry_with(1), bad_id = test_scratch(4);
    uint32_t top = static_cast<uint32_t>(VM_GUEST_SPACE - 8);
    // Ids run from 0 to 31, so 32 is the first one outside the table.
    put_be32(bad_id, 32);
    struct Call {
        uint32_t id_at, other;
    };
    for (Call c : {Call{0, entry}, Call{p.id, 0}, Call{bad_id, entry}, Call{p.id, top},
                   Call{static_cast<uint32_t>(VM_GUEST_SPACE - 2), entry}}) {
        EXPECT_EQ(cellDaisyPipePush(c.id_at, c.other, 0, 0, 0, 0, 0, 0), DAISY_EINVAL);
        // Every push above was refused, so the pipe is empty; getting DAISY_EINVAL here means the
        // arguments are checked before the emptiness.
        EXPECT_EQ(cellDaisyPipePop(c.id_at, c.other, 0, 0, 0, 0, 0, 0), DAISY_EINVAL);
    }
    EXPECT_EQ(cellDaisyPipeGetCount(p.id, static_cast<uint32_t>(VM_GUEST_SPACE - 2), 0, 0, 0, 0, 0, 0), DAISY_EINVAL);
    put_be32(bad_id, 31);  // a free pipe
    EXPECT_EQ(cellDaisyPipeGetCount(bad_id, entry, 0, 0, 0, 0, 0, 0), DAISY_EINVAL);
    EXPECT_EQ(cellDaisyDestroyPipe(bad_id, 0, 0, 0, 0, 0, 0, 0), DAISY_EINVAL);
    // The call is given p's own id word and must leave it alone, since p's destructor still
    // destroys the pipe through it.
    EXPECT_EQ(cellDaisyCreatePipe(0, p.id, 0, 0, 0, 0, 0, 0), DAISY_EINVAL);
    // An attribute the guest wrote itself is checked too.
    uint32_t attribute = test_scratch(32);
    EXPECT_EQ(cellDaisyCreatePipe(0, bad_id, attribute, 0, 0, 0, 0, 0), DAISY_EINVAL);
}

// What cannot be allocated takes no pipe: the next pipe gets the same id.
TEST(Daisy, The33rdPipeAndOversizedPipesAnswerNoMemory) {
    // Held by pointer because a copied TestPipe would destroy the same pipe twice when the vector
    // grows.
    std::vector<std::unique_ptr<TestPipe>> pipes;
    for (int i = 0; i < 32; i++) {
        pipes.push_back(std::make_unique<TestPipe>(4, 1));
        EXPECT_EQ(pipes.back()->created, 0u);
        EXPECT_EQ(be32_at(pipes.back()->id), static_cast<uint32_t>(i));
    }
    TestPipe extra(4, 1);
    EXPECT_EQ(extra.created, DAISY_ENOMEM);
    // Destroys pipes 5 to 31, which makes 5 the lowest free id.
    pipes.resize(5);
    // The attribute is accepted, but 0xFFFFFFFF * 256 bytes is nearly 1 TiB; a 32-bit product
    // would wrap to 0xFFFFFF00.
    TestPipe huge(0xFFFFFFFF, 256);
    EXPECT_EQ(huge.created, DAISY_ENOMEM);
    TestPipe next(4, 1);
    EXPECT_EQ(next.created, 0u);
    EXPECT_EQ(be32_at(next.id), 5u);
}

TEST(Daisy, ConcurrentPushAndPopKeepOrder) {
    TestPipe p(16, 8);
    constexpr uint32_t kEntries = 20000;
    std::thread producer([&] {
        uint32_t from = test_scratch(16);
        for (uint32_t v = 0; v < kEntries; v++) {
            // The same guest entry is reused for each value, so a push must have copied it by the
            // time it returns.
            vm_write32(from, v);
            while (p.push(from) == DAISY_EFULL) std::this_thread::yield();
        }
    });
    uint32_t to = test_scratch(16), expected = 0;
    bool in_order = true;
    while (expected < kEntries) {
        if (p.pop(to) != 0) continue;
        // A wrong value is remembered and the loop goes on, because stopping early would leave the
        // producer retrying on a full pipe and the join would never return.
        in_order = in_order && vm_read32(to) == expected;
        expected++;
    }
    producer.join();
    EXPECT_TRUE(in_order);
    EXPECT_EQ(p.count(false), 0u);
}

} // namespace
