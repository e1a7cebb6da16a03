/*
 * Exercises the guest memory accessors: byte order at each width, the raw SPU windows, the
 * null-page policies, the bounds check and the gates for inline access. The fixture prepares guest
 * memory, then the tests go through the vm_read and vm_write calls and compare the outcome with
 * raw bytes in vm_base or with captured output. Tests that set environment switches, change
 * ppu_vm_size or count reports run under RUN_ISOLATED, so that state does not carry over into
 * other tests.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "src/core/ppu_context.h"
#include "src/core/vm.h"
#include "test_support.h"

namespace {

class AccessLayer : public testing::Test {
protected:
    void SetUp() override { test_guest_memory(); }
    // Reads vm_base directly instead of through an accessor, so the result shows the order the
    // bytes really have in guest memory. Each byte becomes two uppercase hex digits, which with
    // the terminator fit the four-byte buffer.
    static std::string bytes(uint32_t a, int n) {
        std::string s;
        char b[4];
        for (int i = 0; i < n; i++) std::snprintf(b, sizeof b, "%02X", vm_base[a + i]), s += b;
        return s;
    }
};

struct WidthCase {
    uint32_t addr;  // aligned and unaligned
    int width;
    // Must fit in width bytes: the store truncates it, and the read-back is compared with the
    // whole value.
    uint64_t value;
    const char* bytes;
};

TEST_F(AccessLayer, EveryWidthIsBigEndianAtAnyAlignment) {
    // Each case wider than a byte starts off its natural alignment. The last one puts CA FE at
    // 0x0010FFFE and F0 0D at 0x00110000.
    const WidthCase cases[] = {
        {0x00100000, 1, 0xAB, "AB"},
        {0x00100011, 2, 0x1234, "1234"},
        {0x00100021, 4, 0x12345678, "12345678"},
        {0x00100032, 4, 0xDEADBEEF, "DEADBEEF"},
        {0x00100043, 8, 0x0102030405060708ull, "0102030405060708"},
        {0x0010FFFE, 4, 0xCAFEF00D, "CAFEF00D"},  // across a 64 KB granule
    };
    for (const WidthCase& c : cases) {
        // The trace prints the address in decimal: 0x00100011 appears as 1048593.
        SCOPED_TRACE(c.addr);
        uint64_t back = 0;
        switch (c.width) {
        case 1: vm_write8(c.addr, uint8_t(c.value)), back = vm_read8(c.addr); break;
        case 2: vm_write16(c.addr, uint16_t(c.value)), back = vm_read16(c.addr); break;
        case 4: vm_write32(c.addr, uint32_t(c.value)), back = vm_read32(c.addr); break;
        case 8: vm_write64(c.addr, c.value), back = vm_read64(c.addr); break;
        }
        EXPECT_EQ(back, c.value);
        // The round trip alone would also pass if load and store shared the same wrong byte order;
        // only the raw bytes settle it. 0x1234 at 0x00100011 must leave 12 there and 34 at
        // 0x00100012.
        EXPECT_EQ(bytes(c.addr, c.width), c.bytes);
    }
}

TEST_F(AccessLayer, StoresToTheRawSpuWindowsAndTheGcmReferenceLandInMemory) {
    vm_write32(0xE0000000, 0x11111111);  // raw SPU 0's local store is plain memory
    EXPECT_EQ(vm_read32(0xE0000000), 0x11111111u);
    vm_write32(0xE0040000, 0x22222222);  // a problem-state register no raw SPU emulates yet
    EXPECT_EQ(vm_read32(0xE0040000), 0x22222222u);
    vm_write8(0xE0540001, 0x33);  // 8-bit accesses to a window are plain memory
    EXPECT_EQ(vm_read8(0xE0540001), 0x33);
    uint32_t ref = ppu_hle_inject_base + VM_GCM_REF_OFFSET;
    vm_write32(ref, 7);
    EXPECT_EQ(vm_read32(ref), 7u);
    // The predicate covers the register part of a window and not the local store, so 0xE0000000 is
    // outside although it belongs to raw SPU 0.
    EXPECT_TRUE(vm_in_raw_spu_window(0xE0040000));
    EXPECT_TRUE(vm_in_raw_spu_window(0xE05C0000));
    EXPECT_FALSE(vm_in_raw_spu_window(0xE0000000));
    EXPECT_FALSE(vm_in_raw_spu_window(0xE0640000));
}

TEST_F(AccessLayer, NullPageReadsAreReportedStoresBelow4KDropped) {
    RUN_ISOLATED({}, [] {
        testing::internal::CaptureStdout();
        // Planted through vm_base because a guest store this low would be dropped.
        vm_base[0x100] = 0x77;
        bool ok = vm_read8(0x100) == 0x77;      // reported, but the contents are returned
        vm_read16(0x200);                       // 16-bit reads are never reported
        vm_read32(0xFFFF);
        vm_write32(0x100, 0x12345678);          // dropped
        vm_write32(0x1000, 0xABCDEF01);         // stored
        vm_write64(0x800, 0x1122334455667788);  // dropped; the report shows the upper half
        std::string out = testing::internal::GetCapturedStdout();
        ISO_CHECK(ok);
        ISO_CHECK(vm_base[0x100] == 0x77 && vm_read32(0x1000) == 0xABCDEF01);
        ISO_CHECK(count_lines_with(out, "[null-read] guest read8 from 0x00000100 (NULL+0x100) by guest-fn=0x00000000") == 1);
        ISO_CHECK(count_lines_with(out, "[null-read] guest read32 from 0x0000FFFF (NULL+0xFFFF)") == 1);
        ISO_CHECK(count_lines_with(out, "read16") == 0);
        ISO_CHECK(count_lines_with(out, "[null-write] guest wrote32 0x12345678 to 0x00000100 (NULL+0x100) by "
                                        "guest-fn=0x00000000 -- DROPPED") == 1);
        ISO_CHECK(count_lines_with(out, "[null-write] guest wrote64 0x11223344 to 0x00000800") == 1);
        return true;
    });
}

TEST_F(AccessLayer, NullPageReportsStopAtTheirCaps) {
    RUN_ISOLATED({}, [] {
        testing::internal::CaptureStdout();
        // Twenty reads and twenty stores overrun both caps: 16 reads and 8 stores are reported,
        // then one closing line each.
        for (uint32_t i = 0; i < 20; i++) vm_read32(0x40 + i * 4), vm_write8(0x10 + i, 1);
        std::string out = testing::internal::GetCapturedStdout();
        ISO_CHECK(count_lines_with(out, "[null-read]") == 16);
        ISO_CHECK(count_lines_with(out, "  [further NULL reads not reported]") == 1);
        ISO_CHECK(count_lines_with(out, "-- DROPPED") == 8);
        ISO_CHECK(count_lines_with(out, "[null-write] further stores into the null page are dropped without a word") == 1);
        return true;
    });
}

TEST_F(AccessLayer, NullPagePoliciesCanBeSwitchedOff) {
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    RUN_ISOLATED(({{"PS3_NULL_WRITE", "0"}, {"PS3_NULL_READ", "0"}}), [] {
        testing::internal::CaptureStdout();
        vm_write32(0x100, 0x12345678);
        uint32_t v = vm_read32(0x100);
        std::string out = testing::internal::GetCapturedStdout();
        ISO_CHECK(v == 0x12345678 && out.empty());
        return true;
    });
}

TEST_F(AccessLayer, NullSweepIsContainedThenEnds) {
    RUN_ISOLATED(({{"PS3_NULL_SWEEP", "1"}}), [] {
        PpuContext ctx{};
        ctx.tid = 1;
        ppu_set_current_context(&ctx);
        testing::internal::CaptureStdout();
        vm_write32(0x0, 1);  // starts the sweep
        ISO_CHECK(vm_store_inline_ok == 0);
        // The stores go to 0x1000, 0x1C00, 0x2800 and 0x3400. Each is measured from the one
        // before, so the sweep can move far beyond the null page as long as its steps stay small.
        for (uint32_t a = 0x1000; a < 0x4000; a += 0xC00) vm_write32(a, 0xEEEEEEEE);  // each within 4 KB: dropped
        ISO_CHECK(vm_read32(0x1000) == 0 && vm_read32(0x3400) == 0);
        // 0x3800 is only 0x400 past the last swept address, so distance alone would have it
        // dropped; the thread makes the difference. The join ensures the store is done before the
        // read.
        std::thread([] { vm_write32(0x3800, 5); }).join();  // other threads' stores go ahead
        ISO_CHECK(vm_read32(0x3800) == 5);
        vm_write32(0x13400, 9);  // 64 KB on: ends the sweep and is stored
        // The same address was swallowed during the sweep; now the store must land.
        vm_write32(0x1000, 3);
        std::string out = testing::internal::GetCapturedStdout();
        ISO_CHECK(vm_read32(0x13400) == 9 && vm_read32(0x1000) == 3);
        // The line names the last contained store, 0x3400, not the one at 0x13400 that ended the
        // sweep.
        ISO_CHECK(count_lines_with(out, "[null-write] sweep contained, ended at 0x00003400") == 1);
        ISO_CHECK(vm_store_inline_ok == 1);
        return true;
    });
}

TEST_F(AccessLayer, OutOfRangeWithAGuestSizeReadsZeroAndSkipsStores) {
    RUN_ISOLATED({}, [] {
        ppu_vm_size = 0x20000000;
        testing::internal::CaptureStderr();
        // Four bytes from 0x1FFFFFFE end at 0x20000002, two past the limit. The access is refused
        // whole: the byte at 0x1FFFFFFE, though in range, must stay zero.
        vm_write32(0x1FFFFFFE, 0x12345678);  // straddles the end
        uint32_t v = vm_read32(0x1FFFFFFE);
        uint64_t w = vm_read64(0x30000000);
        vm_write8(0x1FFFFFFF, 1);  // the last byte is in range
        std::string err = testing::internal::GetCapturedStderr();
        ISO_CHECK(v == 0 && w == 0 && vm_base[0x1FFFFFFE] == 0 && vm_base[0x1FFFFFFF] == 1);
        // Two lines, one for the store and one for the load at the same address.
        ISO_CHECK(count_lines_with(err, "[vm] OOB access 0x1FFFFFFE (+4)") == 2);
        ISO_CHECK(count_lines_with(err, "[vm] OOB access 0x30000000 (+8)") == 1);
        ISO_CHECK(count_lines_with(err, "[vm-oob]   #") >= 1);
        return true;
    });
}

TEST_F(AccessLayer, GatesForTheGameLibrary) {
    RUN_ISOLATED({}, [] {
        VmGates g = vm_gates_compute();
        ISO_CHECK(g.read_limit == 0xDFFEFFF8 && g.store_limit == 0xDFFEFFF8 && g.bitmap);
        // The gates are worked out from the current size on each call, so shrinking it here shows
        // at once.
        ppu_vm_size = 0x10000;
        ISO_CHECK(vm_gates_compute().read_limit == 0);
        return true;
    });
    RUN_ISOLATED(({{"PS3_COH_LOCAL", "0"}}), [] {
        VmGates g = vm_gates_compute();
        return g.bitmap == nullptr && g.store_limit == 0 && g.read_limit == 0xDFFEFFF8;
    });
    RUN_ISOLATED(({{"PPU_RWATCH", "1"}}), [] {
        VmGates g = vm_gates_compute();
        return g.read_limit == 0 && g.store_limit == 0 && vm_inline_ok == 0 && vm_store_inline_ok == 0;
    });
    // This switch closes only the store gate, while PPU_RWATCH above closes both; the inline flags
    // follow their limits.
    RUN_ISOLATED(({{"SPU_ATOM_EA", "10000"}}), [] {
        VmGates g = vm_gates_compute();
        return g.read_limit != 0 && g.store_limit == 0 && vm_inline_ok == 1 && vm_store_inline_ok == 0;
    });
}

} // namespace
