// SPU ELF bytes from an untrusted image: measuring and loading them stays inside the input and the
// local store, and a load reports the entry only when it succeeded. The same bytes at the very top
// of guest memory give segments that stay inside the guest space and, with the input's size as
// the bound, inside the input. Laid below a closed guest page, with one of their own pages closed
// too, no walk, measurement, fingerprint or load reads a closed page; with a program-header table
// of 0xFFFF headers of 0xFFFF bytes both walks answer at once that it is no SPU ELF. A task's
// read-only area pattern walks the same headers within the input and marks only blocks of the
// local store.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/fault.h"
#include "host/vm.h"
#include "spu/context.h"
#include "spu/elf.h"
#include "spu/fingerprint.h"
#include "spu/guest_open.h"
#include "spu/lv2_image.h"
#include "spu/spurs/taskset.h"
#include "src/core/memory/vm.h"

namespace {

constexpr uint32_t kPage = 0x1000;
constexpr uint32_t kClosedPage = 0x20000000; // the input ends right below it
constexpr uint32_t kHugeWalkAt = 0x30000000;
constexpr uint32_t kPhentsizeAt = 42, kPhnumAt = 44;

bool guest_memory() {
    static const bool reserved = (host_fault_add(vm_commit_on_touch, true),
                                  vm_base = host_vm_reserve(VM_RESERVATION_SIZE, HOST_WATCH_NONE), true);
    return reserved && vm_base;
}

void check_closed_pages(const uint8_t* data, size_t size, std::vector<uint8_t>& ls) {
    uint32_t at = static_cast<uint32_t>(kClosedPage - size);
    std::memcpy(vm_base + at, data, size);
    // One page of the input's own, chosen by its last byte, is closed as well.
    uint32_t own = (at & ~(kPage - 1)) +
                   static_cast<uint32_t>(data[size - 1] % ((size + kPage - 1) / kPage + 1)) * kPage;
    host_vm_protect(vm_base + kClosedPage, kPage, HOST_PROT_NONE);
    host_vm_protect(vm_base + own, kPage, HOST_PROT_NONE);
    SpuSegment segs[SPU_IMAGE_SEGMENTS_MAX];
    for (uint32_t bound : {0u, static_cast<uint32_t>(size)}) {
        int32_t n = spu_elf_segments(at, bound, segs, SPU_IMAGE_SEGMENTS_MAX, nullptr);
        if (n > 0 && !spu_image_segments_open(segs, static_cast<uint32_t>(n))) std::abort();
        if (n > 0) spu_image_load_ls(segs, static_cast<uint32_t>(n), ls.data());
    }
    spu_elf_segments_end(at);
    uint64_t extent = 0;
    if (spu_elf_guest_extent(at, &extent) && extent) {
        if (!spu_guest_open(at, extent)) std::abort();
        volatile uint64_t fp = spu_image_fingerprint(vm_base + at, extent);
        (void)fp;
    }
    host_vm_protect(vm_base + own, kPage, HOST_PROT_READWRITE);
    host_vm_protect(vm_base + kClosedPage, kPage, HOST_PROT_READWRITE);
    std::memset(vm_base + at, 0, size);
}

void check_huge_walk(const uint8_t* data, size_t size) {
    if (size < SPU_ELF_HEADER_SIZE) return;
    std::memcpy(vm_base + kHugeWalkAt, data, size);
    for (uint32_t field : {kPhentsizeAt, kPhnumAt})
        vm_base[kHugeWalkAt + field] = vm_base[kHugeWalkAt + field + 1] = 0xFF;
    SpuSegment segs[SPU_IMAGE_SEGMENTS_MAX];
    // No such table fits in the megabyte an SPU program may span.
    if (spu_elf_segments(kHugeWalkAt, 0, segs, SPU_IMAGE_SEGMENTS_MAX, nullptr) >= 0) std::abort();
    if (spu_elf_segments_end(kHugeWalkAt) != 0) std::abort();
    std::memset(vm_base + kHugeWalkAt, 0, size);
}

void check_segments(const uint8_t* data, size_t size, std::vector<uint8_t>& ls) {
    if (!guest_memory() || size == 0 || size > SPU_IMAGE_FILE_MAX) return;
    check_closed_pages(data, size, ls);
    check_huge_walk(data, size);
    uint32_t at = static_cast<uint32_t>(VM_GUEST_SPACE - size);
    std::memcpy(vm_base + at, data, size);
    SpuSegment segs[SPU_IMAGE_SEGMENTS_MAX];
    for (uint32_t bound : {0u, static_cast<uint32_t>(size)}) {
        int32_t n = spu_elf_segments(at, bound, segs, SPU_IMAGE_SEGMENTS_MAX, nullptr);
        if (n > static_cast<int32_t>(SPU_IMAGE_SEGMENTS_MAX)) std::abort();
        for (int32_t k = 0; k < n; k++) {
            const SpuSegment& s = segs[k];
            if (s.type != SPU_SEG_COPY) continue;
            if (bound && (s.source < at || uint64_t{s.source} + s.size > uint64_t{at} + bound)) std::abort();
        }
        if (n > 0) spu_image_load_ls(segs, static_cast<uint32_t>(n), ls.data());
    }
    spu_elf_segments_end(at);
    std::memset(vm_base + at, 0, size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exactly the input's bytes and exactly a local store, so that any access past either is caught.
    std::vector<uint8_t> elf(data, data + size);
    std::vector<uint8_t> ls(SPU_LS_SIZE);
    uint64_t extent = spu_elf_image_size(elf.data(), elf.size());
    if (extent > elf.size()) std::abort();
    uint32_t entry = 0xFFFFFFFF;
    int loaded = spu_elf_load_ls(elf.data(), elf.size(), ls.data(), &entry);
    if (!loaded && entry != 0xFFFFFFFF) std::abort();
    uint64_t pattern[2] = {~0ull, ~0ull};
    spurs_read_only_pattern(elf.data(), elf.size(), pattern);
    check_segments(data, size, ls);
    return 0;
}
