#pragma once
// lv2 SPU images: SPU ELF files in guest memory turned into load segments, the kernel's table of
// imported images, user images described by guest segment arrays, and the system calls that
// manage them (156 to 159).
#include <cstdint>

#include "src/core/memory/owned_ranges.h"
#include "src/core/syscall/syscall_table.h"

constexpr uint32_t SPU_SEG_COPY = 1;
constexpr uint32_t SPU_SEG_FILL = 2;
constexpr uint32_t SPU_SEG_INFO = 4;
constexpr uint32_t SPU_IMAGE_USER = 0;
constexpr uint32_t SPU_IMAGE_KERNEL = 1;
constexpr uint32_t SPU_IMAGE_SEGMENTS_MAX = 32;
constexpr uint32_t SPU_IMAGE_TABLE_SIZE = 64;
constexpr uint32_t SPU_IMAGE_NOTE_SLOTS = 64;
constexpr uint32_t SPU_IMAGE_ID_FIRST = 0x22000100;
constexpr uint32_t SPU_ENTRY_MAX = 0x3FFFC;
constexpr uint32_t GUEST_SPU_IMAGE_SIZE = 16;
constexpr uint32_t GUEST_SPU_SEGMENT_SIZE = 24;
// Where system call 156 stages the files it opens, and the largest file it takes.
constexpr uint32_t SPU_STAGING_BASE = VM_SPU_STAGING_BASE;
constexpr uint32_t SPU_STAGING_END = VM_SPU_STAGING_END;
constexpr uint32_t SPU_STAGING_ALIGN = 128;
constexpr uint32_t SPU_IMAGE_FILE_MAX = 0x100000;

struct SpuSegment {
    uint32_t type;     // SPU_SEG_*
    uint32_t ls_addr;
    uint32_t size;
    uint32_t source;   // guest address (copy) or fill word
};

// Segment count, or an error code as a negative 32-bit value. A bound of 0 checks no extent.
// An ELF whose program-header table reaches past the 1 MB an SPU program may span, or whose
// headers, extent or copied bytes lie on a closed guest page, is unreadable (not an SPU ELF).
int32_t spu_elf_segments(uint32_t elf, uint32_t bound, SpuSegment* out, uint32_t capacity, uint32_t* entry);
// The largest p_offset + p_filesz over the program headers (saturated at 0xFFFFFFFF); 0 without
// any, and 0 when the table cannot be read (see spu_elf_segments).
uint32_t spu_elf_segments_end(uint32_t elf);
int32_t spu_image_import(uint32_t descriptor, uint32_t elf, uint32_t bound, uint32_t unused);
int32_t spu_image_close(uint32_t descriptor);
int32_t spu_image_get_segments(uint32_t descriptor, uint32_t array, int32_t capacity);
void spu_image_note_elf(uint32_t descriptor, uint32_t elf);
int32_t spu_image_resolve(uint32_t descriptor, uint32_t* entry, SpuSegment* segments, uint32_t* count,
                          uint32_t* elf);
// Loads the segments into a 256 KB local store, clipped to the store and to the guest space. A
// copy from a closed guest page is left out (logged): the store keeps what it held there.
void spu_image_load_ls(const SpuSegment* segments, uint32_t count, uint8_t* ls);
// The guest bytes that loading a copy segment reads (0 for other segments).
uint32_t spu_segment_copy_bytes(const SpuSegment& s);
// True when every copy segment reads only open guest memory.
bool spu_image_segments_open(const SpuSegment* segments, uint32_t count);

int64_t spu_lv2_image_open(PpuContext* ctx, Lv2SyscallTable* t);
int64_t spu_lv2_image_import(PpuContext* ctx, Lv2SyscallTable* t);
int64_t spu_lv2_image_close(PpuContext* ctx, Lv2SyscallTable* t);
int64_t spu_lv2_image_get_segments(PpuContext* ctx, Lv2SyscallTable* t);
void spu_lv2_register_images(Lv2SyscallTable* t);

// True when [addr, addr + bytes) is a non-null range inside the 32-bit guest space.
inline bool spu_guest_range(uint32_t addr, uint64_t bytes) {
    return addr != 0 && uint64_t{addr} + bytes <= 0x100000000ull;
}
