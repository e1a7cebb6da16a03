/*
 * Checks that a store into a 128-byte line cancels the reservations others hold on it, across PPU
 * threads, SPU contexts and host code. One helper keeps a PPU reservation on a thread of its own
 * until the test asks about it; another drives an SPU context through its MFC registers.
 * Reservations are entered under the coherency lock, which is not re-entrant, so a test normally
 * lets go of it before storing into a marked line. Cases that compare exact messages or need an
 * untouched table run isolated, because that state is shared by the whole process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include <thread>

#include "spu/channels.h"
#include "spu/coherency.h"
#include "spu/mfc.h"
#include "src/core/memory/ppu_resv.h"
#include "src/core/memory/hle_store.h"
#include "src/core/memory/vm.h"
#include "test_support.h"

namespace {

// A thread that takes a PPU reservation on a line and reports whether it still holds it.
struct Reserver {
    std::atomic<int> step{0};
    std::atomic<int> valid{-1};
    // Must stay the last member: members are initialised in declaration order, and the thread uses
    // step and valid as soon as it starts.
    std::thread t;
    // Returns after the thread has reached step 1, so the reservation is in place before the
    // caller's next store.
    explicit Reserver(uint32_t addr)
        : t([this, addr] {
              spu_coh_lock();
              spu_coh_ppu_reserve(addr);
              spu_coh_unlock();
              step = 1;
              while (step != 2) std::this_thread::yield();
              valid = spu_coh_ppu_resv_valid(addr);
              spu_coh_ppu_resv_release();
          }) {
        while (step != 1) std::this_thread::yield();
    }
    // Works once per object: it lets the thread past its wait, joins it and returns the answer, 1
    // for held and 0 for broken. Without this call the thread would spin on, and destroying the
    // joinable std::thread would end the program.
    int still_valid() {
        step = 2;
        t.join();
        return valid;
    }
};

struct StoreCase {
    const char* name;
    void (*store)(uint32_t addr);
};

const StoreCase kStores[] = {
    {"vm_write8", [](uint32_t a) { vm_write8(a, 1); }},
    {"vm_write16", [](uint32_t a) { vm_write16(a, 1); }},
    {"vm_write32", [](uint32_t a) { vm_write32(a, 1); }},
    {"vm_write64", [](uint32_t a) { vm_write64(a, 1); }},
    {"hle_store_be16", [](uint32_t a) { hle_store_be16(a, 1); }},
    {"hle_store_be32", [](uint32_t a) { hle_store_be32(a, 1); }},
    {"hle_store_be64", [](uint32_t a) { hle_store_be64(a, 1); }},
    {"hle_store_be32_u8", [](uint32_t a) { hle_store_be32_u8(a, 1); }},
    {"vm_store_coh_notify", [](uint32_t a) { vm_store_coh_notify(a); }},
};

TEST(Coherency, EveryHostStoreIntoAReservedLineBreaksOtherThreadsReservations) {
    test_guest_memory();
    uint32_t line = 0x00200000;
    for (const StoreCase& c : kStores) {
        SCOPED_TRACE(c.name);
        Reserver other(line);
        EXPECT_TRUE(spu_coh_line_reserved(line + 0x40));
        c.store(line + 0x48);  // another word of the same 128-byte line
        EXPECT_EQ(other.still_valid(), 0);
        // A line's mark outlives the release of its reservation, so each case gets a new line; on
        // a reused one the check for a mark could pass on an old one.
        line += 0x1000;
    }
}

TEST(Coherency, StoresOutsideTheLineAndTheStorersOwnReservationSurvive) {
    test_guest_memory();
    Reserver other(0x00300000);
    vm_write32(0x00300080, 5);  // the next line
    EXPECT_EQ(other.still_valid(), 1);

    spu_coh_lock();
    spu_coh_ppu_reserve(0x00300100);
    spu_coh_unlock();
    vm_write32(0x00300104, 6);  // the storing thread's own reservation stays
    EXPECT_EQ(spu_coh_ppu_resv_valid(0x00300100), 1);
    spu_coh_ppu_resv_clear();
    EXPECT_EQ(spu_coh_ppu_resv_valid(0x00300100), 0);
    spu_coh_ppu_resv_release();
}

// An SPU context with its lock-line commands, as the command channel performs them.
struct Spu {
    std::unique_ptr<SpuContext> ctx = std::make_unique<SpuContext>();
    explicit Spu(uint32_t spu_id = 0) {
        ctx->ls = ctx->ls_inline;
        ctx->spu_id = spu_id;
    }
    // The table keeps the context's address, so the entry has to go before the unique_ptr frees
    // the memory.
    ~Spu() { spu_coh_spu_forget(ctx.get()); }
    // The command takes its operands from the context, hence the two register writes before it.
    // For MFC_PUTLLC the returned status tells whether the line was stored: the caller compares it
    // with MFC_ATOMIC_PUTLLC_OK.
    uint32_t lockline(uint32_t opcode, uint32_t line, uint32_t lsa = 0) {
        ctx->mfc_eal = line;
        ctx->mfc_lsa = lsa;
        mfc_lockline_command(ctx.get(), opcode);
        return ctx->atomic_status;
    }
    uint32_t events() { return spu_shared(ctx->event_status).load(); }
    uint32_t& ls32(uint32_t at) { return *reinterpret_cast<uint32_t*>(ctx->ls + at); }
};

TEST(Coherency, AStoreRaisesAnSpuContextsLockLineLostEventOnceAndWakesIt) {
    test_guest_memory();
    Spu spu;
    spu.ctx->event_mask = SPU_EVENT_LOCK_LINE_LOST;
    std::thread waiter([&] { spu_rdch(spu.ctx.get(), SPU_RD_EVENT_STAT); });
    // Waiting for the sleeping status first lets the store below exercise the wake-up, not just a
    // read that finds the event already raised.
    ASSERT_SOON(spu_shared(spu.ctx->status).load() == SPU_STATUS_WAITING || spu.events() != 0);
    spu.lockline(MFC_GETLLAR, 0x00400010);
    hle_store_be32(0x00400070, 0xAB);
    hle_store_be32(0x00400070, 0xAC);
    waiter.join();  // woken by the first store
    EXPECT_EQ(spu.events(), SPU_EVENT_LOCK_LINE_LOST);
    EXPECT_EQ(spu.ctx->resv_valid, 0u);
}

// Sets up a valid reservation without the command, so the table alone decides who hears a store.
void reserve_directly(SpuContext* ctx, uint32_t line) {
    spu_coh_lock();
    // The table entry decides which contexts a store reaches, while resv_valid says whether the
    // context has something to lose. Both are set in one hold of the lock, so a store that takes
    // the lock cannot meet one without the other.
    spu_coh_spu_reserve(ctx, line);
    ctx->resv_line = line;
    spu_shared(ctx->resv_valid).store(1);
    spu_coh_unlock();
}

TEST(Coherency, TheNinthReservingContextIsToldOnceAndHearsNoStores) {
    RUN_ISOLATED_MATCHING({}, "^\\[spu-coh\\] more than 8 reserving SPU contexts -- spu=0x9 will not receive "
                              "lock-line events\r?\n$", [] {
        std::vector<std::unique_ptr<Spu>> spus;
        // Ids start at 1, so the first eight contexts fill the table, the ninth is the spu=0x9 of
        // the message and the tenth is turned away in silence.
        for (uint32_t i = 1; i <= 10; i++) spus.push_back(std::make_unique<Spu>(i));
        for (auto& s : spus) reserve_directly(s->ctx.get(), 0x00410000);
        hle_store_be32(0x00410000, 1);
        for (int i = 0; i < 8; i++) ISO_CHECK(spus[i]->events() == SPU_EVENT_LOCK_LINE_LOST);
        ISO_CHECK(spus[8]->events() == 0 && spus[9]->events() == 0);
        // A context that ends frees its slot for the next one.
        spu_coh_spu_forget(spus[0]->ctx.get());
        reserve_directly(spus[8]->ctx.get(), 0x00410000);
        hle_store_be32(0x00410000, 2);
        return spus[8]->events() == SPU_EVENT_LOCK_LINE_LOST;
    });
}

TEST(Coherency, The257thReservingPpuThreadIsToldOnceAndHoldsNothing) {
    RUN_ISOLATED_MATCHING({}, "^\\[spu-coh\\] more than 256 PPU threads hold reservations\r?\n$", [] {
        std::atomic<int> holding{0}, release{0};
        std::vector<std::thread> holders;
        // The holders stay alive until release is set, which keeps all 256 slots taken at the same
        // time.
        for (int i = 0; i < SPU_COH_PPU_SLOTS; i++)
            holders.emplace_back([&] {
                spu_coh_lock();
                spu_coh_ppu_reserve(0x00460000);
                spu_coh_unlock();
                holding++;
                while (!release.load()) std::this_thread::yield();
                spu_coh_ppu_resv_release();
            });
        while (holding.load() != SPU_COH_PPU_SLOTS) std::this_thread::yield();
        bool held[2];
        for (bool& h : held) {  // twice: one message for the run
            spu_coh_lock();
            spu_coh_ppu_reserve(0x00460000);
            h = spu_coh_ppu_resv_valid(0x00460000);
            spu_coh_unlock();
        }
        release = 1;
        for (std::thread& t : holders) t.join();
        // A slot freed by an exiting thread serves the next one.
        spu_coh_lock();
        spu_coh_ppu_reserve(0x00460000);
        bool now = spu_coh_ppu_resv_valid(0x00460000);
        spu_coh_unlock();
        return !held[0] && !held[1] && now;
    });
}

TEST(Coherency, ForgetAndForgetRangeDropContextsFromTheTable) {
    RUN_ISOLATED({}, [] {
        constexpr int kContexts = 20;
        std::vector<std::unique_ptr<Spu>> spus;
        for (int i = 0; i < kContexts; i++) spus.push_back(std::make_unique<Spu>());
        const uint32_t line = 0x00420000;
        for (auto& s : spus) s->ctx->image_id = 7;
        // Forget: the context keeps its valid flag but no store reaches it any more.
        reserve_directly(spus[0]->ctx.get(), line);
        spu_coh_spu_forget(spus[0]->ctx.get());
        spu_coh_spu_forget(nullptr);
        hle_store_be32(line, 1);
        ISO_CHECK(spus[0]->events() == 0 && spus[0]->ctx->resv_valid == 1);
        // Forget a range: only contexts inside it go, each reported, at most 16 in the run.
        testing::internal::CaptureStderr();
        // Three rounds of seven drops make 21, more than the 16 reports allowed, so the counts
        // below also prove the cap.
        for (int round = 0; round < 3; round++) {
            for (int i = 0; i < 8; i++) reserve_directly(spus[i]->ctx.get(), line);
            SpuContext* keep = spus[7]->ctx.get();
            for (int i = 0; i < 7; i++) {
                SpuContext* c = spus[i]->ctx.get();
                spu_coh_spu_forget_range(c, c + 1);
            }
            spu_coh_spu_forget_range(keep + 1, keep + 2);  // just past it: not inside
            hle_store_be32(line, 2);
            for (int i = 0; i < 7; i++) ISO_CHECK(spus[i]->events() == 0);
            ISO_CHECK(spus[7]->events() == SPU_EVENT_LOCK_LINE_LOST);
            // Reset, or the next round would see this round's event and pass without a new one.
            spu_shared(keep->event_status).store(0);
            spu_coh_spu_forget(keep);
        }
        std::string err = testing::internal::GetCapturedStderr();
        ISO_CHECK(count_lines_with(err, "[spu-coh] leaked ctx ") == 16);
        ISO_CHECK(count_lines_with(err, " (img=7) dropped at thread exit\n") == 16);
        return true;
    });
}

TEST(Coherency, LostEventsCountedWhenAskedPrintTheFirstAndEvery200000th) {
    RUN_ISOLATED_MATCHING(({{"SPU_PUTLLC_WHY", "1"}}),
                          "^\\[resv-lost\\] 1: line 0x00430000 taken from img=3 ctx=.*\r?\n"
                          "\\[resv-lost\\] 200001: line 0x00430000 taken from img=3 ctx=.*\r?\n$",
                          [] {
                              Spu spu;
                              spu.ctx->image_id = 3;
                              // Reports fall on losses 1 and 200001; the one pass after that shows
                              // that the following loss is quiet again.
                              for (int i = 0; i < 200002; i++) {
                                  reserve_directly(spu.ctx.get(), 0x00430000);
                                  spu_coh_lock();
                                  spu_coh_raise_lost(0x00430040);
                                  spu_coh_unlock();
                              }
                              return spu.ctx->resv_valid == 0;
                          });
}

TEST(Coherency, NoteStoreSparesTheWritersOwnPpuReservationAndNoteStoreAllDoesNot) {
    test_guest_memory();
    struct Case {
        void (*note)(uint32_t);
        int stays;
    } cases[] = {{spu_coh_note_store, 1}, {spu_coh_note_store_all, 0}};
    for (const Case& c : cases) {
        spu_coh_lock();
        spu_coh_ppu_reserve(0x00440000);
        // Runs on the thread that owns the reservation, with the lock held: the first function
        // treats the store as the owner's and leaves 1, the second spares nobody and leaves 0.
        c.note(0x00440010);
        int valid = spu_coh_ppu_resv_valid(0x00440000);
        spu_coh_unlock();
        EXPECT_EQ(valid, c.stays);
        spu_coh_ppu_resv_release();
    }
}

// PPU store-conditionals, SPU lock-line updates, SPU GETs and host stores all on one line: every
// update lands exactly once. Under ThreadSanitizer, only the guest-memory copies are exempt.
TEST(Coherency, PpuSpuAndHostWritersOfOneLineLoseNoUpdate) {
    test_guest_memory();
    constexpr uint32_t kLine = 0x00450000;
    // Each kind of writer has a word of its own, yet all three lie in the 128 bytes that a PUTLLC
    // writes back whole.
    constexpr uint32_t kPpuWord = kLine, kSpuWord = kLine + 8, kHostWord = kLine + 16;
    constexpr int kRounds = 2000;
    std::memset(vm_base + kLine, 0, MFC_LINE);
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; i++) {
            for (;;) {
                // Noted before the load, so that a store landing between the load and the
                // store-conditional breaks the reservation instead of going unseen.
                ppu_resv_line_note(kPpuWord);
                uint32_t v = __builtin_bswap32(__atomic_load_n(reinterpret_cast<uint32_t*>(vm_base + kPpuWord), __ATOMIC_SEQ_CST));
                if (ppu_stwcx32(kPpuWord, v, v + 1)) break;
            }
        }
        spu_coh_ppu_resv_release();
    });
    for (uint32_t id = 0; id < 2; id++) {
        threads.emplace_back([&, id] {
            Spu spu(id);
            for (int i = 0; i < kRounds; i++) {
                // PUTLLC writes back the PPU and host words as GETLLAR found them. Succeeding
                // after another store would undo that update, so a failure means fetching the line
                // again and redoing the increment on the fresh copy.
                do {
                    spu.lockline(MFC_GETLLAR, kLine, 0x100);
                    uint32_t& w = spu.ls32(0x100 + 8);
                    w = __builtin_bswap32(__builtin_bswap32(w) + 1);
                } while (spu.lockline(MFC_PUTLLC, kLine, 0x100) != MFC_ATOMIC_PUTLLC_OK);
                mfc_dma_transfer(spu.ctx.get(), 0x200, kLine, MFC_LINE, MFC_GET);
            }
        });
    }
    threads.emplace_back([&] {
        // Counts up without reading, so a last store undone by a stale line shows as a final value
        // below 2000.
        for (uint32_t frame = 1; frame <= kRounds; frame++) hle_store_be32(kHostWord, frame);
    });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(vm_read32(kPpuWord), uint32_t{kRounds});
    EXPECT_EQ(vm_read32(kSpuWord), uint32_t{2 * kRounds});
    EXPECT_EQ(vm_read32(kHostWord), uint32_t{kRounds});
}

TEST(Coherency, StoresIntoUnmarkedLinesNeverTakeTheLock) {
    RUN_ISOLATED({}, [] {
        ISO_CHECK(vm_coh_bitmap == nullptr);
        spu_coh_lock();  // not re-entrant: a store that took it would hang here
        hle_store_be32(0x00500000, 1);
        vm_write32(0x00500004, 2);
        spu_coh_unlock();
        return vm_read32(0x00500000) == 1;
    });
}

TEST(Coherency, AStoreIntoAMarkedLineWaitsForTheLockHolder) {
    test_guest_memory();
    // Has to be built before the lock is taken: its constructor waits for a thread that needs that
    // same lock.
    Reserver other(0x00600000);
    std::atomic<int> released{0};
    spu_coh_lock();
    // The unlock comes from a different thread than the lock, as the main thread is by then stuck
    // inside its store.
    std::thread holder([&] {
        EXPECT_TRUE(test_wait_until([] { return spu_coh_lock_spinners() == 1; }));  // the store waits
        released = 1;
        spu_coh_unlock();
    });
    hle_store_be32(0x00600008, 1);
    EXPECT_EQ(released.load(), 1);
    holder.join();
    EXPECT_EQ(other.still_valid(), 0);
}

TEST(Coherency, BitmapLayoutIsOneBitPer128ByteLine) {
    test_guest_memory();
    // Here a >> 10 is byte 0x48D15, since one byte covers eight lines or 1 KiB, and (a >> 7) & 7
    // is bit 5. The next line, 0x12345700, has bit 6 of the same byte.
    uint32_t a = 0x12345680;
    spu_coh_lock();
    spu_coh_ppu_reserve(a);
    spu_coh_unlock();
    // The mark is checked after this release and still expected: giving up a reservation does not
    // clear its line's bit.
    spu_coh_ppu_resv_release();
    EXPECT_EQ(vm_coh_bitmap, spu_coh_bitmap_base());
    EXPECT_TRUE((spu_coh_bitmap_base()[a >> 10] >> ((a >> 7) & 7)) & 1);
    EXPECT_TRUE(spu_coh_line_reserved(a + 0x7F));
    EXPECT_FALSE(spu_coh_line_reserved(a + 0x80));
}

} // namespace
