/*
 * Runs the MFC lock-line commands on SPU contexts and checks the status they report, the bytes
 * they move and the reservation they leave. The usual path is a GETLLAR that copies a line into
 * the local store, then something that happens to the line, then a conditional store whose status
 * tells whether the reservation held. Most commands go through lockline(); the last case drives
 * the channels instead. Guest memory is shared, so the cases work on lines apart from one another.
 */
#include <cstring>
#include <functional>

#include "host/vm.h"
#include "spu/coherency.h"
#include "spu/mfc.h"
#include "spu_test_support.h"
#include "src/core/memory/hle_store.h"
#include "src/core/memory/vm.h"

namespace {

constexpr uint32_t kLines = 0x10400000;  // a granule of its own; each case takes its own lines
// In a granule apart from kLines, because the case that uses it takes away access to the whole
// granule and does not give it back.
constexpr uint32_t kGuardedLine = 0x10500000;

// Both addresses must be in the context before the command runs, as it gets nothing else but the
// opcode. The default lsa of 0x2000 is the buffer that most cases fill and compare.
uint32_t lockline(SpuContext* c, uint32_t opcode, uint32_t ea, uint32_t lsa = 0x2000) {
    c->mfc_eal = ea;
    c->mfc_lsa = lsa;
    mfc_lockline_command(c, opcode);
    return c->atomic_status;
}
uint32_t events(SpuContext* c) { return spu_shared(c->event_status).load(); }

// One sequence: what happens between the reservation and the conditional store, and what the
// store must then report.
struct LockLineRow {
    const char* name;
    std::function<void(SpuContext* self, SpuContext* other, uint32_t line)> between;
    uint32_t status;
    uint32_t event;  // the context's lost event afterwards
};

// The event tells how the reservation was lost. Stores by another context or through
// hle_store_be32 raise it. A plain write through vm_base raises none and fails the PUTLLC just
// when a byte changed; rewriting the same value goes unnoticed. The context's own commands raise
// none either, even where they cost it the reservation. Their second buffer at 0x3000 leaves the
// copy at 0x2000 alone.
const LockLineRow kSequences[] = {
    {"nothing in between", [](SpuContext*, SpuContext*, uint32_t) {}, MFC_ATOMIC_PUTLLC_OK, 0},
    {"a host store through the contract", [](SpuContext*, SpuContext*, uint32_t l) { hle_store_be32(l + 4, 9); },
     MFC_ATOMIC_FAILED, SPU_EVENT_LOCK_LINE_LOST},
    {"a plain write that changes a byte", [](SpuContext*, SpuContext*, uint32_t l) { vm_base[l + 5] ^= 0xFF; },
     MFC_ATOMIC_FAILED, 0},
    {"a plain write of the same value", [](SpuContext*, SpuContext*, uint32_t l) { vm_base[l + 5] = vm_base[l + 5]; },
     MFC_ATOMIC_PUTLLC_OK, 0},
    {"another context's PUTLLC on the line",
     [](SpuContext*, SpuContext* o, uint32_t l) {
         // The other context must reserve the line first, or its PUTLLC would fail and store
         // nothing. It writes back the bytes it has just read, so the contents stay the same and
         // the loss must come from the reservation.
         lockline(o, MFC_GETLLAR, l);
         lockline(o, MFC_PUTLLC, l);
     },
     MFC_ATOMIC_FAILED, SPU_EVENT_LOCK_LINE_LOST},
    {"another context's PUTLLUC", [](SpuContext*, SpuContext* o, uint32_t l) { lockline(o, MFC_PUTLLUC, l); },
     MFC_ATOMIC_FAILED, SPU_EVENT_LOCK_LINE_LOST},
    {"another context's DMA PUT", [](SpuContext*, SpuContext* o, uint32_t l) {
         mfc_dma_transfer(o, 0x100, l + 0x10, 16, MFC_PUT);
     }, MFC_ATOMIC_FAILED, SPU_EVENT_LOCK_LINE_LOST},
    {"its own DMA PUT of the same bytes", [](SpuContext* s, SpuContext*, uint32_t l) {
         std::memcpy(s->ls + 0x110, vm_base + l + 0x10, 16);
         mfc_dma_transfer(s, 0x110, l + 0x10, 16, MFC_PUT);
     }, MFC_ATOMIC_PUTLLC_OK, 0},
    {"a GETLLAR of another line", [](SpuContext* s, SpuContext*, uint32_t l) { lockline(s, MFC_GETLLAR, l + 0x80, 0x3000); },
     MFC_ATOMIC_FAILED, 0},
    {"a PUTLLUC of its own", [](SpuContext* s, SpuContext*, uint32_t l) { lockline(s, MFC_PUTLLUC, l, 0x3000); },
     MFC_ATOMIC_FAILED, 0},
};

TEST(LockLine, EachSequenceGivesItsStatusAndEvent) {
    test_guest_memory();
    uint32_t line = kLines;
    for (const LockLineRow& row : kSequences) {
        SCOPED_TRACE(row.name);
        TestSpu self, other;
        for (uint32_t i = 0; i < MFC_LINE; i++) vm_base[line + i] = static_cast<uint8_t>(i);
        // Offset 0x24 lies inside the line; the compare below shows that the command rounds down
        // and copies from the line's start.
        ASSERT_EQ(lockline(self.get(), MFC_GETLLAR, line + 0x24), MFC_ATOMIC_GETLLAR);
        EXPECT_EQ(std::memcmp(self->ls + 0x2000, vm_base + line, MFC_LINE), 0);
        row.between(self.get(), other.get(), line);
        // Set after `between` has run. The line began with byte 0, so 0xAA at its front shows that
        // the conditional store really wrote.
        self->ls[0x2000] = 0xAA;
        EXPECT_EQ(lockline(self.get(), MFC_PUTLLC, line), row.status);
        EXPECT_EQ(vm_base[line] == 0xAA, row.status == MFC_ATOMIC_PUTLLC_OK);
        EXPECT_EQ(events(self.get()) & SPU_EVENT_LOCK_LINE_LOST, row.event);
        // The reservation is gone whatever the outcome.
        EXPECT_EQ(lockline(self.get(), MFC_PUTLLC, line), MFC_ATOMIC_FAILED);
        spu_coh_spu_forget(self.get());
        spu_coh_spu_forget(other.get());
        // Two lines a row, as one row also reserves l + 0x80. The ten rows end at kLines + 0x9FF,
        // below the lines of the later cases.
        line += 0x100;
    }
}

TEST(LockLine, UnconditionalStoresNeedNoReservationAndBreakEveryOther) {
    test_guest_memory();
    const uint32_t line = kLines + 0x2000;
    TestSpu a, b, writer;
    lockline(a.get(), MFC_GETLLAR, line);
    lockline(b.get(), MFC_GETLLAR, line);
    std::memset(writer->ls + 0x2000, 0x3C, MFC_LINE);
    EXPECT_EQ(lockline(writer.get(), MFC_PUTQLLUC, line), MFC_ATOMIC_PUTLLUC_OK);
    EXPECT_EQ(vm_base[line + 127], 0x3C);
    EXPECT_EQ(events(a.get()), SPU_EVENT_LOCK_LINE_LOST);
    EXPECT_EQ(events(b.get()), SPU_EVENT_LOCK_LINE_LOST);
    EXPECT_EQ(lockline(a.get(), MFC_PUTLLC, line), MFC_ATOMIC_FAILED);
    for (SpuContext* c : {a.get(), b.get(), writer.get()}) spu_coh_spu_forget(c);
}

TEST(LockLine, TheLocalStoreSideIsAWholeLineOfTheStore) {
    test_guest_memory();
    const uint32_t line = kLines + 0x3000;
    std::memset(vm_base + line, 0x66, MFC_LINE);
    TestSpu spu;
    // A known value in a field outside the local store, to notice a copy that ran past the store's
    // end.
    spu->pc = 0x1234;
    // The last byte of the store: the line it lies in, never past the store's end.
    lockline(spu.get(), MFC_GETLLAR, line, 0x3FFFF);
    EXPECT_EQ(spu->ls[SPU_LS_SIZE - MFC_LINE], 0x66);
    EXPECT_EQ(spu->pc, 0x1234u);
    spu->ls[SPU_LS_SIZE - 1] = 0x67;
    // 0x3FFC1 and the earlier 0x3FFFF both round down to 0x3FF80, the last line of the store, and
    // line + 0x7F rounds down to line. The byte set at the store's end must therefore land at the
    // end of the guest line.
    EXPECT_EQ(lockline(spu.get(), MFC_PUTLLC, line + 0x7F, 0x3FFC1), MFC_ATOMIC_PUTLLC_OK);
    EXPECT_EQ(vm_base[line + 0x7F], 0x67);
    spu_coh_spu_forget(spu.get());
}

TEST(LockLine, AGuardedLineReadsZeroWithoutAReservationAndStoresNothing) {
    test_guest_memory();
    static bool guarded = host_vm_protect(vm_base + kGuardedLine, HOST_VM_GRANULE, HOST_PROT_NONE);
    ASSERT_TRUE(guarded);
    TestSpu spu;
    std::memset(spu->ls + 0x2000, 0xFF, MFC_LINE);
    EXPECT_EQ(lockline(spu.get(), MFC_GETLLAR, kGuardedLine + 0x80), MFC_ATOMIC_GETLLAR);
    EXPECT_EQ(spu->ls[0x2000], 0);
    EXPECT_EQ(spu->ls[0x207F], 0);
    EXPECT_EQ(spu->resv_valid, 0u);
    EXPECT_EQ(lockline(spu.get(), MFC_PUTLLC, kGuardedLine + 0x80), MFC_ATOMIC_FAILED);
    EXPECT_EQ(lockline(spu.get(), MFC_PUTLLUC, kGuardedLine + 0x80), MFC_ATOMIC_FAILED);
}

TEST(LockLine, StoresBelow0x10000AreRefusedLikeADmaPut) {
    test_guest_memory();
    // The first line, one in the middle and the last: 0xFF80 + 0x80 is 0x10000, where stores are
    // let through.
    constexpr uint32_t kNullLines[] = {0x0, 0x8000, 0xFF80};
    for (uint32_t opcode : {MFC_PUTLLC, MFC_PUTLLUC, MFC_PUTQLLUC}) {
        for (uint32_t line : kNullLines) {
            SCOPED_TRACE(testing::Message() << "opcode 0x" << std::hex << opcode << " line 0x" << line);
            TestSpu spu;
            std::memset(vm_base + line, 0x3C, MFC_LINE);
            EXPECT_EQ(lockline(spu.get(), MFC_GETLLAR, line), MFC_ATOMIC_GETLLAR) << "a read is allowed";
            EXPECT_EQ(spu->resv_valid, 1u);
            // Must follow the GETLLAR, which has just filled this buffer with the line's 0x3C.
            // With 0xA7 here, a store that got through would show.
            std::memset(spu->ls + 0x2000, 0xA7, MFC_LINE);
            EXPECT_EQ(lockline(spu.get(), opcode, line), MFC_ATOMIC_FAILED);
            EXPECT_EQ(spu->resv_valid, 0u) << "its own store attempt ends the reservation";
            for (uint32_t i = 0; i < MFC_LINE; i++)
                ASSERT_EQ(vm_base[line + i], 0x3C) << i;
            spu_coh_spu_forget(spu.get());
        }
    }
    // The first line above the null page stores.
    TestSpu spu;
    uint8_t kept[MFC_LINE];
    std::memcpy(kept, vm_base + MFC_LOW_GUARD, MFC_LINE);
    std::memset(spu->ls + 0x2000, 0xA7, MFC_LINE);
    EXPECT_EQ(lockline(spu.get(), MFC_PUTLLUC, MFC_LOW_GUARD), MFC_ATOMIC_PUTLLUC_OK);
    EXPECT_EQ(vm_base[MFC_LOW_GUARD + MFC_LINE - 1], 0xA7);
    std::memcpy(vm_base + MFC_LOW_GUARD, kept, MFC_LINE);
    spu_coh_spu_forget(spu.get());
}

uint32_t g_hooked_line = 0;
TEST(LockLine, TheStoreHookHearsEachStoredLine) {
    test_guest_memory();
    const uint32_t line = kLines + 0x4000;
    spu_lockline_store_hook = [](uint32_t l) { g_hooked_line = l; };
    TestSpu spu;
    lockline(spu.get(), MFC_GETLLAR, line);
    vm_base[line] ^= 1;
    lockline(spu.get(), MFC_PUTLLC, line + 8);
    EXPECT_EQ(g_hooked_line, 0u);  // failed: nothing stored
    lockline(spu.get(), MFC_GETLLAR, line);
    lockline(spu.get(), MFC_PUTLLC, line + 8);
    // The store was addressed at line + 8, yet the hook gets the start of the line.
    EXPECT_EQ(g_hooked_line, line);
    lockline(spu.get(), MFC_PUTLLUC, line + 0x80);
    EXPECT_EQ(g_hooked_line, line + 0x80);
    spu_lockline_store_hook = nullptr;
    // Zero stands for no call, and the case counts on it at its start when it is repeated.
    g_hooked_line = 0;
    spu_coh_spu_forget(spu.get());
}

TEST(LockLine, TheCommandChannelRoutesLockLineOpcodes) {
    test_guest_memory();
    const uint32_t line = kLines + 0x5000;
    TestSpu spu;
    SpuReg v = {line, 0, 0, 0};
    spu_wrch(spu.get(), MFC_EAL, &v);
    v[0] = 0x800;
    spu_wrch(spu.get(), MFC_LSA, &v);
    v[0] = MFC_GETLLAR;
    // The command goes last, since it acts on the addresses written before it. They stay in place:
    // the PUTLLC below writes no address of its own.
    spu_wrch(spu.get(), MFC_CMD, &v);
    EXPECT_EQ(spu_rdch(spu.get(), MFC_RD_ATOMIC_STAT)[0], MFC_ATOMIC_GETLLAR);
    v[0] = MFC_PUTLLC;
    spu_wrch(spu.get(), MFC_CMD, &v);
    EXPECT_EQ(spu_rdch(spu.get(), MFC_RD_ATOMIC_STAT)[0], MFC_ATOMIC_PUTLLC_OK);
    spu_coh_spu_forget(spu.get());
    mfc_engine_release(spu.get());
}

} // namespace
