// The RSX driver's system calls and the user-command interrupt path.
#include <gtest/gtest.h>

#include "gcm_test_support.h"
#include "rsx/gcm_flip.h"
#include "rsx/gcm_pump.h"
#include "rsx/sys_rsx.h"
#include "src/core/syscall/syscall_numbers.h"
#include "src/kernel/lv2_event_queue.h"
#include "src/kernel/lv2_syscall.h"

namespace {

constexpr uint32_t kOutWords = 0x0F720000; // out-words in guest memory

uint64_t guest_dword(uint32_t address) {
    return vm_read64(address);
}
// Reads a word of the driver info block, with the offset in bytes from its start.
uint32_t info_word(uint32_t offset) {
    return guest_word(gcm_inject(GCM_DRIVER_INFO) + offset);
}

// A call through a table filled as the kernel fills it.
int64_t syscall(uint16_t number, std::initializer_list<uint64_t> args) {
    static Lv2SyscallTable table;
    lv2_syscall_table_init(&table);
    // Arguments go into r3 and up, in the order given, and the handler's return value is the
    // result of the call.
    PpuContext ctx = test_guest_context();
    int r = 3;
    for (uint64_t a : args)
        ctx.gpr[r++] = a;
    return table.entry[number](&ctx, &table);
}

// Zeroes the eight out-doublewords, so that one a call leaves alone reads as 0 and not as an
// earlier call's result.
void clear_out() {
    for (uint32_t i = 0; i < 8; i++)
        vm_write64(kOutWords + 8 * i, 0);
}

TEST(SysRsx, TheFirstAllocationBringsTheDriverUpOnce) {
    RUN_ISOLATED({}, [] {
        gcm_test_fresh();
        clear_out();
        ISO_CHECK(syscall(SYS_RSX_MEMORY_ALLOCATE, {kOutWords, kOutWords + 8, 0x8000000, 0}) == 0);
        ISO_CHECK(guest_word(kOutWords) == SYS_RSX_MEMORY_HANDLE);
        ISO_CHECK(guest_dword(kOutWords + 8) == GCM_LOCAL_ADDRESS);
        ISO_CHECK(info_word(0) == 0x211 && info_word(8) == 0x8000000 &&
                  info_word(0x10) == GCM_CORE_FREQUENCY);
        uint32_t queue = info_word(SYS_RSX_ISR_QUEUE_ID);
        ISO_CHECK(queue != 0 && queue == rsx_gcm_isr_queue());
        // A second, smaller allocation with null out addresses also succeeds, but the driver is
        // already up: the size in the info block stays 0x8000000.
        ISO_CHECK(syscall(SYS_RSX_MEMORY_ALLOCATE, {0, 0, 0x4000000, 0}) == 0);
        ISO_CHECK(info_word(8) == 0x8000000);
        // The four out addresses receive the context id as a word, then the addresses of the DMA
        // control, the driver info and the reports as doublewords.
        ISO_CHECK(syscall(SYS_RSX_CONTEXT_ALLOCATE,
                          {kOutWords + 16, kOutWords + 24, kOutWords + 32, kOutWords + 40, 0, 3}) == 0);
        ISO_CHECK(guest_word(kOutWords + 16) == SYS_RSX_CONTEXT_ID);
        ISO_CHECK(guest_dword(kOutWords + 24) == gcm_inject(0x1FC0));
        ISO_CHECK(guest_dword(kOutWords + 32) == gcm_inject(GCM_DRIVER_INFO));
        ISO_CHECK(guest_dword(kOutWords + 40) == gcm_inject(GCM_SYS_REPORTS));
        // Allocating the context must keep the queue made by the first memory allocation, as the
        // id is already published in the info block.
        ISO_CHECK(rsx_gcm_isr_queue() == queue);
        return true;
    });
}

TEST(SysRsx, TheDmaControlOffsetFollowsItsPrefix) {
    RUN_ISOLATED(({{"SYS_RSX_DMACTL_OFF", "0x100"}}), [] {
        gcm_test_fresh();
        clear_out();
        syscall(SYS_RSX_CONTEXT_ALLOCATE, {0, kOutWords, 0, 0, 0, 0});
        // The control block lies the prefix's length below 0x2000. Here that is 0x1F00; the 0x1FC0
        // seen without the variable corresponds to a prefix of 0x40.
        ISO_CHECK(guest_dword(kOutWords) == gcm_inject(0x2000 - 0x100));
        return true;
    });
}

TEST(SysRsx, OutAddressesAnywhereAreSkipped) {
    RUN_ISOLATED({}, [] {
        gcm_test_fresh();
        // A marker in the null page: the first out address below points at it, and it has to
        // survive the call.
        vm_store_raw<uint32_t>(0x100, 0xAAAAAAAA);
        // The null page, the last bytes of guest memory: nothing stored, nothing crashes.
        ISO_CHECK(syscall(SYS_RSX_CONTEXT_ALLOCATE, {0x100, 0xFFFFFFFC, 0xFFFFFFF9, 0x8, 0, 0}) == 0);
        // An out address on the very last byte has no room for a doubleword. The device is valid,
        // so the call still reports success.
        ISO_CHECK(syscall(SYS_RSX_DEVICE_MAP, {0xFFFFFFFF, 0x10, 8}) == 0);
        ISO_CHECK(vm_load_raw<uint32_t>(0x100) == 0xAAAAAAAA);
        return true;
    });
}

TEST(SysRsx, AttributesAndDeviceMap) {
    gcm_test_fresh();
    clear_out();
    // Package 0x104 describes display buffer 1: width and height share one argument, pitch and
    // offset the next, the first of each pair in the high half. The info block lists them as
    // offset, pitch, width, height.
    ASSERT_EQ(
        syscall(SYS_RSX_CONTEXT_ATTRIBUTE, {0, 0x104, 1, (1280ull << 32) | 720, (5120ull << 32) | 0x100000}),
        0);
    uint32_t info = cellGcmGetDisplayInfo(1);
    const uint32_t want[] = {0x100000, 5120, 1280, 720};
    for (uint32_t i = 0; i < 4; i++)
        EXPECT_EQ(guest_word(info + 4 * i), want[i]);

    // Package 1 sets the FIFO pointers, put from the first argument and get from the second.
    ASSERT_EQ(syscall(SYS_RSX_CONTEXT_ATTRIBUTE, {0, 1, 0x40, 0x20, 0}), 0);
    EXPECT_EQ(inject_word(GCM_CONTROL_PUT), 0x40u);
    EXPECT_EQ(gcm_state.walker_get.get(), 0x20u);

    static uint32_t package = 0x1F0; // ids are logged once per process: a new one per run
    package++;
    char logged[32];
    std::snprintf(logged, sizeof logged, "packet 0x%03X accepted", package);
    testing::internal::CaptureStdout();
    syscall(SYS_RSX_CONTEXT_ATTRIBUTE, {0, package, 1, 2, 3});
    // The same package with other arguments must not add a second line, as the log goes by the
    // package id alone.
    syscall(SYS_RSX_CONTEXT_ATTRIBUTE, {0, package, 4, 5, 6});
    EXPECT_EQ(count_lines_with(testing::internal::GetCapturedStdout(), logged), 1);

    // Only device 8 has a map. The last row has 8 in its low half and a bit above it, so it fails
    // if the id is cut to 32 bits before the comparison. Errors are widened from a signed 32-bit
    // value, as the call returns 64 bits.
    struct Case {
        uint64_t device;
        int64_t result;
        uint64_t stored;
    } cases[] = {{3, static_cast<int32_t>(0x80010002), 0},
                 {8, 0, gcm_inject(GCM_DEVICE_MAP)},
                 {(1ull << 32) | 8, static_cast<int32_t>(0x80010002), 0}};
    for (const Case& c : cases) {
        clear_out();
        EXPECT_EQ(syscall(SYS_RSX_DEVICE_MAP, {kOutWords, kOutWords + 8, c.device}), c.result) << c.device;
        EXPECT_EQ(guest_dword(kOutWords), c.stored) << c.device;
    }
    for (uint16_t n : {666, 667, 669, 671, 676, 677})
        EXPECT_EQ(syscall(n, {}), 0) << n;
}

TEST(SysRsx, AUserCommandReachesTheIsrQueueOnlyWithTheHandlerBit) {
    RUN_ISOLATED({}, [] {
        gcm_test_fresh();
        syscall(SYS_RSX_CONTEXT_ALLOCATE, {0, 0, 0, 0, 0, 0});
        uint32_t queue = rsx_gcm_isr_queue(), info = gcm_inject(GCM_DRIVER_INFO);
        Lv2Event e{};
        // Without the handler bit the argument is still stored in the info block, but no event is
        // sent, so popping the empty queue gives CELL_EBUSY.
        rsx_user_command(0x11);
        ISO_CHECK(info_word(SYS_RSX_USER_ARGUMENT) == 0x11);
        ISO_CHECK(lv2_event_queue_pop(queue, 0, &e) == static_cast<int32_t>(CELL_EBUSY));
        // With the bit set, the next command does both: it stores 0x12 and queues an event that
        // carries the user event mask in data2.
        vm_write32(info + GCM_DRIVER_HANDLER_BITS, SYS_RSX_USER_EVENT);
        rsx_user_command(0x12);
        ISO_CHECK(lv2_event_queue_pop(queue, 0, &e) == 0);
        ISO_CHECK(e.source == 0 && e.data1 == 0 && e.data2 == SYS_RSX_USER_EVENT && e.data3 == 0);
        ISO_CHECK(info_word(SYS_RSX_USER_ARGUMENT) == 0x12);
        // The walker routes the command here only while no cellGcmSys user handler is set.
        fifo_test_reset();
        FifoWriter f;
        f.method(0xB00, {0x13}, 7);
        f.put();
        fifo_pass();
        // The argument arrives in the same word as with the direct calls, this time from a method
        // written to the FIFO.
        ISO_CHECK(info_word(SYS_RSX_USER_ARGUMENT) == 0x13);
        return true;
    });
}

} // namespace
