#pragma once
// SPU programs as 32-bit big-endian ELF files: how many bytes one spans (what its fingerprint
// covers), and loading its segments into a local store.
#include <cstdint>

constexpr uint32_t SPU_ELF_HEADER_SIZE = 52;
constexpr uint32_t SPU_ELF_PHDR_SIZE = 32;
constexpr uint32_t SPU_ELF_SHDR_SIZE = 40;
constexpr uint16_t SPU_ELF_MACHINE = 23;
// How much of guest memory an SPU ELF found there may span.
constexpr uint64_t SPU_ELF_GUEST_EXTENT_MAX = 0x100000;

// The bytes from the start of the ELF to the end of its last segment, section or section table,
// at most `available`; 0 when it is no 32-bit big-endian ELF.
uint64_t spu_elf_image_size(const uint8_t* elf, uint64_t available);
// The same for an ELF in guest memory at `ea`: it may not reach past the top of the guest space.
// 0 also when measuring or fingerprinting it would read a closed guest page.
uint64_t spu_elf_guest_image_size(uint32_t ea);
// That size in *size; false (and 0) when the ELF's header, header tables or extent lie on a
// closed guest page: a damaged image, which no reader may touch.
bool spu_elf_guest_extent(uint32_t ea, uint64_t* size);
// Copies the PT_LOAD segments into the 256 KB local store `ls` and zero-fills their tails.
// 1 and the entry address, or 0 for a damaged ELF (earlier segments may have been copied). Never
// reads past `size` bytes of the ELF nor writes outside the store.
int spu_elf_load_ls(const uint8_t* elf, uint64_t size, uint8_t* ls, uint32_t* entry);
