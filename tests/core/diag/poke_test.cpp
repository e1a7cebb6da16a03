/*
 * Tests the tools that hold chosen guest memory at given values. The first two tests check parsing
 * of address and value pairs and of regions to keep. The table then starts the holders through
 * poke_loader_step, poke_addr_start or sampler_start and waits for their effects in guest memory,
 * since the writes come from other threads. Several cases close a page or aim past the top of the
 * guest space; there the holder must count one refusal, leave memory alone and, for a closed page,
 * resume once it opens.
 */
#include "diag_fixture.h"
#include "host/vm.h"
#include "src/core/diag/poke.h"
#include "src/core/diag/sampler.h"
#include "src/core/memory/page_close.h"
#include "src/core/memory/ppu_resv.h"

namespace {

struct PairsCase {
    const char* text;
    std::vector<std::pair<uint32_t, uint32_t>> want;
};

TEST(Poke, PairsParseAsTheLoaderReadsThem) {
    // Both numbers are hexadecimal, with or without 0x, and a space may replace the colon. A
    // missing value becomes 0, unreadable text gives one pair of zeros, and the ninth pair is
    // dropped because a list takes eight. The byte mask 0xFF turns 0x1FF into 0xFF.
    const PairsCase cases[] = {
        {"100:5,200:7", {{0x100, 5}, {0x200, 7}}},
        {"100 5", {{0x100, 5}}},
        {"100,200", {{0x100, 0}, {0x200, 0}}},
        {"0x10:0x1FF", {{0x10, 0xFF}}},
        {"1:1,2:2,3:3,4:4,5:5,6:6,7:7,8:8,9:9", {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}}},
        {"zz", {{0, 0}}},
        {"", {}},
    };
    for (const PairsCase& c : cases) {
        PokeList list{};
        // The trailing %c is filled in by the parser; the exact comparison after the loop shows
        // that it is a newline.
        std::string err = captured_stderr([&] { poke_parse_pairs(c.text, 0xFF, "[poke8] holding 0x%08X = 0x%02X%c", &list); });
        ASSERT_EQ(list.count, static_cast<int>(c.want.size())) << c.text;
        for (int i = 0; i < list.count; i++) {
            EXPECT_EQ(list.address[i], c.want[i].first) << c.text;
            EXPECT_EQ(list.value[i], c.want[i].second) << c.text;
        }
        // One line per stored pair, so a pair beyond the eighth must not be announced either.
        EXPECT_EQ(count_lines_with(err, "[poke8] holding 0x"), list.count) << c.text;
    }
    PokeList list{};
    // The full mask keeps the value whole: 1F4 stays 0x1F4, where the byte mask above would have
    // cut it to 0xF4.
    std::string err = captured_stderr([&] { poke_parse_pairs("10003104:1F4", 0xFFFFFFFF, "[poke] holding 0x%08X = 0x%X%c", &list); });
    EXPECT_EQ(err, "[poke] holding 0x10003104 = 0x1F4\n");
}

struct KeepCase {
    const char* text;
    bool ok;
    uint32_t address, length;
};

TEST(Poke, KeepRegionsStayInsideGuestMemory) {
    // The address is hexadecimal, while the length follows its prefix, so 010 is octal 8. Without
    // a length it is 4096. FFFFF000 plus 4096 ends exactly at 4 GB and passes; one byte higher
    // fails. A length of 0x100000001 must be refused before it is cut to 32 bits, where it would
    // look like 1.
    const KeepCase cases[] = {
        {"10003100", true, 0x10003100, 4096},
        {"10003100:0x40", true, 0x10003100, 0x40},
        {"10003100:010", true, 0x10003100, 8},
        {"10003100:0", false, 0, 0},
        {"FFFFF000", true, 0xFFFFF000, 4096},
        {"FFFFF001", false, 0, 0}, // past the 4 GB guest space
        {"0:0xFFFFFFFF", true, 0, 0xFFFFFFFF},
        {"0:0x100000000", false, 0, 0}, // a length its record cannot hold
        {"0:0x100000001", false, 0, 0},
    };
    for (const KeepCase& c : cases) {
        KeepRegion r{};
        bool ok = keep_parse(c.text, &r);
        EXPECT_EQ(ok, c.ok) << c.text;
        // A refused text promises nothing about the record, so its fields are compared only after
        // success.
        if (!ok) continue;
        EXPECT_EQ(r.address, c.address) << c.text;
        if (c.length) {
            EXPECT_EQ(r.length, c.length) << c.text;
        }
    }
}

constexpr uint32_t kArea = 0x00080000;
// A page closed as a stack's guard page is.
constexpr uint32_t kClosed = kArea + 0x1000;
bool close_page() {
    return vm_guard_pages_close(kClosed, HOST_WATCH_PAGE);
}
bool open_page() {
    return vm_guard_pages_reopen(kClosed, HOST_WATCH_PAGE);
}
// The loader's step with the page closed: `written` (the open target) and one refusal, then the
// closed target `held` once the page opens.
bool refused_until_open(bool (*written)(), bool (*held)()) {
    // The page is closed before the holder starts, so that its very first attempt on that target
    // meets a closed page.
    ISO_CHECK(close_page());
    poke_loader_step();
    // Both conditions must hold at the same time: the open target shows that the holder has run,
    // and the count shows that it refused the other one.
    ISO_CHECK(test_wait_until([written] { return written() && poke_refusals() == 1; }));
    ISO_CHECK(open_page());
    // No second loader step follows, so the value can arrive only from the holder that is already
    // running.
    return test_wait_until(held);
}

const IsolatedCase kThreadCases[] = {
    {"byte pokes wait for their delay, word pokes start at once",
     {{"PPU_POKE8", "80000:AB"}, {"PPU_POKE", "80004:12345678"}, {"PPU_POKE_AFTER_MS", "600000"}},
     [] {
         // Clears the byte target, so the check at the end can tell that the delay of 600000 ms,
         // ten minutes, still holds it back while the word poke is already active.
         vm_write32(kArea, 0);
         poke_loader_step();
         ISO_CHECK(test_wait_until([] { return vm_read32(kArea + 4) == 0x12345678; }));
         vm_write32(kArea + 4, 0);  // overwritten by the game: held again
         ISO_CHECK(test_wait_until([] { return vm_read32(kArea + 4) == 0x12345678; }));
         return vm_read8(kArea) == 0;
     },
     "^\\[poke8\\] holding 0x00080000 = 0xAB\n\\[poke\\] holding 0x00080004 = 0x12345678\n$"},
    {"a kept region is restored, the first eight restores logged",
     {{"PPU_KEEP_EA", "80100:8"}},
     [] {
         // Must come before the loader step, which takes the snapshot. The region is eight bytes,
         // so it covers this word and the one at +0x104.
         vm_write32(kArea + 0x100, 0x11111111);
         poke_loader_step();
         for (uint32_t n = 1; n <= 10; n++) {
             vm_write32(kArea + 0x104, n);
             // Waits for a restore before the next write. Without it, one restore could undo two
             // writes and the count would never reach ten, of which only eight are logged.
             ISO_CHECK(test_wait_until([n] { return keep_restores() >= n; }));
         }
         return vm_read32(kArea + 0x100) == 0x11111111 && vm_read32(kArea + 0x104) == 0;
     },
     "^\\[keep\\] snapshotting 0x00080100\\.\\.0x00080108 and restoring it\n(\\[keep\\] restored "
     "0x00080100\n){8}$"},
    {"a keep region beyond the guest space does nothing",
     {{"PPU_KEEP_EA", "FFFFFFF0:0x20"}},
     [] {
         poke_loader_step();
         return true;
     },
     "^$"},
    {"the forced word runs without the sampling profiler",
     {{"PPU_POKE_ADDR", "80400"}, {"PPU_POKE_VAL", "77"}},
     [] {
         // The environment holds only the poke settings and none for sampling, so this start must
         // bring up the forced word by itself, with the default period of 10 ms.
         sampler_start();
         return test_wait_until([] { return vm_read32(kArea + 0x400) == 0x77; });
     },
     "^\\[poke\\] writing 0x00000077 to guest 0x00080400 every 10ms \\(FABRICATED state\\)\n$"},
    {"the forced word breaks only reservations of exactly its address",
     {{"PPU_POKE_VAL", "C0DE"}, {"PPU_POKE_MS", "0"}},
     [] {
         // Static because the waiting lambda has no captures and because the registered addresses
         // must stay valid while the poking thread runs.
         static PpuContext exact = test_guest_context(1), near = test_guest_context(2);
         exact.reservation = kArea + 0x200;
         // Two bytes into the word that gets written. It must survive, because reservations are
         // compared by exact address and not by overlap.
         near.reservation = kArea + 0x202;
         ppu_resv_register_ctx(&exact);
         ppu_resv_register_ctx(&near);
         // The period is set to 0 but announced as 1 ms, so the setting is raised to at least
         // that.
         poke_addr_start(kArea + 0x200);
         ISO_CHECK(test_wait_until([] { return vm_read32(kArea + 0x200) == 0xC0DE; }));
         // Another thread clears this field, so it is read atomically; a plain read in a loop
         // could be kept in a register.
         ISO_CHECK(test_wait_until([] { return __atomic_load_n(&exact.reservation, __ATOMIC_RELAXED) == PPU_NO_RESERVATION; }));
         return near.reservation == kArea + 0x202;
     },
     "^\\[poke\\] writing 0x0000C0DE to guest 0x00080200 every 1ms \\(FABRICATED state\\)\n$"},
    // Every switch on a page the runtime closed: its refusal line, nothing written, no crash; the
    // target is held again once its page opens.
    {"byte pokes skip a closed page",
     {{"PPU_POKE8", "81000:AB,80000:CD"}},
     [] {
         // The closed target is listed first. The open one behind it must still be written, so a
         // refusal may not end the pass over the list.
         return refused_until_open([] { return vm_read8(kArea) == 0xCD; },
                                   [] { return vm_read8(kClosed) == 0xAB; });
     },
     "\\[poke8\\] holding 0x00081000 = 0xAB\n\\[poke8\\] holding 0x00080000 = 0xCD\n\\[poke8\\] "
     "\\[0x00081000\\] is closed\n$"},
    {"word pokes skip a closed page, also one a word reaches into",
     {{"PPU_POKE", "80FFE:11223344,80000:55"}},
     [] {
         // The word at 0x80FFE covers two bytes on each side of the page border. The refusal must
         // come before the first byte is written, which the zero halfword on the open side proves.
         return refused_until_open([] { return vm_read32(kArea) == 0x55 && vm_read16(kClosed - 2) == 0; },
                                   [] { return vm_read32(kClosed - 2) == 0x11223344; });
     },
     "\\[poke\\] \\[0x00080FFE\\] is closed\n$"},
    {"a keep region on a closed page is not snapshotted",
     {{"PPU_KEEP_EA", "80F00:0x200"}},
     [] {
         ISO_CHECK(close_page());
         poke_loader_step();
         // Read without waiting: the region runs from 0x80F00 to 0x81100 and is refused inside the
         // loader step, when the snapshot would be taken.
         ISO_CHECK(poke_refusals() == 1);
         return open_page();
     },
     "^\\[keep\\] \\[0x00080F00\\] is closed\n$"},
    {"a kept region whose page closes later is skipped until it opens",
     {{"PPU_KEEP_EA", "81000:8"}},
     [] {
         vm_write32(kClosed, 0x22222222);
         poke_loader_step();
         // Closed only after the loader step, so the snapshot with 0x22222222 exists and the
         // refusal concerns restoring.
         ISO_CHECK(close_page());
         ISO_CHECK(test_wait_until([] { return poke_refusals() == 1; }));
         ISO_CHECK(open_page());
         // Changes the word after the page has opened. Otherwise it would still equal the snapshot
         // and there would be nothing to restore.
         vm_write32(kClosed, 0);
         ISO_CHECK(test_wait_until([] { return keep_restores() >= 1; }));
         return vm_read32(kClosed) == 0x22222222;
     },
     "^\\[keep\\] snapshotting 0x00081000\\.\\.0x00081008 and restoring it\n\\[keep\\] \\[0x00081000\\] is "
     "closed\n"},
    // A word that would cross the top of the 4 GB space: the console's line for it, nothing written.
    {"word pokes refuse a word crossing the top of guest memory",
     {{"PPU_POKE", "FFFFFFFE:11223344,80000:66"}},
     [] {
         poke_loader_step();
         ISO_CHECK(test_wait_until([] { return vm_read32(kArea) == 0x66 && poke_refusals() == 1; }));
         // The first host byte behind the guest space must stay zero, and so must the two bytes
         // below the top. The write is refused whole, neither cut short nor wrapped to address 0.
         return vm_base[VM_GUEST_SPACE] == 0 && vm_read16(0xFFFFFFFE) == 0;
     },
     "\\[poke\\] \\[0xFFFFFFFE\\] runs past the top of guest memory \\(0x100000000\\)\n$"},
    {"the forced word refuses a word crossing the top of guest memory",
     {{"PPU_POKE_VAL", "99"}, {"PPU_POKE_MS", "1"}},
     [] {
         // Four bytes from 0xFFFFFFFD end at 0x100000001, one byte too far, which is the smallest
         // overrun a word can have.
         poke_addr_start(0xFFFFFFFD);
         ISO_CHECK(test_wait_until([] { return poke_refusals() == 1; }));
         return vm_base[VM_GUEST_SPACE] == 0 && vm_read8(0xFFFFFFFD) == 0;
     },
     "\\[poke\\] \\[0xFFFFFFFD\\] runs past the top of guest memory \\(0x100000000\\)\n$"},
    {"the forced word skips a closed page",
     {{"PPU_POKE_VAL", "99"}, {"PPU_POKE_MS", "1"}},
     [] {
         ISO_CHECK(close_page());
         poke_addr_start(kClosed);
         ISO_CHECK(test_wait_until([] { return poke_refusals() == 1; }));
         ISO_CHECK(open_page());
         // Waits for the same forced word to arrive after reopening, so the refusal must not have
         // ended its thread.
         return test_wait_until([] { return vm_read32(kClosed) == 0x99; });
     },
     "\\[poke\\] \\[0x00081000\\] is closed\n$"},
};

TEST(Poke, ThreadsHoldGuestMemory) {
    for (const IsolatedCase& c : kThreadCases) run_isolated_case(c);
}

} // namespace
