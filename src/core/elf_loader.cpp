// The PPU executable loader. Only the image's data matters at run time (its code exists translated
// in the game library), so its loadable segments are copied to their guest addresses.
#include "src/core/elf_loader.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "src/core/vm.h"

// The defaults stand until a PROC_PARAM header with the right magic replaces them; the TLS fields
// stay 0 for an image without a PT_TLS header.
PpuElfInfo ppu_elf = {0, 0, 0, 0, PPU_DEFAULT_SDK_VERSION, PPU_DEFAULT_PRIMARY_PRIORITY};

namespace {

constexpr uint32_t PT_LOAD = 1;
constexpr uint32_t PT_TLS = 7;
constexpr uint32_t PT_PROC_PARAM = 0x60000001;
constexpr size_t kHeaderSize = 64;
constexpr size_t kProgramHeaderSize = 56;
constexpr uint8_t kProcParamMagic[4] = {0x13, 0xBC, 0xC5, 0xF6};

// The first byte is widened before its shift: as a plain int, 0x80 or more moved up by 24 would
// land in the sign bit. Bytes 13 BC C5 F6 give 0x13BCC5F6.
uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint64_t be64(const uint8_t* p) { return uint64_t{be32(p)} << 32 | be32(p + 4); }

struct ProgramHeader {
    uint32_t type;
    uint64_t offset, vaddr, filesz, memsz;
};

// Offsets follow the 64-bit program header layout; the flags at 4, the physical address at 24 and
// the alignment at 48 are left out.
ProgramHeader read_program_header(const uint8_t* p) {
    return {be32(p), be64(p + 8), be64(p + 16), be64(p + 32), be64(p + 40)};
}

// The segment's bytes lie inside the file (each sum tested so none can wrap).
bool file_range_ok(const ProgramHeader& h, uint64_t size) {
    return h.offset <= size && h.filesz <= size && h.offset + h.filesz <= size;
}

// Takes the size by seeking to the end, then reads it all at once. An empty file succeeds here and
// is turned down by header_ok.
bool read_file(const char* path, std::vector<uint8_t>* out) {
    FILE* f = std::fopen(path, "rb");
    if (!f) {
        std::fprintf(stderr, "[ppu] cannot open %s\n", path);
        return false;
    }
    bool ok = std::fseek(f, 0, SEEK_END) == 0;
    // A failed seek gives -1, which the range test below rejects along with files of 2 GB or more.
    long size = ok ? std::ftell(f) : -1;
    ok = ok && size >= 0 && size <= 0x7FFFFFFF && std::fseek(f, 0, SEEK_SET) == 0;
    if (ok) {
        out->resize(static_cast<size_t>(size));
        ok = std::fread(out->data(), 1, out->size(), f) == out->size();
    }
    std::fclose(f);
    return ok;
}

// The guest bound is the guest memory size when set, else the 4 GB address space itself: nothing
// in the file may reach past the reservation.
bool beyond_guest(const ProgramHeader& h) {
    uint64_t bound = vm_guest_top();
    return h.vaddr > bound || h.memsz > bound || h.vaddr + h.memsz > bound;
}

// Both range checks come before the first write, so a skipped segment leaves guest memory
// untouched.
bool load_segment(unsigned i, const ProgramHeader& h, const std::vector<uint8_t>& file) {
    // Ends beyond the 32-bit address space (or wrapping 64 bits) mean nothing to the guest.
    if (h.vaddr <= VM_GUEST_SPACE && h.memsz <= VM_GUEST_SPACE && h.vaddr + h.memsz <= VM_GUEST_SPACE &&
        h.vaddr + h.memsz > ppu_elf.highest_segment_end)
        ppu_elf.highest_segment_end = static_cast<uint32_t>(h.vaddr + h.memsz);
    uint64_t size = file.size();
    if (!file_range_ok(h, size)) {
        std::fprintf(stderr, "[ppu] segment %u file range 0x%llX+0x%llX exceeds ELF (0x%llX), skipped\n", i,
                     static_cast<unsigned long long>(h.offset), static_cast<unsigned long long>(h.filesz),
                     static_cast<unsigned long long>(size));
        return false;
    }
    if (beyond_guest(h)) {
        std::fprintf(stderr, "[ppu] segment %u vaddr 0x%llX+0x%llX exceeds VM (0x%X), skipped\n", i,
                     static_cast<unsigned long long>(h.vaddr), static_cast<unsigned long long>(h.memsz), ppu_vm_size);
        return false;
    }
    uint8_t* dst = vm_base + h.vaddr;
    // The smaller size wins, since only memsz was tested against the guest bound. With filesz
    // 0x100 and memsz 0x180, 0x100 bytes are copied and the last 0x80 zeroed.
    uint64_t copied = h.filesz < h.memsz ? h.filesz : h.memsz;
    std::memcpy(dst, file.data() + h.offset, copied);
    std::memset(dst + copied, 0, h.memsz - copied);
    return true;
}

void read_proc_param(const ProgramHeader& h, const std::vector<uint8_t>& file) {
    // The last field read is the word at bytes 16 to 19, hence the minimum of 20.
    if (h.filesz < 20 || !file_range_ok(h, file.size())) return;
    const uint8_t* p = file.data() + h.offset;
    if (std::memcmp(p + 4, kProcParamMagic, 4) != 0) return;
    ppu_elf.sdk_version = be32(p + 12);
    int32_t priority = static_cast<int32_t>(be32(p + 16));
    // A priority outside the range keeps the earlier value, while the line printed below still
    // shows the file's own.
    if (priority >= -512 && priority <= 3071) ppu_elf.primary_priority = priority;
    std::fprintf(stderr, "[ppu] PROC_PARAM sdk_version=0x%08X primary_prio=%d\n", ppu_elf.sdk_version, priority);
}

// Records only where the template lies and its sizes; no bytes are copied here.
void read_tls(const ProgramHeader& h) {
    ppu_elf.tls_vaddr = static_cast<uint32_t>(h.vaddr);
    ppu_elf.tls_filesz = static_cast<uint32_t>(h.filesz);
    ppu_elf.tls_memsz = static_cast<uint32_t>(h.memsz);
    std::fprintf(stderr, "[ppu] PT_TLS template vaddr=0x%08X filesz=0x%X memsz=0x%X\n", ppu_elf.tls_vaddr,
                 ppu_elf.tls_filesz, ppu_elf.tls_memsz);
}

bool header_ok(const std::vector<uint8_t>& f) {
    // The size test comes first and also covers the fixed header reads in ppu_load_elf, which end
    // at byte 57. The literal is split because the E would otherwise be taken as a hex digit of
    // the escape. Bytes 4 and 5 equal to 2 mean 64-bit and big-endian.
    return f.size() >= kHeaderSize && std::memcmp(f.data(), "\x7F" "ELF", 4) == 0 && f[4] == 2 && f[5] == 2;
}

} // namespace

// A skipped segment does not fail the load: it is only missing from the printed count, and the
// entry is still returned.
uint32_t ppu_load_elf(const char* path) {
    std::vector<uint8_t> file;
    if (!read_file(path, &file)) return 0;
    if (!header_ok(file)) {
        std::fprintf(stderr, "[ppu] not a 64-bit big-endian ELF\n");
        return 0;
    }
    const uint8_t* hdr = file.data();
    uint64_t entry = be64(hdr + 24), phoff = be64(hdr + 32);
    uint16_t phentsize = be16(hdr + 54), phnum = be16(hdr + 56);
    int loaded = 0;
    for (unsigned i = 0; i < phnum; i++) {
        uint64_t at = phoff + uint64_t{i} * phentsize;
        // Testing the start first keeps the subtraction from wrapping. A table cut short ends the
        // loop, and segments already copied stay in place.
        if (at > file.size() || file.size() - at < kProgramHeaderSize) break;
        ProgramHeader h = read_program_header(file.data() + at);
        if (h.type == PT_LOAD && h.memsz != 0)
            loaded += load_segment(i, h, file);
        else if (h.type == PT_PROC_PARAM)
            read_proc_param(h, file);
        else if (h.type == PT_TLS)
            read_tls(h);
    }
    std::fprintf(stderr, "[ppu] loaded %d PT_LOAD segments, entry OPD 0x%08X\n", loaded, static_cast<uint32_t>(entry));
    return static_cast<uint32_t>(entry);
}
