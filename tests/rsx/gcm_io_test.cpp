// IO mapping: the mapping entries and their refusals, AddressToOffset with its auto-mapping, the
// guest copies of the tables, the sys_rsx mapping and the Resolve functions.
#include "gcm_test_support.h"

namespace {

// Guest address of the out word the tests pass. The offset-table test also reads the word after
// it, so kOut + 4 has to stay free as well.
constexpr uint32_t kOut = 0x0F720000;

class GcmIo : public testing::Test {
protected:
    // One megabyte is mapped at IO 0 before each test. It takes the first slot and pushes the
    // first automatic mapping to IO 1 MB, which the expected offsets and slot counts below rely
    // on.
    void SetUp() override { gcm_test_fresh(TEST_IO_AREA, MB); }
};

struct MapCase {
    const char* name;
    // All three are guest values; out is the address of the word that receives the IO offset, and
    // 0 there stands for a missing out parameter.
    uint32_t ea, size, out;
    uint32_t result;
};

// Each refusal leaves the tables, the slots and the auto-map offset as they were.
const MapCase kMainRefusals[] = {
    {"no_out_parameter", 0x10800000, MB, 0, GCM_ERROR_INVALID_VALUE},
    {"size_zero", 0x10800000, 0, kOut, GCM_ERROR_INVALID_ALIGNMENT},
    {"size_part_megabyte", 0x10800000, 0x180000, kOut, GCM_ERROR_INVALID_ALIGNMENT},
    {"ea_unaligned", 0x10880000, MB, kOut, GCM_ERROR_INVALID_ALIGNMENT},
    {"past_guest_space", 0xFFF00000, 2 * MB, kOut, GCM_ERROR_INVALID_ALIGNMENT},
    {"larger_than_io_space", 0x40000000, 0x10000000, kOut, GCM_ERROR_FAILURE},
};

class MainMemoryRefusal : public GcmIo, public testing::WithParamInterface<MapCase> {};

// Two rows turn on range. 0xFFF00000 + 2 MB passes the end of the 32-bit space and is answered as
// an alignment error, while 256 MB is well formed but cannot fit behind the fixture's megabyte and
// is answered as a failure.
TEST_P(MainMemoryRefusal, LeavesEverythingAsItWas) {
    const MapCase& c = GetParam();
    GcmMappingSnapshot before = gcm_mapping_snapshot();
    // The pattern exposes a refusal that writes its out word. This entry leaves the word alone,
    // whereas cellGcmAddressToOffset stores 0 in the failing rows further down.
    vm_write32(kOut, 0xA5A5A5A5);
    EXPECT_EQ(cellGcmMapMainMemory(c.ea, c.size, c.out), c.result);
    EXPECT_EQ(gcm_mapping_snapshot(), before);
    EXPECT_EQ(guest_word(kOut), 0xA5A5A5A5u);
}

INSTANTIATE_TEST_SUITE_P(Cases, MainMemoryRefusal, testing::ValuesIn(kMainRefusals),
                         [](const testing::TestParamInfo<MapCase>& i) { return std::string(i.param.name); });

TEST_F(GcmIo, MainMemoryGoesAfterTheIoAreaThenAfterEachOther) {
    // IO 0 belongs to the fixture, so these two megabytes land at IO 1 MB to 3 MB and the next
    // call starts at 3 MB.
    ASSERT_EQ(cellGcmMapMainMemory(0x10800000, 2 * MB, kOut), GCM_OK);
    EXPECT_EQ(guest_word(kOut), MB);
    ASSERT_EQ(cellGcmMapMainMemory(0x20800000, MB, kOut), GCM_OK);
    EXPECT_EQ(guest_word(kOut), 3 * MB);
    // IO page 1 plus 0x123 gives 0x10800000 + 0x123. The check after it enters the second
    // megabyte, to show that the whole block is mapped and not only its first page.
    EXPECT_EQ(cellGcm_walk_io2ea(MB + 0x123), 0x10800123u);
    EXPECT_EQ(cellGcm_walk_io2ea(2 * MB), 0x10900000u);
    EXPECT_EQ(cellGcm_walk_io2ea(3 * MB), 0x20800000u);
    EXPECT_EQ(gcm_state.io_slot_count.get(), 3u);
}

TEST_F(GcmIo, MainMemoryAtTheTopOfGuestAndIoSpace) {
    // 0xFFF00000 + 1 MB is exactly 2^32, which reads as 0 in 32 bits, so a range check has to
    // accept that end as the top of memory.
    ASSERT_EQ(cellGcmMapMainMemory(0xFFF00000, MB, kOut), GCM_OK);
    EXPECT_EQ(cellGcm_walk_io2ea(guest_word(kOut) + 0xFFFFC), 0xFFFFFFFCu);
    // Jumps to the last megabyte, 0x10000000 - 0x100000 = 0x0FF00000, instead of filling the space
    // call by call.
    gcm_state.next_auto_io.set(GCM_IO_SPACE - MB);
    ASSERT_EQ(cellGcmMapMainMemory(0x50000000, MB, kOut), GCM_OK);
    EXPECT_EQ(guest_word(kOut), GCM_IO_SPACE - MB);
    EXPECT_EQ(cellGcmMapMainMemory(0x50100000, MB, kOut), GCM_ERROR_FAILURE);  // the IO space is full
}

TEST_F(GcmIo, MainMemoryWithoutASlotStillMovesTheAutoMapOffset) {
    // Counting starts at 1 because the fixture already holds one slot, so the loop fills the slot
    // table exactly.
    for (uint32_t i = 1; i < GCM_IO_SLOTS; i++) ASSERT_EQ(cellGcmMapMainMemory(0x40000000 + i * MB, MB, kOut), GCM_OK);
    uint32_t next = gcm_state.next_auto_io.get();
    EXPECT_EQ(cellGcmMapMainMemory(0x50000000, MB, kOut), GCM_ERROR_FAILURE);
    // The refused call has advanced the offset by its size although the ea table shows no mapping
    // for it.
    EXPECT_EQ(gcm_state.next_auto_io.get(), next + MB);
    EXPECT_EQ(gcm_state.ea_to_io[0x500].get(), GCM_PAGE_UNMAPPED);
}

struct EaIoCase {
    const char* name;
    uint32_t ea, io, size;
    uint32_t result;
};

// 0x0FF00000 + 2 MB ends at 0x10100000, past the 0x10000000 bytes of IO space, while 1 MB from the
// same start ends exactly on the limit and is accepted.
const EaIoCase kEaIoCases[] = {
    {"ea_unaligned", 0x40080000, 0x400000, MB, GCM_ERROR_INVALID_ALIGNMENT},
    {"io_unaligned", 0x40000000, 0x400010, MB, GCM_ERROR_INVALID_ALIGNMENT},
    {"size_zero", 0x40000000, 0x400000, 0, GCM_ERROR_INVALID_ALIGNMENT},
    {"size_part_megabyte", 0x40000000, 0x400000, 0x1FFFFF, GCM_ERROR_INVALID_ALIGNMENT},
    {"past_io_space", 0x40000000, 0x0FF00000, 2 * MB, GCM_ERROR_INVALID_ALIGNMENT},
    {"past_guest_space", 0xFFF00000, 0x400000, 2 * MB, GCM_ERROR_INVALID_ALIGNMENT},
    {"already_mapped_at_its_start", TEST_IO_AREA, 0x400000, MB, GCM_ERROR_ADDRESS_OVERWRAP},
    {"top_of_io_space", 0x40000000, 0x0FF00000, MB, GCM_OK},
    {"top_of_guest_space", 0xFFF00000, 0x400000, MB, GCM_OK},
};

class EaIoMapping : public GcmIo, public testing::WithParamInterface<EaIoCase> {};

TEST_P(EaIoMapping, MapsOrChangesNothing) {
    const EaIoCase& c = GetParam();
    GcmMappingSnapshot before = gcm_mapping_snapshot();
    ASSERT_EQ(cellGcmMapEaIoAddress(c.ea, c.io, c.size), c.result);
    if (c.result != GCM_OK) {
        EXPECT_EQ(gcm_mapping_snapshot(), before);
        return;
    }
    // The last word checks the far end of the range: for top_of_io_space, IO 0x0FFFFFFC has to
    // give 0x400FFFFC.
    EXPECT_EQ(cellGcm_walk_io2ea(c.io + c.size - 4), c.ea + c.size - 4);
    // Unmapping has to undo the mapping completely, so the snapshot after the pair must equal the
    // one taken before it.
    ASSERT_EQ(cellGcmUnmapEaIoAddress(c.ea), GCM_OK);
    EXPECT_EQ(gcm_mapping_snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, EaIoMapping, testing::ValuesIn(kEaIoCases),
                         [](const testing::TestParamInfo<EaIoCase>& i) { return std::string(i.param.name); });

// An ea inside a live mapping, not only at its start, is mapped already.
TEST_F(GcmIo, EaInsideAMappedSlotIsRefused) {
    ASSERT_EQ(cellGcmMapEaIoAddress(0x40000000, 0x400000, 2 * MB), GCM_OK);
    GcmMappingSnapshot before = gcm_mapping_snapshot();
    // IO 0x800000 is free, so only the ea can cause this refusal: 0x40100000 is the second
    // megabyte of the live mapping.
    EXPECT_EQ(cellGcmMapEaIoAddress(0x40100000, 0x800000, MB), GCM_ERROR_ADDRESS_OVERWRAP);
    EXPECT_EQ(cellGcmMapEaIoAddress(0x40000000, 0x900000, MB), GCM_ERROR_ADDRESS_OVERWRAP);
    EXPECT_EQ(gcm_mapping_snapshot(), before);
}

TEST_F(GcmIo, UnmapFindsTheSlotByItsStart) {
    ASSERT_EQ(cellGcmMapEaIoAddress(0x40000000, 0x400000, 2 * MB), GCM_OK);
    // IO 0x500000 and ea 0x40100000 both lie in the mapping's second megabyte. Neither is where
    // the slot begins, so neither call can remove half a mapping.
    EXPECT_EQ(cellGcmUnmapIoAddress(0x500000), GCM_ERROR_FAILURE);
    EXPECT_EQ(cellGcmUnmapEaIoAddress(0x40100000), GCM_ERROR_FAILURE);
    // One call with the start clears both megabytes, which is why IO 0x500000 is looked up next.
    ASSERT_EQ(cellGcmUnmapIoAddress(0x400000), GCM_OK);
    EXPECT_EQ(cellGcm_walk_io2ea(0x500000), 0u);
    EXPECT_EQ(gcm_state.ea_to_io[0x400].get(), GCM_PAGE_UNMAPPED);
    EXPECT_EQ(gcm_state.io_slot_count.get(), 1u);
}

struct OffsetCase {
    const char* name;
    uint32_t ea;
    uint32_t result, offset;
};

// Local addresses just lose 0xC0000000, so 0xCFFFFFFF gives 0x0FFFFFFF and 0xD0000000 is the first
// address outside. 0x40012345 has no mapping yet: it gets IO page 1 and keeps its low 20 bits,
// 0x100000 | 0x12345 = 0x112345.
const OffsetCase kOffsetCases[] = {
    {"local_memory", 0xC0800010, GCM_OK, 0x800010},
    {"last_local_byte", 0xCFFFFFFF, GCM_OK, 0x0FFFFFFF},
    {"io_area", TEST_IO_AREA + 0x4321, GCM_OK, 0x4321},
    {"page_zero", 0x0FFFF0, GCM_ERROR_INVALID_VALUE, 0},
    {"past_local_memory", 0xD0000000, GCM_ERROR_FAILURE, 0},
    {"top_of_guest_space", 0xFFFFFFFF, GCM_ERROR_FAILURE, 0},
    {"auto_mapped", 0x40012345, GCM_OK, MB | 0x12345},
};

class AddressToOffset : public GcmIo, public testing::WithParamInterface<OffsetCase> {};

TEST_P(AddressToOffset, AnswersTheOffsetOrZero) {
    const OffsetCase& c = GetParam();
    vm_write32(kOut, 0xA5A5A5A5);
    EXPECT_EQ(cellGcmAddressToOffset(c.ea, kOut), c.result);
    EXPECT_EQ(guest_word(kOut), c.offset);
}

INSTANTIATE_TEST_SUITE_P(Cases, AddressToOffset, testing::ValuesIn(kOffsetCases),
                         [](const testing::TestParamInfo<OffsetCase>& i) { return std::string(i.param.name); });

TEST_F(GcmIo, AddressToOffsetWithoutOutParameterChangesNothing) {
    GcmMappingSnapshot before = gcm_mapping_snapshot();
    // With a valid out word this address would be auto-mapped, so the unchanged snapshot shows
    // that the refusal leaves no mapping behind.
    EXPECT_EQ(cellGcmAddressToOffset(0x40000000, 0), GCM_ERROR_INVALID_VALUE);
    EXPECT_EQ(gcm_mapping_snapshot(), before);
}

TEST_F(GcmIo, AutoMapTakesAPageOnceAndMarksLocalOffsets) {
    ASSERT_EQ(cellGcmAddressToOffset(0x40012345, kOut), GCM_OK);
    uint32_t slots = gcm_state.io_slot_count.get();
    // This address is in the megabyte mapped two lines up, so the same IO page answers and no
    // second slot is used.
    ASSERT_EQ(cellGcmAddressToOffset(0x400FFFFC, kOut), GCM_OK);
    EXPECT_EQ(guest_word(kOut), MB | 0xFFFFC);
    EXPECT_EQ(gcm_state.io_slot_count.get(), slots);
    // An offset the guest got as local resolves to local memory even where IO also maps it.
    ASSERT_EQ(cellGcmAddressToOffset(0xC0100000, kOut), GCM_OK);
    // IO page 1 maps guest 0x40000000 at this point, but the call above handed out 0x100000 as a
    // local offset, and that mark wins.
    EXPECT_EQ(cellGcmResolveOffset(MB + 8), 0xC0100008u);
    // Offset 2 MB was not handed out as local, and no IO page maps it either, so it falls back to
    // local memory.
    EXPECT_EQ(cellGcmResolveLocated(0, 2 * MB), 2 * MB + GCM_LOCAL_ADDRESS);
}

// After the IO space is used up the auto-map refuses instead of wrapping onto IO 0 (the FIFO).
TEST_F(GcmIo, AutoMapStopsAtTheEndOfTheIoSpace) {
    gcm_state.next_auto_io.set(GCM_IO_SPACE - MB);
    ASSERT_EQ(cellGcmAddressToOffset(0x40000000, kOut), GCM_OK);
    EXPECT_EQ(guest_word(kOut), GCM_IO_SPACE - MB);
    GcmMappingSnapshot before = gcm_mapping_snapshot();
    // The previous call took the last megabyte, so there is no page left; the out word becomes 0
    // and the snapshot must not move.
    EXPECT_EQ(cellGcmAddressToOffset(0x40100000, kOut), GCM_ERROR_FAILURE);
    EXPECT_EQ(guest_word(kOut), 0u);
    EXPECT_EQ(gcm_mapping_snapshot(), before);
    EXPECT_EQ(cellGcm_walk_io2ea(0), TEST_IO_AREA);
}

TEST_F(GcmIo, AutoMapWithoutASlotKeepsThePageMapping) {
    for (uint32_t i = 1; i < GCM_IO_SLOTS; i++) ASSERT_EQ(cellGcmAddressToOffset(0x40000000 + i * MB, kOut), GCM_OK);
    // Capturing starts after the loop, so the message can only come from the call that finds no
    // slot.
    testing::internal::CaptureStdout();
    // Unlike cellGcmMapMainMemory, this succeeds with the slot table full: the page tables alone
    // carry the translation, and the slot count stays at its maximum.
    ASSERT_EQ(cellGcmAddressToOffset(0x50000000, kOut), GCM_OK);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("auto-map has no free IO mapping slot"), std::string::npos);
    EXPECT_EQ(cellGcm_walk_io2ea(guest_word(kOut)), 0x50000000u);
    EXPECT_EQ(gcm_state.io_slot_count.get(), GCM_IO_SLOTS);
}

TEST_F(GcmIo, IoOffsetToAddress) {
    EXPECT_EQ(cellGcmIoOffsetToAddress(0x10, 0), GCM_ERROR_INVALID_VALUE);
    ASSERT_EQ(cellGcmIoOffsetToAddress(0x10, kOut), GCM_OK);
    EXPECT_EQ(guest_word(kOut), TEST_IO_AREA + 0x10);
    vm_write32(kOut, 0xA5A5A5A5);
    // The offset is far beyond the IO space; the refusal replaces the pattern with 0.
    EXPECT_EQ(cellGcmIoOffsetToAddress(0xFFFFFFF0, kOut), GCM_ERROR_FAILURE);
    EXPECT_EQ(guest_word(kOut), 0u);
}

TEST_F(GcmIo, OffsetTableCopiesBothTablesBigEndian) {
    EXPECT_EQ(cellGcmGetOffsetTable(0), GCM_ERROR_INVALID_VALUE);
    ASSERT_EQ(cellGcmGetOffsetTable(kOut), GCM_OK);
    // The entry stores two guest pointers, first the ea-to-IO copy and then the IO-to-ea copy.
    uint32_t ea_to_io = guest_word(kOut), io_to_ea = guest_word(kOut + 4);
    EXPECT_EQ(ea_to_io, gcm_inject(GCM_EA_TO_IO_COPY));
    EXPECT_EQ(io_to_ea, gcm_inject(GCM_IO_TO_EA_COPY));
    EXPECT_EQ(vm_load_raw<uint16_t>(io_to_ea), TEST_IO_AREA >> 20);
    EXPECT_EQ(vm_load_raw<uint16_t>(io_to_ea + 2), GCM_PAGE_UNMAPPED);
    // Entries are 16 bits wide and indexed by megabyte, so the byte offset is twice the page
    // number. The area sits at IO 0, hence the value 0; index 4095 is the last megabyte of the 4
    // GB space.
    EXPECT_EQ(vm_load_raw<uint16_t>(ea_to_io + 2 * (TEST_IO_AREA >> 20)), 0);
    EXPECT_EQ(vm_load_raw<uint16_t>(ea_to_io + 2 * 4095), GCM_PAGE_UNMAPPED);
}

struct ReserveCase {
    bool reserve;
    uint32_t size, result, reserved_after;
};

TEST_F(GcmIo, ReserveAndUnreserveStayWithinTheMaximum) {
    EXPECT_EQ(cellGcmGetMaxIoMapSize(), GCM_IO_SPACE - MB);
    const ReserveCase steps[] = {
        {true, 0x0FF00000, GCM_OK, 0x0FF00000},    {true, 1, GCM_ERROR_FAILURE, 0x0FF00000},
        {false, 0x0FF00001, GCM_ERROR_FAILURE, 0x0FF00000}, {false, 0x0FE00000, GCM_OK, MB},
        {true, 0xFFFFFFFF, GCM_ERROR_FAILURE, MB},
    };
    // The steps build on each other and must run in order. Releasing 0x0FE00000 of 0x0FF00000
    // leaves 1 MB; adding 0xFFFFFFFF to that would wrap to 0xFFFFF in 32 bits, and still has to be
    // refused.
    for (const ReserveCase& s : steps) {
        EXPECT_EQ(s.reserve ? cellGcmReserveIoMapSize(s.size) : cellGcmUnreserveIoMapSize(s.size), s.result) << s.size;
        EXPECT_EQ(gcm_state.reserved_io_size.get(), s.reserved_after) << s.size;
    }
}

struct ResolveCase {
    const char* name;
    uint32_t local, offset, address;
};

TEST_F(GcmIo, ResolveFollowsTheIoTableUnlessLocal) {
    // The IO table entry for page 3 now names guest page 0, which the resolve functions treat like
    // no mapping: one answers with a local address, cellGcmResolveIO with 0.
    ASSERT_EQ(cellGcmMapEaIoAddress(0, 0x300000, MB), GCM_OK);  // guest page 0
    const ResolveCase cases[] = {
        {"io", 0, 0x10, TEST_IO_AREA + 0x10},
        {"local flag", 1, 0x10, GCM_LOCAL_ADDRESS + 0x10},
        {"unmapped io is local", 0, 0x200010, GCM_LOCAL_ADDRESS + 0x200010},
        {"page zero is local", 0, 0x300010, GCM_LOCAL_ADDRESS + 0x300010},
        {"past the marks", 0, 0x40000010, GCM_LOCAL_ADDRESS + 0x40000010},
    };
    for (const ResolveCase& c : cases) EXPECT_EQ(cellGcmResolveLocated(c.local, c.offset), c.address) << c.name;
    EXPECT_EQ(cellGcmResolveIO(0x300010), 0u);
    EXPECT_EQ(cellGcmResolveIO(0x10), TEST_IO_AREA + 0x10);
    EXPECT_EQ(cellGcmResolveIO(0x200010), 0u);
}

TEST_F(GcmIo, SyscallMappingMapsWhatFitsAndTakesTheFirstFreeSlot) {
    // Only 2 MB remain between 0x0FE00000 and the end of IO space, so the 4 MB request is cut, and
    // the slot records the cut size.
    EXPECT_EQ(cellGcm_syscall_iomap(0x40000000, 0x0FE00000, 4 * MB), 2u);
    EXPECT_EQ(cellGcm_walk_io2ea(0x0FF00000), 0x40100000u);
    EXPECT_EQ(gcm_state.io_slots[1].size.get(), 2 * MB);
    // Here guest memory sets the limit: one megabyte fits above 0xFFF00000, so IO 0x600000 stays
    // unmapped.
    EXPECT_EQ(cellGcm_syscall_iomap(0xFFF00000, 0x500000, 3 * MB), 3u);
    EXPECT_EQ(cellGcm_walk_io2ea(0x500000), 0xFFF00000u);
    EXPECT_EQ(cellGcm_walk_io2ea(0x600000), 0u);
    cellGcm_syscall_iounmap(0x0FE00000, 2 * MB);
    EXPECT_EQ(cellGcm_walk_io2ea(0x0FF00000), 0u);
    EXPECT_EQ(gcm_state.ea_to_io[0x401].get(), GCM_PAGE_UNMAPPED);
    EXPECT_EQ(gcm_state.io_slot_count.get(), 3u);  // the slot record stays
    cellGcm_syscall_iounmap(0x0FF00000, 0xFFFFFFFF);  // unmapped io: nothing
}

TEST(GcmIoSyscall, FirstMappingSetsTheConfiguredArea) {
    test_guest_memory();
    cellGcmTerminate();
    // An IO size of 0 leaves the configured area empty and no slot in use, so the system call
    // below supplies both.
    ASSERT_EQ(cellGcmInit(GCM_MIN_COMMAND_SIZE, 0, 0), GCM_OK);
    EXPECT_EQ(cellGcm_syscall_iomap(0x40000000, 0, 2 * MB), 1u);
    EXPECT_EQ(gcm_state.config.io_address.get(), 0x40000000u);
    EXPECT_EQ(gcm_state.config.io_size.get(), 2 * MB);
}

// Auto-mapping skips the IO pages an explicit map holds, and unmapping clears only the pages that
// still belong to the mapping.
TEST_F(GcmIo, AutoMapsSkipLiveRangesAndUnmapsKeepOthersPages) {
    uint32_t out = gcm_inject(0x7000);
    ASSERT_EQ(cellGcmMapEaIoAddress(0x40000000, 0x200000, 2 * MB), GCM_OK);
    // IO page 1 is the only free page below the explicit map, so this request takes it and returns
    // 0x100000 + 0x10.
    ASSERT_EQ(cellGcmAddressToOffset(0x40800010, out), GCM_OK);
    EXPECT_EQ(guest_word(out), 0x100010u);
    // Pages 2 and 3 are held by the explicit map, so the search moves on to 0x400000.
    ASSERT_EQ(cellGcmMapMainMemory(0x40A00000, MB, out), GCM_OK);
    EXPECT_EQ(guest_word(out), 0x400000u); // past the explicit map at 0x200000
    // The sys_rsx layer maps over IO page 3 without a check; unmapping the first mapping leaves it.
    cellGcm_syscall_iomap(0x41000000, 0x300000, MB);
    // The first mapping covered IO pages 2 and 3. Page 2 still points into it and is cleared,
    // while page 3 now points at 0x41000000 and has to survive.
    ASSERT_EQ(cellGcmUnmapEaIoAddress(0x40000000), GCM_OK);
    EXPECT_EQ(gcm_state.io_to_ea[2].get(), GCM_PAGE_UNMAPPED);
    EXPECT_EQ(cellGcmResolveIO(0x300004), 0x41000004u);
}

} // namespace
