/*
 * Checks the guest memory watches that environment switches turn on, and the page guard armed on
 * an address, by what they print. A table entry holds a name, the switches, a body that loads and
 * stores guest memory and returns whether the values were right, and a pattern for the output. The
 * two tests pass the entries to run_isolated_case one at a time. A pattern that ends in $ also
 * rules out further lines, and "^$" demands silence.
 */
#include "diag_fixture.h"
#include "src/core/memory/vm_watch.h"

#include <thread>

namespace {

constexpr uint32_t kWord = 0x00030000;

const IsolatedCase kWatchCases[] = {
    {"read watch: the first 24 reads, then every 4096th",
     {{"PPU_RWATCH", "0x20000,4"}},
     [] {
         // 8192 reads give 26 lines: the first 24, then numbers 4096 and 8192. The two byte reads
         // that follow come long before the next multiple, 12288, so they print nothing whether or
         // not they fall in the range.
         for (int i = 0; i < 8192; i++)
             vm_read32(0x20000);
         vm_read8(0x20003);
         vm_read8(0x20004);
         return true;
     },
     "^(\\[rwatch\\] n=[0-9]+ read4 0x00020000 = 0x0 guest-fn=0x00000000\n){24}"
     "\\[rwatch\\] n=4096 read4 [^\n]*\n\\[rwatch\\] n=8192 read4 [^\n]*\n$"},
    {"read watch: the first read also dumps the guest stack",
     {{"PPU_RWATCH", "20010"}},
     [] {
         // The dump takes tid=2 from the current context, so it must be set before the reads. It
         // is a local object, so the pointer is withdrawn before the body returns.
         PpuContext ctx = test_guest_context(2);
         ppu_set_current_context(&ctx);
         // The switch gives 20010 without 0x or a length, and it is still read as hexadecimal.
         // This address lies 14 bytes above it and is reported as read number 1.
         vm_read16(0x2001E);
         vm_read16(0x20020);
         ppu_set_current_context(nullptr);
         return true;
     },
     "^\\[rwatch\\] n=1 read2 0x0002001E = 0x0 guest-fn=0x00000000\n\\[GSTACK:rw\\] sp=0x0FE00000 "
     "[^\n]*tid=2\n"},
    {"spin detector: one line at the 200000th repetition",
     {{"PPU_HOTREAD", "1"}},
     [] {
         vm_write32(kWord, 0x55);
         // 200001 reads are one read and 200000 repetitions of it, which is enough for the line.
         // The further 199999 must not add a second one.
         for (int i = 0; i < 200001 + 199999; i++)
             vm_read32(kWord);
         // Guest memory is big-endian, so the lowest byte of 0x00000055 is at offset 3. Byte reads
         // are reported under their own HOTREAD8 line.
         for (int i = 0; i < 200001; i++)
             vm_read8(kWord + 3);
         return true;
     },
     "^\\[HOTREAD\\] spinning on 0x00030000 \\(=0x00000055\\) guest cia=0x00000000 lr=0x00000000\n"
     "\\[HOTREAD8\\] spinning on 0x00030003 val=0x55 tid=[0-9]+ guest-fn=0x00000000\n$"},
    {"forced read returns the value without touching memory",
     {{"PPU_FORCE_READ_ADDR", "30010"}, {"PPU_FORCE_READ_VAL", "0x1234"}},
     [] {
         vm_write32(0x30010, 7);
         // The word read gives the forced value and the byte read its low byte, 0x34. The halfword
         // read is not forced: it finds the upper half of the stored 7, which is 0. The next word
         // is not affected.
         return vm_read32(0x30010) == 0x1234 && vm_read8(0x30010) == 0x34 && vm_read16(0x30010) == 0 &&
                vm_read32(0x30014) == 0;
     },
     "^$"},
    {"write window from an unaligned address",
     {{"PPU_WWATCH", "0x12345"}},
     [] {
         vm_write32(0x40000, 1); // the first store sets the window
         // The window is one 64-bit value with the start in the low half and the end in the high
         // half. 0x12345 is rounded down to 0x12340, and the end lies 32 bytes further.
         return vm_wwatch_window.load() == (0x12340ull | 0x12360ull << 32);
     },
     "^$"},
    {"write window: two lines, the cap line, then nothing",
     {{"PPU_WWATCH", "0x40000"}, {"PPU_WWATCH_MAX", "2"}},
     [] {
         // The five stores go to 0x40000 up to 0x40010, all inside the window. Two are printed,
         // the cap line appears once, and the rest add nothing.
         for (uint32_t i = 0; i < 5; i++)
             vm_write32(0x40000 + 4 * (i % 8), i);
         vm_write8(0x40020, 9); // outside the window
         return true;
     },
     "^\\[ww\\] 0x00040000 <- 0x0 \\(w4\\) guest-fn=0x00000000 lr=0x00000000 tid=0\n"
     "\\[ww\\] 0x00040004 <- 0x1 \\(w4\\) [^\n]*\n\\[ww\\] --- print cap 2 reached; further writes to this "
     "window are "
     "NOT shown \\(raise PPU_WWATCH_MAX, 0 = unlimited\\) ---\n$"},
    {"value watch within its range",
     {{"PPU_WVAL", "0x77"}, {"PPU_WVAL_LO", "0x50000"}, {"PPU_WVAL_HI", "0x50008"}},
     [] {
         // Four stores give two lines. The halfword at 0x50006 ends exactly at the upper limit and
         // counts; 0x50008 is the limit itself and does not, and 0x78 is another value.
         vm_write32(0x50000, 0x77);
         vm_write16(0x50006, 0x77);
         vm_write32(0x50008, 0x77);
         vm_write32(0x50000, 0x78);
         return true;
     },
     "^\\[wv\\] 0x00050000 <- 0x77 \\(w4\\) guest-fn=0x00000000\n\\[wv\\] 0x00050006 <- 0x77 \\(w2\\) "
     "[^\n]*\n$"},
    {"truncated word read back",
     {{"PT", "2A"}},
     [] {
         vm_write32(0x60000, 0x0000012A);
         // In big-endian order the 0x01 of 0x0000012A is at offset 2, so clearing that byte leaves
         // the watched value 0x2A.
         vm_write8(0x60002, 0); // 0x0000012A -> 0x0000002A
         vm_read32(0x60000);
         vm_read32(0x60000); // the entry went inactive
         vm_write32(0x60004, 0x0000012A);
         vm_write8(0x60006, 0);
         vm_write32(0x60004, 0x01000000); // a word store of 0x01000000 or more clears the entry
         // The value is 0x2A again, but it was stored as a whole word after the entry was cleared,
         // so the read that follows must not count as a hit.
         vm_write32(0x60004, 0x2A);
         vm_read32(0x60004);
         return true;
     },
     "^\\[PT-HIT\\] persistent trunc \\[0x00060000\\]=0x0000002A\n  TRUNCATED-BY:\n  READ-BACK-BY:\n$"},
};

TEST(MemoryWatch, SwitchesWriteTheirLines) {
    for (const IsolatedCase& c : kWatchCases)
        run_isolated_case(c);
}

// It lies 0x40 into its 4 KiB page, which leaves room on the same page for words outside the
// watched block.
constexpr uint32_t kGuarded = 0x00070040;
constexpr int kGuardWriters = 8;
constexpr uint32_t kGuardStores = 64;

// Threads at once on the guarded page, each its own word and the watched one: every store lands,
// whichever thread opened the page and whichever closed it again.
bool many_threads_write_the_guarded_page() {
    vm_guard_arm(kGuarded);
    std::thread writers[kGuardWriters];
    for (int w = 0; w < kGuardWriters; w++)
        writers[w] = std::thread([w] {
            // The page starts at 0x70000, so the writers own 0x70100 up to 0x7011C, all on the
            // guarded page and none shared.
            uint32_t own = (kGuarded & ~0xFFFu) + 0x100 + 4 * static_cast<uint32_t>(w);
            for (uint32_t i = 1; i <= kGuardStores; i++) {
                vm_write32(own, i);
                vm_write32(kGuarded, i);
            }
        });
    for (std::thread& t : writers)
        t.join();
    // Every writer's last store here is 64, so the watched word must end at 64 whichever thread
    // comes last. A smaller value would mean that a store was lost.
    bool ok = vm_read32(kGuarded) == kGuardStores;
    for (int w = 0; w < kGuardWriters; w++)
        ok = ok && vm_read32((kGuarded & ~0xFFFu) + 0x100 + 4 * static_cast<uint32_t>(w)) == kGuardStores;
    return ok;
}

const IsolatedCase kGuardCases[] = {
    {"a store outside the watched block: the WRITE line only; the page closes again",
     {},
     [] {
         vm_guard_arm(kGuarded);
         // Both stores must be printed. The second line is the proof that the page was closed
         // again after the first store, since an open page would let it pass unseen.
         vm_write32(kGuarded + 0x100, 5);
         vm_write32(kGuarded + 0x104, 6);
         return vm_read32(kGuarded + 0x100) == 5 && vm_read32(kGuarded + 0x104) == 6;
     },
     "^\\[GUARD\\] armed on guest 0x00070040 \\(host page (0x)?[0-9a-fA-F]+\\)\n"
     "(\\[GUARD\\] WRITE guest=0x0007014[04] from RIP rva=0x[0-9A-F]+ guest-fn=0x00000000\n){2}$"},
    {"the watched word: live context, registers, stacks; clearing it is reported",
     {},
     [] {
         PpuContext ctx = test_guest_context(3);
         ctx.gpr[3] = 0x33;
         ppu_set_current_context(&ctx);
         vm_guard_arm(kGuarded);
         // The first store leaves a non-zero word, so the next one changes 0x1234 to 0 and adds
         // the CLEARED lines with the old value. The r3 in the expected text is the 0x33 set
         // above.
         vm_write32(kGuarded, 0x1234);
         vm_write32(kGuarded, 0);
         ppu_set_current_context(nullptr);
         return vm_read32(kGuarded) == 0;
     },
     "^\\[GUARD\\] armed on guest 0x00070040 [^\n]*\n"
     "\\[GUARD\\] WRITE guest=0x00070040 from RIP rva=0x[0-9A-F]+ guest-fn=0x00000000  <<< watched addr!\n"
     "\\[GUARD\\]   live ctx r3=0x00000033 r4=0x00000000 r5=0x00000000 r6=0x00000000 r30=0x00000000 "
     "r31=0x00000000 lr=0x00000000\n\\[GUARD\\]   r0 : 00000000 0FE00000 00C0FFEE 00000033[^\n]*\n"
     "\\[GUARD\\]   r8 : [^\n]*\n\\[GUARD\\]   r16: [^\n]*\n\\[GUARD\\]   r24: [^\n]*\n"
     "\\[GCS:guard-clear\\] host rva:[^\n]*\n\\[GCS:guard-clear\\] host-bt->guest:\n"
     "\\[GUARD\\] WRITE guest=0x00070040 [^\n]*watched addr!\n\\[GUARD\\]   live ctx r3=0x00000033 [^\n]*\n"
     "\\[GUARD\\] CLEARED 0x00070040: 0x00001234 -> 0\n"
     "\\[GUARD\\]   live ctx r3=0x00000033 r4=0x00000000 r5=0x00000000 r6=0x00000000 r30=0x00000000 "
     "r31=0x00000000\n"
     "\\[GCS:guard-zeroed\\] host rva:[^\n]*\n\\[GCS:guard-zeroed\\] host-bt->guest:\n$"},
    {"the window arms the guard after the first non-zero store",
     {{"PPU_WWATCH", "70040"}, {"PPU_WW_GUARD", "1"}, {"PPU_WWATCH_MAX", "1"}},
     [] {
         // A zero store does not arm the guard. The 7 arms it once it is stored, which makes the 8
         // the first store that the guard itself catches.
         vm_write32(kGuarded, 0);
         vm_write32(kGuarded, 7);
         vm_write32(kGuarded, 8);
         return vm_read32(kGuarded) == 8;
     },
     "\\[GUARD\\] arming after first set of 0x00070040 = 0x7\n\\[GUARD\\] armed on guest 0x00070040 [^\n]*\n"
     ".*\\[GUARD\\] WRITE guest=0x00070040 .*watched addr!\n"},
    {"many threads write its page at once: every store lands",
     {},
     many_threads_write_the_guarded_page,
     "^\\[GUARD\\] armed on guest 0x00070040 [^\n]*\n(\\[GUARD\\] WRITE guest=0x000701[0-9A-F]{2} from RIP |"
     "\\[GUARD\\] WRITE guest=0x00070040 from RIP |\\[GUARD\\]   |\\[GCS:guard-clear\\] )"},
};

TEST(MemoryWatch, GuardReportsEveryWriteToItsPage) {
    for (const IsolatedCase& c : kGuardCases)
        run_isolated_case(c);
}

} // namespace
