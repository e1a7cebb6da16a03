// The library's state and initialisation: Init, the context set-up behind _cellGcmInitBody, the
// configuration entries, Terminate and the sys_rsx bring-up.
#include "gcm_test_support.h"
#include "libs/hle_overrides.h"
#include "rsx/gcm_tables.h"
#include "src/core/calls/game_library.h"
#include "src/core/hle/hle_dispatch.h"
#include "src/core/hle/hle_nid.h"
#include "src/core/hle/hle_registry.h"
#include "src/core/pending.h"

namespace {

// One area handed to cellGcmInit and the mapping expected from it. slot_size is in bytes and,
// unlike pages, is not rounded up to whole megabytes.
struct InitCase {
    const char* name;
    uint32_t io_address, io_size;
    uint32_t pages;  // IO pages 0..pages-1 map the area's pages
    uint32_t slot_size;
};

// The area maps page by page from IO 0, only as far as guest memory and the IO space reach.
const InitCase kInitCases[] = {
    {"one_page", 0x30000000, 0x100000, 1, 0x100000},
    {"part_page_rounds_up", 0x30000000, 0x180000, 2, 0x180000},
    {"no_size_maps_nothing", 0x30000000, 0, 0, 0},
    {"top_of_guest_space", 0xFFF00000, 0x100000, 1, 0x100000},
    {"past_guest_space_cut", 0xFFF00000, 0x300000, 1, 0x100000},
    {"past_io_space_cut", 0x40000000, 0x20000000, 256, 0x10000000},
};

class GcmInit : public testing::TestWithParam<InitCase> {};

// Worked rows: 0x180000 bytes need two pages while the slot keeps 0x180000; 3 MB from 0xFFF00000
// is cut to the one megabyte left in guest memory; 512 MB is cut to the 256 pages of IO space.
TEST_P(GcmInit, MapsWhatFitsFromIoZero) {
    const InitCase& c = GetParam();
    test_guest_memory();
    // Init is refused while the library is initialised, so an earlier test's state has to be
    // dropped first.
    cellGcmTerminate();
    ASSERT_EQ(cellGcmInit(GCM_MIN_COMMAND_SIZE, c.io_size, c.io_address), GCM_OK);
    for (uint32_t n = 0; n < c.pages; n++) {
        // Both tables are checked, because each page must translate back to where it came from.
        EXPECT_EQ(gcm_state.io_to_ea[n].get(), (c.io_address >> 20) + n) << n;
        EXPECT_EQ(gcm_state.ea_to_io[(c.io_address >> 20) + n].get(), n) << n;
    }
    EXPECT_EQ(gcm_state.io_to_ea[c.pages].get(), GCM_PAGE_UNMAPPED);
    // An area of size 0 takes no slot at all, so the count stays 0.
    EXPECT_EQ(gcm_state.io_slot_count.get(), c.pages || c.io_size ? 1u : 0u);
    EXPECT_EQ(gcm_state.io_slots[0].size.get(), c.slot_size);
}

INSTANTIATE_TEST_SUITE_P(Areas, GcmInit, testing::ValuesIn(kInitCases),
                         [](const testing::TestParamInfo<InitCase>& i) { return std::string(i.param.name); });

TEST(GcmState, SecondInitIsRefusedAndKeepsTheMappings) {
    gcm_test_fresh();
    // Init zeroes the control register, so a put value that survives shows that the refused call
    // stopped before that step.
    vm_write32(gcm_inject(GCM_CONTROL_PUT), 0x40);
    GcmMappingSnapshot before = gcm_mapping_snapshot();
    EXPECT_EQ(cellGcmInit(GCM_MIN_COMMAND_SIZE, 0x100000, 0x50000000), GCM_ERROR_FAILURE);
    EXPECT_EQ(gcm_mapping_snapshot(), before);
    EXPECT_EQ(inject_word(GCM_CONTROL_PUT), 0x40u);
    EXPECT_EQ(gcm_state.config.io_address.get(), TEST_IO_AREA);
}

TEST(GcmState, InitClearsTheControlRegisterAndTerminateAllowsAnother) {
    gcm_test_fresh();
    // Non-zero values in all three words make the clearing by the later Init visible.
    for (uint32_t off : {GCM_CONTROL_PUT, GCM_CONTROL_GET, GCM_CONTROL_REF}) vm_write32(gcm_inject(off), 0x1234);
    cellGcmTerminate();
    EXPECT_EQ(gcm_state.initialized.get(), 0);
    EXPECT_EQ(gcm_state.config.local_address.get(), 0u);
    EXPECT_EQ(gcm_state.io_to_ea[0].get(), GCM_PAGE_UNMAPPED);
    EXPECT_EQ(gcm_state.io_slot_count.get(), 0u);
    ASSERT_EQ(cellGcmInit(GCM_MIN_COMMAND_SIZE, TEST_IO_SIZE, TEST_IO_AREA), GCM_OK);
    for (uint32_t off : {GCM_CONTROL_PUT, GCM_CONTROL_GET, GCM_CONTROL_REF}) EXPECT_EQ(inject_word(off), 0u);
}

TEST(GcmState, ConfigurationIsExactlySixWords) {
    gcm_test_fresh();
    constexpr uint32_t out = 0x0F710000;
    // Eight words are filled although six are expected; the last two must keep the pattern, which
    // catches a write past the end of the structure.
    for (uint32_t i = 0; i < 8; i++) vm_write32(out + 4 * i, 0xA5A5A5A5);
    EXPECT_EQ(cellGcmGetConfiguration(0), GCM_ERROR_INVALID_VALUE);
    ASSERT_EQ(cellGcmGetConfiguration(out), GCM_OK);
    const uint32_t expected[] = {0xC0000000, TEST_IO_AREA, 0x10000000, TEST_IO_SIZE, 650000000, 500000000,
                                 0xA5A5A5A5, 0xA5A5A5A5};
    for (uint32_t i = 0; i < 8; i++) EXPECT_EQ(guest_word(out + 4 * i), expected[i]) << i;
}

struct OutCase {
    uint32_t address_out, size_out, result;
};

TEST(GcmState, MapLocalMemoryNeedsBothOutParameters) {
    gcm_test_fresh();
    constexpr uint32_t a = 0x0F710100, s = 0x0F710104;
    // Each refusal row still names one valid address, so the zero checks below also show that the
    // call does not write half of its answer.
    const OutCase cases[] = {{0, s, GCM_ERROR_INVALID_VALUE}, {a, 0, GCM_ERROR_INVALID_VALUE}, {a, s, GCM_OK}};
    for (const OutCase& c : cases) {
        vm_write32(a, 0);
        vm_write32(s, 0);
        EXPECT_EQ(cellGcmMapLocalMemory(c.address_out, c.size_out), c.result);
        EXPECT_EQ(guest_word(a), c.result ? 0u : GCM_LOCAL_ADDRESS);
        EXPECT_EQ(guest_word(s), c.result ? 0u : GCM_LOCAL_SIZE);
    }
}

// A bump allocator over a small guest window, and one that has run dry.
uint32_t g_next;
// Rounds up by division, so any non-zero alignment works: from 0x0F60000A with alignment 16 the
// block starts at 0x0F600010, and g_next moves to its end.
uint32_t bump(uint32_t size, uint32_t alignment) {
    uint32_t r = (g_next + alignment - 1) / alignment * alignment;
    g_next = r + size;
    return r;
}
// Address 0 is how an allocator reports that it has nothing left.
uint32_t dry(uint32_t, uint32_t) { return 0; }
void store(uint32_t address, uint32_t value) { vm_write32(address, value); }

TEST(GcmState, SetupContextBuildsTheRecordAndItsCallback) {
    test_guest_memory();
    cellGcmTerminate();
    // The start is already 1 MB aligned, so the first allocation lands exactly here. The IO area
    // is expected at this address, which means it is allocated before the record.
    g_next = 0x0F600000;
    constexpr uint32_t ptr = 0x0F710200;
    // An IO address of 0 makes the set-up allocate the area itself through bump, and it writes
    // guest words through store.
    uint32_t ctx = cellGcmSetupContext(ptr, 0x8000, 0x100000, 0, bump, store);
    ASSERT_NE(ctx, 0u);
    uint32_t io = guest_word(ctx);
    EXPECT_EQ(io, 0x0F600000u);  // allocated 1 MB aligned
    // The end is the address of the last word: 0x10000 - 4 = 0xFFFC.
    EXPECT_EQ(guest_word(ctx + 4), io + 0xFFFC);  // the command size is raised to 64 KB
    EXPECT_EQ(guest_word(ctx + 8), io);
    // The fourth word points to a descriptor of two words, the callback's address and a 0, rather
    // than to the callback itself.
    uint32_t descriptor = guest_word(ctx + 12);
    EXPECT_EQ(guest_word(descriptor), gcm_inject(GCM_CONTEXT_CALLBACK));
    EXPECT_EQ(guest_word(descriptor + 4), 0u);
    EXPECT_EQ(guest_word(ptr), ctx);
    EXPECT_EQ(gcm_state.context_addr.get(), ctx);
    EXPECT_EQ(gcm_state.context_ptr_addr.get(), ptr);
    EXPECT_EQ(gcm_state.io_to_ea[0].get(), io >> 20);
}

TEST(GcmState, SetupContextWithoutIoSizeMapsTheMegabyteItAllocates) {
    test_guest_memory();
    cellGcmTerminate();
    g_next = 0x0F600000;
    // The first argument is the address that would receive the record's address; 0 is accepted and
    // the record still comes back as the result.
    uint32_t ctx = cellGcmSetupContext(0, 0, 0, 0, bump, store);
    ASSERT_NE(ctx, 0u);
    EXPECT_EQ(gcm_state.config.io_size.get(), GCM_DEFAULT_IO_SIZE);
    EXPECT_EQ(cellGcm_walk_io2ea(0), guest_word(ctx));
}

struct SetupCase {
    const char* name;
    GcmAllocator alloc;
    GcmStore store;
    bool record;  // a record comes back
};

TEST(GcmState, SetupContextWithoutAllocatorOrStoreOnlyGoesAsFarAsItCan) {
    const SetupCase cases[] = {
        {"no allocator: initialises only", nullptr, store, false},
        {"allocator dry: no record", dry, store, false},
        {"no store: the record unwritten", bump, nullptr, true},
    };
    for (const SetupCase& c : cases) {
        test_guest_memory();
        cellGcmTerminate();
        // Cleared by hand because the last check must reflect only this row, whatever an earlier
        // set-up stored.
        gcm_state.context_addr.set(0);
        g_next = 0x0F600000;
        // The IO area is given, so allocator and store matter only for the context record.
        // Initialisation therefore succeeds in every row, and context_addr stays 0 even where a
        // record address is returned.
        uint32_t ctx = cellGcmSetupContext(0, 0x20000, TEST_IO_SIZE, TEST_IO_AREA, c.alloc, c.store);
        EXPECT_EQ(ctx != 0, c.record) << c.name;
        EXPECT_EQ(gcm_state.initialized.get(), 1) << c.name;
        EXPECT_EQ(gcm_state.context_addr.get(), 0u) << c.name;
    }
}

TEST(GcmState, BringupInitialisesOnceAndSetsTheLocalSize) {
    test_guest_memory();
    cellGcmTerminate();
    EXPECT_EQ(cellGcm_syscall_bringup(0x8000000), GCM_LOCAL_ADDRESS);
    EXPECT_EQ(gcm_state.initialized.get(), 1);
    EXPECT_EQ(gcm_state.bringup.get(), 1);
    EXPECT_EQ(gcm_state.config.local_size.get(), 0x8000000u);
    // A second call with size 0 returns the same address and must keep the size set by the first.
    EXPECT_EQ(cellGcm_syscall_bringup(0), GCM_LOCAL_ADDRESS);
    EXPECT_EQ(gcm_state.config.local_size.get(), 0x8000000u);
    // The state is shared by the tests of this process, so the flag is put back.
    gcm_state.bringup.set(0);
}

TEST(GcmState, SmallEntriesAnswerTheirConstants) {
    EXPECT_EQ(cellGcmGetControlRegister(), ppu_hle_inject_base + 0x2000);
    EXPECT_EQ(cellGcmGetDefaultCommandWordSize(), 1024u);
    EXPECT_EQ(cellGcmGetDefaultSegmentWordSize(), 256u);
    EXPECT_EQ(cellGcmSetDefaultFifoSize(0x1000), GCM_OK);
}

TEST(GcmState, ContextCallbackAnswersZero) {
    PpuContext ctx = test_guest_context();
    // The result goes back in the register that carried the first argument, so a non-zero value
    // here proves that the callback wrote it.
    ctx.gpr[3] = 0x0F700000;
    gcm_context_callback(&ctx);
    EXPECT_EQ(ctx.gpr[3], 0u);
}

TEST(GcmState, DefaultCommandBufferRepointsOnlyWhenAsked) {
    RUN_ISOLATED(({{"GCM_DEFAULT_CTX_REPOINT", "1"}}), [] {
        gcm_test_fresh();
        constexpr uint32_t ptr = 0x0F710300, ctx = 0x0F710400;
        vm_write32(ctx, 0x30000000);
        // The word at offset 8 is the current position. It starts 0x1000 past the begin word and
        // has to return to it.
        vm_write32(ctx + 8, 0x30001000);
        // Any value other than ctx will do; the call must replace it with the record's address.
        vm_write32(ptr, 0x12345678);
        gcm_state.context_ptr_addr.set(ptr);
        gcm_state.context_addr.set(ctx);
        cellGcmSetDefaultCommandBuffer();
        ISO_CHECK(guest_word(ctx + 8) == 0x30000000);
        ISO_CHECK(guest_word(ptr) == ctx);
        return true;
    });
}

// The scratch cursor is process-wide: each case starts from a fresh process.
TEST(HleScratch, BumpsAlignedAndStopsBelowTheMainStack) {
    RUN_ISOLATED_MATCHING({}, "\\[HLE\\] scratch memory full: 0xFFFFFFFF bytes \\(alignment 0x10\\) would reach 0x0FE00000\n", [] {
        ISO_CHECK(hle_scratch_alloc(20, 8) == HLE_SCRATCH_BASE);
        // The 20 bytes before it end at 0x14, which rounds up to 0x40 for an alignment of 64; the
        // next block starts from 0x50 and rounds up to 0x100000.
        ISO_CHECK(hle_scratch_alloc(16, 64) == HLE_SCRATCH_BASE + 0x40);
        ISO_CHECK(hle_scratch_alloc(1, 0x100000) == HLE_SCRATCH_BASE + 0x100000);
        ISO_CHECK(hle_scratch_alloc(0xFFFFFFFF, 16) == 0);
        // The alignment alone pushes the start to 0x80000000 or beyond, far past the end of the
        // scratch memory.
        ISO_CHECK(hle_scratch_alloc(16, 0x80000000) == 0);
        // The last successful block was one byte at 0x100000, so the cursor rounds up to 0x100010.
        // This holds only if the two refusals above did not move it.
        constexpr uint32_t cursor = HLE_SCRATCH_BASE + 0x100010, left = HLE_SCRATCH_END - cursor;
        // One byte too many must fail without using anything up, since the next line expects the
        // full remainder.
        ISO_CHECK(hle_scratch_alloc(left + 1, 16) == 0);
        ISO_CHECK(hle_scratch_alloc(left, 16) == cursor);  // ends exactly where the stack begins
        ISO_CHECK(hle_scratch_alloc(1, 16) == 0);
        return true;
    });
}

// _cellGcmInitBody as the title calls it: by NID, with the boot's registration in place.
TEST(HleOverrides, InitBodySetsUpTheContextInScratchMemory) {
    RUN_ISOLATED({}, [] {
        hle_register_runtime_overrides();
        ISO_CHECK(ppu_function_lookup(ppu_hle_inject_base + GCM_CONTEXT_CALLBACK) == gcm_context_callback);
        PpuContext ctx = test_guest_context();
        constexpr uint32_t out = 0x0F710500;
        // Arguments go in from gpr 3 on: the out address, the command size, the IO size and the IO
        // address. The last is 0, so the area comes from scratch memory.
        ctx.gpr[3] = out;
        ctx.gpr[4] = 0x10000;
        ctx.gpr[5] = 0x100000;
        ctx.gpr[6] = 0;
        ps3_hle_call(NID_CELL_GCM_INIT_BODY, &ctx);
        ISO_CHECK(ctx.gpr[3] == 0);
        uint32_t record = guest_word(out);
        // The area is the first allocation of this process, so it begins at the scratch base and
        // the record follows later.
        ISO_CHECK(guest_word(record) == HLE_SCRATCH_BASE);
        ISO_CHECK(guest_word(record + 4) == HLE_SCRATCH_BASE + 0xFFFC);
        ISO_CHECK(guest_word(guest_word(record + 12)) == ppu_hle_inject_base + GCM_CONTEXT_CALLBACK);
        ISO_CHECK(cellGcm_walk_io2ea(0) == HLE_SCRATCH_BASE);
        return true;
    });
}

// The table's own rows: the set-up row only initialises; SetZcull reads its last four arguments
// from the caller's stack.
TEST(HleOverrides, TableRowsUnpackTheirArguments) {
    RUN_ISOLATED({}, [] {
        // Only the table is set up here, without the runtime overrides, so the set-up entry
        // initialises the library and returns 0 with no record.
        ppu_hle_init();
        PpuContext ctx = test_guest_context();
        ppu_set_current_context(&ctx);
        ctx.gpr[3] = 0x0F710600;
        ctx.gpr[4] = 0;
        ctx.gpr[5] = TEST_IO_SIZE;
        ctx.gpr[6] = TEST_IO_AREA;
        ps3_hle_call(lv2_nid_from_name("cellGcmSetupContext"), &ctx);
        ISO_CHECK(ctx.gpr[3] == 0);
        ISO_CHECK(gcm_state.initialized.get() == 1 && gcm_state.context_addr.get() == 0);
        uint32_t sp = static_cast<uint32_t>(ctx.gpr[1]);
        // In the 64-bit PowerPC calling convention the argument save area begins at sp + 48, and
        // the eight register arguments own its first 64 bytes, so the ninth argument is at sp +
        // 112.
        for (uint32_t k = 0; k < 4; k++) vm_write64(sp + 112 + 8 * k, 0x90 + k);
        uint64_t args[] = {2, 0x1000, 640, 480, 5, 6, 7, 8};
        for (int i = 0; i < 8; i++) ctx.gpr[3 + i] = args[i];
        ps3_hle_call(lv2_nid_from_name("cellGcmSetZcull"), &ctx);
        ISO_CHECK(ctx.gpr[3] == GCM_OK);
        uint32_t info = cellGcmGetZcullInfo(2);
        // The first argument, 2, selects the entry and is not stored in it. The other seven
        // register arguments come first, then the four stack values, and the twelfth word stays 0.
        const uint32_t expected[] = {0x1000, 640, 480, 5, 6, 7, 8, 0x90, 0x91, 0x92, 0x93, 0};
        for (uint32_t i = 0; i < 12; i++) ISO_CHECK(guest_word(info + 4 * i) == expected[i]);
        // ctx is local to this block, so the global pointer to it must be cleared before it goes
        // away.
        ppu_set_current_context(nullptr);
        return true;
    });
}

} // namespace
