/*
 * Tests the search for the game's mode manager, an object in guest memory known by its vtable
 * word, and the accessors that read it. A poll on a frame that is a multiple of 30 checks the
 * known address or scans for a new one; polls in between only read through the address already
 * held. The tests place manager words at chosen addresses and move them about.
 */
#include "src/platform/mode_manager.h"

#include <cstring>
#include <string>

#include "hook_test_support.h"
#include "host/vm.h"
#include "src/core/memory/hle_store.h"
#include "src/core/memory/vm.h"
#include "test_support.h"

namespace {

// kClosed lies below kManager, so an upward scan meets it first; kHeapCopy lies far above, where a
// second manager can turn up.
constexpr uint32_t kClosed = 0x10058000, kHeapCopy = 0x40100000;

class ModeManager : public testing::Test {
  protected:
    void SetUp() override {
        test_guest_memory();
        fight_mode_manager_reset();
        hle_store_be32(kManager, MODE_MANAGER_VTABLE_US);
        hle_store_be32(kManager + MODE_MANAGER_CURRENT, MODE_SELECT);
        hle_store_be32(kManager + MODE_MANAGER_NEXT, MODE_NO_CHANGE);
    }
    void TearDown() override {
        std::memset(vm_base + kManager, 0, 0x100);
        std::memset(vm_base + kHeapCopy, 0, 0x100);
        fight_mode_manager_reset();
    }
};

TEST_F(ModeManager, AccessorsBeforeTheManagerIsFound) {
    // Before a manager is found the accessors do not agree on one answer: the first two give
    // MODE_NO_CHANGE and 0, the mode_manager pair gives -1.
    EXPECT_EQ(fight_next_mode(), MODE_NO_CHANGE);
    EXPECT_EQ(fight_current_mode(), 0);
    EXPECT_EQ(fight_mode_manager_mode(), -1);
    EXPECT_EQ(fight_mode_manager_next(), -1);
    EXPECT_FALSE(fight_in_battle_mode());
    EXPECT_EQ(fight_poll_mode_manager(1), -1) << "not a multiple of 30: no scan";
    EXPECT_EQ(fight_mode_manager_address(), 0u);
}

TEST_F(ModeManager, ScanSkipsClosedPagesAndFindsTheFirstWord) {
    hle_store_be32(kClosed, MODE_MANAGER_VTABLE_US);
    // The closed page holds the vtable word too, so touching it would fault and taking it would
    // give the wrong address. It is opened again before the word is cleared, as that write would
    // fault as well.
    ASSERT_TRUE(host_vm_protect(vm_base + kClosed, 0x1000, HOST_PROT_NONE));
    std::string err = capturing([] { EXPECT_EQ(fight_poll_mode_manager(30), MODE_SELECT); });
    ASSERT_TRUE(host_vm_protect(vm_base + kClosed, 0x1000, HOST_PROT_READWRITE));
    hle_store_be32(kClosed, 0);
    EXPECT_EQ(fight_mode_manager_address(), kManager);
    EXPECT_NE(err.find("heap scan for vtable 0x10050054: "), std::string::npos) << err;
    EXPECT_NE(err.find("-> 0x10061000"), std::string::npos) << err;
    EXPECT_NE(err.find("frame 30: mode manager at 0x10061000"), std::string::npos) << err;
    // The accessors read guest memory at each call, so a changed mode shows without another poll.
    hle_store_be32(kManager + MODE_MANAGER_CURRENT, MODE_FIGHT);
    EXPECT_TRUE(fight_in_battle_mode());
    EXPECT_EQ(fight_next_mode(), MODE_NO_CHANGE);
    EXPECT_EQ(fight_current_mode(), MODE_FIGHT);
}

TEST_F(ModeManager, AFreedManagerIsLookedForAgainAtTheNextMultipleOf30) {
    capturing([] { fight_poll_mode_manager(0); });
    ASSERT_EQ(fight_mode_manager_address(), kManager);
    hle_store_be32(kManager, 0); // freed and reused
    hle_store_be32(kHeapCopy, MODE_MANAGER_VTABLE_US);
    hle_store_be32(kHeapCopy + MODE_MANAGER_CURRENT, MODE_TITLE);
    // The mode word at the old address still says MODE_SELECT; only the vtable word is gone, and
    // frame 31 does not look at that.
    EXPECT_EQ(fight_poll_mode_manager(31), MODE_SELECT) << "between checks the old words are read";
    EXPECT_EQ(capturing([] { EXPECT_EQ(fight_poll_mode_manager(60), MODE_TITLE); }).find("at 0x40100000") !=
                  std::string::npos,
              true);
    // With no manager left, the check at frame 90 drops the address instead of keeping a stale
    // one.
    hle_store_be32(kHeapCopy, 0);
    capturing([] { EXPECT_EQ(fight_poll_mode_manager(90), -1); });
    EXPECT_EQ(fight_mode_manager_address(), 0u);
}

} // namespace
