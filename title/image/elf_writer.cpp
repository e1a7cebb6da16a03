/*
 * Fills in the first bytes of an image that already has its final size: the 64-byte ELF header,
 * then one 56-byte program header per segment. The put functions split a value high half first,
 * down to single bytes, so the result is big-endian on every host. They never grow the vector, so
 * it must already hold 64 + 56 * count bytes.
 */
#include "title/image/elf_writer.h"

namespace title {

void ElfImage::put16(uint64_t at, uint16_t v) {
    bytes[at] = static_cast<uint8_t>(v >> 8);
    bytes[at + 1] = static_cast<uint8_t>(v);
}
void ElfImage::put32(uint64_t at, uint32_t v) {
    put16(at, static_cast<uint16_t>(v >> 16));
    put16(at + 2, static_cast<uint16_t>(v));
}
void ElfImage::put64(uint64_t at, uint64_t v) {
    put32(at, static_cast<uint32_t>(v >> 32));
    put32(at + 4, static_cast<uint32_t>(v));
}

void elf_write_headers(ElfImage* image, uint64_t entry, const ElfSegment* segments, int count) {
    static const uint8_t ident[16] = {0x7F, 'E', 'L', 'F', 2, 2, 1, 0x66};
    for (int i = 0; i < 16; i++) image->bytes[i] = ident[i];
    image->put16(16, 2);       // executable
    image->put16(18, 21);      // 64-bit PowerPC
    image->put32(20, 1);
    image->put64(24, entry);
    image->put64(32, ELF_PHDR_OFFSET);
    image->put64(40, 0);       // no section headers
    image->put16(52, 64);
    image->put16(54, ELF_PHDR_SIZE);
    image->put16(56, static_cast<uint16_t>(count));
    image->put16(58, 64);
    for (int i = 0; i < count; i++) {
        uint64_t at = ELF_PHDR_OFFSET + uint64_t{ELF_PHDR_SIZE} * i;
        const ElfSegment& s = segments[i];
        image->put32(at, s.type);
        image->put32(at + 4, s.flags);
        image->put64(at + 8, s.offset);
        image->put64(at + 16, s.vaddr);
        // The physical address field simply repeats the virtual one.
        image->put64(at + 24, s.vaddr);
        image->put64(at + 32, s.filesz);
        image->put64(at + 40, s.memsz);
        // Loadable segments ask for 64 KB alignment, the others for 8 bytes.
        image->put64(at + 48, s.type == ELF_PT_LOAD ? 0x10000 : 8);
    }
}

} // namespace title
