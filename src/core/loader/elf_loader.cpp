// The PPU executable loader. Only the image's data matters at run time (its code exists translated
// in the game library), so its loadable segments are copied to their guest addresses. Only the
// headers and each segment's file range are read, never the whole image.
#include "src/core/loader/elf_loader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/file.h"
#include "host/vm.h"
#include "src/core/calls/guest_call.h"
#include "src/core/diag/poke.h"
#include "src/core/memory/owned_ranges.h"
#include "src/core/memory/vm.h"
#include "src/core/memory/vm_watch.h"
#include "src/core/process/env.h"

PpuElfInfo ppu_elf = {0, 0, 0, 0, PPU_DEFAULT_SDK_VERSION, PPU_DEFAULT_PRIMARY_PRIORITY, 0, {}};

bool ppu_elf_loaded_overlap(uint64_t addr, uint64_t bytes) {
    for (int i = 0; i < ppu_elf.loaded_count; i++)
        if (addr < ppu_elf.loaded[i].end && ppu_elf.loaded[i].base < addr + bytes) return true;
    return false;
}

namespace {

constexpr uint32_t PT_LOAD = 1;
constexpr uint32_t PT_TLS = 7;
constexpr uint32_t PT_PROC_PARAM = 0x60000001;
constexpr size_t kHeaderSize = 64;
constexpr size_t kProgramHeaderSize = 56;
constexpr size_t kProcParamBytes = 20;
constexpr uint32_t kOpdBytes = 8;
constexpr uint8_t kProcParamMagic[4] = {0x13, 0xBC, 0xC5, 0xF6};
constexpr size_t kBounceBytes = 0x10000;
constexpr size_t kHeaderBlockBytes = 0x4000;

uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint64_t be64(const uint8_t* p) { return uint64_t{be32(p)} << 32 | be32(p + 4); }

// Where the image's bytes come from. `read` is only asked for ranges inside `size`; it may write
// straight into guest memory, and on failure it has said why.
struct ElfSource {
    const char* name;
    uint64_t size;
    bool (*read)(const ElfSource& source, uint64_t offset, void* dst, size_t len);
    const void* data;  // the bytes, or the HostFile
};

bool read_memory(const ElfSource& s, uint64_t offset, void* dst, size_t len) {
    std::memcpy(dst, static_cast<const uint8_t*>(s.data) + offset, len);
    return true;
}

// Through a host buffer: the system's read cannot fill guest pages that are not committed yet
// (Windows) or are write-watched by page protection (Linux), where a plain store can.
bool read_file(const ElfSource& s, uint64_t offset, void* dst, size_t len) {
    auto* file = static_cast<HostFile*>(const_cast<void*>(s.data));
    auto* out = static_cast<uint8_t*>(dst);
    uint8_t bounce[kBounceBytes];
    for (size_t done = 0; done < len;) {
        size_t n = len - done < kBounceBytes ? len - done : kBounceBytes;
        HostFileError error;
        if (!host_file_read_at(file, offset + done, bounce, n, &error)) {
            std::fprintf(stderr, "[ppu] %s: cannot read 0x%zX bytes at 0x%llX (%s)\n", s.name, n,
                         static_cast<unsigned long long>(offset + done), error.text);
            return false;
        }
        std::memcpy(out + done, bounce, n);
        done += n;
    }
    return true;
}

struct ProgramHeader {
    uint32_t type;
    uint64_t offset, vaddr, filesz, memsz;
};

ProgramHeader parse_program_header(const uint8_t* p) {
    return {be32(p), be64(p + 8), be64(p + 16), be64(p + 32), be64(p + 40)};
}

// The segment's bytes lie inside the file (each sum tested so none can wrap).
bool file_range_ok(const ProgramHeader& h, uint64_t size) {
    return h.offset <= size && h.filesz <= size && h.offset + h.filesz <= size;
}

// The guest bound is the guest memory size when set, else the 4 GB address space itself: nothing
// in the file may reach past the reservation.
bool beyond_guest(const ProgramHeader& h) {
    uint64_t bound = vm_guest_top();
    return h.vaddr > bound || h.memsz > bound || h.vaddr + h.memsz > bound;
}

struct LoadState {
    uint32_t entry;
    int loaded;
    bool entry_loaded;
    bool cap_reported;
};

// Ends beyond the 32-bit address space (or wrapping 64 bits) mean nothing to the guest; an end
// of exactly 4 GB is kept as it is.
void raise_highest_end(const ProgramHeader& h) {
    bool in_space = h.vaddr <= VM_GUEST_SPACE && h.memsz <= VM_GUEST_SPACE && h.vaddr + h.memsz <= VM_GUEST_SPACE;
    if (in_space && h.vaddr + h.memsz > ppu_elf.highest_segment_end)
        ppu_elf.highest_segment_end = h.vaddr + h.memsz;
}

// A loaded segment over ranges the runtime cuts up for itself keeps its bytes only until the
// runtime's own use reaches them: one line names them all.
void say_owned_overlaps(unsigned i, const ProgramHeader& h) {
    VmOwnedRange ranges[VM_OWNED_RANGES];
    vm_owned_ranges(ranges);
    char names[160] = "";
    size_t used = 0;
    for (const VmOwnedRange& r : ranges)
        if (h.vaddr < r.end && r.base < h.vaddr + h.memsz && used < sizeof names)
            used += static_cast<size_t>(
                std::snprintf(names + used, sizeof names - used, "%s%s", used ? ", " : "", r.name));
    if (used)
        std::fprintf(
            stderr,
            "[ppu] segment %u vaddr 0x%llX+0x%llX overlaps %s: the runtime's use there overwrites it\n", i,
            static_cast<unsigned long long>(h.vaddr), static_cast<unsigned long long>(h.memsz), names);
}

// False only when reading the file failed; a skipped segment is no failure.
bool load_segment(const ElfSource& src, unsigned i, const ProgramHeader& h, LoadState* st) {
    raise_highest_end(h);
    if (!file_range_ok(h, src.size)) {
        std::fprintf(stderr, "[ppu] segment %u file range 0x%llX+0x%llX exceeds ELF (0x%llX), skipped\n", i,
                     static_cast<unsigned long long>(h.offset), static_cast<unsigned long long>(h.filesz),
                     static_cast<unsigned long long>(src.size));
        return true;
    }
    if (beyond_guest(h)) {
        std::fprintf(stderr, "[ppu] segment %u vaddr 0x%llX+0x%llX exceeds VM (0x%X), skipped\n", i,
                     static_cast<unsigned long long>(h.vaddr), static_cast<unsigned long long>(h.memsz), ppu_vm_size);
        return true;
    }
    if (st->loaded == PPU_MAX_LOADED_SEGMENTS) {
        if (!st->cap_reported)
            std::fprintf(stderr, "[ppu] segment %u and later PT_LOAD segments skipped: more than %d\n", i,
                         PPU_MAX_LOADED_SEGMENTS);
        st->cap_reported = true;
        return true;
    }
    uint8_t* dst = vm_base + h.vaddr;
    uint64_t copied = h.filesz < h.memsz ? h.filesz : h.memsz;
    if (!src.read(src, h.offset, dst, copied)) return false;
    // Fresh pages already read zero: the tail is made to read zero without touching them.
    host_vm_zero(dst + copied, h.memsz - copied);
    st->loaded++;
    ppu_elf.loaded[ppu_elf.loaded_count++] = {h.vaddr, h.vaddr + h.memsz};
    say_owned_overlaps(i, h);
    if (st->entry >= h.vaddr && uint64_t{st->entry} + kOpdBytes <= h.vaddr + h.memsz) st->entry_loaded = true;
    return true;
}

bool read_proc_param(const ElfSource& src, const ProgramHeader& h) {
    if (h.filesz < kProcParamBytes || !file_range_ok(h, src.size)) return true;
    uint8_t p[kProcParamBytes];
    if (!src.read(src, h.offset, p, sizeof p)) return false;
    if (std::memcmp(p + 4, kProcParamMagic, 4) != 0) return true;
    ppu_elf.sdk_version = be32(p + 12);
    int32_t priority = static_cast<int32_t>(be32(p + 16));
    if (priority >= -512 && priority <= 3071) ppu_elf.primary_priority = priority;
    std::fprintf(stderr, "[ppu] PROC_PARAM sdk_version=0x%08X primary_prio=%d\n", ppu_elf.sdk_version, priority);
    return true;
}

void read_tls(const ProgramHeader& h) {
    std::fprintf(stderr, "[ppu] PT_TLS template vaddr=0x%08X filesz=0x%X memsz=0x%X\n", static_cast<uint32_t>(h.vaddr),
                 static_cast<uint32_t>(h.filesz), static_cast<uint32_t>(h.memsz));
    if (const char* why = ppu_tls_template_problem(h.vaddr, h.filesz, h.memsz)) {
        std::fprintf(stderr, "[ppu] PT_TLS template dropped: %s\n", why);
        ppu_elf.tls_vaddr = ppu_elf.tls_filesz = ppu_elf.tls_memsz = 0;
        return;
    }
    ppu_elf.tls_vaddr = static_cast<uint32_t>(h.vaddr);
    ppu_elf.tls_filesz = static_cast<uint32_t>(h.filesz);
    ppu_elf.tls_memsz = static_cast<uint32_t>(h.memsz);
}

bool header_ok(const uint8_t* f) {
    return std::memcmp(f, "\x7F" "ELF", 4) == 0 && f[4] == 2 && f[5] == 2;
}

// Where program header i lies; false when its 56 bytes do not all lie inside the file.
bool program_header_at(uint64_t phoff, unsigned i, uint16_t phentsize, uint64_t size, uint64_t* at) {
    uint64_t step = uint64_t{i} * phentsize;
    if (phoff > size || step > size - phoff || size - phoff - step < kProgramHeaderSize) return false;
    *at = phoff + step;
    return true;
}

// Program headers are read a block at a time: a table of thousands costs a few reads, not thousands.
struct HeaderBlock {
    uint64_t start, end;
    uint8_t bytes[kHeaderBlockBytes];
};

// The header at `at` (which lies inside the file); null when reading failed.
const uint8_t* header_bytes(const ElfSource& src, HeaderBlock* block, uint64_t at) {
    if (at < block->start || at + kProgramHeaderSize > block->end) {
        size_t n = src.size - at < kHeaderBlockBytes ? static_cast<size_t>(src.size - at) : kHeaderBlockBytes;
        if (!src.read(src, at, block->bytes, n)) return nullptr;
        block->start = at;
        block->end = at + n;
    }
    return block->bytes + (at - block->start);
}

bool load_program_headers(const ElfSource& src, uint64_t phoff, uint16_t phentsize, uint16_t phnum, LoadState* st) {
    HeaderBlock block;
    block.start = block.end = 0;
    uint64_t at;
    for (unsigned i = 0; i < phnum && program_header_at(phoff, i, phentsize, src.size, &at); i++) {
        const uint8_t* raw = header_bytes(src, &block, at);
        if (!raw) return false;
        ProgramHeader h = parse_program_header(raw);
        bool ok = true;
        if (h.type == PT_LOAD && h.memsz != 0)
            ok = load_segment(src, i, h, st);
        else if (h.type == PT_PROC_PARAM)
            ok = read_proc_param(src, h);
        else if (h.type == PT_TLS)
            read_tls(h);
        if (!ok) return false;
    }
    return true;
}

// The switches that watch or pin guest memory take effect once the segments are in place.
void memory_diagnostics() {
    const char* guard = env_get("PPU_GUARD_EA");
    if (guard && guard[0]) vm_guard_arm(static_cast<uint32_t>(std::strtoul(guard, nullptr, 16)));
    poke_loader_step();
}

uint32_t load(const ElfSource& src) {
    ppu_elf = {0, 0, 0, 0, PPU_DEFAULT_SDK_VERSION, PPU_DEFAULT_PRIMARY_PRIORITY, 0, {}};
    uint8_t hdr[kHeaderSize];
    if (src.size >= kHeaderSize && !src.read(src, 0, hdr, kHeaderSize)) return 0;
    if (src.size < kHeaderSize || !header_ok(hdr)) {
        std::fprintf(stderr, "[ppu] not a 64-bit big-endian ELF\n");
        return 0;
    }
    LoadState st{static_cast<uint32_t>(be64(hdr + 24)), 0, false, false};
    uint64_t phoff = be64(hdr + 32);
    uint16_t phentsize = be16(hdr + 54), phnum = be16(hdr + 56);
    // Smaller entries would overlap: the same header read again and again.
    if (phnum && phentsize < kProgramHeaderSize) {
        std::fprintf(stderr, "[ppu] program header entry size %u is below %zu, refused\n", phentsize,
                     kProgramHeaderSize);
        return 0;
    }
    if (!load_program_headers(src, phoff, phentsize, phnum, &st)) return 0;
    std::fprintf(stderr, "[ppu] loaded %d PT_LOAD segments, entry OPD 0x%08X\n", st.loaded, st.entry);
    if (!st.entry_loaded) {
        std::fprintf(stderr, "[ppu] entry OPD 0x%08X lies in no loaded segment, refused\n", st.entry);
        return 0;
    }
    if (!ppu_args_block_fits()) return 0;
    memory_diagnostics();
    return st.entry;
}

} // namespace

uint32_t ppu_load_elf(const char* path) {
    uint64_t size = 0;
    HostFileError error;
    HostFile* file = host_file_open_read(path, &size, &error);
    if (file && size > PPU_MAX_ELF_SIZE) {
        std::snprintf(error.text, sizeof error.text, "too large (0x%llX bytes, at most 0x%llX)",
                      static_cast<unsigned long long>(size), static_cast<unsigned long long>(PPU_MAX_ELF_SIZE));
        host_file_close(file);
        file = nullptr;
    }
    if (!file) {
        std::fprintf(stderr, "[ppu] cannot open %s\n[ppu] %s: %s\n", path, path, error.text);
        return 0;
    }
    uint32_t entry = load({path, size, read_file, file});
    host_file_close(file);
    return entry;
}

uint32_t ppu_load_elf_memory(const uint8_t* bytes, size_t size) { return load({"(memory)", size, read_memory, bytes}); }
