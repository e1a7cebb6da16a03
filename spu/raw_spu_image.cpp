/*
 * Holds the single pending image for the next raw SPU start and chooses it from an imported ELF in
 * guest memory. An import measures the ELF, checks that its pages are open, fingerprints the bytes
 * and looks them up in the registry. The record is copied in and out under a lock, so its three
 * fields stay consistent.
 */
#include <algorithm>
#include <cstdio>
#include <mutex>

#include "spu/elf.h"
#include "spu/fingerprint.h"
#include "spu/guest_open.h"
#include "spu/raw_spu.h"
#include "spu/registry.h"
#include "src/core/memory/vm.h"
#include "src/core/process/env.h"

namespace {

std::mutex g_pending_lock;
SpuRawPending g_pending{};

// The section-table extent that the raw layer fingerprints, clamped to the top of the guest space.
uint64_t section_extent(uint32_t elf) {
    if (!spu_guest_open(elf, SPU_ELF_HEADER_SIZE)) return 0;
    // The table's end is taken as the ELF's size: offset 0x1000 with ten 40-byte entries gives
    // 0x1190. The 64-bit sum cannot overflow.
    uint64_t shoff = vm_read32(elf + 32), shentsize = vm_read16(elf + 46), shnum = vm_read16(elf + 48);
    return std::min(shoff + shentsize * shnum, VM_GUEST_SPACE - elf);
}

void dump_image(const char* file, uint32_t elf, uint64_t size) {
    FILE* f = std::fopen(file, "wb");
    if (!f) return;
    std::fwrite(vm_base + elf, 1, size, f);
    std::fclose(f);
    std::fprintf(stderr, "[spu-raw] dumped %u bytes to %s%c", static_cast<unsigned>(size), file, '\n');
}

} // namespace

SpuRawPending spu_raw_pending_get() {
    std::lock_guard<std::mutex> hold(g_pending_lock);
    return g_pending;
}

void spu_raw_pending_set(const SpuRawPending& p) {
    std::lock_guard<std::mutex> hold(g_pending_lock);
    g_pending = p;
}

void spu_raw_image_import(uint32_t elf, uint32_t entry) {
    uint64_t size = elf ? section_extent(elf) : 0;
    // Zero covers both a null address and a header that cannot be read.
    if (size == 0 || size > SPU_ELF_GUEST_EXTENT_MAX) return;
    // section_extent checked the header alone; the dump and the fingerprint read the whole extent.
    if (!spu_guest_open(elf, size)) {
        std::fprintf(stderr,
                     "[spu-raw] image_import src=0x%08X len=%u reaches a closed guest page -- not offered\n",
                     elf, static_cast<unsigned>(size));
        return;
    }
    if (const char* file = env_get("SPU_RAW_DUMP"); file && *file) dump_image(file, elf, size);
    uint64_t fp = spu_image_fingerprint(vm_base + elf, size);
    int32_t image = 0;
    SpuLiftedFn fn = spu_img_registry_find(fp, &image);
    // A miss is stored too, so an earlier image cannot start in place of this one. The null entry
    // lets the start try the proxy-loaded ranges.
    spu_raw_pending_set({fn, fn ? image : 0, entry});
    std::fprintf(stderr, "[spu-raw] image_import src=0x%08X len=%u entry=0x%05X fp=0x%016llX -> %s\n", elf,
                 static_cast<unsigned>(size), entry, static_cast<unsigned long long>(fp),
                 fn ? "lifted entry registered" : "NO LIFTED IMAGE (SPU will not run)");
}
