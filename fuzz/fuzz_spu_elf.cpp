// SPU ELF bytes from an untrusted image: measuring and loading them stays inside the input and the
// local store, and a load reports the entry only when it succeeded. The same bytes at the very top
// of guest memory give segments that stay inside the guest space and, with the input's size as
// the bound, inside the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/fault.h"
#include "host/vm.h"
#include "spu/context.h"
#include "spu/elf.h"
#include "spu/lv2_image.h"
#include "src/core/memory/vm.h"

namespace {

void check_segments(const uint8_t* data, size_t size, std::vector<uint8_t>& ls) {
    static const bool reserved = (host_fault_add(vm_commit_on_touch, true),
                                  vm_base = host_vm_reserve(VM_RESERVATION_SIZE, HOST_WATCH_NONE), true);
    if (!reserved || !vm_base || size == 0 || size > SPU_IMAGE_FILE_MAX) return;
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
    check_segments(data, size, ls);
    return 0;
}
