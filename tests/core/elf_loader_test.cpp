/*
 * Feeds small ELF images to the loader and checks the entry address it returns, the guest memory
 * it fills and the values it leaves in ppu_elf. image_with builds an image in memory, a test may
 * then damage or shorten it, and load resets ppu_elf, writes the image to a temporary file and
 * loads that. Guest memory is set up once per test, not per case in a loop, so tests plant marker
 * words where old contents matter. A result of 0 means failure, while a damaged segment still
 * gives the entry address.
 */
#include <cstdio>
#include <string>

#include "src/core/elf_loader.h"
#include "test_support.h"
#include "title/image/elf_writer.h"

using title::ElfImage;
using title::ElfSegment;

namespace {

constexpr uint64_t kEntry = 0x00447690;

// A file of `size` bytes with a header and the given program headers; segment data reads 0xAB.
ElfImage image_with(std::initializer_list<ElfSegment> segments, size_t size = 0x3000) {
    ElfImage image;
    // The fill must come first, because the headers are then written over it.
    image.bytes.assign(size, 0xAB);
    title::elf_write_headers(&image, kEntry, segments.begin(), static_cast<int>(segments.size()));
    return image;
}

std::string write_temp(const ElfImage& image, const char* name) {
    std::string path = testing::TempDir() + name;
    // Opening with "wb" empties an existing file, so a shorter image leaves no tail of an earlier
    // case under the same name.
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(image.bytes.data(), 1, image.bytes.size(), f);
    std::fclose(f);
    return path;
}

uint32_t load(const ElfImage& image) {
    // ppu_elf is global and outlives a load. Starting from the defaults shows that a value checked
    // afterwards came from this image.
    ppu_elf = {0, 0, 0, 0, PPU_DEFAULT_SDK_VERSION, PPU_DEFAULT_PRIMARY_PRIORITY};
    // ctest runs each case in its own process, side by side: one file per case.
    std::string name = std::string("elf_loader_") + testing::UnitTest::GetInstance()->current_test_info()->name();
    return ppu_load_elf(write_temp(image, name.c_str()).c_str());
}

// The address comes first here and the file offset second, while ElfSegment takes the offset
// before the address.
ElfSegment load_at(uint64_t vaddr, uint64_t offset, uint64_t filesz, uint64_t memsz) {
    return {title::ELF_PT_LOAD, offset, vaddr, filesz, memsz, 6};
}

class ElfLoader : public testing::Test {
  protected:
    void SetUp() override { test_guest_memory(); }
};

} // namespace

TEST_F(ElfLoader, HeadersThatAreNotA64BitBigEndianElfFail) {
    // A case overwrites one byte and may then cut the file. The last one writes 0x7F, the correct
    // first byte of the magic, so its failure comes from the length alone: 63 bytes, one short of
    // the header.
    struct Case {
        const char* what;
        size_t at;
        uint8_t byte;
        size_t truncate_to;
    } const cases[] = {
        {"bad magic", 1, 'X', 0}, {"32-bit class", 4, 1, 0}, {"little-endian", 5, 1, 0}, {"63 bytes", 0, 0x7F, 63},
    };
    for (const Case& c : cases) {
        ElfImage image = image_with({});
        image.bytes[c.at] = c.byte;
        if (c.truncate_to) image.bytes.resize(c.truncate_to);
        EXPECT_EQ(load(image), 0u) << c.what;
    }
    EXPECT_EQ(ppu_load_elf((testing::TempDir() + "no-such-file.elf").c_str()), 0u);
}

TEST_F(ElfLoader, BareHeaderLoadsNothingAndAnswersTheEntry) {
    ElfImage image = image_with({}, 64);
    EXPECT_EQ(load(image), kEntry);
    EXPECT_EQ(ppu_elf.highest_segment_end, 0u);
}

TEST_F(ElfLoader, SegmentsAreCopiedAndTheirTailsZeroed) {
    // A marker in the last word of the segment's memory. The file supplies only the first 0x10
    // bytes, so the loader has to clear the other 0xFF0, this word included.
    vm_write32(0x00E00FFC, 0xFFFFFFFF);
    EXPECT_EQ(load(image_with({load_at(0x00E00000, 0x1000, 0x10, 0x1000)})), kEntry);
    EXPECT_EQ(vm_read32(0x00E00000), 0xABABABABu);
    EXPECT_EQ(vm_read32(0x00E0000C), 0xABABABABu);
    EXPECT_EQ(vm_read32(0x00E00010), 0u);
    EXPECT_EQ(vm_read32(0x00E00FFC), 0u);
    EXPECT_EQ(ppu_elf.highest_segment_end, 0x00E01000u);
}

TEST_F(ElfLoader, DamagedSegmentsAreSkippedAndNeverWriteOutsideGuestMemory) {
    // A skipped segment still counts towards the highest end if its memory range fits in 32 bits:
    // 0x00E10000 + 0x200 gives 0x00E10200, although its file range 0x2F00 + 0x200 runs past the
    // 0x3000 bytes. The last three have ranges that do not fit and leave the end at 0.
    struct Case {
        const char* what;
        ElfSegment segment;
        uint32_t highest_end;
    } const cases[] = {
        {"file range past the end", load_at(0x00E10000, 0x2F00, 0x200, 0x200), 0x00E10200},
        {"offset past the end", load_at(0x00E10000, 0x10000, 0x10, 0x10), 0x00E10010},
        {"huge file size", load_at(0x00E10000, 0x1000, ~0ull - 0x10, 0x10), 0x00E10010},
        {"memory past the top of guest memory", load_at(0xFFFFF000, 0x1000, 0x10, 0x2000), 0},
        {"address beyond 32 bits", load_at(0x100000000ull, 0x1000, 0x10, 0x10), 0},
        {"wrapping memory size", load_at(0x00E10000, 0x1000, 0x10, ~0ull - 0x100), 0},
    };
    for (const Case& c : cases) {
        // Planted anew for each case, so a partial copy or a cleared tail would show.
        vm_write32(0x00E10000, 0x11111111);
        EXPECT_EQ(load(image_with({c.segment})), kEntry) << c.what;
        EXPECT_EQ(vm_read32(0x00E10000), 0x11111111u) << c.what;
        EXPECT_EQ(ppu_elf.highest_segment_end, c.highest_end) << c.what;
    }
}

TEST_F(ElfLoader, FileSizeLargerThanMemorySizeCopiesOnlyTheMemorySize) {
    // The marker sits directly after the 0x10 bytes of memory. Copying the file size, 0x100, would
    // overwrite it.
    vm_write32(0x00E20010, 0x22222222);
    load(image_with({load_at(0x00E20000, 0x1000, 0x100, 0x10)}));
    EXPECT_EQ(vm_read32(0x00E2000C), 0xABABABABu);
    EXPECT_EQ(vm_read32(0x00E20010), 0x22222222u);
}

TEST_F(ElfLoader, ProgramHeaderTableStopsAtTheLastCompleteHeader) {
    ElfImage image = image_with({load_at(0x00E30000, 0x80, 4, 4), load_at(0x00E31000, 0x80, 4, 4)});
    // The ELF header takes 64 bytes and a program header 56, so only 30 bytes of the second one
    // remain. The segment data at 0x80 ends at byte 132 of 150, so the first segment is still
    // whole.
    image.bytes.resize(64 + 56 + 30);
    EXPECT_EQ(load(image), kEntry);
    EXPECT_EQ(ppu_elf.highest_segment_end, 0x00E30004u);  // only the first, complete, header was read
}

TEST_F(ElfLoader, ProcessParametersAndTls) {
    struct Case {
        int32_t priority;
        int32_t kept;
    } const cases[] = {{1001, 1001}, {-512, -512}, {3071, 3071}, {3072, 1001}, {-513, 1001}};
    for (const Case& c : cases) {
        ElfImage image = image_with({{title::ELF_PT_PROC_PARAM, 0x1000, 0x10002000, 0x20, 0x20, 4},
                                     {title::ELF_PT_TLS, 0x1100, 0x10001000, 0x10, 0x80, 4}});
        // The block starts at file offset 0x1000: the magic is at 4, the SDK version at 0xC and
        // the priority at 0x10. The loader accepts the other two only with the right magic.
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
    // Nothing is put into this image, so the magic's place holds the 0xAB fill and the default SDK
    // version must survive.
    ElfImage bad_magic = image_with({{title::ELF_PT_PROC_PARAM, 0x1000, 0x10002000, 0x20, 0x20, 4}});
    load(bad_magic);
    EXPECT_EQ(ppu_elf.sdk_version, PPU_DEFAULT_SDK_VERSION);
}
