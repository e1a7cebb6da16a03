// Labels, reports, time stamps, notify entries, tiles and zcull, and the tiled pitch; every
// address handed out names a big-endian guest copy.
#include "gcm_test_support.h"
#include "rsx/gcm_tables.h"

namespace {

// Each test that uses this fixture starts after a terminate and a new init, so a tile, report or
// bind left by one test cannot satisfy or spoil the checks of another.
class GcmTables : public testing::Test {
protected:
    void SetUp() override { gcm_test_fresh(); }
};

struct PitchCase {
    uint32_t size, pitch;
};

// The rows sit on the edges of the list: 513 is one past 512 and moves up to 768, 65536 is the
// largest size with a pitch, and 65537 answers 0. Size 0 also answers 0, not the smallest pitch.
TEST(GcmTiledPitch, SmallestListedPitchNotBelowTheSize) {
    const PitchCase cases[] = {{0, 0},       {1, 512},       {512, 512},    {513, 768},
                               {2561, 3072}, {65536, 65536}, {65537, 0},    {0xFFFFFFFF, 0}};
    for (const PitchCase& c : cases) EXPECT_EQ(cellGcmGetTiledPitchSize(c.size), c.pitch) << c.size;
}

TEST(GcmLabels, IndexWrapsToTheLowByte) {
    EXPECT_EQ(cellGcmGetLabelAddress(0), ppu_hle_inject_base);
    // 0x1FF keeps only 0xFF, and labels are 16 bytes apart, so the address is the base plus 0xFF0.
    EXPECT_EQ(cellGcmGetLabelAddress(0x1FF), ppu_hle_inject_base + 0xFF * 16);
}

TEST_F(GcmTables, ReportAddressesNameTheGuestCopy) {
    // Index 0xFFFF is the last entry. Its 64-bit time fills the first eight bytes of the 16-byte
    // entry and the value word follows at offset 8.
    gcm_report_write(0xFFFF, 0x0102030405060708, 0xFFFF);
    uint32_t at = cellGcmGetReportDataAddress(0xFFFF);
    EXPECT_EQ(at, gcm_inject(GCM_REPORTS_COPY) + 0xFFFF * 16);
    EXPECT_EQ(vm_load_raw<uint64_t>(at), 0x0102030405060708u);
    EXPECT_EQ(guest_word(at + 8), 0xFFFFu);
    EXPECT_EQ(cellGcmGetReportDataAddressLocation(0xFFFF, 1), at);
    // The index is the second argument here but the first in the neighbouring calls. The other
    // argument, 0 or 1, changes neither the address nor the value.
    EXPECT_EQ(cellGcmGetReport(1, 0xFFFF), 0xFFFFu);
    EXPECT_EQ(cellGcmGetReportDataLocation(0xFFFF, 0), 0xFFFFu);
}

TEST_F(GcmTables, ReportIndexesPastTheTableAnswerZero) {
    // Unlike a label index, a report index is not wrapped: 0x10000 must give 0 and not the address
    // of entry 0.
    EXPECT_EQ(cellGcmGetReportDataAddress(0x10000), 0u);
    EXPECT_EQ(cellGcmGetReportDataAddressLocation(0xFFFFFFFF, 0), 0u);
    EXPECT_EQ(cellGcmGetReport(0, 0x10000), 0u);
    EXPECT_EQ(cellGcmGetReportDataLocation(0x10000, 0), 0u);
    EXPECT_EQ(cellGcmGetTimeStamp(0x10000), 0u);
    uint32_t last = gcm_inject(GCM_REPORTS_COPY) + 0xFFFF * 16;
    gcm_report_write(0x10000, 1, 1);  // ignored: no word past the last entry is written
    EXPECT_EQ(guest_word(last + 16), 0u);
}

TEST_F(GcmTables, TimeStampsRiseAndGoToTheGuestCopy) {
    uint64_t a = cellGcmGetTimeStamp(3), b = cellGcmGetTimeStamp(3);
    EXPECT_GT(a, 0u);
    // Two calls may read the same clock value, so equality is allowed. Both write entry 3, which
    // is why the guest copy and the host record must hold b, the later one.
    EXPECT_GE(b, a);
    EXPECT_EQ(vm_load_raw<uint64_t>(cellGcmGetReportDataAddress(3)), b);
    EXPECT_EQ(gcm_state.reports[3].time_ns.get(), b);
}

TEST_F(GcmTables, NotifyEntriesAreZeroGuestWords) {
    // The last of 256 entries, 16 bytes each, starts 4080 bytes into the copy. Index 256 is
    // refused with 0.
    EXPECT_EQ(cellGcmGetNotifyDataAddress(255), gcm_inject(GCM_NOTIFY_COPY) + 255 * 16);
    EXPECT_EQ(vm_load_raw<uint64_t>(cellGcmGetNotifyDataAddress(0)), 0u);
    EXPECT_EQ(cellGcmGetNotifyDataAddress(256), 0u);
}

struct IndexCase {
    uint32_t index;
    uint32_t result;
    uint32_t record;  // the record written, when accepted
};

// The index's low byte names the record: 0x10E is tile 14, 0x10F is tile 15 and past the table.
const IndexCase kTileIndexes[] = {{0x10E, GCM_OK, 14}, {0x10F, GCM_ERROR_INVALID_VALUE, 0},
                                  {15, GCM_ERROR_INVALID_VALUE, 0}, {0, GCM_OK, 0}};

TEST_F(GcmTables, SetTileFillsTheGuestRecord) {
    for (const IndexCase& c : kTileIndexes) {
        // The oversized arguments show which fields are cut: 0x1FF, 0x1AB and 0x1CD keep their low
        // byte, and 0x12345 keeps its low 16 bits as 0x2345.
        GcmTileArgs a{c.index, 0x1FF, 0x1000, 0x20000, 0x500, 0x1AB, 0x12345, 0x1CD};
        ASSERT_EQ(cellGcmSetTile(a), c.result) << c.index;
        // Relies on GCM_OK being zero. Refused rows have no record to compare.
        if (c.result) continue;
        ASSERT_EQ(cellGcmBindTile(c.index), GCM_OK);
        uint32_t info = cellGcmGetTileInfo(c.index);
        EXPECT_EQ(info, gcm_inject(GCM_TILE_COPY) + c.record * GCM_RECORD_STRIDE);
        // The first word packs 0x500 << 8 with 0xFF, giving 0x500FF. The second is the last byte
        // covered, 0x1000 + 0x20000 - 1 = 0x20FFF. The ninth is 1 because of the bind above.
        const uint32_t expected[] = {0x500 << 8 | 0xFF, 0x20FFF, 0x500, 0xAB, 0x1000, 0x20000, 0x2345, 0xCD, 1};
        for (uint32_t i = 0; i < 9; i++) EXPECT_EQ(guest_word(info + 4 * i), expected[i]) << c.index << " " << i;
    }
}

TEST_F(GcmTables, TileRefusalsLeaveTheRecordsAlone) {
    ASSERT_EQ(cellGcmSetTile({3, 1, 0x1000, 0x1000, 0x200, 0, 0, 0}), GCM_OK);
    uint32_t info = cellGcmGetTileInfo(3);
    for (uint32_t bad : {15u, 0x10Fu, 0xFFu}) {
        EXPECT_EQ(cellGcmBindTile(bad), GCM_ERROR_INVALID_VALUE);
        EXPECT_EQ(cellGcmUnbindTile(bad), GCM_ERROR_INVALID_VALUE);
        EXPECT_EQ(cellGcmSetInvalidateTile(bad), GCM_ERROR_INVALID_VALUE);
        EXPECT_EQ(cellGcmGetTileInfo(bad), 0u);
    }
    // The word at offset 16 holds the 0x1000 set at the start, so the refused calls did not touch
    // record 3.
    EXPECT_EQ(guest_word(info + 16), 0x1000u);
    ASSERT_EQ(cellGcmBindTile(3), GCM_OK);
    ASSERT_EQ(cellGcmUnbindTile(3), GCM_OK);
    EXPECT_EQ(guest_word(info + 32), 0u);
    // 0x103 names record 3 through its low byte. Invalidating clears all nine words, whereas the
    // unbind before it is checked only for the bound word at offset 32.
    ASSERT_EQ(cellGcmSetInvalidateTile(0x103), GCM_OK);
    for (uint32_t i = 0; i < 9; i++) EXPECT_EQ(guest_word(info + 4 * i), 0u);
}

TEST_F(GcmTables, ZcullRecordsAndTheirIndexes) {
    GcmZcullArgs a{7, 0x2000, 1280, 720, {1, 2, 3, 4, 5, 6, 7, 8}};
    ASSERT_EQ(cellGcmSetZcull(a), GCM_OK);
    a.index = 8;
    EXPECT_EQ(cellGcmSetZcull(a), GCM_ERROR_INVALID_VALUE);
    EXPECT_EQ(cellGcmBindZcull(8), GCM_ERROR_INVALID_VALUE);
    // Only records 0 to 7 exist. 0x108 comes down to 8 and is refused, while 0x107 below comes
    // down to 7 and binds the record just set.
    EXPECT_EQ(cellGcmUnbindZcull(0x108), GCM_ERROR_INVALID_VALUE);
    EXPECT_EQ(cellGcmGetZcullInfo(8), 0u);
    ASSERT_EQ(cellGcmBindZcull(0x107), GCM_OK);
    uint32_t info = cellGcmGetZcullInfo(7);
    EXPECT_EQ(info, gcm_inject(GCM_ZCULL_COPY) + 7 * GCM_RECORD_STRIDE);
    const uint32_t expected[] = {0x2000, 1280, 720, 1, 2, 3, 4, 5, 6, 7, 8, 1};
    for (uint32_t i = 0; i < 12; i++) EXPECT_EQ(guest_word(info + 4 * i), expected[i]) << i;
    // The copies of the last records stay below the area the sys_rsx layer owns.
    EXPECT_LT(info + GCM_RECORD_STRIDE, gcm_inject(GCM_DEVICE_MAP));
    // Tile 14 is the last tile, and its end may coincide with the start of the zcull copy. The + 1
    // turns the strict comparison into "not above".
    EXPECT_LT(cellGcmGetTileInfo(14) + GCM_RECORD_STRIDE, gcm_inject(GCM_ZCULL_COPY) + 1);
}

TEST_F(GcmTables, InitClearsEveryTable) {
    ASSERT_EQ(cellGcmSetTile({1, 1, 0x1000, 0x1000, 0x200, 0, 0, 0}), GCM_OK);
    gcm_report_write(5, 9, 9);
    // The second init must wipe both records written above, in the guest copies as well as in what
    // cellGcmGetReport answers.
    gcm_test_fresh();
    EXPECT_EQ(guest_word(cellGcmGetTileInfo(1) + 16), 0u);
    EXPECT_EQ(cellGcmGetReport(0, 5), 0u);
    EXPECT_EQ(vm_load_raw<uint64_t>(cellGcmGetReportDataAddress(5)), 0u);
}

TEST(GcmTexRemap, NothingIsRemapped) {
    EXPECT_EQ(gcm_texremap_take(0xC0100000), 0u);
    gcm_texremap_clear();
}

} // namespace
