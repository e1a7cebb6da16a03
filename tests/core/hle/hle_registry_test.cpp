/*
 * Checks the two handler registries, one for register-style handlers and one for context handlers,
 * which map a NID to a name and a function. The first registration of a NID stays, a full registry
 * drops newcomers, and a lookup that finds nothing returns null. Entries cannot be taken out
 * again, so the tests that need an empty, full or exactly filled registry run isolated. The last
 * test adds context handlers while other threads are looking them up.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "src/core/hle/hle_registry.h"
#include "test_support.h"

namespace {

uint64_t answer_1(HLE_ARGS) {
    return 1;
}
uint64_t answer_2(HLE_ARGS) {
    return 2;
}
void ctx_answer_1(PpuContext* c) {
    c->gpr[3] = 1;
}
void ctx_answer_2(PpuContext* c) {
    c->gpr[3] = 2;
}

TEST(HleRegistry, FirstRegistrationOfANidWinsInBothRegistries) {
    hle_register(0x0BAD0001, "first", answer_1);
    hle_register(0x0BAD0001, "second", answer_2);
    ASSERT_NE(hle_lookup(0x0BAD0001), nullptr);
    EXPECT_STREQ(hle_lookup(0x0BAD0001)->name, "first");
    EXPECT_EQ(hle_lookup(0x0BAD0001)->handler, answer_1);

    hle_register_ctx(0x0BAD0002, "first", ctx_answer_1);
    hle_register_ctx(0x0BAD0002, "second", ctx_answer_2);
    ASSERT_NE(hle_lookup_ctx(0x0BAD0002), nullptr);
    EXPECT_STREQ(hle_lookup_ctx(0x0BAD0002)->name, "first");
    EXPECT_EQ(hle_lookup_ctx(0x0BAD0002)->handler, ctx_answer_1);

    // A null name is replaced by "?", so code that prints or compares names never receives a null
    // pointer from this entry.
    hle_register_ctx(0x0BAD0003, nullptr, ctx_answer_1);
    EXPECT_STREQ(hle_lookup_ctx(0x0BAD0003)->name, "?");
    EXPECT_EQ(hle_lookup(0x0BAD0004), nullptr);
    EXPECT_EQ(hle_lookup_ctx(0x0BAD0004), nullptr);
}

TEST(HleRegistry, EmptyBeforeTheFirstRegistration) {
    RUN_ISOLATED({},
                 [] { return hle_registered_count() == 0 && hle_lookup(0) == nullptr && !hle_lookup(1); });
}

TEST(HleRegistry, FullRegistriesDropFurtherRegistrations) {
    RUN_ISOLATED({}, [] {
        for (uint32_t i = 1; i <= HLE_REGISTRY_CAPACITY; i++)
            hle_register(i, "row", answer_1);
        hle_register(0xABCDEF, "one too many", answer_1);
        ISO_CHECK(hle_registered_count() == HLE_REGISTRY_CAPACITY);
        // The newcomer is missing, yet the last entry that fitted is still found, so the overflow
        // has not damaged the index.
        ISO_CHECK(hle_lookup(0xABCDEF) == nullptr && hle_lookup(HLE_REGISTRY_CAPACITY) != nullptr);

        // Runs until the count reaches the capacity, not for a fixed number of rounds, because
        // context handlers may already have been registered before this test.
        for (uint32_t i = 1; hle_ctx_registered_count() < HLE_CTX_REGISTRY_CAPACITY; i++)
            hle_register_ctx(0x70000000 + i, "override", ctx_answer_1);
        hle_register_ctx(0xABCDEF, "one too many", ctx_answer_1);
        ISO_CHECK(hle_ctx_registered_count() == HLE_CTX_REGISTRY_CAPACITY);
        ISO_CHECK(hle_lookup_ctx(0xABCDEF) == nullptr && hle_lookup_ctx(0x70000001) != nullptr);
        return true;
    });
}

TEST(HleRegistry, NidsSharingAHomeSlotAreAllFoundAndMissesEnd) {
    // The index hash keeps the low bits of the product, so NIDs equal in their low 4 bits share
    // the home slot of a 16-slot index; 8 entries fill half of it.
    RUN_ISOLATED({}, [] {
        // Gives the NIDs 0x15, 0x25 and so on up to 0x85. The handlers alternate, so a lookup that
        // stops at a neighbour in the chain can be told apart by its function.
        for (uint32_t k = 1; k <= 8; k++)
            hle_register(k << 4 | 5, "same slot", k % 2 ? answer_1 : answer_2);
        for (uint32_t k = 1; k <= 8; k++) {
            const HleEntry* e = hle_lookup(k << 4 | 5);
            ISO_CHECK(e && e->nid == (k << 4 | 5) && e->handler == (k % 2 ? answer_1 : answer_2));
        }
        // 0x95 was not registered but starts at the same slot, so the search has to pass the eight
        // others and still end at an empty slot.
        ISO_CHECK(hle_lookup(9 << 4 | 5) == nullptr);
        ISO_CHECK(hle_lookup(0xFFFFFFF5) == nullptr);
        return true;
    });
}

TEST(HleRegistry, ContextRegistrationsWhileOtherThreadsLookUp) {
    RUN_ISOLATED({}, [] {
        constexpr uint32_t kBase = 0x7A000000, kCount = 120;
        for (uint32_t i = 0; i < 8; i++)
            hle_register_ctx(kBase + i, "early", ctx_answer_1);
        std::atomic<bool> done{false}, wrong{false};
        std::vector<std::thread> readers;
        for (int t = 0; t < 4; t++)
            readers.emplace_back([&] {
                while (!done.load()) {
                    for (uint32_t i = 0; i < kCount; i++) {
                        const HleCtxEntry* e = hle_lookup_ctx(kBase + i);
                        // The first eight were registered before the readers started and must
                        // always be found. Later ones may still be missing, but an entry that is
                        // returned must already carry the NID asked for.
                        if ((i < 8 && !e) || (e && e->nid != kBase + i)) wrong = true;
                    }
                }
            });
        bool all_found = true;
        for (uint32_t i = 8; i < kCount; i++) {
            hle_register_ctx(kBase + i, "late", ctx_answer_2);
            // The registering thread must see its own entry at once, whatever the readers are
            // doing.
            const HleCtxEntry* e = hle_lookup_ctx(kBase + i);
            all_found = all_found && e && e->handler == ctx_answer_2;
        }
        // The readers loop until this is set, so it has to come before the joins.
        done = true;
        for (auto& r : readers)
            r.join();
        ISO_CHECK(all_found);
        ISO_CHECK(!wrong);
        return true;
    });
}

} // namespace
