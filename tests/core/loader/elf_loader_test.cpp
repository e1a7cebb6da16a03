/*
 * Builds small ELF images in memory, loads them into guest memory and checks the returned entry,
 * the bytes that arrived, the fields of ppu_elf and the messages on standard error. An image goes
 * from load_at through image_with or loadable to write_temp, and load hands the file to
 * ppu_load_elf; load_saying also captures the messages. Guest memory and ppu_elf are shared by the
 * loads within a test, so several tests plant known words first to tell new contents from old. One
 * test passes the bytes to ppu_load_elf_memory instead and expects the same result.
 */
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "host/vm.h"
#include "src/core/loader/elf_loader.h"
#include "test_support.h"
#include "title/image/elf_writer.h"

using title::ElfImage;
using title::ElfSegment;

namespace {

constexpr uint64_t kEntry = 0x00447690;
// The segment that holds the entry descriptor; every image that is to load carries it first.
constexpr uint64_t kEntryVaddr = 0x00440000, kEntryEnd = 0x00448000;

// The address comes first here and the file offset second, while ElfSegment takes them the other
// way round. All are plain integers, so a swapped pair compiles without a warning.
ElfSegment load_at(uint64_t vaddr, uint64_t offset, uint64_t filesz, uint64_t memsz) {
    return {title::ELF_PT_LOAD, offset, vaddr, filesz, memsz, 6};
}
// Just 0x10 bytes come from the file. The descriptor lies 0x7690 into the segment, in the
// zero-filled tail, so a successful load is recognised by the returned address kEntry and not by
// what the descriptor holds.
const ElfSegment kEntrySegment = load_at(kEntryVaddr, 0x1000, 0x10, kEntryEnd - kEntryVaddr);

// A file of `size` bytes with a header and the given program headers; segment data reads 0xAB.
ElfImage image_with(std::vector<ElfSegment> segments, size_t size = 0x3000) {
    ElfImage image;
    // The fill comes before the headers, which overwrite its start. Most segments take their data
    // from offset 0x1000, past the headers, so their copied words read 0xABABABAB.
    image.bytes.assign(size, 0xAB);
    title::elf_write_headers(&image, kEntry, segments.data(), static_cast<int>(segments.size()));
    return image;
}
ElfImage loadable(std::vector<ElfSegment> segments, size_t size = 0x3000) {
    // Going in first makes the entry segment number 0, so the caller's first segment is "segment
    // 1" in the loader's messages. It also uses up one of the 64 segments that are loaded.
    segments.insert(segments.begin(), kEntrySegment);
    return image_with(segments, size);
}

std::string temp_path(const char* what) {
    // ctest runs each case in its own process, side by side: one file per case.
    return testing::TempDir() + "elf_loader_" + testing::UnitTest::GetInstance()->current_test_info()->name() + what;
}

// The path depends on the running test alone, so a second call in the same test replaces the image
// of the first. The file is closed before the path is returned, which flushes the bytes for the
// loader to read.
std::string write_temp(const ElfImage& image) {
    std::string path = temp_path(".elf");
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(image.bytes.data(), 1, image.bytes.size(), f);
    std::fclose(f);
    return path;
}

// The temporary path string lives until the end of the full expression, so its c_str() stays valid
// throughout the call.
uint32_t load(const ElfImage& image) { return ppu_load_elf(write_temp(image).c_str()); }

// Loads and returns what the loader said on standard error.
std::string load_saying(const ElfImage& image, uint32_t* entry) {
    // GoogleTest allows one capture of standard error at a time, so this must not be called while
    // the caller has one open.
    testing::internal::CaptureStderr();
    *entry = load(image);
    return testing::internal::GetCapturedStderr();
}

class ElfLoader : public testing::Test {
  protected:
    void SetUp() override { test_guest_memory(); }
};

TEST_F(ElfLoader, HeadersThatAreNotA64BitBigEndianElfFail) {
    struct Case {
        const char* what;
        size_t at;
        uint8_t byte;
        size_t truncate_to;
    } const cases[] = {
        {"bad magic", 1, 'X', 0}, {"32-bit class", 4, 1, 0}, {"little-endian", 5, 1, 0}, {"63 bytes", 0, 0x7F, 63},
    };
    // Each case spoils one byte of an image that would otherwise load. "63 bytes" writes back the
    // first magic byte unchanged, so its one defect is the length, a byte short of the 64-byte ELF
    // header.
    for (const Case& c : cases) {
        ElfImage image = loadable({});
        image.bytes[c.at] = c.byte;
        if (c.truncate_to) image.bytes.resize(c.truncate_to);
        uint32_t entry;
        EXPECT_NE(load_saying(image, &entry).find("[ppu] not a 64-bit big-endian ELF\n"), std::string::npos) << c.what;
        EXPECT_EQ(entry, 0u) << c.what;
    }
}

TEST_F(ElfLoader, FilesThatCannotBeReadAreRefusedWithTheReason) {
    std::string folder = temp_path("_folder"), big = temp_path("_big.elf");
    std::filesystem::create_directories(folder);
    {
        // Opening for writing and closing leaves an empty file, which is then stretched to one
        // byte over the limit: 0x7FFFFFFF + 1 = 0x80000000, the size the message names.
        std::FILE* f = std::fopen(big.c_str(), "wb");
        std::fclose(f);
    }
    test_stretch_file(big, PPU_MAX_ELF_SIZE + 1);
    struct Case {
        std::string path;
        const char* reason;
    } const cases[] = {
        {temp_path("_missing.elf"), ": "},
        {folder, ": not a regular file\n"},
        {big, ": too large (0x80000000 bytes, at most 0x7FFFFFFF)\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(ppu_load_elf(c.path.c_str()), 0u) << c.path;
        std::string err = testing::internal::GetCapturedStderr();
        // The two lines must follow each other directly. For the missing file just the colon after
        // the path is checked, not the wording behind it.
        EXPECT_NE(err.find("[ppu] cannot open " + c.path + "\n[ppu] " + c.path + c.reason), std::string::npos) << err;
    }
    std::filesystem::remove(big);
}

TEST_F(ElfLoader, AnEntryDescriptorOutsideEveryLoadedSegmentFailsTheLoad) {
    // The descriptor takes 8 bytes, 0x7690 into the segment. A memory size of 0x7694 holds half of
    // it and is refused, while 0x7698 holds it exactly and loads. Of the others, 0x2000 + 0x2000
    // passes the 0x3000-byte file, and 0xFFFF0000 + 0x20000 passes 4 GB.
    struct Case {
        const char* what;
        std::vector<ElfSegment> segments;
        uint32_t entry;
    } const cases[] = {
        {"no segments at all", {}, 0},
        {"its segment runs past the file", {load_at(kEntryVaddr, 0x2000, 0x2000, 0x8000)}, 0},
        {"its segment lies beyond guest memory", {load_at(0xFFFF0000, 0x1000, 0x10, 0x20000)}, 0},
        {"it straddles its segment's end", {load_at(kEntryVaddr, 0x1000, 0x10, kEntry + 4 - kEntryVaddr)}, 0},
        {"it lies in the zero-filled tail", {load_at(kEntryVaddr, 0x1000, 0x10, kEntry + 8 - kEntryVaddr)}, kEntry},
    };
    for (const Case& c : cases) {
        uint32_t entry;
        // image_with and not loadable, because the entry segment that loadable adds would cover
        // the descriptor in every case.
        std::string err = load_saying(image_with(c.segments), &entry);
        EXPECT_EQ(entry, c.entry) << c.what;
        // Compares two truths: the refusal must be printed when the entry is 0 and must be absent
        // when it is not.
        EXPECT_EQ(err.find("[ppu] entry OPD 0x00447690 lies in no loaded segment, refused\n") != std::string::npos,
                  c.entry == 0)
            << c.what << "\n" << err;
    }
}

TEST_F(ElfLoader, SegmentsAreCopiedAndTheirTailsReadZero) {
    // Both words lie in the tail, which runs from 0x00E00010 to 0x00E30000. This one shares its
    // page with the copied bytes. Without these values, zeroes read afterwards would not prove
    // that the loader cleared anything.
    vm_write32(0x00E00FFC, 0xFFFFFFFF);
    vm_write32(0x00E20000, 0xFFFFFFFF);  // whole pages in the tail
    EXPECT_EQ(load(loadable({load_at(0x00E00000, 0x1000, 0x10, 0x30000)})), kEntry);
    EXPECT_EQ(vm_read32(0x00E00000), 0xABABABABu);
    EXPECT_EQ(vm_read32(0x00E0000C), 0xABABABABu);
    EXPECT_EQ(vm_read32(0x00E00010), 0u);
    EXPECT_EQ(vm_read32(0x00E00FFC), 0u);
    EXPECT_EQ(vm_read32(0x00E20000), 0u);
    EXPECT_EQ(ppu_elf.highest_segment_end, 0x00E30000u);
}

TEST_F(ElfLoader, AHugeZeroFilledTailTouchesNoFreshPage) {
    // 12 KB of file declaring 3.75 GB of memory: the tail is left to read zero as it already does.
    EXPECT_EQ(load(loadable({load_at(0x01000000, 0x1000, 0x10, 0xEF000000)})), kEntry);
    EXPECT_EQ(vm_read32(0x01000000), 0xABABABABu);
    // These pages lie inside the tail, which ends at 0x01000000 + 0xEF000000 = 0xF0000000. They
    // are checked before the read of 0x80000000 below, since that read touches a page itself.
    for (uint64_t page : {0x08000000ull, 0x80000000ull, 0xEFFF0000ull})
        EXPECT_FALSE(host_vm_is_committed(vm_base + page)) << std::hex << page;
    EXPECT_EQ(vm_read32(0x80000000), 0u);
}

TEST_F(ElfLoader, DamagedSegmentsAreSkippedAndNeverWriteOutsideGuestMemory) {
    // Two cases would pass a check that adds without minding overflow. The huge file size gives
    // 0x1000 + (2^64 - 0x11), which wraps to 0xFEF and seems to lie within the file. The wrapping
    // memory size gives an end of 0x00E0FEFF, below the segment's own start.
    struct Case {
        const char* what;
        ElfSegment segment;
        // A segment whose file range is bad still counts with its declared memory, as in
        // 0x00E10000 + 0x200 = 0x00E10200. One whose memory range is bad does not count, which
        // leaves the end of the entry segment.
        uint64_t highest_end;
    } const cases[] = {
        {"file range past the end", load_at(0x00E10000, 0x2F00, 0x200, 0x200), 0x00E10200},
        {"offset past the end", load_at(0x00E10000, 0x10000, 0x10, 0x10), 0x00E10010},
        {"huge file size", load_at(0x00E10000, 0x1000, ~0ull - 0x10, 0x10), 0x00E10010},
        {"memory past the top of guest memory", load_at(0xFFFFF000, 0x1000, 0x10, 0x2000), kEntryEnd},
        {"address beyond 32 bits", load_at(0x100000000ull, 0x1000, 0x10, 0x10), kEntryEnd},
        {"wrapping memory size", load_at(0x00E10000, 0x1000, 0x10, ~0ull - 0x100), kEntryEnd},
    };
    for (const Case& c : cases) {
        // Written anew for each case, so a partial copy or a cleared tail at this address would
        // show.
        vm_write32(0x00E10000, 0x11111111);
        EXPECT_EQ(load(loadable({c.segment})), kEntry) << c.what;
        EXPECT_EQ(vm_read32(0x00E10000), 0x11111111u) << c.what;
        EXPECT_EQ(ppu_elf.highest_segment_end, c.highest_end) << c.what;
    }
}

TEST_F(ElfLoader, FileSizeLargerThanMemorySizeCopiesOnlyTheMemorySize) {
    vm_write32(0x00E20010, 0x22222222);
    // The copy stops after 0x10 bytes, so the word at 0x00E20010 keeps its value. A TLS template
    // with the same mismatch is dropped instead.
    load(loadable({load_at(0x00E20000, 0x1000, 0x100, 0x10)}));
    EXPECT_EQ(vm_read32(0x00E2000C), 0xABABABABu);
    EXPECT_EQ(vm_read32(0x00E20010), 0x22222222u);
}

TEST_F(ElfLoader, ProgramHeaderTableStopsAtTheLastCompleteHeader) {
    ElfImage image = image_with({load_at(kEntryVaddr, 0x80, 4, kEntryEnd - kEntryVaddr),
                                 load_at(0x00E30000, 0x80, 4, 4), load_at(0x00E31000, 0x80, 4, 4)});
    // Leaves 206 bytes: the ELF header, two whole program headers and 30 bytes of the third,
    // though the header still counts three. Segment data sits at 0x80 so that it stays inside the
    // shortened file; the usual 0x1000 would be past its end.
    image.bytes.resize(64 + 2 * 56 + 30);
    EXPECT_EQ(load(image), kEntry);
    EXPECT_EQ(ppu_elf.highest_segment_end, 0x00E30004u);  // the third header, cut short, was not read
}

TEST_F(ElfLoader, ProgramHeaderEntriesSmallerThanAHeaderAreRefused) {
    for (uint16_t size : {0, 1, 55}) {
        ElfImage image = loadable({});
        // Offset 54 holds the size of a program header entry and 56 their count. With a size of 0
        // every one of the 65,535 entries would be the first header again, and with 1 or 55 they
        // would overlap.
        image.put16(54, size);
        image.put16(56, 0xFFFF);
        uint32_t entry;
        std::string err = load_saying(image, &entry);
        EXPECT_EQ(entry, 0u) << size;
        EXPECT_NE(err.find("[ppu] program header entry size " + std::to_string(size) + " is below 56, refused\n"),
                  std::string::npos)
            << err;
    }
}

TEST_F(ElfLoader, OnlyTheFirst64SegmentsAreLoaded) {
    std::vector<ElfSegment> segments;
    // With the entry segment this makes 71 program headers, which end at 64 + 71 * 56 = 4040, just
    // below the data at 0x1000. The 64 that load are the entry segment and i = 0 to 62.
    for (uint64_t i = 0; i < 70; i++) segments.push_back(load_at(0x01000000 + i * 0x1000, 0x1000, 4, 4));
    uint32_t entry;
    std::string err = load_saying(loadable(segments, 0x2000), &entry);
    EXPECT_EQ(entry, kEntry);
    EXPECT_NE(err.find("[ppu] loaded 64 PT_LOAD segments"), std::string::npos) << err;
    // Seven segments are skipped, but one line reports them all.
    EXPECT_EQ(count_lines_with(err, "PT_LOAD segments skipped: more than 64"), 1);
    EXPECT_EQ(vm_read32(0x01000000 + 62 * 0x1000), 0xABABABABu);
    EXPECT_EQ(ppu_elf.highest_segment_end, 0x01000000u + 69 * 0x1000 + 4);  // skipped ones count too
}

TEST_F(ElfLoader, TheArgumentBlockMustFitBelowTheTopOfGuestMemory) {
    struct Case {
        uint64_t segment_end;
        bool loads;
    } const cases[] = {{0xFFFE0000, true}, {0xFFFF0001, false}, {0x100000000ull, false}};
    // The block starts at the segment end rounded up to 64 KB. 0xFFFE0000 stays as it is and
    // leaves room, while 0xFFFF0001 rounds up to 0x100000000, where nothing fits.
    // highest_segment_end is set even when the load is refused.
    for (const Case& c : cases) {
        uint32_t entry;
        std::string err = load_saying(loadable({load_at(c.segment_end - 0x1000, 0x1000, 0x10, 0x1000)}), &entry);
        EXPECT_EQ(ppu_elf.highest_segment_end, c.segment_end);
        EXPECT_EQ(entry, c.loads ? kEntry : 0u) << std::hex << c.segment_end;
        EXPECT_EQ(err.find("does not fit below 0x100000000\n") == std::string::npos, c.loads) << err;
    }
}

// The block starts above the segments, past every range the runtime owns that it would overlap.
TEST_F(ElfLoader, TheArgumentBlockGoesPastTheRangesTheRuntimeOwns) {
    constexpr const char* kPastStacks =
        "[ppu] argument block 0xE0000000+0x44 would overlap the raw SPU windows, placed at 0xE0600000\n";
    // A segment that ends exactly where an owned range begins does not overlap it, but the block
    // that starts there does, hence the null segment lines at 0xD0000000, 0x10F00000 and
    // 0x0D800000. An end inside a range is rounded up first: 0x10F08000 puts the block at
    // 0x10F10000, and from there it moves to 0x11000000.
    struct Case {
        uint64_t segment_end;
        const char* segment_line; // null: the segment overlaps nothing of the runtime's
        const char* moves;
    } const cases[] = {
        {0xD0000000, nullptr, "would overlap the lv2 stack area, placed at 0xE0000000\n"},
        {0xD0010000,
         "[ppu] segment 1 vaddr 0xD000F000+0x1000 overlaps the lv2 stack area: the runtime's use there "
         "overwrites it\n",
         "[ppu] argument block 0xD0010000+0x44 would overlap the lv2 stack area, placed at 0xE0000000\n"},
        {0xE0040000,
         "[ppu] segment 1 vaddr 0xE003F000+0x1000 overlaps the raw SPU windows: the runtime's use "
         "there overwrites it\n",
         "[ppu] argument block 0xE0040000+0x44 would overlap the raw SPU windows, placed at 0xE0600000\n"},
        {0x10F00000, nullptr,
         "[ppu] argument block 0x10F00000+0x44 would overlap the TLS window, placed at 0x11000000\n"},
        {0x10F08000,
         "[ppu] segment 1 vaddr 0x10F07000+0x1000 overlaps the TLS window: the runtime's use there "
         "overwrites it\n",
         "[ppu] argument block 0x10F10000+0x44 would overlap the TLS window, placed at 0x11000000\n"},
        {0x0D800000, nullptr,
         "[ppu] argument block 0xD800000+0x44 would overlap the SPU image staging area, placed at "
         "0xE000000\n"},
        {0x0D810000,
         "[ppu] segment 1 vaddr 0xD80F000+0x1000 overlaps the SPU image staging area: the runtime's use "
         "there overwrites it\n",
         "[ppu] argument block 0xD810000+0x44 would overlap the SPU image staging area, placed at "
         "0xE000000\n"},
        {0x00E00000, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        uint32_t entry;
        std::string err =
            load_saying(loadable({load_at(c.segment_end - 0x1000, 0x1000, 0x10, 0x1000)}), &entry);
        EXPECT_EQ(entry, kEntry) << err;
        // Counts the segment lines alone, because the lines about the block say "would overlap
        // the", without the s.
        EXPECT_EQ(count_lines_with(err, "overlaps the"), c.segment_line ? 1 : 0) << err;
        if (c.segment_line) {
            EXPECT_NE(err.find(c.segment_line), std::string::npos) << err;
        }
        // A block that leaves the stack area lands at 0xE0000000, the start of the raw SPU
        // windows, and has to move again. Ends from 0xD0000000 up to 0xE0000000 therefore give two
        // lines, and the other moves give one.
        EXPECT_EQ(count_lines_with(err, "[ppu] argument block"),
                  c.moves ? (c.segment_end >= 0xD0000000 && c.segment_end < 0xE0000000 ? 2 : 1) : 0)
            << err;
        if (c.moves) {
            EXPECT_NE(err.find(c.moves), std::string::npos) << err;
        }
        if (c.moves && c.segment_end < 0xE0000000 && c.segment_end >= 0xD0000000) {
            EXPECT_NE(err.find(kPastStacks), std::string::npos) << err;
        }
    }
}

// In a smaller guest memory an owned range may push the block past the top: the image is refused
// with the reason, as a block that does not fit below 4 GB is.
TEST_F(ElfLoader, AnArgumentBlockPushedPastTheTopOfGuestMemoryIsRefused) {
    // Each refused case sets the guest size to the very address the block is moved to. With
    // 0xE0610000 there are 64 KB above 0xE0600000, enough for the 0x44 bytes, so that image loads.
    struct Case {
        uint32_t vm_size;
        uint64_t segment_end;
        const char* refusal; // null: it loads
    } const cases[] = {
        {0xE0000000, 0xD0000000, "[ppu] argument block 0xE0000000+0x44 does not fit below 0xE0000000\n"},
        {0xE0600000, 0xE0040000, "[ppu] argument block 0xE0600000+0x44 does not fit below 0xE0600000\n"},
        {0xE0610000, 0xE0040000, nullptr},
        {0x11000000, 0x10F00000, "[ppu] argument block 0x11000000+0x44 does not fit below 0x11000000\n"},
        {0x0E000000, 0x0D800000, "[ppu] argument block 0xE000000+0x44 does not fit below 0xE000000\n"},
    };
    for (const Case& c : cases) {
        vm_set_guest_size(c.vm_size);
        uint32_t entry;
        std::string err =
            load_saying(loadable({load_at(c.segment_end - 0x1000, 0x1000, 0x10, 0x1000)}), &entry);
        // Set back straight after the load, so that the small size does not reach the next case or
        // the next test.
        vm_set_guest_size(0);
        EXPECT_EQ(entry, c.refusal ? 0u : kEntry) << std::hex << c.vm_size << " " << err;
        EXPECT_EQ(count_lines_with(err, "does not fit below"), c.refusal ? 1 : 0) << err;
        if (c.refusal) {
            EXPECT_NE(err.find(c.refusal), std::string::npos) << err;
        }
    }
}

// One line per segment, naming every owned range it covers; the segment still loads.
TEST_F(ElfLoader, ASegmentOverRangesTheRuntimeOwnsLoadsWithOneLine) {
    uint32_t entry;
    // The segment runs from 0x10000000 to 0xF0000000. The SPU image staging area ends at
    // 0x0E000000, below its start, and so is not named.
    std::string err = load_saying(loadable({load_at(0x10000000, 0x1000, 0x10, 0xE0000000)}), &entry);
    EXPECT_EQ(entry, kEntry);
    EXPECT_EQ(count_lines_with(err, "overlaps the"), 1) << err;
    EXPECT_NE(
        err.find(
            "[ppu] segment 1 vaddr 0x10000000+0xE0000000 overlaps the TLS window, the lv2 stack area, the "
            "raw SPU windows: the runtime's use there overwrites it\n"),
        std::string::npos)
        << err;
    EXPECT_EQ(vm_read32(0x10000000), 0xABABABABu);
}

TEST_F(ElfLoader, ProcessParametersAndTls) {
    struct Case {
        int32_t priority;
        // Priorities from -512 to 3071 are kept. One step outside at either end, -513 or 3072,
        // gives 1001 instead, and the load goes on.
        int32_t kept;
    } const cases[] = {{1001, 1001}, {-512, -512}, {3071, 3071}, {3072, 1001}, {-513, 1001}};
    for (const Case& c : cases) {
        ElfImage image = loadable({{title::ELF_PT_PROC_PARAM, 0x1000, 0x10002000, 0x20, 0x20, 4},
                                   {title::ELF_PT_TLS, 0x1100, 0x10001000, 0x10, 0x80, 4}});
        // The parameter block starts at file offset 0x1000: its magic is at +4, the SDK version at
        // +0xC and the priority at +0x10. The rest keeps the 0xAB fill.
        image.put32(0x1004, 0x13BCC5F6);
        image.put32(0x100C, 0x00370001);
        image.put32(0x1010, static_cast<uint32_t>(c.priority));
        load(image);
        EXPECT_EQ(ppu_elf.sdk_version, 0x00370001u);
        EXPECT_EQ(ppu_elf.primary_priority, c.kept) << c.priority;
        EXPECT_EQ(ppu_elf.tls_vaddr, 0x10001000u);
        EXPECT_EQ(ppu_elf.tls_filesz, 0x10u);
        EXPECT_EQ(ppu_elf.tls_memsz, 0x80u);
    }
    // Nothing is patched in here, so the magic reads 0xABABABAB. The loads above left 0x00370001
    // in ppu_elf, so finding the default also shows that the old version does not linger.
    ElfImage bad_magic = loadable({{title::ELF_PT_PROC_PARAM, 0x1000, 0x10002000, 0x20, 0x20, 4}});
    load(bad_magic);
    EXPECT_EQ(ppu_elf.sdk_version, PPU_DEFAULT_SDK_VERSION);
}

TEST_F(ElfLoader, TlsTemplatesThatCannotServeAreDroppedWithTheReason) {
    struct Case {
        // The memory size may be at most 0xF9000. 0x100000010 would pass as 0x10 if it were cut to
        // 32 bits. The overlap check uses the file size: 0xCFFFFFF8 + 0x10 reaches 8 bytes into
        // the stack area and is dropped, while 0xCFFFFFF0 + 0x10 ends exactly at its start and
        // stays, even though its 0x80 bytes of memory size would reach further.
        uint64_t vaddr, filesz, memsz;
        const char* reason;
    } const cases[] = {
        {0x10001000, 0x10, 0xFFFF9000, "its memory size does not fit the TLS window"},
        {0x10001000, 0x10, 0x100000010ull, "its memory size does not fit the TLS window"},
        {0x10001000, 0x10, 0xF9001, "its memory size does not fit the TLS window"},
        {0x10001000, 0x81, 0x80, "its file size exceeds its memory size"},
        {0xFFFFFFF0, 0x20, 0x40, "its file image lies outside guest memory"},
        {0x10001000, 0x10, 0xF9000, nullptr},
        // Ranges the runtime cuts up: stack guard pages, TLS blocks and device registers land there.
        {0xD0000000, 0x10, 0x80, "its file image overlaps the lv2 stack area"},
        {0xCFFFFFF8, 0x10, 0x80, "its file image overlaps the lv2 stack area"},
        {0xDFFFFFF0, 0x10, 0x80, "its file image overlaps the lv2 stack area"},
        {0xE0040000, 0x10, 0x80, "its file image overlaps the raw SPU windows"},
        {0x10F00000, 0x10, 0x80, "its file image overlaps the TLS window"},
        {0x10EFFFF8, 0x10, 0x80, "its file image overlaps the TLS window"},
        {0x0D7FFFF8, 0x10, 0x80, "its file image overlaps the SPU image staging area"},
        {0x0DFFFFF0, 0x10, 0x80, "its file image overlaps the SPU image staging area"},
        {0x0E000000, 0x10, 0x80, nullptr},
        {0xCFFFFFF0, 0x10, 0x80, nullptr},
        {0xD0000000, 0, 0x80, nullptr}, // no file image to copy
        {0xE0600000, 0x10, 0x80, nullptr},
    };
    for (const Case& c : cases) {
        uint32_t entry;
        std::string err = load_saying(loadable({{title::ELF_PT_TLS, 0x1100, c.vaddr, c.filesz, c.memsz, 4}}), &entry);
        EXPECT_EQ(entry, kEntry);
        // Where no reason is expected the bare prefix is searched for, so a drop for whatever
        // reason fails the case. A dropped template does not stop the load; it leaves tls_memsz at
        // 0.
        std::string dropped = std::string("[ppu] PT_TLS template dropped: ") + (c.reason ? c.reason : "");
        EXPECT_EQ(err.find(dropped) != std::string::npos, c.reason != nullptr) << err;
        EXPECT_EQ(ppu_elf.tls_memsz, c.reason ? 0u : static_cast<uint32_t>(c.memsz)) << err;
    }
}

TEST_F(ElfLoader, BytesInMemoryLoadAsTheSameFileDoes) {
    ElfImage image = loadable({load_at(0x00E40000, 0x1000, 0x800, 0x2000)});
    // Varying bytes catch data copied from the wrong offset, which the uniform 0xAB fill would
    // hide. As 7 is odd, 256 bytes in a row are all different.
    for (size_t i = 0x1000; i < 0x1800; i++) image.bytes[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(load(image), kEntry);
    std::vector<uint8_t> from_file(vm_base + 0x00E40000, vm_base + 0x00E42000);
    // Cleared so that the bytes compared below must come from the second load. The comparison
    // covers all 0x2000 bytes, the 0x800 from the file and the tail behind them.
    host_vm_zero(vm_base + 0x00E40000, 0x2000);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ppu_load_elf_memory(image.bytes.data(), image.bytes.size()), kEntry);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[ppu] loaded 2 PT_LOAD segments, entry OPD 0x00447690\n"),
              std::string::npos);
    EXPECT_EQ(std::vector<uint8_t>(vm_base + 0x00E40000, vm_base + 0x00E42000), from_file);
    EXPECT_EQ(ppu_elf.highest_segment_end, 0x00E42000u);
}

// Images that no longer start the program (they are no known build of the game) still load.
TEST_F(ElfLoader, ImagesOfNoKnownBuildStillLoad) {
    // 1.5 GB, large but below the loader's limit of 0x7FFFFFFF bytes.
    constexpr uint64_t kStretched = 0x60000000;
    ElfImage big = loadable({});
    std::string path = write_temp(big);
    test_stretch_file(path, kStretched);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ppu_load_elf(path.c_str()), kEntry);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[ppu] loaded 1 PT_LOAD segments, entry OPD 0x00447690\n"), std::string::npos) << err;
    std::filesystem::remove(path);

    // 65,535 program headers, each loading the whole file again; the entry lies among the headers.
    constexpr uint32_t kCount = 0xFFFF, kVaddr = 0x00010000;
    ElfImage many;
    // 64 + 56 * 65,535 = 3,670,024 bytes, all of it headers. The one segment starts at file offset
    // 0, so the first program header is loaded at kVaddr + 0x40, and that address serves as the
    // entry.
    many.bytes.assign(title::ELF_PHDR_OFFSET + uint64_t{title::ELF_PHDR_SIZE} * kCount, 0);
    const ElfSegment whole = load_at(kVaddr, 0, many.bytes.size(), 0x04000000);
    title::elf_write_headers(&many, kVaddr + title::ELF_PHDR_OFFSET, &whole, 1);
    // The headers were written for one segment, so the count is raised afterwards. The loop then
    // copies the first program header over all the later ones.
    many.put16(56, kCount);
    for (uint64_t at = title::ELF_PHDR_OFFSET + title::ELF_PHDR_SIZE; at < many.bytes.size();
         at += title::ELF_PHDR_SIZE)
        std::copy_n(many.bytes.begin() + title::ELF_PHDR_OFFSET, title::ELF_PHDR_SIZE,
                    many.bytes.begin() + at);
    uint32_t entry;
    err = load_saying(many, &entry);
    EXPECT_EQ(entry, kVaddr + title::ELF_PHDR_OFFSET);
    EXPECT_NE(
        err.find("[ppu] segment 64 and later PT_LOAD segments skipped: more than 64\n[ppu] loaded 64 PT_LOAD "
                 "segments, entry OPD 0x00010040\n"),
        std::string::npos)
        << err;
}

} // namespace
