// Damaged SPU images: ELF bytes, header tables, extents and segments on guest pages closed to
// every access (a guest stack's guard page), and program-header tables that would walk the whole
// guest space. Each answers its error code before any host copy reads them, and the process and
// every guest byte around them live on.
#include <functional>
#include <string>

#include "host/vm.h"
#include "libs/hle_overrides.h"
#include "spu/elf.h"
#include "spu_lv2_programs.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kRegion = 0x3C000000; // guest memory no other case uses
constexpr uint32_t kPage = 0x1000;
constexpr uint32_t kRegionSpan = 2 * HOST_VM_GRANULE;
constexpr uint8_t kCanary = 0xC5;
constexpr uint32_t kPtNote = 4;

// Two granules of a case's own: guest bytes in the first, a closed 4 KB page at the start of the
// second, and canary bytes everywhere else. Closed pages are opened again when the case ends.
struct ClosedPage {
    uint32_t open, closed;
    Bytes before;
    explicit ClosedPage(uint32_t index)
        : open(kRegion + index * kRegionSpan), closed(open + HOST_VM_GRANULE) {
        std::memset(vm_base + open, kCanary, kRegionSpan);
    }
    ~ClosedPage() { host_vm_protect(vm_base + closed, kPage, HOST_PROT_READWRITE); }
    uint32_t put(const Bytes& b, uint32_t at) {
        std::memcpy(vm_base + at, b.data(), b.size());
        return at;
    }
    void close() {
        ASSERT_TRUE(host_vm_protect(vm_base + closed, kPage, HOST_PROT_NONE));
        before = readable_bytes();
    }
    // Every guest byte of the two granules that can be read: what no refused image may change.
    Bytes readable_bytes() const {
        Bytes b(vm_base + open, vm_base + closed);
        b.insert(b.end(), vm_base + closed + kPage, vm_base + open + kRegionSpan);
        return b;
    }
    bool canaries_intact() const { return readable_bytes() == before; }
};

// A one-segment ELF whose named field points at guest address `target` from the ELF at `elf`.
Bytes elf_pointing(uint32_t entry, uint32_t field, uint32_t elf, uint32_t target) {
    Bytes e = test_elf(entry, 0x40);
    be_put32(&e, field, target - elf);
    return e;
}

// The ELF at `elf` with a second program header, not a load one, whose bytes lie at `target`.
Bytes with_note_at(uint32_t elf, uint32_t target) {
    Bytes e = title::spu_elf_build(
        0x100, {{0x100, Bytes(0x40, 0x11), 0x40, 5}, {0x200, Bytes(0x10, 0x22), 0x10, 4}});
    uint32_t note = kPh + SPU_ELF_PHDR_SIZE;
    be_put32(&e, note, kPtNote);
    be_put32(&e, note + 4, target - elf);
    be_put32(&e, note + 16, 0x100);
    return e;
}

enum Route { SYSCALL_157, LIBRARY_TYPE_0, LIBRARY_TYPE_1 };

// A kernel image of the ELF bytes laid at `elf`: its descriptor.
uint32_t import_at(ClosedPage& p, const Bytes& e, uint32_t elf) {
    uint32_t d = scratch(16);
    EXPECT_EQ(sc(SYS_SPU_IMAGE_IMPORT, {d, p.put(e, elf), 0, 0}), 0);
    return d;
}

int64_t import_by(Route route, uint32_t descriptor, uint32_t elf) {
    if (route == SYSCALL_157) return sc(SYS_SPU_IMAGE_IMPORT, {descriptor, elf, 0, 0});
    PpuContext ctx = test_guest_context();
    ctx.gpr[3] = descriptor;
    ctx.gpr[4] = elf;
    ctx.gpr[5] = route == LIBRARY_TYPE_0 ? 0 : 1;
    sys_spu_image_import(&ctx);
    return static_cast<int64_t>(ctx.gpr[3]);
}

using ClosedImages = SpuLv2Case;

TEST_F(ClosedImages, ImportsOfDamagedImagesAnswerTheirCodeThroughEveryRoute) {
    struct Case {
        const char* name;
        // Lays the ELF out in the case's granules and returns its address.
        std::function<uint32_t(ClosedPage&)> lay_out;
    };
    const Case cases[] = {
        {"load segment on a closed page",
         [](ClosedPage& p) {
             uint32_t elf = p.closed - 0x800;
             return p.put(elf_pointing(0x100, kPh + 4, elf, p.closed + 0x100), elf);
         }},
        {"ELF header on a closed page", [](ClosedPage& p) { return p.closed + 0x100; }},
        {"program-header table on a closed page",
         [](ClosedPage& p) {
             uint32_t elf = p.closed - 0x800;
             return p.put(elf_pointing(0x100, 28, elf, p.closed + 0x40), elf);
         }},
        {"extent past the ELF: a note header 64 KB on, on a closed page",
         [](ClosedPage& p) { return p.put(with_note_at(p.open + 0x100, p.closed + 0x100), p.open + 0x100); }},
        {"section table on a closed page",
         [](ClosedPage& p) {
             uint32_t elf = p.closed - 0x800;
             Bytes e = title::spu_elf_build(0x100, {{0x100, Bytes(0x40, 0x11), 0x40, 5}}, true);
             be_put32(&e, 32, p.closed + 0x80 - elf);
             return p.put(e, elf);
         }},
        {"a program-header table of 0xFFFF headers of 0xFFFF bytes",
         [](ClosedPage& p) {
             Bytes e = test_elf();
             be_put16(&e, 42, 0xFFFF);
             be_put16(&e, 44, 0xFFFF);
             return p.put(e, p.open + 0x100);
         }},
        {"a table that starts inside 1 MB and ends past it",
         [](ClosedPage& p) {
             Bytes e = test_elf();
             be_put32(&e, 28, static_cast<uint32_t>(SPU_ELF_GUEST_EXTENT_MAX) - 0x40);
             be_put16(&e, 44, 4);
             return p.put(e, p.open + 0x100);
         }},
    };
    uint32_t index = 0;
    for (const Case& c : cases) {
        for (Route route : {SYSCALL_157, LIBRARY_TYPE_0, LIBRARY_TYPE_1}) {
            SCOPED_TRACE(std::string(c.name) + ", route " + std::to_string(route));
            ClosedPage page(index++);
            uint32_t elf = c.lay_out(page);
            page.close();
            uint32_t d = scratch(16);
            put32(d, 0xD5D5D5D5);
            EXPECT_EQ(import_by(route, d, elf), ERR(CELL_ENOEXEC));
            EXPECT_EQ(be32(d), 0xD5D5D5D5u) << "no descriptor written";
            EXPECT_TRUE(page.canaries_intact());
        }
    }
    // The same layout with the page open imports: the refusal was the closed page's.
    ClosedPage page(index);
    uint32_t elf = page.closed - 0x800;
    page.put(elf_pointing(0x100, kPh + 4, elf, page.closed + 0x100), elf);
    uint32_t d = scratch(16);
    EXPECT_EQ(import_by(SYSCALL_157, d, elf), 0);
    // Its segments are not written out onto a closed page.
    page.close();
    EXPECT_EQ(sc(SYS_SPU_IMAGE_GET_SEGMENTS, {d, page.closed + 0x20, 1}), ERR(CELL_EFAULT));
    EXPECT_TRUE(page.canaries_intact());
    EXPECT_EQ(sc(SYS_SPU_IMAGE_CLOSE, {d}), 0);
}

// The group of one thread that thread initialise is tried in.
struct OneThreadGroup {
    uint32_t id = 0;
    OneThreadGroup() {
        uint32_t attr = scratch(16), out = scratch(8);
        EXPECT_EQ(sc(SYS_SPU_GROUP_CREATE, {out, 1, 100, attr}), 0);
        id = be32(out);
    }
    ~OneThreadGroup() { EXPECT_EQ(sc(SYS_SPU_GROUP_DESTROY, {id}), 0); }
    int64_t initialise(uint32_t image) {
        return sc(SYS_SPU_THREAD_INITIALIZE, {scratch(8), id, 0, image, scratch(16), scratch(32)});
    }
};

// A user image descriptor over a segment array at `array`, copying from `source`.
uint32_t user_image(uint32_t array, uint32_t source) {
    const uint32_t segment[6] = {SPU_SEG_COPY, 0x100, 0x40, 0, source, 0};
    for (uint32_t w = 0; w < 6; w++)
        put32(array + 4 * w, segment[w]);
    uint32_t d = scratch(16);
    const uint32_t desc[4] = {SPU_IMAGE_USER, 0x100, array, 1};
    for (uint32_t w = 0; w < 4; w++)
        put32(d + 4 * w, desc[w]);
    return d;
}

TEST_F(ClosedImages, ThreadInitialiseRefusesImagesWhosePagesClosedAfterTheImport) {
    struct Case {
        const char* name;
        // Makes the image while the page is open and returns its descriptor.
        std::function<uint32_t(ClosedPage&)> image;
        int64_t result;
    };
    const Case cases[] = {
        {"kernel image, its segment's page closed since",
         [](ClosedPage& p) {
             uint32_t elf = p.closed - 0x800;
             return import_at(p, elf_pointing(0x100, kPh + 4, elf, p.closed + 0x100), elf);
         },
         ERR(CELL_ENOEXEC)},
        {"kernel image, a note past the ELF on a page closed since",
         [](ClosedPage& p) {
             return import_at(p, with_note_at(p.open + 0x100, p.closed + 0x100), p.open + 0x100);
         },
         ERR(CELL_ENOEXEC)},
        {"user image, a copy segment on a guard page",
         [](ClosedPage& p) { return user_image(p.open + 0x100, p.closed); }, ERR(CELL_EINVAL)},
        {"user image, its segment array on a closed page",
         [](ClosedPage& p) { return user_image(p.closed + 0x100, p.open + 0x100); }, ERR(CELL_EFAULT)},
        {"user image, the noted ELF reaching a closed page",
         [](ClosedPage& p) {
             uint32_t elf = p.put(with_note_at(p.open + 0x100, p.closed + 0x100), p.open + 0x100);
             uint32_t d = user_image(scratch(24), p.open + 0x200);
             spu_image_note_elf(d, elf);
             return d;
         },
         ERR(CELL_ENOEXEC)},
    };
    uint32_t index = 32;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClosedPage page(index++);
        uint32_t d = c.image(page);
        page.close();
        OneThreadGroup g;
        EXPECT_EQ(g.initialise(d), c.result);
        EXPECT_TRUE(page.canaries_intact());
        if (be32(d) == SPU_IMAGE_KERNEL) {
            EXPECT_EQ(sc(SYS_SPU_IMAGE_CLOSE, {d}), 0);
        }
    }
}

TEST_F(ClosedImages, AGroupStartWhoseSegmentPageClosedLeavesTheSegmentOutAndRuns) {
    lv2prog::register_all();
    ClosedPage page(48);
    uint32_t elf = page.closed - 0x800;
    uint32_t d = import_at(page, elf_pointing(lv2prog::EXIT_ARG, kPh + 4, elf, page.closed + 0x100), elf);
    TestGroup g(1, d, {0x55});
    ASSERT_EQ(g.created, 0);
    page.close();
    std::string log = stderr_of([&] { EXPECT_EQ(g.start(), 0); });
    EXPECT_NE(log.find("lies on a closed guest page -- not loaded"), std::string::npos);
    EXPECT_EQ(g.join(), (std::pair<int64_t, int32_t>{SPU_CAUSE_ALL_EXITED, 0}));
    uint32_t status = 0;
    EXPECT_EQ(g.exit_status(0, &status), 0);
    EXPECT_EQ(status, 0x55u) << "the program ran";
    EXPECT_TRUE(page.canaries_intact());
    EXPECT_EQ(g.destroy(), 0);
    EXPECT_EQ(sc(SYS_SPU_IMAGE_CLOSE, {d}), 0);
}

TEST_F(ClosedImages, TheFingerprintedExtentIsNeverReadOverAClosedPage) {
    ClosedPage page(49);
    uint32_t elf = page.put(with_note_at(page.open + 0x100, page.closed + 0x100), page.open + 0x100);
    uint64_t size = 0;
    ASSERT_TRUE(spu_elf_guest_extent(elf, &size));
    EXPECT_EQ(size, page.closed + 0x200 - elf) << "open: the whole declared extent";
    page.close();
    EXPECT_FALSE(spu_elf_guest_extent(elf, &size));
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(spu_elf_guest_image_size(elf), 0u);
    EXPECT_EQ(spu_elf_guest_image_size(page.closed), 0u) << "the header itself closed";
    EXPECT_EQ(spu_elf_segments_end(page.closed), 0u);
}

TEST_F(ClosedImages, BothHeaderWalksStayInsideTheMegabyteAnSpuProgramMaySpan) {
    // Open guest memory all the way: only the extent refuses the table that ends past it.
    constexpr uint32_t kFar = kRegion + 0x600000;
    constexpr uint32_t kExtent = static_cast<uint32_t>(SPU_ELF_GUEST_EXTENT_MAX);
    std::memset(vm_base + kFar, 0, kExtent + HOST_VM_GRANULE);
    Bytes e = test_elf();
    Bytes header(e.begin() + kPh, e.begin() + kPh + SPU_ELF_PHDR_SIZE);
    struct Case {
        uint32_t phoff;
        int32_t segments;
    };
    const Case cases[] = {{kExtent - SPU_ELF_PHDR_SIZE, 1},
                          {kExtent - SPU_ELF_PHDR_SIZE + 4, int32_t(CELL_ENOEXEC)},
                          {kExtent, int32_t(CELL_ENOEXEC)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.phoff);
        Bytes moved = e;
        be_put32(&moved, 28, c.phoff);
        std::memcpy(vm_base + kFar, moved.data(), moved.size());
        std::memcpy(vm_base + kFar + c.phoff, header.data(), header.size());
        SpuSegment segs[SPU_IMAGE_SEGMENTS_MAX];
        for (uint32_t bound : {0u, 0xFFFFFFFFu})
            EXPECT_EQ(spu_elf_segments(kFar, bound, segs, SPU_IMAGE_SEGMENTS_MAX, nullptr), c.segments)
                << bound;
        EXPECT_EQ(spu_elf_segments_end(kFar) != 0, c.segments > 0);
        std::memset(vm_base + kFar + c.phoff, 0, header.size());
    }
}

} // namespace
