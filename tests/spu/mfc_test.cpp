/*
 * Exercises the MFC, the SPU's DMA unit, against real guest memory behind vm_base and the local
 * store of test contexts. Some tests call mfc_dma_transfer, mfc_list_run or mfc_engine_claim
 * directly and check the return value; others go through the channel helpers, where the outcome
 * shows in memory, tag status and events. The usual path is to fill both sides with known bytes,
 * issue a transfer, then compare destination and surroundings. Guest memory, its page protection
 * and the notify hook are shared by the whole process, so each test prepares its own ranges and
 * undoes what would disturb a later one.
 */
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "host/vm.h"
#include "spu/channels.h"
#include "spu/coherency.h"
#include "spu/mfc.h"
#include "spu_test_support.h"
#include "src/core/memory/vm.h"

namespace {

// A channel value travels in word 0 of the 128-bit register; the other three words are ignored
// here and written as zero by write_ch.
uint32_t read_ch(SpuContext* c, uint32_t ch) {
    return spu_rdch(c, ch)[0];
}
void write_ch(SpuContext* c, uint32_t ch, uint32_t v) {
    SpuReg r = {v, 0, 0, 0};
    spu_wrch(c, ch, &r);
}

// Issues a command through the channels, as an SPU program does.
void command(SpuContext* c, uint32_t opcode, uint32_t lsa, uint64_t ea, uint32_t size, uint32_t tag) {
    write_ch(c, MFC_LSA, lsa);
    write_ch(c, MFC_EAH, static_cast<uint32_t>(ea >> 32));
    write_ch(c, MFC_EAL, static_cast<uint32_t>(ea));
    write_ch(c, MFC_SIZE, size);
    write_ch(c, MFC_TAG_ID, tag);
    // The write to MFC_CMD issues the command with the parameters latched by the writes above, so
    // it has to come last.
    write_ch(c, MFC_CMD, opcode);
}
// Update value 2 asks for the condition "all tags in the mask complete". The result is the subset
// of the mask that is complete, and the read returns even when that is 0, as the parked list test
// relies on.
uint32_t tag_status(SpuContext* c, uint32_t mask) {
    write_ch(c, MFC_WR_TAG_MASK, mask);
    write_ch(c, MFC_WR_TAG_UPDATE, 2);
    return read_ch(c, MFC_RD_TAG_STAT);
}

// Guest memory that no other test uses: one 64 KB granule each.
constexpr uint32_t kData = 0x10100000;
constexpr uint32_t kUntouched = 0x10200000;
constexpr uint32_t kGuarded = 0x10300000;
constexpr uint32_t kClosedLater = 0x10900000;
// The last 256 bytes of the 32-bit guest space: kTop + 0x100 is exactly 2^32.
constexpr uint32_t kTop = 0xFFFFFF00;

// The static initialiser closes the granule on the first call; later calls just check the
// remembered result. The granule is not reopened, so the tests that need it can run in any order.
void guard_once() {
    static bool done = host_vm_protect(vm_base + kGuarded, HOST_VM_GRANULE, HOST_PROT_NONE);
    ASSERT_TRUE(done);
}

// The two patterns start differently (1, 8, 15 here against 5, 18, 31 in ls_pattern), so a copy
// that did not happen, or went the wrong way, shows up in the comparison.
uint8_t guest_pattern(uint32_t i) {
    return static_cast<uint8_t>(i * 7 + 1);
}
uint8_t ls_pattern(uint32_t i) {
    return static_cast<uint8_t>(i * 13 + 5);
}

// The result and the movement are separate expectations, because a command can return 0 and still
// move nothing, as the 17-byte GET does. A result of -1 goes with rows whose range cannot be
// accessed.
struct TransferRow {
    const char* name;
    uint32_t opcode;
    uint32_t lsa;
    uint32_t ea;
    uint32_t size;
    int result;
    bool moved;
};

// Rows sit on both sides of each limit. 0x105 and kData + 0x25 share the low four bits 5, while
// 0x104 and kData + 0x8 do not. 0x3C000 + 0x4000 is exactly the store's 0x40000 bytes, and 0x3C010
// overshoots by 16. The GET at kGuarded - 0x20 has its first 32 bytes in open memory and its last
// 32 in the guarded granule.
const TransferRow kTransfers[] = {
    {"get 16 bytes", MFC_GET, 0x100, kData, 16, 0, true},
    {"put 16 bytes", MFC_PUT, 0x100, kData + 0x100, 16, 0, true},
    {"get 16 KB", MFC_GET, 0x1000, kData, 0x4000, 0, true},
    {"put 16 KB", MFC_PUT, 0x1000, kData + 0x4000, 0x4000, 0, true},
    {"get 3 bytes, matching low bits", MFC_GET, 0x105, kData + 0x25, 3, 0, true},
    {"get 16 bytes, low bits differ", MFC_GET, 0x104, kData + 0x8, 16, 0, false},
    {"get 17 bytes", MFC_GET, 0x100, kData, 17, 0, false},
    {"get 16 KB + 16", MFC_GET, 0x100, kData, 0x4010, 0, false},
    {"get of nothing", MFC_GET, 0x100, kData, 0, 0, false},
    {"get 16 KB ending at the store's end", MFC_GET, 0x3C000, kData, 0x4000, 0, true},
    {"get 16 KB past the store's end", MFC_GET, 0x3C010, kData + 0x10, 0x4000, -1, false},
    {"lsa bits above the store are ignored", MFC_GET, 0x40100, kData, 16, 0, true},
    {"put below 0x10000", MFC_PUT, 0x100, 0x8000, 16, 0, false},
    {"get below 0x10000", MFC_GET, 0x100, 0x8000, 16, 0, true},
    {"get from a never-touched granule", MFC_GET, 0x100, kUntouched + 0x40, 64, 0, true},
    {"get from a guarded granule", MFC_GET, 0x100, kGuarded, 16, -1, false},
    {"put into a guarded granule", MFC_PUT, 0x100, kGuarded + 0x20, 16, -1, false},
    {"get whose end reaches a guarded granule", MFC_GET, 0x100, kGuarded - 0x20, 0x40, -1, false},
    {"get ending at the top of the guest space", MFC_GET, 0x100, kTop, 0x100, 0, true},
    {"put ending at the top of the guest space", MFC_PUT, 0x100, kTop, 0x100, 0, true},
    {"get past the top of the guest space", MFC_GET, 0x100, kTop + 0xF0, 0x20, -1, false},
    {"cache opcode moves nothing", 0x68, 0x100, kData, 16, 0, false},
};

TEST(MfcDma, TransfersMoveWhatTheRulesAllowAndNothingElse) {
    test_guest_memory();
    guard_once();
    for (const TransferRow& row : kTransfers) {
        SCOPED_TRACE(row.name);
        TestSpu spu;
        uint32_t off = row.lsa & SPU_LS_MASK;
        // False for the rows that touch the guarded granule, including the one that starts 0x20
        // below it; the test must not access that memory itself, or it would fault.
        bool guest_open = row.ea < kGuarded - 0x20 || row.ea >= kGuarded + HOST_VM_GRANULE;
        // Clips the bytes the test handles to what exists on both sides. At kTop + 0xF0 only 0x10
        // bytes remain below 2^32; the subtraction needs 64 bits because 2^32 does not fit in 32.
        // Rows that are expected to move data are not shortened, so comparing row.size bytes below
        // stays inside the snapshots.
        uint32_t span = std::min<uint64_t>(row.size, (uint64_t{1} << 32) - row.ea);
        span = std::min(span, SPU_LS_SIZE - off);
        std::vector<uint8_t> guest_before(span), ls_before(span);
        for (uint32_t i = 0; i < span; i++) {
            spu->ls[off + i] = ls_pattern(i);
            // This also writes directly at 0x8000, so the PUT refused there is a rule of the
            // transfer and not a closed page. The untouched granule is left unwritten, and its GET
            // is compared with whatever the snapshot reads.
            if (guest_open && row.ea != kUntouched + 0x40) vm_base[row.ea + i] = guest_pattern(i);
        }
        if (guest_open) std::copy_n(vm_base + row.ea, span, guest_before.begin());
        std::copy_n(spu->ls + off, span, ls_before.begin());
        EXPECT_EQ(mfc_dma_transfer(spu.get(), row.lsa, row.ea, row.size, row.opcode), row.result);
        bool get = row.opcode & MFC_GET_BIT;
        const uint8_t* dst = get ? spu->ls + off : vm_base + row.ea;
        const uint8_t* src = get ? guest_before.data() : ls_before.data();
        if (row.moved) {
            EXPECT_EQ(std::memcmp(dst, src, row.size), 0);
        } else {
            // A refused transfer must leave both sides as they were, whichever one was the
            // destination.
            EXPECT_TRUE(std::equal(ls_before.begin(), ls_before.end(), spu->ls + off));
            if (guest_open) {
                EXPECT_TRUE(std::equal(guest_before.begin(), guest_before.end(), vm_base + row.ea));
            }
        }
    }
}

// A granule the MFC found open and then saw closed (a later thread's stack guard) is refused, not
// copied from or into; opened again, it is used again. Both directions, through the channels too.
TEST(MfcDma, AGranuleClosedAfterUseIsRefusedUntilItOpensAgain) {
    test_guest_memory();
    TestSpu spu;
    for (uint32_t opcode : {MFC_GET, MFC_PUT}) {
        SCOPED_TRACE(opcode == MFC_GET ? "GET" : "PUT");
        std::memset(vm_base + kClosedLater, 0x5A, MFC_LINE);
        std::memset(spu->ls + 0x200, 0xA5, MFC_LINE);
        // The first transfer succeeds while the granule is open, so anything the MFC remembers
        // about the granule is out of date after the next line.
        ASSERT_EQ(mfc_dma_transfer(spu.get(), 0x200, kClosedLater, MFC_LINE, opcode), 0);
        ASSERT_TRUE(host_vm_protect(vm_base + kClosedLater, HOST_VM_GRANULE, HOST_PROT_NONE));
        // A fresh fill makes a GET that still copied visible: the store would no longer be all
        // 0x11.
        std::memset(spu->ls + 0x200, 0x11, MFC_LINE);
        EXPECT_EQ(mfc_dma_transfer(spu.get(), 0x200, kClosedLater + 0x80, MFC_LINE, opcode), -1);
        command(spu.get(), opcode, 0x200, kClosedLater + 0x100, MFC_LINE, 3);
        // The refusal does not reach the program through the tag, which completes as for a
        // transfer that worked.
        EXPECT_EQ(tag_status(spu.get(), 1u << 3), 1u << 3);
        EXPECT_TRUE(
            std::all_of(spu->ls + 0x200, spu->ls + 0x200 + MFC_LINE, [](uint8_t b) { return b == 0x11; }));
        // Reopening is also needed by the next pass, whose first memset writes to this granule.
        ASSERT_TRUE(host_vm_protect(vm_base + kClosedLater, HOST_VM_GRANULE, HOST_PROT_READWRITE));
        EXPECT_EQ(mfc_dma_transfer(spu.get(), 0x200, kClosedLater, MFC_LINE, opcode), 0);
        // After a GET the guest line still holds its own 0x5A; after a PUT it holds the 0x11 last
        // placed in the local store.
        uint8_t want = opcode == MFC_GET ? 0x5A : 0x11;
        EXPECT_TRUE(std::all_of(vm_base + kClosedLater, vm_base + kClosedLater + MFC_LINE,
                                [&](uint8_t b) { return b == want; }));
    }
    // Outside the isolated tests, those that issue channel commands give their engine back before
    // the context goes away.
    mfc_engine_release(spu.get());
}

// Eight consecutive offsets reach every alignment to an 8-byte word, whatever address the array
// has, and the lengths lie around one word as well as at zero. Source bytes are 1 to 80, so none
// equals the 0xEE filler that must survive directly before and after the copy.
TEST(MfcDma, CopiesWriteEachByteOnceWithAlignedWordsInTheMiddle) {
    for (uint32_t dst_off = 0; dst_off < 8; dst_off++) {
        for (uint32_t n : {0u, 1u, 7u, 8u, 9u, 23u, 64u}) {
            uint8_t src[80], dst[96];
            for (uint32_t i = 0; i < sizeof src; i++)
                src[i] = static_cast<uint8_t>(i + 1);
            std::memset(dst, 0xEE, sizeof dst);
            mfc_copy_words(dst + dst_off, src, n);
            EXPECT_EQ(std::memcmp(dst + dst_off, src, n), 0);
            EXPECT_EQ(dst[dst_off + n], 0xEE);
            if (dst_off) {
                EXPECT_EQ(dst[dst_off - 1], 0xEE);
            }
        }
    }
}

TEST(MfcDma, CommandsThroughTheChannelsCompleteTheirTagAtOnce) {
    test_guest_memory();
    TestSpu spu;
    std::memset(vm_base + kData + 0x800, 0x5A, 32);
    command(spu.get(), MFC_GET, 0x300, kData + 0x800, 32, 7);
    // Checked before the tag status is read: the data is there as soon as the write to MFC_CMD
    // returns.
    EXPECT_EQ(spu->ls[0x300], 0x5A);
    EXPECT_EQ(tag_status(spu.get(), 1u << 7), 1u << 7);
    command(spu.get(), MFC_BARRIER, 0, 0, 0, 9);
    EXPECT_EQ(tag_status(spu.get(), ~0u), ~0u);
    // A count equal to the full depth means that no command still occupies a queue slot.
    EXPECT_EQ(spu_rchcnt(spu.get(), MFC_CMD), MFC_QUEUE_DEPTH);
    // A transfer that was dropped still completes its tag.
    command(spu.get(), MFC_GET, 0x3C010, kData + 0x10, 0x4000, 3);
    EXPECT_EQ(tag_status(spu.get(), 1u << 3), 1u << 3);
    // SNDSIG is a PUT of its size.
    std::memset(spu->ls + 0x40C, 0x77, 4);
    command(spu.get(), MFC_SNDSIG, 0x40C, kData + 0x90C, 4, 1);
    EXPECT_EQ(vm_base[kData + 0x90C], 0x77);
    mfc_engine_release(spu.get());
}

// A list in the local store: stall flag, size, EA.
void list_element(SpuContext* c, uint32_t at, bool stall, uint32_t size, uint32_t ea) {
    // Elements are big-endian whatever the host's byte order, hence the byte-wise writes. Size
    // 0x20 and EA 0x10101000 without a stall become 00 00 00 20 10 10 10 00. Size bits above the
    // low 16 are dropped.
    uint8_t* e = c->ls + at;
    e[0] = stall ? 0x80 : 0;
    e[1] = 0;
    e[2] = static_cast<uint8_t>(size >> 8);
    e[3] = static_cast<uint8_t>(size);
    for (int i = 0; i < 4; i++)
        e[4 + i] = static_cast<uint8_t>(ea >> (24 - 8 * i));
}

TEST(MfcDma, AListParksOnAStallUntilItsTagIsAcknowledged) {
    test_guest_memory();
    TestSpu spu;
    const uint32_t eas[4] = {kData + 0x1000, kData + 0x2000, kData + 0x3000, kData + 0x4000};
    const uint32_t sizes[4] = {0x20, 0x10, 0x20, 0x8};
    for (int i = 0; i < 4; i++) {
        std::memset(vm_base + eas[i], 0x10 + i, sizes[i]);
        // The second element carries the stall flag. It is still transferred itself, and the list
        // parks after it.
        list_element(spu.get(), 0x1000 + 8 * i, i == 1, sizes[i], eas[i]);
    }
    // For a list command the EA parameter is the list's address in the local store and the size is
    // that of the list: 32 bytes are four elements. Data is packed one element after another, so
    // sizes 0x20, 0x10, 0x20 and 0x8 land at 0x8000, 0x8020, 0x8030 and 0x8050.
    command(spu.get(), MFC_GETL, 0x8000, 0x1000, 32, 4);
    EXPECT_EQ(spu->ls[0x8000], 0x10);
    EXPECT_EQ(spu->ls[0x8020], 0x11);
    EXPECT_EQ(spu->ls[0x8030], 0); // not yet
    EXPECT_EQ(spu_shared(spu->event_status).load() & SPU_EVENT_LIST_STALL, SPU_EVENT_LIST_STALL);
    EXPECT_EQ(tag_status(spu.get(), 1u << 4), 0u);
    EXPECT_EQ(spu_rchcnt(spu.get(), MFC_RD_LIST_STALL_STAT), 1u);
    // The stall status is a mask of tags, whereas the acknowledgement below takes the tag number.
    // The remaining two elements are done by the time that write returns.
    EXPECT_EQ(read_ch(spu.get(), MFC_RD_LIST_STALL_STAT), 1u << 4);
    write_ch(spu.get(), MFC_WR_LIST_STALL_ACK, 4);
    EXPECT_EQ(spu->ls[0x8030], 0x12);
    EXPECT_EQ(spu->ls[0x8050], 0x13);
    EXPECT_EQ(tag_status(spu.get(), 1u << 4), 1u << 4);
    // An acknowledgement without a parked list changes nothing.
    write_ch(spu.get(), MFC_WR_LIST_STALL_ACK, 4);
    EXPECT_EQ(tag_status(spu.get(), 1u << 4), 1u << 4);
    mfc_engine_release(spu.get());
}

TEST(MfcDma, AListStopsAtAnElementItCannotPerform) {
    test_guest_memory();
    guard_once();
    TestSpu spu;
    std::memset(vm_base + kData + 0x5000, 0x21, 16);
    list_element(spu.get(), 0x1000, false, 16, kData + 0x5000);
    list_element(spu.get(), 0x1008, false, 16, kGuarded);
    list_element(spu.get(), 0x1010, false, 16, kData + 0x5000);
    EXPECT_EQ(mfc_list_run(spu.get(), 0x1000, 3, 0x9000, 0, MFC_GET, 2), -1);
    EXPECT_EQ(spu->ls[0x9000], 0x21);
    // 0x9010 is where the refused second element would have landed; the first one stays
    // transferred.
    EXPECT_EQ(spu->ls[0x9010], 0);
    // An element read at the store's end stays inside it: elements are 8-byte aligned.
    TestSpu edge;
    list_element(edge.get(), 0x3FFF8, false, 16, kData + 0x5000);
    // The list address 0x3FFFC loses its low three bits and becomes 0x3FFF8, the last element that
    // fits in the store.
    EXPECT_EQ(mfc_list_run(edge.get(), 0x3FFFC, 1, 0x100, 0, MFC_GET, 2), 0);
    EXPECT_EQ(edge->ls[0x100], 0x21);
}

// A PUT list of `elements` elements of 16 bytes at LS 0x10000, each to its own 16 bytes of guest
// memory from kListTarget on, from LS 0x20000 on; the guest range holds canaries.
constexpr uint32_t kListTarget = 0x10800000;
constexpr uint32_t kListAt = 0x10000, kListData = 0x20000, kListElementBytes = 16;
constexpr uint8_t kListCanary = 0xC5;
// 2,049 elements take 0x4008 bytes of list, ending below kListData, and 0x8010 bytes of data,
// which fit in the store and in the canary range. Each call restores the canaries, so a second run
// in the same test starts clean.
void put_list(SpuContext* c, uint32_t elements) {
    for (uint32_t i = 0; i < elements; i++) {
        list_element(c, kListAt + 8 * i, false, kListElementBytes, kListTarget + kListElementBytes * i);
        std::memset(c->ls + kListData + kListElementBytes * i, static_cast<int>(1 + i % 251),
                    kListElementBytes);
    }
    std::memset(vm_base + kListTarget, kListCanary, 2 * HOST_VM_GRANULE);
}
// How many of the list's leading elements reached guest memory; the rest must be canaries.
uint32_t elements_done(uint32_t elements) {
    // Looks at the first byte of each element until one differs from its fill value, then requires
    // canaries up to the end of both granules. A stray write gives ~0u, which matches no expected
    // count.
    uint32_t done = 0;
    while (done < elements && vm_base[kListTarget + kListElementBytes * done] == 1 + done % 251)
        done++;
    for (uint32_t at = kListElementBytes * done; at < 2 * HOST_VM_GRANULE; at++)
        if (vm_base[kListTarget + at] != kListCanary) return ~0u;
    return done;
}

TEST(MfcDma, AListOfMoreThan2048ElementsIsTheListSizeErrorAndMovesNothing) {
    test_guest_memory();
    struct Case {
        const char* name;
        uint32_t size; // MFC_Size of the list command
        uint32_t done; // elements performed
    };
    // The element count is the size divided by 8, rounded down: 2048 * 8 + 7 still gives 2,048,
    // and both of the last two sizes give 0x1FFFFFFF.
    const Case cases[] = {
        {"2,048 elements", 2048 * 8, 2048},
        {"2,048 elements and a remainder below one", 2048 * 8 + 7, 2048},
        {"2,049 elements", 2049 * 8, 0},
        {"16,384 elements", 0x20000, 0},
        {"the largest count, 0x1FFFFFFF", 0xFFFFFFF8, 0},
        {"every bit of the size", 0xFFFFFFFF, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSpu spu;
        // One valid element more than the limit is present, so a count of 2,048 shows that the
        // list ended by its size and not for lack of elements.
        put_list(spu.get(), 2049);
        command(spu.get(), MFC_PUTL, kListData, kListAt, c.size, 5);
        EXPECT_EQ(tag_status(spu.get(), 1u << 5), 1u << 5) << "the tag completes either way";
        EXPECT_EQ(elements_done(2049), c.done);
        EXPECT_EQ(spu->list_parked_mask, 0u);
        mfc_engine_release(spu.get());
    }
}

// The hook is a plain function pointer and its lambda cannot capture, so the context and the
// counter live in globals.
SpuContext* g_stopped_spu = nullptr;
uint32_t g_puts_seen = 0;
TEST(MfcDma, AStopRequestEndsAListBeforeItsNextElement) {
    test_guest_memory();
    TestSpu spu;
    put_list(spu.get(), 2048);
    // The third PUT raises the stop request, as a terminate from another thread would.
    g_stopped_spu = spu.get();
    g_puts_seen = 0;
    void (*saved)(uint32_t, uint32_t) = mfc_put_notify_hook;
    mfc_put_notify_hook = [](uint32_t, uint32_t) {
        if (++g_puts_seen == 3) spu_shared(g_stopped_spu->stop_request).store(1);
    };
    // The third element still completes; the request is noticed before the fourth.
    EXPECT_EQ(mfc_list_run(spu.get(), kListAt, 2048, kListData, 0, MFC_PUT, 5), -1);
    EXPECT_EQ(elements_done(2048), 3u);
    // Already requested: not one element.
    put_list(spu.get(), 2048);
    EXPECT_EQ(mfc_list_run(spu.get(), kListAt, 2048, kListData, 0, MFC_PUT, 5), -1);
    EXPECT_EQ(elements_done(2048), 0u);
    // The hook must not outlive this test, since it dereferences g_stopped_spu, which points to a
    // context local to it.
    mfc_put_notify_hook = saved;
}

TEST(MfcDma, APutOverReservedLinesRaisesExactlyTheRightLostEvents) {
    test_guest_memory();
    constexpr uint32_t kLines = kData + 0x6000;
    TestSpu writer, middle, outside;
    // Sets the parameters directly and takes a reservation on the line at ea. The line is read to
    // 0x3000, clear of the PUT's source at 0x200 to 0x2FF.
    auto getllar = [](SpuContext* c, uint32_t ea) {
        c->mfc_eal = ea;
        c->mfc_lsa = 0x3000;
        mfc_lockline_command(c, MFC_GETLLAR);
    };
    getllar(writer.get(), kLines);          // the writer's own line
    getllar(middle.get(), kLines + 0x80);   // another SPU's
    getllar(outside.get(), kLines + 0x180); // past the PUT
    spu_coh_lock();
    spu_coh_ppu_reserve(kLines + 0x100); // this thread's PPU reservation on the last line
    spu_coh_unlock();
    // The PUT covers kLines + 0x40 up to 0x140 and so touches the lines at 0, 0x80 and 0x100, the
    // first and last only in part. A partly written line counts as written, but the writer's own
    // reservation on the first survives without an event.
    EXPECT_EQ(mfc_dma_transfer(writer.get(), 0x200, kLines + 0x40, 0x100, MFC_PUT), 0);
    EXPECT_EQ(spu_shared(writer->event_status).load(), 0u);
    EXPECT_EQ(writer->resv_valid, 1u);
    EXPECT_EQ(spu_shared(middle->event_status).load(), SPU_EVENT_LOCK_LINE_LOST);
    EXPECT_EQ(middle->resv_valid, 0u);
    EXPECT_EQ(spu_shared(outside->event_status).load(), 0u);
    spu_coh_lock();
    EXPECT_EQ(spu_coh_ppu_resv_valid(kLines + 0x100), 0);
    spu_coh_unlock();
    spu_coh_ppu_resv_release();
    // Drops the reservations while the contexts still exist; they are destroyed when the test
    // returns.
    for (SpuContext* c : {writer.get(), middle.get(), outside.get()})
        spu_coh_spu_forget(c);
}

// Runs in its own process, because it fills the pool and the pattern must match the entire output:
// two contexts exceed the pool, yet the message may appear just once.
TEST(MfcDma, The129thEngineIsSharedAndToldOnce) {
    RUN_ISOLATED_MATCHING(
        {}, "^\\[SPU\\] more than 128 contexts hold an MFC engine at once; the rest share one\r?\n$", [] {
            std::vector<std::unique_ptr<TestSpu>> spus;
            for (int i = 0; i < MFC_ENGINE_POOL_SIZE + 2; i++)
                spus.push_back(std::make_unique<TestSpu>());
            std::vector<MfcEngine*> engines;
            for (auto& s : spus)
                engines.push_back(mfc_engine_claim(s->get()));
            // The two contexts beyond the pool get the same engine, while pool members have their
            // own and get it back when they claim again.
            ISO_CHECK(engines[MFC_ENGINE_POOL_SIZE] == engines[MFC_ENGINE_POOL_SIZE + 1]);
            ISO_CHECK(engines[0] != engines[1] && engines[0] == mfc_engine_claim(spus[0]->get()));
            SpuContext* late = spus[MFC_ENGINE_POOL_SIZE]->get();
            // A context on the shared engine can still issue commands and see its tag complete.
            command(late, MFC_BARRIER, 0, 0, 0, 6);
            ISO_CHECK(tag_status(late, 1u << 6) == 1u << 6);
            // A released slot goes to the next claimer.
            mfc_engine_release(spus[3]->get());
            TestSpu next;
            ISO_CHECK(mfc_engine_claim(next.get()) == engines[3]);
            return true;
        });
}

// Claims look at a hint by context address first: a hint that names another context's slot, or
// a slot given back and handed on, must never hand a context someone else's engine. In a process
// of its own, so that no other test's engines fill the pool.
TEST(MfcDma, EveryContextFindsItsOwnEngineWhateverTheHintsSay) {
    RUN_ISOLATED({}, [] {
        std::vector<std::unique_ptr<TestSpu>> spus;
        // Eight contexts more than there are hints, so some must compete for the same hint.
        for (int i = 0; i < MFC_ENGINE_HINTS + 8; i++)
            spus.push_back(std::make_unique<TestSpu>());
        std::vector<MfcEngine*> engines;
        for (auto& s : spus)
            engines.push_back(mfc_engine_claim(s->get()));
        // Claiming again in reverse order must still return each context's first engine, although
        // later claims may have replaced its hint.
        for (size_t i = spus.size(); i-- > 0;)
            ISO_CHECK(mfc_engine_claim(spus[i]->get()) == engines[i]);
        // The first context's slot goes to a newcomer; the first context, claiming again, gets another.
        mfc_engine_release(spus[0]->get());
        TestSpu next;
        ISO_CHECK(mfc_engine_claim(next.get()) == engines[0]);
        MfcEngine* again = mfc_engine_claim(spus[0]->get());
        ISO_CHECK(again != engines[0]);
        // Both are claimed once more because each has been tied to the same slot; neither claim
        // may fall back to the other's engine.
        ISO_CHECK(mfc_engine_claim(next.get()) == engines[0] && mfc_engine_claim(spus[0]->get()) == again);
        return true;
    });
}

} // namespace
