/*
 * Tests reads and writes of guest memory through the vm_read and vm_write functions, mostly by
 * comparing them with the raw bytes behind vm_base. AccessLayer sets up guest memory, and
 * AccessLayerDevices also puts DeviceSpy into the global vm_devices, so that calls to a device can
 * be counted. Tests that depend on settings, on report counts or on a changed guest size run their
 * body through RUN_ISOLATED, which takes name and value pairs and a lambda that returns true on
 * success. Reports are captured from standard output for the null page and from standard error for
 * accesses out of range.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "src/core/calls/ppu_context.h"
#include "src/core/memory/vm.h"
#include "test_support.h"

namespace {

class AccessLayer : public testing::Test {
protected:
    void SetUp() override { test_guest_memory(); }
    // Reads vm_base directly in address order, so a byte order mistake made alike by vm_write and
    // vm_read, which would cancel out in a round trip, still shows here.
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
    uint64_t value;
    const char* bytes;
};

TEST_F(AccessLayer, EveryWidthIsBigEndianAtAnyAlignment) {
    const WidthCase cases[] = {
        {0x00100000, 1, 0xAB, "AB"},
        {0x00100011, 2, 0x1234, "1234"},
        {0x00100021, 4, 0x12345678, "12345678"},
        {0x00100032, 4, 0xDEADBEEF, "DEADBEEF"},
        {0x00100043, 8, 0x0102030405060708ull, "0102030405060708"},
        {0x0010FFFE, 4, 0xCAFEF00D, "CAFEF00D"},  // across a 64 KB granule
    };
    // Every case checks the round trip and the stored bytes. The last one puts two bytes at
    // 0x0010FFFE and two at 0x00110000.
    for (const WidthCase& c : cases) {
        SCOPED_TRACE(c.addr);
        uint64_t back = 0;
        switch (c.width) {
        case 1: vm_write8(c.addr, uint8_t(c.value)), back = vm_read8(c.addr); break;
        case 2: vm_write16(c.addr, uint16_t(c.value)), back = vm_read16(c.addr); break;
        case 4: vm_write32(c.addr, uint32_t(c.value)), back = vm_read32(c.addr); break;
        case 8: vm_write64(c.addr, c.value), back = vm_read64(c.addr); break;
        }
        EXPECT_EQ(back, c.value);
        EXPECT_EQ(bytes(c.addr, c.width), c.bytes);
    }
}

// Guest memory read past the access layer.
uint16_t raw_be16(uint32_t a) { return static_cast<uint16_t>(vm_base[a] << 8 | vm_base[a + 1]); }
// The half at the lower address is the upper one: bytes 12 34 56 78 give 0x1234 << 16 | 0x5678.
uint32_t raw_be32(uint32_t a) { return uint32_t{raw_be16(a)} << 16 | raw_be16(a + 2); }

// Stands in for the raw SPU registers and the GCM poll, and counts what the access layer hands it.
struct DeviceSpy {
    static constexpr uint32_t kEmulated = 0xE0040000;  // the one register it answers
    static constexpr uint32_t kValue = 0x600DF00D;
    // Static because vm_devices holds plain function pointers, which carry no object. The counts
    // therefore outlive a test and have to be reset.
    static inline int reads, writes, polls;
    static inline uint32_t written;
    // Fills in *v even when it declines the address. A caller that ignored the result would return
    // 0x600DF00D where the test expects what memory holds.
    static int read(uint32_t a, uint32_t* v) {
        reads++;
        *v = kValue;
        return a == kEmulated;
    }
    static void write(uint32_t a, uint32_t v, int width) {
        writes++;
        // Keeps the value only if guest memory already holds it, which proves that the store came
        // before this call. Any other order or width leaves 0.
        written = v == raw_be32(a) && width == 4 ? v : 0;  // called after the store
    }
    static void poll() { polls++; }
};

class AccessLayerDevices : public AccessLayer {
protected:
    void SetUp() override {
        AccessLayer::SetUp();
        // vm_devices is global, so the former devices are kept here and put back in TearDown for
        // the tests that follow.
        saved = vm_devices;
        vm_devices = {DeviceSpy::read, DeviceSpy::write, DeviceSpy::poll};
        DeviceSpy::reads = DeviceSpy::writes = DeviceSpy::polls = 0;
        DeviceSpy::written = 0;
    }
    void TearDown() override { vm_devices = saved; }
    VmDevices saved;
};

TEST_F(AccessLayerDevices, RegisterWindowsAndTheGcmReferenceReachTheirDevicesOnly32BitWide) {
    const uint32_t ref = ppu_hle_inject_base + VM_GCM_REF_OFFSET;
    // The windows lie 0x100000 apart, with registers from 0x40000 in each. 0xE05C0000 is thus in
    // the sixth, and 0xE0640000 is where a seventh would have its registers.
    struct Case {
        const char* what;
        int width;  // negative: a store of that width
        uint32_t addr;
        uint64_t expected;  // the value read back
        int reads, writes, polls;
    } const cases[] = {
        {"an emulated register answers for memory", 4, DeviceSpy::kEmulated, DeviceSpy::kValue, 1, 0, 0},
        {"a register not emulated reads memory", 4, 0xE05C0000, 0x11111111, 1, 0, 0},
        {"a local store is plain memory", 4, 0xE0000000, 0x11111111, 0, 0, 0},
        {"past the sixth window is plain memory", 4, 0xE0640000, 0x11111111, 0, 0, 0},
        {"8 bits of a register are plain memory", 1, DeviceSpy::kEmulated, 0x11, 0, 0, 0},
        {"64 bits of a register are plain memory", 8, DeviceSpy::kEmulated, 0x1111111111111111, 0, 0, 0},
        {"a register store goes to memory, then the device", -4, 0xE05C0000, 0x22222222, 0, 1, 0},
        {"16-bit register stores stay in memory", -2, 0xE05C0000, 0x2222, 0, 0, 0},
        {"the GCM reference is polled before its read", 4, ref, 0x11111111, 0, 0, 1},
        {"its neighbour is not", 4, ref - 4, 0x11111111, 0, 0, 0},
        {"nor a store to it", -4, ref, 0x22222222, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // Filled through vm_base, so that no device is called. Any read that memory answers gives
        // 0x11 repeated over its width.
        for (uint32_t i = 0; i < 8; i++) vm_base[c.addr + i] = 0x11;
        DeviceSpy::reads = DeviceSpy::writes = DeviceSpy::polls = 0;
        uint64_t back = 0;
        switch (c.width) {
        case 1: back = vm_read8(c.addr); break;
        case 4: back = vm_read32(c.addr); break;
        case 8: back = vm_read64(c.addr); break;
        // Stores are read back raw, because vm_read32 would call the device or the poll and spoil
        // the counts.
        case -2: vm_write16(c.addr, 0x2222), back = raw_be16(c.addr); break;
        case -4: vm_write32(c.addr, 0x22222222), back = raw_be32(c.addr); break;
        }
        EXPECT_EQ(back, c.expected) << c.what;
        EXPECT_EQ(DeviceSpy::reads, c.reads) << c.what;
        EXPECT_EQ(DeviceSpy::writes, c.writes) << c.what;
        EXPECT_EQ(DeviceSpy::polls, c.polls) << c.what;
    }
    // Unlike the counts, written is not reset for each case, so it still holds the value from the
    // one store that reached the device.
    EXPECT_EQ(DeviceSpy::written, 0x22222222u);
}

TEST_F(AccessLayerDevices, TheGcmPollCanBeSwitchedOff) {
    // The read is the one that counts one poll in the test above; with the setting at 0 it must
    // count none.
    RUN_ISOLATED(({{"GCM_REFPOLL", "0"}}), [] {
        vm_read32(ppu_hle_inject_base + VM_GCM_REF_OFFSET);
        return DeviceSpy::polls == 0;
    });
}

TEST_F(AccessLayer, NullPageReadsAreReportedStoresBelow4KDropped) {
    RUN_ISOLATED({}, [] {
        testing::internal::CaptureStdout();
        // Set through vm_base, since a vm_write8 to this address would be dropped.
        vm_base[0x100] = 0x77;
        bool ok = vm_read8(0x100) == 0x77;      // reported, but the contents are returned
        vm_read16(0x200);                       // 16-bit reads are never reported
        // Reads are reported over a wider range than stores are dropped: this one starts at the
        // last byte below 64 KB, while the store to 0x1000 below goes through.
        vm_read32(0xFFFF);
        vm_write32(0x100, 0x12345678);          // dropped
        vm_write32(0x1000, 0xABCDEF01);         // stored
        vm_write64(0x800, 0x1122334455667788);  // dropped; the report shows the upper half
        // The capture ends before the checks, as the read of 0x1000 among them is itself a null
        // page read.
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
        // Reads and stores are counted apart. Of 20 reads, 16 are reported and one more line
        // closes the list; of 20 stores, 8 are reported, again with one closing line.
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
    RUN_ISOLATED(({{"PS3_NULL_WRITE", "0"}, {"PS3_NULL_READ", "0"}}), [] {
        testing::internal::CaptureStdout();
        vm_write32(0x100, 0x12345678);
        uint32_t v = vm_read32(0x100);
        // With both settings at 0 the store reaches memory, the read returns it and nothing is
        // printed.
        std::string out = testing::internal::GetCapturedStdout();
        ISO_CHECK(v == 0x12345678 && out.empty());
        return true;
    });
}

TEST_F(AccessLayer, NullSweepIsContainedThenEnds) {
    RUN_ISOLATED(({{"PS3_NULL_SWEEP", "1"}}), [] {
        // The sweep follows one guest thread, so the test needs a current context. The thread
        // started further down has not set one.
        PpuContext ctx{};
        ctx.tid = 1;
        ppu_set_current_context(&ctx);
        testing::internal::CaptureStdout();
        vm_write32(0x0, 1);  // starts the sweep
        ISO_CHECK(vm_store_inline_ok == 0);
        // Stores to 0x1000, 0x1C00, 0x2800 and 0x3400. Each is at most 0x1000 past the one before,
        // counted from the first at 0, and so continues the sweep.
        for (uint32_t a = 0x1000; a < 0x4000; a += 0xC00) vm_write32(a, 0xEEEEEEEE);  // each within 4 KB: dropped
        ISO_CHECK(vm_read32(0x1000) == 0 && vm_read32(0x3400) == 0);
        // 0x3800 is within 4 KB of the last dropped store, so on the sweeping thread it would be
        // dropped too.
        std::thread([] { vm_write32(0x3800, 5); }).join();  // other threads' stores go ahead
        ISO_CHECK(vm_read32(0x3800) == 5);
        vm_write32(0x13400, 9);  // 64 KB on: ends the sweep and is stored
        // Dropped during the sweep, this address takes a store again once it has ended. The report
        // names 0x3400, the last address dropped and not the one that ended the sweep.
        vm_write32(0x1000, 3);
        std::string out = testing::internal::GetCapturedStdout();
        ISO_CHECK(vm_read32(0x13400) == 9 && vm_read32(0x1000) == 3);
        ISO_CHECK(count_lines_with(out, "[null-write] sweep contained, ended at 0x00003400") == 1);
        ISO_CHECK(vm_store_inline_ok == 1);
        return true;
    });
}

TEST_F(AccessLayer, OutOfRangeWithAGuestSizeReadsZeroAndSkipsStores) {
    RUN_ISOLATED({}, [] {
        vm_set_guest_size(0x20000000);
        testing::internal::CaptureStderr();
        // 0x1FFFFFFE + 4 is two bytes past the end. The whole store is skipped, including the two
        // bytes that would fit, and the read of the same address gives the second of the two
        // report lines.
        vm_write32(0x1FFFFFFE, 0x12345678);  // straddles the end
        uint32_t v = vm_read32(0x1FFFFFFE);
        uint64_t w = vm_read64(0x30000000);
        vm_write8(0x1FFFFFFF, 1);  // the last byte is in range
        std::string err = testing::internal::GetCapturedStderr();
        ISO_CHECK(v == 0 && w == 0 && vm_base[0x1FFFFFFE] == 0 && vm_base[0x1FFFFFFF] == 1);
        ISO_CHECK(count_lines_with(err, "[vm] OOB access 0x1FFFFFFE (+4)") == 2);
        ISO_CHECK(count_lines_with(err, "[vm] OOB access 0x30000000 (+8)") == 1);
        ISO_CHECK(count_lines_with(err, "[vm-oob]   #") >= 1);
        return true;
    });
}

TEST_F(AccessLayer, GatesForTheGameLibrary) {
    RUN_ISOLATED({}, [] {
        // Each block below closes only some of the gates: PS3_COH_LOCAL=0 and SPU_ATOM_EA those
        // for stores, PPU_RWATCH those for reads as well. A limit of 0 means closed.
        VmGates g = vm_gates_compute();
        ISO_CHECK(g.read_limit == 0xDFFEFFF8 && g.store_limit == 0xDFFEFFF8 && g.bitmap);
        vm_set_guest_size(0x10000);
        // A guest of just 0x10000 bytes leaves the read gate nothing to cover.
        ISO_CHECK(vm_gates_compute().read_limit == 0);
        return true;
    });
    RUN_ISOLATED(({{"PS3_COH_LOCAL", "0"}}), [] {
        VmGates g = vm_gates_compute();
        return g.bitmap == nullptr && g.store_limit == 0 && g.read_limit == 0xDFFEFFF8;
    });
    RUN_ISOLATED(({{"PPU_RWATCH", "1"}}), [] {
        VmGates g = vm_gates_compute();
        // Here the limits and both inline flags are 0 together; with SPU_ATOM_EA below,
        // vm_inline_ok stays 1 because reads are not affected.
        return g.read_limit == 0 && g.store_limit == 0 && vm_inline_ok == 0 && vm_store_inline_ok == 0;
    });
    RUN_ISOLATED(({{"SPU_ATOM_EA", "10000"}}), [] {
        VmGates g = vm_gates_compute();
        return g.read_limit != 0 && g.store_limit == 0 && vm_inline_ok == 1 && vm_store_inline_ok == 0;
    });
}

} // namespace
