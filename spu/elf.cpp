/*
 * Measures 32-bit big-endian ELF images and copies their loadable segments into a local store. The
 * measuring and loading routines both accept an image through the same identity check and decode
 * the same header fields. For an image in guest memory, each range is confirmed open before it is
 * read: first the header, then both header tables, then the whole measured span. Nothing is kept
 * between calls.
 */
#include "spu/elf.h"

#include <algorithm>
#include <cstring>

#include "spu/context.h"
#include "spu/guest_open.h"
#include "src/core/memory/vm.h"

namespace {

constexpr uint32_t kPtLoad = 1;
constexpr uint32_t kShtNobits = 8;
// Bytes of each program and section header that the extent reads.
constexpr uint64_t kPhRead = 20, kShRead = 24;

// The first byte is widened before the shift: as a plain int, 0x80 or more moved up 24 bits would
// reach the sign bit.
uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

bool is_elf32_be(const uint8_t* e, uint64_t n) {
    return e && n >= SPU_ELF_HEADER_SIZE && e[0] == 0x7F && e[1] == 'E' && e[2] == 'L' && e[3] == 'F' && e[4] == 1 &&
           e[5] == 2;
}

// Header fields; every sum below is taken in 64 bits, so no guest value can wrap one.
struct Header {
    uint64_t entry, phoff, shoff, phentsize, phnum, shentsize, shnum;
};
Header header_of(const uint8_t* e) {
    return {be32(e + 24), be32(e + 28), be32(e + 32), be16(e + 42), be16(e + 44), be16(e + 46), be16(e + 48)};
}

// The part inside [0, window) of `num` headers of `stride` bytes at `off`, each read for `read`
// bytes: open when guest memory there is.
bool table_open(uint32_t ea, uint64_t off, uint64_t num, uint64_t stride, uint64_t read, uint64_t window) {
    // A table starting at or past the window is never read, because the size loops break on its
    // first header.
    if (num == 0 || off >= window) return true;
    // The last header counts only for the bytes read: 3 headers of stride 32 at 52, read for 20,
    // end at 52 + 64 + 20 = 136.
    uint64_t end = std::min(off + (num - 1) * stride + read, window);
    return spu_guest_open(static_cast<uint32_t>(ea + off), end - off);
}

} // namespace

uint64_t spu_elf_image_size(const uint8_t* e, uint64_t n) {
    if (!is_elf32_be(e, n)) return 0;
    Header h = header_of(e);
    uint64_t end = h.shoff + h.shnum * h.shentsize;
    for (uint64_t k = 0; k < h.phnum; k++) {
        uint64_t at = h.phoff + k * h.phentsize;
        if (at + kPhRead > n) break;
        end = std::max(end, uint64_t{be32(e + at + 4)} + be32(e + at + 16));
    }
    for (uint64_t k = 0; k < h.shnum; k++) {
        uint64_t at = h.shoff + k * h.shentsize;
        if (at + kShRead > n) break;
        // A NOBITS section occupies no file bytes, so its size must not stretch the image.
        if (be32(e + at + 4) != kShtNobits) end = std::max(end, uint64_t{be32(e + at + 16)} + be32(e + at + 20));
    }
    return std::min(end, n);
}

bool spu_elf_guest_extent(uint32_t ea, uint64_t* size) {
    *size = 0;
    if (!vm_base) return true;
    uint64_t window = std::min(SPU_ELF_GUEST_EXTENT_MAX, VM_GUEST_SPACE - ea);
    if (!spu_guest_open(ea, std::min<uint64_t>(window, SPU_ELF_HEADER_SIZE))) return false;
    const uint8_t* e = vm_base + ea;
    // True with size 0 means the memory is readable but holds no such ELF; false is kept for
    // closed pages.
    if (!is_elf32_be(e, window)) return true;
    Header h = header_of(e);
    if (!table_open(ea, h.phoff, h.phnum, h.phentsize, kPhRead, window) ||
        !table_open(ea, h.shoff, h.shnum, h.shentsize, kShRead, window))
        return false;
    uint64_t n = spu_elf_image_size(e, window);
    if (!spu_guest_open(ea, n)) return false;
    *size = n;
    return true;
}

uint64_t spu_elf_guest_image_size(uint32_t ea) {
    uint64_t size = 0;
    return spu_elf_guest_extent(ea, &size) ? size : 0;
}

int spu_elf_load_ls(const uint8_t* e, uint64_t n, uint8_t* ls, uint32_t* entry) {
    if (!ls || !is_elf32_be(e, n)) return 0;
    Header h = header_of(e);
    // An entry size below 32, even 0, is raised to 32 so that successive headers don't overlap.
    uint64_t stride = std::max<uint64_t>(h.phentsize, SPU_ELF_PHDR_SIZE);
    for (uint64_t k = 0; k < h.phnum; k++) {
        uint64_t at = h.phoff + k * stride;
        if (at + SPU_ELF_PHDR_SIZE > n) break;
        const uint8_t* ph = e + at;
        if (be32(ph) != kPtLoad) continue;
        uint64_t offset = be32(ph + 4), vaddr = be32(ph + 8), filesz = be32(ph + 16), memsz = be32(ph + 20);
        // The copy is filesz long, so the store must hold the larger of the two sizes.
        if (vaddr + std::max(filesz, memsz) > SPU_LS_SIZE || offset + filesz > n) return 0;
        std::memcpy(ls + vaddr, e + offset, filesz);
        // With filesz 0x800 and memsz 0x1000, the upper 0x800 bytes are cleared.
        if (memsz > filesz) std::memset(ls + vaddr + filesz, 0, memsz - filesz);
    }
    if (entry) *entry = static_cast<uint32_t>(h.entry);
    return 1;
}
