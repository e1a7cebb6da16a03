/*
 * Checks how SPU ELF images are measured and loaded, mainly when their headers lie. Each case
 * copies a small two-segment ELF, damages chosen header fields in place, and passes the bytes to
 * `spu_elf_image_size` or `spu_elf_load_ls`. Loads go into a store with guard bytes on both sides,
 * so a write outside it shows even where the result code is right. A seeded random run and a case
 * at the top of guest memory extend this beyond the hand-made damage.
 */
#include <cstring>
#include <functional>
#include <vector>

#include "spu/elf.h"
#include "spu_test_support.h"
#include "src/core/memory/vm.h"
#include "title/image/spu_asm.h"
#include "title/image/spu_mixer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// SPU ELF fields are big-endian, so the highest byte goes first: 0x200 is stored as 00 00 02 00.
void put_elf32(Bytes* e, uint32_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) (*e)[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void put16(Bytes* e, uint32_t at, uint16_t v) {
    (*e)[at] = static_cast<uint8_t>(v >> 8);
    (*e)[at + 1] = static_cast<uint8_t>(v);
}

constexpr uint32_t kPh0 = SPU_ELF_HEADER_SIZE;  // first program header
// Byte offsets inside one 32-byte program header. Adding 32 to `kPh0` reaches the second header,
// the data segment.
enum PhField : uint32_t { PH_TYPE = 0, PH_OFFSET = 4, PH_VADDR = 8, PH_FILESZ = 16, PH_MEMSZ = 20 };
constexpr uint32_t kCodeAt = 0x100, kDataAt = 0x8000;

// Two segments: 16 bytes of code, and 8 bytes of data followed by 0x38 zero-filled ones.
Bytes sample_elf() {
    // The two segments use different byte ranges, 0xC0 to 0xCF and 0xD0 to 0xD7, so a loaded byte
    // tells which segment and which position it came from.
    Bytes code(16), data(8);
    for (int i = 0; i < 16; i++) code[i] = static_cast<uint8_t>(0xC0 + i);
    for (int i = 0; i < 8; i++) data[i] = static_cast<uint8_t>(0xD0 + i);
    return title::spu_elf_build(kCodeAt, {{kCodeAt, code, 16, 5}, {kDataAt, data, 0x40, 6}});
}

// A local store between two guard areas: loading must leave the guards as they were.
struct GuardedStore {
    static constexpr size_t kGuard = 4096;
    static constexpr uint8_t kFill = 0xA5;
    Bytes bytes = Bytes(2 * kGuard + SPU_LS_SIZE, kFill);
    uint8_t* ls() { return bytes.data() + kGuard; }
    // Checks the same index in the area below the store and the one above it, so one pass covers
    // both.
    bool guards_intact() const {
        for (size_t i = 0; i < kGuard; i++)
            if (bytes[i] != kFill || bytes[kGuard + SPU_LS_SIZE + i] != kFill) return false;
        return true;
    }
};

TEST(SpuElf, ImageSizeCoversSegmentsAndSectionsUpToWhatIsAvailable) {
    Bytes e = sample_elf();
    struct Case {
        const char* name;
        std::function<void(Bytes*)> edit;
        uint64_t available;
        uint64_t size;
    };
    const uint64_t whole = e.size();
    const Case cases[] = {
        {"segments only", [](Bytes*) {}, whole, whole},
        {"bytes past the end are not counted", [](Bytes* b) { b->resize(b->size() + 100); }, whole + 100,
         whole},
        {"too short", [](Bytes*) {}, 51, 0},
        {"bad magic", [](Bytes* b) { (*b)[3] = 'G'; }, whole, 0},
        {"64-bit class", [](Bytes* b) { (*b)[4] = 2; }, whole, 0},
        {"little-endian", [](Bytes* b) { (*b)[5] = 1; }, whole, 0},
        {"section table beyond the bytes",
         [](Bytes* b) {
             // Offsets 32 and 48 of the ELF header hold the section table's position and its
             // number of entries. A table at 0x10000 lies outside the bytes, so it adds nothing to
             // the size.
             put_elf32(b, 32, 0x10000);
             put16(b, 48, 3);
         },
         whole, whole},
        {"a section extends it",
         [](Bytes* b) {
             b->resize(0x300);
             put_elf32(b, 32, 0x200); // one section header at 0x200
             put16(b, 48, 1);
             put_elf32(b, 0x200 + 4, 1);      // PROGBITS
             put_elf32(b, 0x200 + 16, 0x2F0); // offset
             // The section ends at 0x2F0 + 8 = 0x2F8, past both the segments and the section
             // table, and that sets the size.
             put_elf32(b, 0x200 + 20, 0x8);
         },
         0x300, 0x2F8},
        {"NOBITS sections take no file bytes",
         [](Bytes* b) {
             b->resize(0x300);
             put_elf32(b, 32, 0x200);
             put16(b, 48, 1);
             put_elf32(b, 0x200 + 4, 8);
             put_elf32(b, 0x200 + 16, 0x2F0);
             // Counting this size would take the extent past the bytes. As it is left out, the
             // furthest end is the table's: 0x200 plus one 40-byte header, 0x228.
             put_elf32(b, 0x200 + 20, 0x1000);
         },
         0x300, 0x228}, // the section table's own end
        {"a segment claiming 4 GB is cut to the bytes",
         [](Bytes* b) { put_elf32(b, kPh0 + PH_FILESZ, 0xFFFFFFFF); }, whole, whole},
        {"program headers past the bytes are not read", [](Bytes* b) { put_elf32(b, 28, 0xFFFFFFF0); }, whole,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = e;
        c.edit(&b);
        // The measured length must lie within the vector, or the call itself would read past the
        // copy.
        ASSERT_LE(c.available, b.size());
        EXPECT_EQ(spu_elf_image_size(b.data(), c.available), c.size);
    }
    EXPECT_EQ(spu_elf_image_size(nullptr, 1000), 0u);
}

TEST(SpuElf, LoadsSegmentsAndZeroFillsTheirTails) {
    Bytes e = sample_elf();
    GuardedStore store;
    // A filler that is neither zero nor sample data separates three outcomes: bytes copied, bytes
    // zeroed by the loader, and bytes it left alone.
    std::memset(store.ls(), 0x77, SPU_LS_SIZE);
    uint32_t entry = 0;
    ASSERT_EQ(spu_elf_load_ls(e.data(), e.size(), store.ls(), &entry), 1);
    EXPECT_EQ(entry, kCodeAt);
    EXPECT_EQ(store.ls()[kCodeAt], 0xC0);
    EXPECT_EQ(store.ls()[kCodeAt + 15], 0xCF);
    EXPECT_EQ(store.ls()[kCodeAt + 16], 0x77);  // memsz == filesz: nothing after it
    EXPECT_EQ(store.ls()[kDataAt + 7], 0xD7);
    for (uint32_t i = 8; i < 0x40; i++) EXPECT_EQ(store.ls()[kDataAt + i], 0) << i;
    EXPECT_EQ(store.ls()[kDataAt + 0x40], 0x77);
    EXPECT_TRUE(store.guards_intact());
    // The entry pointer is optional; a caller that does not need the address passes null.
    EXPECT_EQ(spu_elf_load_ls(e.data(), e.size(), store.ls(), nullptr), 1);
}

// The first two cases pin the limit: with a memory size of 0x40, a segment at the store size minus
// 0x40 ends exactly at the top and loads, and one byte higher it is refused. A result of 1 does
// not mean that segments were loaded, since an image with no usable program headers also answers
// 1.
TEST(SpuElf, DamagedImagesFailAndWriteNothingOutsideTheStore) {
    struct Case {
        const char* name;
        std::function<void(Bytes*)> edit;
        int result;
    };
    const Case cases[] = {
        {"a segment ends at the top of the store",
         [](Bytes* b) { put_elf32(b, kPh0 + 32 + PH_VADDR, SPU_LS_SIZE - 0x40); }, 1},
        {"a segment ends one byte above it",
         [](Bytes* b) { put_elf32(b, kPh0 + 32 + PH_VADDR, SPU_LS_SIZE - 0x3F); }, 0},
        // The copy is the file size long: a smaller memory size must not let it past the store.
        {"file size above memory size",
         [](Bytes* b) {
             // Grown so the file really holds the 0x1000 bytes claimed; the refusal then comes
             // from the store's limit and not from missing input.
             b->resize(0x2000);
             put_elf32(b, kPh0 + PH_VADDR, SPU_LS_SIZE - 0x10);
             put_elf32(b, kPh0 + PH_FILESZ, 0x1000);
             put_elf32(b, kPh0 + PH_MEMSZ, 0x10);
         },
         0},
        {"address plus size wraps in 32 bits",
         [](Bytes* b) {
             // In 32 bits 0xFFFFFF00 + 0x200 is 0x100, which would look like a low address inside
             // the store.
             put_elf32(b, kPh0 + PH_VADDR, 0xFFFFFF00);
             put_elf32(b, kPh0 + PH_MEMSZ, 0x200);
         },
         0},
        {"file offset plus size wraps in 32 bits",
         [](Bytes* b) {
             // Here 0xFFFFFFF0 + 0x20 wraps to 0x10. The memory size is raised with the file size,
             // so the offset is the only thing wrong.
             put_elf32(b, kPh0 + PH_OFFSET, 0xFFFFFFF0);
             put_elf32(b, kPh0 + PH_FILESZ, 0x20);
             put_elf32(b, kPh0 + PH_MEMSZ, 0x20);
         },
         0},
        {"file range past the bytes", [](Bytes* b) { put_elf32(b, kPh0 + PH_FILESZ, 0x1000); }, 0},
        {"not loadable segments are skipped",
         [](Bytes* b) {
             put_elf32(b, kPh0 + PH_TYPE, 4);
             // This address would be refused in a loadable segment, so success shows that the type
             // is tested before the range.
             put_elf32(b, kPh0 + PH_VADDR, 0xFFFFFFF0);
         },
         1},
        {"no program headers", [](Bytes* b) { put16(b, 44, 0); }, 1},
        {"the header table runs past the bytes: loading stops there", [](Bytes* b) { put16(b, 44, 200); }, 1},
        {"a header table that starts past 4 GB", [](Bytes* b) { put_elf32(b, 28, 0xFFFFFFF8); }, 1},
        {"short entries count as 32 bytes", [](Bytes* b) { put16(b, 42, 0); }, 1},
        {"long entries are stepped over",
         [](Bytes* b) {
             put16(b, 42, 64);  // the second header is now read at 52 + 64, inside the code
         },
         1},
        {"too short", [](Bytes* b) { b->resize(51); }, 0},
        {"bad class", [](Bytes* b) { (*b)[4] = 2; }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = sample_elf();
        c.edit(&b);
        GuardedStore store;
        EXPECT_EQ(spu_elf_load_ls(b.data(), b.size(), store.ls(), nullptr), c.result);
        EXPECT_TRUE(store.guards_intact());
    }
    Bytes b = sample_elf();
    EXPECT_EQ(spu_elf_load_ls(b.data(), b.size(), nullptr, nullptr), 0);
    // The temporary store lives until the end of the full expression, so its pointer stays valid
    // during the call.
    EXPECT_EQ(spu_elf_load_ls(nullptr, 100, GuardedStore().ls(), nullptr), 0);
}

// Random damage to the headers of the title's mixer: whatever loads stays inside the store.
TEST(SpuElf, RandomlyDamagedHeadersStayInsideTheStore) {
    const Bytes original = title::mixer_elf();
    GuardedStore store;
    // A fixed nonzero seed for a xorshift generator: the rounds repeat exactly on each run, so a
    // reported round number can be reproduced, and the state can never become zero.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    int loaded = 0;
    for (int round = 0; round < 3000; round++) {
        Bytes b = original;
        int edits = 1 + static_cast<int>(next() % 6);
        // Positions stay within the first 128 bytes, where the ELF header and the first program
        // headers are.
        for (int k = 0; k < edits; k++) b[next() % 128] = static_cast<uint8_t>(next());
        // About one round in four also cuts the image short, to anything from empty to one byte
        // less than its size.
        if (next() % 4 == 0) b.resize(next() % b.size());
        loaded += spu_elf_load_ls(b.data(), b.size(), store.ls(), nullptr);
        // The result is not compared, as damaged headers have no expected size; the call is made
        // for the reads it does.
        spu_elf_image_size(b.data(), b.size());
        ASSERT_TRUE(store.guards_intact()) << "round " << round;
    }
    // Guards against an empty proof: if each round were refused, intact guards would say nothing
    // about loading.
    EXPECT_GT(loaded, 0);
}

TEST(SpuElf, AnImageAtTheTopOfGuestMemoryIsMeasuredWithinIt) {
    test_guest_memory();
    constexpr uint32_t kTop = 0xFFFFFF00;
    Bytes e = sample_elf();
    put_elf32(&e, kPh0 + PH_FILESZ, 0x01000000); // claims far more than is left below 4 GB
    for (size_t i = 0; i < e.size(); i++) vm_base[kTop + i] = e[i];
    // Only 0x100 bytes remain between `kTop` and 4 GB, so the claimed 16 MB is cut to that.
    EXPECT_EQ(spu_elf_guest_image_size(kTop), 0x100u);
    constexpr uint32_t kLow = 0x00F00000;
    Bytes mixer = title::mixer_elf();
    for (size_t i = 0; i < mixer.size(); i++) vm_base[kLow + i] = mixer[i];
    // The counterpart with room to spare: an undamaged image in low memory is measured at its full
    // size.
    EXPECT_EQ(spu_elf_guest_image_size(kLow), mixer.size());
}

} // namespace
