/*
 * Checks how SPU ELF files become segment lists and images: parsing, import, open, resolve, close
 * and the load into local store. Host-built ELF bytes go into guest memory, and the code is then
 * driven directly, through system calls with sc, or through library overrides that take a
 * PpuContext. Results are read back as big-endian words from a 16-byte descriptor: the type, then
 * an id or entry point, and for user images a segment array and count. The cases share one image
 * table per process, so images they import or open are closed again.
 */
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "libs/hle_overrides.h"
#include "libs/sysPrxForUser.h"
#include "spu/elf.h"
#include "spu/raw_spu.h"
#include "spu_lv2_test_support.h"
#include "src/kernel/lv2_fs_path.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The ELF with a section table of one empty header behind it: what the raw SPU layer measures.
Bytes with_sections(Bytes e) {
    // The old size is taken before the resize because the new header starts there. In a 32-bit ELF
    // header, offsets 32, 46 and 48 hold the section table's offset, entry size and entry count.
    // The resize zero-fills, which is what makes the one header empty.
    uint32_t at = static_cast<uint32_t>(e.size());
    e.resize(at + SPU_ELF_SHDR_SIZE);
    be_put32(&e, 32, at);
    be_put16(&e, 46, SPU_ELF_SHDR_SIZE);
    be_put16(&e, 48, 1);
    return e;
}

// An ELF of `n` load headers that each need a copy and a fill segment.
Bytes many_segments(uint32_t n) {
    std::vector<title::SpuSegment> segs;
    // Each header has 16 file bytes but 32 bytes in memory, so it yields 16 bytes to copy and 16
    // to fill: n headers give 2n segments.
    for (uint32_t i = 0; i < n; i++)
        segs.push_back({0x1000 * i, Bytes(16, 1), 32, 5});
    return title::spu_elf_build(0, segs);
}

// Host folder that stands in for the guest's file system. It is created on construction and has no
// destructor to remove it, so files of an earlier run may still be there and are overwritten by
// name.
struct ImageOpenFile {
    std::filesystem::path dir = test_temp_dir("qvra_spu_image_open");
    ImageOpenFile() { std::filesystem::create_directories(dir); }
    std::string write(const char* name, const Bytes& b) {
        std::FILE* f = std::fopen((dir / name).string().c_str(), "wb");
        // An empty vector may have a null data pointer, so the write is skipped; opening with "wb"
        // has already created the zero-length file.
        if (!b.empty()) std::fwrite(b.data(), 1, b.size(), f);
        std::fclose(f);
        return name;
    }
};

using SpuImages = SpuLv2Case;

// Every case starts from a valid ELF and breaks one thing, so an error can only come from that
// edit or from the bound.
TEST_F(SpuImages, SegmentWalkAnswersEveryMalformedElfWithItsCode) {
    struct Case {
        const char* name;
        std::function<void(Bytes*)> edit;
        // Bytes the walk may read from the start of the ELF; 0 sets no limit.
        uint32_t bound;
        int32_t result; // segment count or error
    };
    // Edited offsets are those of a 32-bit ELF header: 4 class, 5 byte order, 18 machine, 28
    // program header offset, 42 entry size, 44 entry count. A bound of kPh + 31 cuts the 32-byte
    // program header one byte short, while kPh + 32 admits the header but not the segment data
    // behind it.
    const Case cases[] = {
        {"valid", [](Bytes*) {}, 0, 1},
        {"valid with a bound that covers it", [](Bytes* b) { b->resize(0x200); }, 0x200, 1},
        {"bad magic", [](Bytes* b) { (*b)[1] = 'X'; }, 0, int32_t(CELL_ENOEXEC)},
        {"64-bit class", [](Bytes* b) { (*b)[4] = 2; }, 0, int32_t(CELL_ENOEXEC)},
        {"little-endian", [](Bytes* b) { (*b)[5] = 1; }, 0, int32_t(CELL_ENOEXEC)},
        {"other machine", [](Bytes* b) { be_put16(b, 18, 21); }, 0, int32_t(CELL_ENOEXEC)},
        {"no program header", [](Bytes* b) { be_put16(b, 44, 0); }, 0, int32_t(CELL_ENOEXEC)},
        {"program header of 31 bytes", [](Bytes* b) { be_put16(b, 42, 31); }, 0, int32_t(CELL_ENOEXEC)},
        {"bound below the header table", [](Bytes*) {}, kPh + 31, int32_t(CELL_ENOEXEC)},
        {"segment past the bound", [](Bytes*) {}, kPh + 32, int32_t(CELL_ENOEXEC)},
        {"header table past the top of the guest space", [](Bytes* b) { be_put32(b, 28, 0xFFFFFF00); }, 0,
         int32_t(CELL_ENOEXEC)},
        {"a non-load header is skipped", [](Bytes* b) { be_put32(b, kPh, 4); }, 0, 0},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case keeps one edit from leaking into the next.
        Bytes e = test_elf();
        c.edit(&e);
        SpuSegment out[SPU_IMAGE_SEGMENTS_MAX];
        EXPECT_EQ(spu_elf_segments(put_bytes(e), c.bound, out, SPU_IMAGE_SEGMENTS_MAX, nullptr), c.result)
            << c.name;
    }
    SpuSegment out[SPU_IMAGE_SEGMENTS_MAX];
    EXPECT_EQ(spu_elf_segments(0, 0, out, 32, nullptr), int32_t(CELL_EFAULT));
    // 16 headers of two segments each fill the 32 output slots exactly; 17 headers need 34 and the
    // whole ELF is refused instead of being cut short.
    EXPECT_EQ(spu_elf_segments(put_bytes(many_segments(16)), 0, out, 32, nullptr), 32);
    EXPECT_EQ(spu_elf_segments(put_bytes(many_segments(17)), 0, out, 32, nullptr), int32_t(CELL_ENOEXEC));
    // An ELF whose header ends past the top of the guest space.
    Bytes e = test_elf();
    // Only 16 bytes fit between 0xFFFFFFF0 and the 4 GiB top, less than the 52-byte ELF header.
    // The walk must report an error, and the end query answers 0.
    std::memcpy(vm_base + 0xFFFFFFF0u, e.data(), 16);
    EXPECT_EQ(spu_elf_segments(0xFFFFFFF0u, 0, out, 32, nullptr), int32_t(CELL_ENOEXEC));
    EXPECT_EQ(spu_elf_segments_end(0xFFFFFFF0u), 0u);
}

TEST_F(SpuImages, SegmentWalkEmitsCopyAndFillSegments) {
    // Loads at 0x200 with 16 file bytes and 0x30 zero bytes after them, so the fill must begin at
    // 0x200 + 16 = 0x210. For a fill, source holds the fill word, here 0, and not an address.
    Bytes e = test_elf(0x200, 16, 0x30);
    uint32_t at = put_bytes(e);
    SpuSegment s[4];
    uint32_t entry = 0;
    ASSERT_EQ(spu_elf_segments(at, 0, s, 4, &entry), 2);
    EXPECT_EQ(entry, 0x200u);
    EXPECT_EQ(s[0].type, SPU_SEG_COPY);
    EXPECT_EQ(s[0].ls_addr, 0x200u);
    EXPECT_EQ(s[0].size, 16u);
    EXPECT_EQ(s[1].type, SPU_SEG_FILL);
    EXPECT_EQ(s[1].ls_addr, 0x210u);
    EXPECT_EQ(s[1].size, 0x30u);
    EXPECT_EQ(s[1].source, 0u);
    EXPECT_EQ(spu_elf_segments_end(at), e.size());
    // Without file bytes there is nothing to copy, so the header gives one fill segment and no
    // empty copy segment.
    Bytes bss_only = title::spu_elf_build(0, {{0x400, {}, 0x100, 6}});
    ASSERT_EQ(spu_elf_segments(put_bytes(bss_only), 0, s, 4, nullptr), 1);
    EXPECT_EQ(s[0].type, SPU_SEG_FILL);
    EXPECT_EQ(s[0].ls_addr, 0x400u);
    EXPECT_EQ(s[0].size, 0x100u);
    Bytes huge = test_elf();
    // Offset 4 of the program header is the file offset and offset 16 the file size. Their sum,
    // 0xFFFFFFF0 + 0x100, would wrap to 0xF0 in 32 bits.
    be_put32(&huge, kPh + 4, 0xFFFFFFF0);
    be_put32(&huge, kPh + 16, 0x100);
    EXPECT_EQ(spu_elf_segments_end(put_bytes(huge)), 0xFFFFFFFFu)
        << "saturates, never wraps to a small bound";
}

TEST_F(SpuImages, ImportCloseAndSegmentsOfKernelImages) {
    // Two live images show that ids are handed out in sequence; the id is the descriptor's second
    // word.
    uint32_t d1 = import_kernel_image(test_elf()), d2 = import_kernel_image(test_elf());
    EXPECT_EQ(be32(d1), SPU_IMAGE_KERNEL);
    uint32_t id1 = be32(d1 + 4), id2 = be32(d2 + 4);
    EXPECT_GE(id1, SPU_IMAGE_ID_FIRST);
    EXPECT_EQ(id2, id1 + 1);
    EXPECT_EQ(sc(SYS_SPU_IMAGE_CLOSE, {d1}), 0);
    EXPECT_EQ(sc(SYS_SPU_IMAGE_CLOSE, {d1}), ERR(CELL_ESRCH)) << "closed once only";
    // Imported after d1 was closed: taking over the freed id would let a stale descriptor name a
    // different image.
    uint32_t d3 = import_kernel_image(test_elf());
    EXPECT_EQ(be32(d3 + 4), id2 + 1) << "ids are never reused";
    uint32_t arr = scratch(24 * 4);
    // Marks where a second 24-byte record would start, to catch a write past the requested
    // capacity.
    put32(arr + 24, 0xAAAAAAAA);
    EXPECT_EQ(sc(SYS_SPU_IMAGE_GET_SEGMENTS, {d2, arr, 1}), 0);
    EXPECT_EQ(be32(arr), SPU_SEG_COPY);
    EXPECT_EQ(be32(arr + 4), 0x100u);
    EXPECT_EQ(be32(arr + 8), 16u);
    EXPECT_EQ(be32(arr + 24), 0xAAAAAAAAu) << "capacity 1 writes one record";
    // Both descriptors rely on scratch memory being zeroed. The first keeps type word 0 and counts
    // as a user image; the second becomes a kernel image with id 0, which no import hands out.
    uint32_t user = scratch(16), zero_id = scratch(16);
    put32(zero_id, SPU_IMAGE_KERNEL);
    struct Case {
        const char* name;
        int call;
        std::initializer_list<uint64_t> args;
        int64_t result;
    };
    // Near the top of the guest space the size decides: a 16-byte descriptor at 0xFFFFFFF8 and a
    // 24-byte record at 0xFFFFFFF0 both run past it. A bound of 40 ends inside the ELF header.
    // Capacity 0 is a success, not an error.
    const Case cases[] = {
        {"import: null descriptor", SYS_SPU_IMAGE_IMPORT, {0, put_bytes(test_elf()), 0}, ERR(CELL_EFAULT)},
        {"import: null ELF", SYS_SPU_IMAGE_IMPORT, {scratch(16), 0, 0}, ERR(CELL_EFAULT)},
        {"import: descriptor at the top",
         SYS_SPU_IMAGE_IMPORT,
         {0xFFFFFFF8u, put_bytes(test_elf()), 0},
         ERR(CELL_EFAULT)},
        {"import: bound below the headers",
         SYS_SPU_IMAGE_IMPORT,
         {scratch(16), put_bytes(test_elf()), 40},
         ERR(CELL_ENOEXEC)},
        {"close: null", SYS_SPU_IMAGE_CLOSE, {0}, ERR(CELL_EFAULT)},
        {"close: user image", SYS_SPU_IMAGE_CLOSE, {user}, ERR(CELL_EINVAL)},
        {"close: id 0", SYS_SPU_IMAGE_CLOSE, {zero_id}, ERR(CELL_ESRCH)},
        {"segments: null array", SYS_SPU_IMAGE_GET_SEGMENTS, {d2, 0, 4}, ERR(CELL_EFAULT)},
        {"segments: null descriptor", SYS_SPU_IMAGE_GET_SEGMENTS, {0, arr, 4}, ERR(CELL_EFAULT)},
        {"segments: user image", SYS_SPU_IMAGE_GET_SEGMENTS, {user, arr, 4}, ERR(CELL_EINVAL)},
        {"segments: closed image", SYS_SPU_IMAGE_GET_SEGMENTS, {d1, arr, 4}, ERR(CELL_ESRCH)},
        {"segments: capacity 0", SYS_SPU_IMAGE_GET_SEGMENTS, {d2, arr, 0}, 0},
        {"segments: array past the top", SYS_SPU_IMAGE_GET_SEGMENTS, {d2, 0xFFFFFFF0u, 4}, ERR(CELL_EFAULT)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sc(c.call, c.args), c.result) << c.name;
    // d1 is already closed; closing the other two gives their table slots back to later cases.
    for (uint32_t d : {d2, d3})
        EXPECT_EQ(sc(SYS_SPU_IMAGE_CLOSE, {d}), 0);
}

TEST_F(SpuImages, TheTableHoldsSixtyFourImagesAndEveryImportIsOfferedToRawSpus) {
    std::vector<uint32_t> live;
    int64_t r = 0;
    Bytes e = test_elf(0x100, 16, 0, 0x11);
    uint32_t elf = put_bytes(e);
    // The limit of 70 lies above the table size, so a table that never refuses ends the loop with
    // r still 0 and fails the next check.
    while (live.size() < 70) {
        uint32_t d = scratch(16);
        r = sc(SYS_SPU_IMAGE_IMPORT, {d, elf, 0});
        if (r != 0) break;
        live.push_back(d);
    }
    EXPECT_EQ(r, ERR(CELL_ENOMEM));
    // An upper limit and not an exact count, so the check also holds when some slots were taken
    // before this case began.
    EXPECT_LE(live.size(), SPU_IMAGE_TABLE_SIZE);
    // The refused import was still offered: its entry point is the pending one.
    uint32_t other = put_bytes(with_sections(test_elf(0x300, 16, 0, 0x22)));
    // Entry 0x300 differs from the 0x100 of the images that fill the table, so a pending entry of
    // 0x300 can only come from this refused import.
    EXPECT_EQ(sc(SYS_SPU_IMAGE_IMPORT, {scratch(16), other, 0}), ERR(CELL_ENOMEM));
    EXPECT_EQ(spu_raw_pending_get().entry_point, 0x300u);
    for (uint32_t d : live)
        EXPECT_EQ(sc(SYS_SPU_IMAGE_CLOSE, {d}), 0);
}

// Notes of an ELF for a descriptor are kept for the process (64 of them); cases that note reuse one
// descriptor for every run, so a repeated run replaces its note instead of taking another.
TEST_F(SpuImages, UserDescriptorsResolveFromGuestSegments) {
    // Record layout used here: type at 0, local store address at 4, size at 8, source at 16, 24
    // bytes in all.
    uint32_t arr = scratch(24 * 2), d = scratch(16);
    put32(arr, SPU_SEG_COPY);
    put32(arr + 4, 0x80);
    put32(arr + 8, 0x40);
    put32(arr + 16, 0x1234);
    struct Case {
        uint32_t entry, count;
        int32_t result;
    };
    // Limits from both sides: 0x3FFFC is the last word of the 256 KiB local store and 0x40000 the
    // first address past it; a count must lie between 1 and 32.
    const Case cases[] = {{0x3FFFC, 1, 0},
                          {0x40000, 1, int32_t(CELL_EINVAL)},
                          {0, 0, int32_t(CELL_EINVAL)},
                          {0, 33, int32_t(CELL_EINVAL)},
                          {0, 32, 0}};
    for (const Case& c : cases) {
        put32(d, SPU_IMAGE_USER);
        put32(d + 4, c.entry);
        put32(d + 8, arr);
        put32(d + 12, c.count);
        // Starts at 1 so that the 0 expected below has to be written by the resolve.
        uint32_t entry = 0, count = 0, elf = 1;
        SpuSegment segs[SPU_IMAGE_SEGMENTS_MAX];
        EXPECT_EQ(spu_image_resolve(d, &entry, segs, &count, &elf), c.result) << c.entry << " " << c.count;
        if (c.result == 0) {
            EXPECT_EQ(elf, 0u) << "never noted";
            EXPECT_EQ(segs[0].source, 0x1234u);
        }
    }
    // Static, so the address is the same in every repeated run. The descriptor is copied from the
    // last case above, and its count is then lowered to 1.
    static const uint32_t noted = scratch(16);
    std::memcpy(vm_base + noted, vm_base + d, 16);
    d = noted;
    put32(d + 12, 1);
    spu_image_note_elf(d, 0x5000);
    spu_image_note_elf(d, 0x6000);
    uint32_t entry, count, elf;
    SpuSegment segs[SPU_IMAGE_SEGMENTS_MAX];
    ASSERT_EQ(spu_image_resolve(d, &entry, segs, &count, &elf), 0);
    EXPECT_EQ(elf, 0x6000u) << "the second note replaces the first";
    // 7 is neither the user nor the kernel type.
    put32(d, 7);
    EXPECT_EQ(spu_image_resolve(d, &entry, segs, &count, &elf), int32_t(CELL_EINVAL));
    // A 24-byte record at 0xFFFFFFF0 ends 8 bytes past the top. The type is set back to user as
    // well, or the bad type would still be the error reported.
    put32(d + 8, 0xFFFFFFF0u);
    put32(d, SPU_IMAGE_USER);
    EXPECT_EQ(spu_image_resolve(d, &entry, segs, &count, &elf), int32_t(CELL_EFAULT)) << "array past the top";
}

TEST_F(SpuImages, LocalStoreLoadClipsToTheStoreAndTheGuestSpace) {
    // The 64 extra bytes behind the store are a guard. Only the store itself is zeroed below, so
    // an overrun shows up as a changed 0xEE.
    std::vector<uint8_t> store(SPU_LS_SIZE + 64, 0xEE);
    uint8_t* ls = store.data();
    std::memset(ls, 0, SPU_LS_SIZE);
    uint32_t src = scratch(0x200);
    std::memset(vm_base + src, 0x5A, 0x200);
    std::memset(vm_base + 0xFFFFFFF8u, 0x77, 8);
    const SpuSegment segs[] = {
        {SPU_SEG_FILL, 0x100, 2, 0x11223344},       // too short: nothing
        {SPU_SEG_FILL, 0x200, 10, 0x11223344},      // two whole words
        {SPU_SEG_COPY, 0x3FFF0, 0x100, src},        // clipped to 16 bytes
        {SPU_SEG_COPY, 0x1000, 0x100, 0xFFFFFFF8u}, // clipped at the top of the guest space
        {SPU_SEG_INFO, 0x2000, 0x10, src},          // skipped
    };
    // Fills write whole big-endian words only: 10 bytes become 8, so 0x200 holds 0x11, 0x207 holds
    // 0x44, and 0x208 stays 0.
    spu_image_load_ls(segs, 5, ls);
    EXPECT_EQ(ls[0x100], 0);
    EXPECT_EQ(ls[0x200], 0x11);
    EXPECT_EQ(ls[0x207], 0x44);
    EXPECT_EQ(ls[0x208], 0);
    EXPECT_EQ(ls[0x3FFFF], 0x5A);
    EXPECT_EQ(store[SPU_LS_SIZE], 0xEE) << "nothing past the store";
    EXPECT_EQ(ls[0x1007], 0x77);
    EXPECT_EQ(ls[0x1008], 0);
    EXPECT_EQ(ls[0x2000], 0);
}

TEST_F(SpuImages, OpenStagesHostFilesAndRefusesToOverwriteLiveImages) {
    ImageOpenFile files;
    // The root has to be in the environment before the reload, which makes the path code take up
    // the new value.
    TestEnvScope env({{"PS3_VFS_ROOT", files.dir.string().c_str()}});
    lv2_fs_path_env_reload();
    auto path = [](const std::string& p) {
        uint32_t at = scratch(static_cast<uint32_t>(p.size()) + 1);
        // Copies the terminating zero too, since the guest path is read as a C string.
        std::memcpy(vm_base + at, p.c_str(), p.size() + 1);
        return at;
    };
    files.write("one.elf", Bytes{0x7F});
    files.write("empty.elf", Bytes{});
    files.write("good.elf", test_elf());
    files.write("big.elf", Bytes(SPU_IMAGE_FILE_MAX + 1, 0));
    struct Case {
        const char* name;
        const char* guest;
        int64_t result;
        uint32_t type_word;
    };
    // A missing, empty or oversized file still opens with result 0, but as a kernel image with id
    // 0. Only a file that was read and is no ELF gives an error.
    const Case cases[] = {
        {"missing file", "/dev_bdvd/none.elf", 0, SPU_IMAGE_KERNEL},
        {"one byte", "/dev_bdvd/one.elf", ERR(CELL_ENOEXEC), SPU_IMAGE_KERNEL},
        {"empty", "/app_home/empty.elf", 0, SPU_IMAGE_KERNEL},
        {"over a megabyte", "/dev_hdd0/big.elf", 0, SPU_IMAGE_KERNEL},
        {"an SPU ELF", "/dev_bdvd/good.elf", 0, SPU_IMAGE_KERNEL},
    };
    for (const Case& c : cases) {
        uint32_t d = scratch(16);
        // A nonzero id beforehand proves that the call clears it when nothing was imported, on the
        // error path as well.
        put32(d + 4, 0xDEAD);
        EXPECT_EQ(sc(SYS_SPU_IMAGE_OPEN, {d, path(c.guest)}), c.result) << c.name;
        EXPECT_EQ(be32(d), c.type_word) << c.name;
        bool imported = std::string(c.name) == "an SPU ELF";
        EXPECT_EQ(be32(d + 4) != 0, imported) << c.name;
        if (imported) {
            EXPECT_EQ(sc(SYS_SPU_IMAGE_CLOSE, {d}), 0);
        }
    }
    EXPECT_EQ(sc(SYS_SPU_IMAGE_OPEN, {scratch(16), 0}), 0) << "no path: an empty image";
    // Eight images of a megabyte fill the staging area; the ninth would overwrite the first.
    Bytes mb = test_elf(0, SPU_IMAGE_FILE_MAX - 0x100);
    files.write("mb.elf", mb);
    std::vector<uint32_t> live;
    int64_t r = 0;
    for (int i = 0; i < 12 && r == 0; i++) {
        uint32_t d = scratch(16);
        r = sc(SYS_SPU_IMAGE_OPEN, {d, path("/dev_bdvd/mb.elf")});
        if (r == 0) live.push_back(d);
    }
    EXPECT_EQ(r, ERR(CELL_ENOMEM));
    for (uint32_t d : live)
        EXPECT_EQ(sc(SYS_SPU_IMAGE_CLOSE, {d}), 0);
    uint32_t d = scratch(16);
    EXPECT_EQ(sc(SYS_SPU_IMAGE_OPEN, {d, path("/dev_bdvd/mb.elf")}), 0) << "closed images free their bytes";
    EXPECT_EQ(sc(SYS_SPU_IMAGE_CLOSE, {d}), 0);
    lv2_fs_path_env_reload();
}

TEST_F(SpuImages, LibraryImportAndCloseOverrides) {
    uint32_t elf = put_bytes(test_elf());
    struct Case {
        const char* name;
        uint32_t elf;
        uint64_t type;
        int64_t result;
    };
    // Type 0 makes a kernel image, type 1 a user image, and other types are refused.
    const Case cases[] = {
        {"type 2", elf, 2, ERR(CELL_EINVAL)},
        {"type 1", elf, 1, 0},
        {"type 1, not an ELF", scratch(64), 1, ERR(CELL_ENOEXEC)},
        {"type 0, null ELF", 0, 0, ERR(CELL_EFAULT)},
        {"type 0", elf, 0, 0},
    };
    static const uint32_t noted_descriptor = scratch(16);
    for (const Case& c : cases) {
        // Arguments go in r3 to r5 and the result comes back in r3, so r3 must be loaded with the
        // descriptor again before each close.
        PpuContext ctx = test_guest_context();
        uint32_t d = c.type == 1 ? noted_descriptor : scratch(16);
        ctx.gpr[3] = d;
        ctx.gpr[4] = c.elf;
        ctx.gpr[5] = c.type;
        sys_spu_image_import(&ctx);
        EXPECT_EQ(static_cast<int64_t>(ctx.gpr[3]), c.result) << c.name;
        if (c.result != 0) continue;
        if (c.type == 1) {
            // A user image: the segments stay in a guest heap block that close hands back.
            EXPECT_EQ(be32(d), SPU_IMAGE_USER);
            uint32_t array = be32(d + 8), count = be32(d + 12);
            ASSERT_GE(count, 1u);
            EXPECT_EQ(be32(array), SPU_SEG_COPY);
            uint32_t entry, n, noted;
            SpuSegment segs[SPU_IMAGE_SEGMENTS_MAX];
            EXPECT_EQ(spu_image_resolve(d, &entry, segs, &n, &noted), 0);
            EXPECT_EQ(noted, elf);
            ctx.gpr[3] = d;
            sys_spu_image_close(&ctx);
            EXPECT_EQ(ctx.gpr[3], 0u);
            // An allocation of the same size that lands on the same address shows that close
            // released the block. It is only a probe and is freed again.
            EXPECT_EQ(heap_alloc(count * GUEST_SPU_SEGMENT_SIZE, HEAP_MIN_ALIGNMENT), array)
                << "the array was freed";
            heap_free(array);
            continue;
        }
        EXPECT_EQ(be32(d), SPU_IMAGE_KERNEL);
        ctx.gpr[3] = d;
        sys_spu_image_close(&ctx);
        EXPECT_EQ(ctx.gpr[3], 0u);
        // Unlike the user image, a kernel image has a table entry, so a second close finds nothing
        // and fails.
        ctx.gpr[3] = d;
        sys_spu_image_close(&ctx);
        EXPECT_EQ(static_cast<int64_t>(ctx.gpr[3]), ERR(CELL_ESRCH));
    }
    PpuContext ctx = test_guest_context();
    ctx.gpr[3] = scratch(16); // a user image: its array goes back to the heap
    sys_spu_image_close(&ctx);
    EXPECT_EQ(ctx.gpr[3], 0u);
}

} // namespace
