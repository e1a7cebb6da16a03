/*
 * Turns SPU ELF files in guest memory into lists of copy and fill segments, keeps those lists in a
 * host-side table keyed by id, and loads them into a local store. Opening stages a host file in
 * guest memory and then takes the same import path as an ELF the guest already holds. Import puts
 * the new id into the guest descriptor, and close, segment queries and resolve find the table slot
 * again through it. spu_image_lock guards the table, the notes, the id counter and the staging
 * cursor; an open takes g_staging_lock first and spu_image_lock inside it.
 */
#include "spu/lv2_image.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "host/file.h"
#include "spu/context.h"
#include "spu/elf.h"
#include "spu/guest_open.h"
#include "spu/raw_spu.h"
#include "src/core/memory/vm.h"
#include "src/core/syscall/syscall_numbers.h"
#include "src/kernel/lv2_fs_path.h"
#include "src/kernel/lv2_handler.h"

namespace {

// PT_LOAD of the ELF standard, the one program header type that yields segments here.
constexpr uint32_t kPtLoad = 1;
constexpr uint64_t kGuestTop = VM_GUEST_SPACE;

// One imported image. Close only clears the id, so the other fields of a free slot are stale and
// count for nothing.
struct SpuImage {
    uint32_t id;  // 0: free
    uint32_t entry;
    uint32_t count;
    uint32_t elf;
    uint32_t staged_bytes;  // bytes of the staging area it holds (156); 0 for other imports
    SpuSegment segments[SPU_IMAGE_SEGMENTS_MAX];
};

// Remembers which ELF a descriptor was made from. A user descriptor does not carry that address
// itself, so resolve looks it up here.
struct ElfNote {
    uint32_t descriptor;  // 0: free
    uint32_t elf;
};

// Not recursive: spu_image_import and the other entry points take it themselves, so a caller must
// not hold it.
std::mutex spu_image_lock;
SpuImage g_images[SPU_IMAGE_TABLE_SIZE];
ElfNote g_notes[SPU_IMAGE_NOTE_SLOTS];
uint32_t g_next_id = SPU_IMAGE_ID_FIRST;
// Where the next staged file goes. It moves in steps of SPU_STAGING_ALIGN and goes back to the
// base when a file does not fit before the end.
uint32_t g_staging_cursor = SPU_STAGING_BASE;
// One open stages, writes and imports at a time, so that no other can reuse its bytes meanwhile.
std::mutex g_staging_lock;

// Big-endian reads that never leave the guest space; false past its top.
bool guest_be32(uint64_t at, uint32_t* v) {
    // The address is 64 bits wide so that a sum of base and offset cannot wrap to low memory
    // before this test.
    if (at + 4 > kGuestTop) return false;
    *v = vm_read32(static_cast<uint32_t>(at));
    return true;
}
bool guest_be16(uint64_t at, uint32_t* v) {
    if (at + 2 > kGuestTop) return false;
    *v = vm_read16(static_cast<uint32_t>(at));
    return true;
}

// The offset phoff counts from the start of the ELF, and phentsize is the stride from one program
// header to the next.
struct ElfHeader {
    uint32_t entry, phoff, phentsize, phnum;
};

// The header must be open before the direct reads through vm_base. The offsets 18, 24, 28, 42 and
// 44 are those of machine, entry, phoff, phentsize and phnum in a 32-bit ELF header.
bool read_header(uint32_t elf, ElfHeader* h) {
    if (!spu_guest_open(elf, SPU_ELF_HEADER_SIZE)) return false;
    const uint8_t* e = vm_base + elf;
    // After the magic, class 1 means 32-bit and data 2 means big-endian.
    if (e[0] != 0x7F || e[1] != 'E' || e[2] != 'L' || e[3] != 'F' || e[4] != 1 || e[5] != 2) return false;
    uint32_t machine = 0;
    guest_be16(uint64_t{elf} + 18, &machine);
    guest_be32(uint64_t{elf} + 24, &h->entry);
    guest_be32(uint64_t{elf} + 28, &h->phoff);
    guest_be16(uint64_t{elf} + 42, &h->phentsize);
    guest_be16(uint64_t{elf} + 44, &h->phnum);
    // A stride larger than a program header is accepted, since the walks step by phentsize; a
    // smaller one would make entries overlap.
    return machine == SPU_ELF_MACHINE && h->phnum >= 1 && h->phentsize >= SPU_ELF_PHDR_SIZE;
}

struct ProgramHeader {
    uint32_t type, offset, vaddr, filesz, memsz;
};
// Takes the words at 0, 4, 8, 16 and 20; the physical address at 12 is skipped.
bool read_phdr(uint64_t at, ProgramHeader* p) {
    if (at + SPU_ELF_PHDR_SIZE > kGuestTop) return false;
    uint32_t a = static_cast<uint32_t>(at);
    *p = {vm_read32(a), vm_read32(a + 4), vm_read32(a + 8), vm_read32(a + 16), vm_read32(a + 20)};
    return true;
}

// Both walks read the program-header table only inside the extent an SPU program may span, and
// only where guest memory is open: a table past it makes the ELF unreadable.
bool header_table_readable(uint32_t elf, uint32_t phoff, uint32_t phentsize, uint32_t phnum) {
    // Has to come first, because phnum - 1 below would wrap for an empty table.
    if (phnum == 0) return true;
    uint64_t window = std::min(SPU_ELF_GUEST_EXTENT_MAX, kGuestTop - elf);
    // The last entry needs only its own header bytes, not a full stride: three entries 64 bytes
    // apart span 128 bytes plus one header.
    uint64_t span = uint64_t{phentsize} * (phnum - 1) + SPU_ELF_PHDR_SIZE;
    // The window test runs first and keeps elf + phoff below the guest top, so the 32-bit sum
    // handed to spu_guest_open cannot wrap.
    return uint64_t{phoff} + span <= window && spu_guest_open(elf + phoff, span);
}

// Writes the four words of a guest image descriptor: type, id or entry, segment array, count. The
// first 16 bytes of a guest segment entry are written the same way.
void write_descriptor(uint32_t at, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
    vm_write32(at, w0);
    vm_write32(at + 4, w1);
    vm_write32(at + 8, w2);
    vm_write32(at + 12, w3);
}

// The caller holds spu_image_lock for as long as it uses the pointer. Id 0 is refused because it
// would match a free slot.
SpuImage* image_by_id(uint32_t id) {
    if (id == 0) return nullptr;
    for (SpuImage& i : g_images)
        if (i.id == id) return &i;
    return nullptr;
}

// Makes an error code negative as a signed value, which is how spu_image_import tells it from a
// segment count.
int32_t cell(uint32_t code) { return static_cast<int32_t>(code); }

// A new staged range must not overwrite an image that still lives there. Caller holds the lock.
bool staging_overlaps_live(uint32_t at, uint32_t bytes) {
    // Compares half-open ranges, so a new range may begin exactly where a live one ends. Images
    // the guest imported from its own memory have staged_bytes 0 and are passed over.
    for (const SpuImage& i : g_images)
        if (i.id && i.staged_bytes && i.elf < uint64_t{at} + bytes && at < uint64_t{i.elf} + i.staged_bytes)
            return true;
    return false;
}

// Rounds up to a multiple of 128: 128 stays 128, and 129 becomes 256.
uint32_t round_staged(uint32_t size) { return (size + SPU_STAGING_ALIGN - 1) / SPU_STAGING_ALIGN * SPU_STAGING_ALIGN; }

} // namespace

// A loadable header gives up to two segments: a copy of its file bytes and a zero fill for the
// rest of its memory size. With vaddr 0x3000, filesz 0x100 and memsz 0x180 that is a copy of 0x100
// bytes to 0x3000 and a fill of 0x80 bytes at 0x3100. After an error, out may already hold some
// segments.
int32_t spu_elf_segments(uint32_t elf, uint32_t bound, SpuSegment* out, uint32_t capacity, uint32_t* entry) {
    if (elf == 0) return cell(CELL_EFAULT);
    ElfHeader h{};
    if (!read_header(elf, &h)) return cell(CELL_ENOEXEC);
    // Summed in 64 bits, so that large header values cannot wrap below the bound.
    if (bound && uint64_t{h.phoff} + uint64_t{h.phentsize} * h.phnum > bound) return cell(CELL_ENOEXEC);
    if (!header_table_readable(elf, h.phoff, h.phentsize, h.phnum)) return cell(CELL_ENOEXEC);
    // What the fingerprint reads at group start must be readable as well.
    uint64_t extent = 0;
    if (!spu_elf_guest_extent(elf, &extent)) return cell(CELL_ENOEXEC);
    uint32_t n = 0;
    // Running out of room refuses the whole ELF; a shortened list would load a program with parts
    // missing.
    auto emit = [&](SpuSegment s) {
        if (n >= capacity) return false;
        out[n++] = s;
        return true;
    };
    for (uint32_t k = 0; k < h.phnum; k++) {
        ProgramHeader p{};
        if (!read_phdr(uint64_t{elf} + h.phoff + uint64_t{k} * h.phentsize, &p)) return cell(CELL_ENOEXEC);
        if (p.type != kPtLoad) continue;
        if (bound && uint64_t{p.offset} + p.filesz > bound) return cell(CELL_ENOEXEC);
        SpuSegment copy{SPU_SEG_COPY, p.vaddr, p.filesz, elf + p.offset};
        // A header without file bytes gives no copy, and the source is tested before the segment
        // enters the list.
        if (p.filesz && (!spu_image_segments_open(&copy, 1) || !emit(copy))) return cell(CELL_ENOEXEC);
        if (p.memsz > p.filesz && !emit({SPU_SEG_FILL, p.vaddr + p.filesz, p.memsz - p.filesz, 0}))
            return cell(CELL_ENOEXEC);
    }
    // Written only on success; a caller that does not need the entry passes null.
    if (entry) *entry = h.entry;
    return static_cast<int32_t>(n);
}

// Counts headers of every type, while spu_elf_segments takes only the loadable ones. It does not
// look at the magic or the machine.
uint32_t spu_elf_segments_end(uint32_t elf) {
    uint32_t phoff = 0, phentsize = 0, phnum = 0;
    if (!elf || !spu_guest_open(elf, SPU_ELF_HEADER_SIZE) || !guest_be32(uint64_t{elf} + 28, &phoff) ||
        !guest_be16(uint64_t{elf} + 42, &phentsize) || !guest_be16(uint64_t{elf} + 44, &phnum))
        return 0;
    // No bound from a table that cannot be read: the import's own walk answers for it.
    if (!header_table_readable(elf, phoff, phentsize, phnum)) return 0;
    // Kept in 64 bits so that offset plus size saturates at the return: 0xFFFFFF00 + 0x200 gives
    // 0xFFFFFFFF instead of 0x100.
    uint64_t end = 0;
    for (uint32_t k = 0; k < phnum; k++) {
        ProgramHeader p{};
        if (!read_phdr(uint64_t{elf} + phoff + uint64_t{k} * phentsize, &p)) break;
        end = std::max(end, uint64_t{p.offset} + p.filesz);
    }
    return static_cast<uint32_t>(std::min<uint64_t>(end, 0xFFFFFFFFu));
}

// Walks the ELF, fills a table slot and writes the descriptor last, so a failed import leaves the
// guest's descriptor as it was. The fourth argument is ignored.
int32_t spu_image_import(uint32_t descriptor, uint32_t elf, uint32_t bound, uint32_t) {
    if (descriptor == 0 || elf == 0) return cell(CELL_EFAULT);
    if (!spu_guest_range(descriptor, GUEST_SPU_IMAGE_SIZE)) return cell(CELL_EFAULT);
    // The walk fills a local array first, so that the lock is held only while a slot is searched
    // and filled.
    SpuSegment segs[SPU_IMAGE_SEGMENTS_MAX];
    uint32_t entry = 0;
    int32_t n = spu_elf_segments(elf, bound, segs, SPU_IMAGE_SEGMENTS_MAX, &entry);
    if (n < 0) return n;
    spu_raw_image_import(elf, entry);
    uint32_t id;
    {
        std::lock_guard<std::mutex> hold(spu_image_lock);
        SpuImage* slot = nullptr;
        for (SpuImage& i : g_images)
            if (i.id == 0) {
                slot = &i;
                break;
            }
        if (!slot) return cell(CELL_ENOMEM);
        // Ids count up and do not come from the slot, so a descriptor kept after its close does
        // not find the image that took the slot over.
        id = g_next_id++;
        *slot = {id, entry, static_cast<uint32_t>(n), elf, 0, {}};
        std::copy(segs, segs + n, slot->segments);
    }
    write_descriptor(descriptor, SPU_IMAGE_KERNEL, id, 0, 0);
    return 0;
}

// The guest descriptor is left unchanged, so closing it a second time gives CELL_ESRCH.
int32_t spu_image_close(uint32_t descriptor) {
    if (!spu_guest_range(descriptor, GUEST_SPU_IMAGE_SIZE)) return cell(CELL_EFAULT);
    if (vm_read32(descriptor) != SPU_IMAGE_KERNEL) return cell(CELL_EINVAL);
    std::lock_guard<std::mutex> hold(spu_image_lock);
    SpuImage* i = image_by_id(vm_read32(descriptor + 4));
    if (!i) return cell(CELL_ESRCH);
    // Frees the slot and also gives up its staging bytes, since the overlap test skips slots with
    // id 0.
    i->id = 0;
    return 0;
}

// Copies out at most capacity entries and does not report how many: an image of 5 segments with a
// capacity of 3 gives the first 3.
int32_t spu_image_get_segments(uint32_t descriptor, uint32_t array, int32_t capacity) {
    if (!spu_guest_range(descriptor, GUEST_SPU_IMAGE_SIZE) || array == 0) return cell(CELL_EFAULT);
    if (vm_read32(descriptor) != SPU_IMAGE_KERNEL) return cell(CELL_EINVAL);
    std::lock_guard<std::mutex> hold(spu_image_lock);
    SpuImage* i = image_by_id(vm_read32(descriptor + 4));
    if (!i) return cell(CELL_ESRCH);
    // A zero or negative capacity writes nothing and still succeeds if the remaining checks pass.
    uint32_t n = capacity <= 0 ? 0 : std::min(i->count, static_cast<uint32_t>(capacity));
    if (!spu_guest_range(array, uint64_t{n} * GUEST_SPU_SEGMENT_SIZE) ||
        !spu_guest_open(array, uint64_t{n} * GUEST_SPU_SEGMENT_SIZE))
        return cell(CELL_EFAULT);
    for (uint32_t k = 0; k < n; k++) {
        const SpuSegment& s = i->segments[k];
        // A guest entry is 24 bytes, with the source at offset 16, where resolve reads it back for
        // user images.
        uint32_t at = array + k * GUEST_SPU_SEGMENT_SIZE;
        write_descriptor(at, s.type, s.ls_addr, s.size, 0);
        vm_write32(at + 16, s.source);
        vm_write32(at + 20, 0);
    }
    return 0;
}

// Replaces the note of a known descriptor or takes the first free slot. With no slot free the note
// is dropped, and resolve then reports 0 as the ELF.
void spu_image_note_elf(uint32_t descriptor, uint32_t elf) {
    std::lock_guard<std::mutex> hold(spu_image_lock);
    ElfNote* free_note = nullptr;
    // The search goes on past a free slot, because the descriptor may already have a note further
    // along.
    for (ElfNote& n : g_notes) {
        if (n.descriptor == descriptor && descriptor != 0) {
            n.elf = elf;
            return;
        }
        if (!free_note && n.descriptor == 0) free_note = &n;
    }
    if (free_note && descriptor != 0) *free_note = {descriptor, elf};
}

// Gives kernel and user images the same form. The segments array must have room for
// SPU_IMAGE_SEGMENTS_MAX entries, as no capacity is passed.
int32_t spu_image_resolve(uint32_t descriptor, uint32_t* entry, SpuSegment* segments, uint32_t* count,
                          uint32_t* elf) {
    if (!spu_guest_range(descriptor, GUEST_SPU_IMAGE_SIZE) ||
        !spu_guest_open(descriptor, GUEST_SPU_IMAGE_SIZE))
        return cell(CELL_EFAULT);
    uint32_t type = vm_read32(descriptor);
    if (type == SPU_IMAGE_KERNEL) {
        std::lock_guard<std::mutex> hold(spu_image_lock);
        const SpuImage* i = image_by_id(vm_read32(descriptor + 4));
        if (!i) return cell(CELL_ESRCH);
        *entry = i->entry;
        *count = i->count;
        *elf = i->elf;
        // Copied under the lock, because once it is released a close and a new import may refill
        // the slot.
        std::copy(i->segments, i->segments + i->count, segments);
        return 0;
    }
    if (type != SPU_IMAGE_USER) return cell(CELL_EINVAL);
    // Read once into locals, so that the values checked are the values used even if the guest
    // rewrites the descriptor meanwhile.
    uint32_t e = vm_read32(descriptor + 4), array = vm_read32(descriptor + 8), n = vm_read32(descriptor + 12);
    if (e > SPU_ENTRY_MAX || n < 1 || n > SPU_IMAGE_SEGMENTS_MAX) return cell(CELL_EINVAL);
    if (!spu_guest_range(array, uint64_t{n} * GUEST_SPU_SEGMENT_SIZE) ||
        !spu_guest_open(array, uint64_t{n} * GUEST_SPU_SEGMENT_SIZE))
        return cell(CELL_EFAULT);
    // Segment types are taken as they are; spu_image_load_ls later passes over those it does not
    // know.
    for (uint32_t k = 0; k < n; k++) {
        uint32_t at = array + k * GUEST_SPU_SEGMENT_SIZE;
        segments[k] = {vm_read32(at), vm_read32(at + 4), vm_read32(at + 8), vm_read32(at + 16)};
    }
    *entry = e;
    *count = n;
    *elf = 0;
    std::lock_guard<std::mutex> hold(spu_image_lock);
    for (const ElfNote& note : g_notes)
        if (note.descriptor == descriptor) *elf = note.elf;
    return 0;
}

// Clips the copy at the end of the local store: 0x200 bytes for address 0x3FF00 become 0x100.
uint32_t spu_segment_copy_bytes(const SpuSegment& s) {
    if (s.type != SPU_SEG_COPY || s.source == 0) return 0;
    uint32_t length = std::min(s.size, SPU_LS_SIZE - (s.ls_addr & SPU_LS_MASK));
    // A source near the top of the guest space gives only the bytes below the top.
    return static_cast<uint32_t>(std::min<uint64_t>(length, kGuestTop - s.source));
}

// Segments that are not copies are asked about with length 0, since the source of a fill is a word
// and not an address.
bool spu_image_segments_open(const SpuSegment* segments, uint32_t count) {
    for (uint32_t k = 0; k < count; k++)
        if (!spu_guest_open(segments[k].source, spu_segment_copy_bytes(segments[k]))) return false;
    return true;
}

// Segments are applied in order, so a later one overwrites an earlier one where they overlap.
// Bytes that no segment covers are left alone; a caller that wants them zero clears the store
// first.
void spu_image_load_ls(const SpuSegment* segments, uint32_t count, uint8_t* ls) {
    for (uint32_t k = 0; k < count; k++) {
        const SpuSegment& s = segments[k];
        uint32_t start = s.ls_addr & SPU_LS_MASK;
        uint32_t length = std::min(s.size, SPU_LS_SIZE - start);
        if (s.type == SPU_SEG_COPY) {
            uint32_t bytes = spu_segment_copy_bytes(s);
            // Thread initialise found it open; a guard page closed since then keeps it out.
            if (!spu_guest_open(s.source, bytes)) {
                std::fprintf(
                    stderr,
                    "[SPU] image segment at 0x%08X (%u bytes) lies on a closed guest page -- not loaded\n",
                    s.source, bytes);
                continue;
            }
            std::memcpy(ls + start, vm_base + s.source, bytes);
        } else if (s.type == SPU_SEG_FILL) {
            // Fills whole words in big-endian order, as the SPU sees them. A length of 10 writes 8
            // bytes.
            for (uint32_t off = 0; off + 4 <= length; off += 4) {
                uint8_t* p = ls + start + off;
                p[0] = static_cast<uint8_t>(s.source >> 24);
                p[1] = static_cast<uint8_t>(s.source >> 16);
                p[2] = static_cast<uint8_t>(s.source >> 8);
                p[3] = static_cast<uint8_t>(s.source);
            }
        }
    }
}

// An absent path, a file that cannot be opened, an implausible size and a failed read all return
// 0. Errors come back for a bad descriptor range, a full staging area or a failed import.
int64_t spu_lv2_image_open(PpuContext* ctx, Lv2SyscallTable*) {
    uint32_t descriptor = lv2_arg32(ctx, 3), path_at = lv2_arg32(ctx, 4);
    if (descriptor) {
        if (!spu_guest_range(descriptor, GUEST_SPU_IMAGE_SIZE)) return lv2_error(CELL_EFAULT);
        // Makes the descriptor a kernel image with id 0 before anything can fail. If the open then
        // stops early, later calls on it find no image and give CELL_ESRCH.
        write_descriptor(descriptor, SPU_IMAGE_KERNEL, 0, 0, 0);
    }
    if (path_at == 0) {
        std::fprintf(stderr, "[SPU] image_open img=0x%08X path=NULL — empty image\n", descriptor);
        return 0;
    }
    char path[1024], host[1024];
    bool whole = lv2_in_cstring(path_at, path, sizeof path);
    uint64_t size = 0;
    HostFileError err{};
    // A refused path (a device part, too long) leaves `host` empty, which opens nothing.
    if (!whole)
        host[0] = 0;
    else
        lv2_fs_map_path(path, host, sizeof host);
    HostFile* f = host[0] ? host_file_open_read(host, &size, &err) : nullptr;
    if (!f) {
        std::fprintf(stderr, "[SPU] image_open img=0x%08X path='%s' (host: %s) — open failed\n", descriptor, path,
                     host);
        return 0;
    }
    // The upper limit also bounds the buffer below and lets the size fit in 32 bits.
    if (size == 0 || size > SPU_IMAGE_FILE_MAX) {
        host_file_close(f);
        std::fprintf(stderr, "[SPU] image_open img=0x%08X path='%s' — implausible size %ld\n", descriptor, path,
                     static_cast<long>(size));
        return 0;
    }
    // The file is read into host memory before any lock is taken, so slow file access holds nobody
    // up and a failed read leaves the staging area untouched.
    std::vector<uint8_t> bytes(size);
    bool read = host_file_read_at(f, 0, bytes.data(), size, &err);
    host_file_close(f);
    if (!read) {
        std::fprintf(stderr, "[SPU] image_open img=0x%08X path='%s' — short read (%zu of %ld)\n", descriptor, path,
                     static_cast<size_t>(0), static_cast<long>(size));
        return 0;
    }
    uint32_t n = static_cast<uint32_t>(size);
    std::lock_guard<std::mutex> staging(g_staging_lock);
    uint32_t at;
    {
        std::lock_guard<std::mutex> hold(spu_image_lock);
        // A file is staged in one piece, at the cursor or else at the base. If a live image lies
        // there, the open fails; no other gap is searched for.
        at = g_staging_cursor;
        if (uint64_t{at} + n > SPU_STAGING_END) at = SPU_STAGING_BASE;
        if (staging_overlaps_live(at, round_staged(n))) {
            std::fprintf(stderr, "[SPU] image_open img=0x%08X path='%s' — staging area taken by live images\n",
                         descriptor, path);
            return lv2_error(CELL_ENOMEM);
        }
        // A file of 1000 bytes moves the cursor by 1024.
        g_staging_cursor = at + round_staged(n);
    }
    std::memcpy(vm_base + at, bytes.data(), n);
    std::fprintf(stderr, "[SPU] image_open img=0x%08X path='%s' staged %ld bytes at 0x%08X\n", descriptor, path,
                 static_cast<long>(size), at);
    // The import takes spu_image_lock itself, so it must be free here. The file size as bound
    // keeps the headers and the loaded bytes inside the staged file.
    int32_t rc = spu_image_import(descriptor, at, n, 0);
    if (rc == 0) {
        std::lock_guard<std::mutex> hold(spu_image_lock);
        // From here on the overlap test protects these bytes; until now g_staging_lock did. The
        // lookup may find nothing if another thread closed the image in between.
        if (SpuImage* i = image_by_id(vm_read32(descriptor + 4))) i->staged_bytes = round_staged(n);
    }
    return rc;
}

// The system call handlers take their arguments from r3 onward and return the result of the plain
// function.
int64_t spu_lv2_image_import(PpuContext* ctx, Lv2SyscallTable*) {
    return spu_image_import(lv2_arg32(ctx, 3), lv2_arg32(ctx, 4), lv2_arg32(ctx, 5), lv2_arg32(ctx, 6));
}

int64_t spu_lv2_image_close(PpuContext* ctx, Lv2SyscallTable*) {
    return spu_image_close(lv2_arg32(ctx, 3));
}

// The capacity is read as signed, so that -1 means no entries and not a huge count.
int64_t spu_lv2_image_get_segments(PpuContext* ctx, Lv2SyscallTable*) {
    return spu_image_get_segments(lv2_arg32(ctx, 3), lv2_arg32(ctx, 4), static_cast<int32_t>(ctx->gpr[5]));
}

void spu_lv2_register_images(Lv2SyscallTable* t) {
    static const Lv2Entry kEntries[] = {
        {SYS_SPU_IMAGE_OPEN, spu_lv2_image_open},
        {SYS_SPU_IMAGE_IMPORT, spu_lv2_image_import},
        {SYS_SPU_IMAGE_CLOSE, spu_lv2_image_close},
        {SYS_SPU_IMAGE_GET_SEGMENTS, spu_lv2_image_get_segments},
    };
    lv2_register_entries(t, kEntries);
}
