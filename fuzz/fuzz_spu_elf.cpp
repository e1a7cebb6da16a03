// SPU ELF bytes from an untrusted image: measuring and loading them stays inside the input and the
// local store, and a load reports the entry only when it succeeded.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "spu/context.h"
#include "spu/elf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exactly the input's bytes and exactly a local store, so that any access past either is caught.
    std::vector<uint8_t> elf(data, data + size);
    std::vector<uint8_t> ls(SPU_LS_SIZE);
    uint64_t extent = spu_elf_image_size(elf.data(), elf.size());
    if (extent > elf.size()) std::abort();
    uint32_t entry = 0xFFFFFFFF;
    int loaded = spu_elf_load_ls(elf.data(), elf.size(), ls.data(), &entry);
    if (!loaded && entry != 0xFFFFFFFF) std::abort();
    return 0;
}
