/*
 * Keeps two page tables that translate between guest addresses and IO offsets in 1 MB pages, and a
 * list of slots that record where mappings start and how long they are. The mapping calls run
 * under g_map_lock and change the tables and slots together, while translation reads the tables
 * without the lock. cellGcmAddressToOffset tries local memory, the tables and the configured IO
 * area in turn, and as a last resort maps the page itself. That path and cellGcmMapMainMemory
 * share the cursor next_auto_io, which moves up past what they hand out.
 */
#include "rsx/gcm_io.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "rsx/gcm_env.h"
#include "src/core/memory/hle_store.h"
#include "src/core/memory/vm.h"
#include "src/core/memory/vm_coherent_store.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"

namespace {

constexpr uint32_t kPageMask = GCM_PAGE_SIZE - 1;
constexpr uint32_t kPageZeroEnd = 0xFFFFF;
constexpr uint32_t kLocalFallback = 0x40000000;  // the failure bound when no local memory is set up
constexpr uint32_t kJumpStride = 13;             // A2O_DBG samples bytes 0, 13, 26, ... 1014
constexpr uint32_t kJumpSamples = 79;

// Mapping entries run on guest threads; this keeps two of them from taking one slot or one
// stretch of IO space. Readers of the tables take no lock.
std::mutex g_map_lock;
std::atomic<int> g_a2o_debug_turns{0}, g_a2o_fail_turns{0};

uint32_t page_of(uint32_t a) { return a >> GCM_PAGE_SHIFT; }
// Rounds up, so 0x100001 bytes take two pages. The 64-bit argument keeps the added mask from
// overflowing for sizes near 4 GB.
uint64_t pages_in(uint64_t size) { return (size + kPageMask) >> GCM_PAGE_SHIFT; }
uint32_t guest_pages() { return static_cast<uint32_t>(vm_guest_top() >> GCM_PAGE_SHIFT); }

// The sum is made in 64 bits, so a range that runs past 4 GB fails the test instead of wrapping to
// a low address.
bool in_guest(uint32_t ea, uint32_t size) { return uint64_t{ea} + size <= vm_guest_top(); }
bool in_io(uint64_t io, uint32_t size) { return io + size <= GCM_IO_SPACE; }

// Writes both directions without checking bounds or what was there before. Callers must have
// checked or cut the range, and must look for overlaps first if they want to refuse them.
void map_pages(uint32_t ea_page, uint32_t io_page, uint32_t n) {
    GcmState& g = gcm_state;
    for (uint32_t k = 0; k < n; k++) {
        g.ea_to_io[ea_page + k].set(static_cast<uint16_t>(io_page + k));
        g.io_to_ea[io_page + k].set(static_cast<uint16_t>(ea_page + k));
    }
}

// Clears only entries that still belong to this mapping: a page another mapping holds now stays.
void unmap_pages(uint32_t ea_page, uint32_t io_page, uint32_t n) {
    GcmState& g = gcm_state;
    for (uint32_t k = 0; k < n; k++) {
        uint32_t e = ea_page + k, i = io_page + k;
        // The two directions are tested apart, because one of them may have been taken over by a
        // later mapping while the other still belongs to this one.
        if (e < GCM_PAGE_TABLE_SIZE && g.ea_to_io[e].get() == i) g.ea_to_io[e].set(GCM_PAGE_UNMAPPED);
        if (i < GCM_PAGE_TABLE_SIZE && g.io_to_ea[i].get() == e) g.io_to_ea[i].set(GCM_PAGE_UNMAPPED);
    }
}

// No page of [first, first + n) of `table` is mapped.
bool pages_free(const GcmWord<uint16_t>* table, uint32_t first, uint32_t n) {
    // Pages beyond the table count as free, so a range has to pass in_guest or in_io as well
    // before this answer means that it can be mapped.
    for (uint32_t k = 0; k < n; k++)
        if (first + k < GCM_PAGE_TABLE_SIZE && table[first + k].get() != GCM_PAGE_UNMAPPED) return false;
    return true;
}
bool ea_free(uint32_t ea, uint32_t size) {
    return pages_free(gcm_state.ea_to_io, page_of(ea), static_cast<uint32_t>(pages_in(size)));
}
bool io_free(uint64_t io, uint32_t size) {
    return pages_free(gcm_state.io_to_ea, static_cast<uint32_t>(io >> GCM_PAGE_SHIFT),
                      static_cast<uint32_t>(pages_in(size)));
}

// A range already checked to lie in guest memory and IO space.
void map_range(uint32_t ea, uint32_t io, uint32_t size) {
    map_pages(page_of(ea), page_of(io), static_cast<uint32_t>(pages_in(size)));
}

// Finds a slot but does not claim it. The caller must hold g_map_lock until take_slot has marked
// it, or two threads could get the same one.
GcmIoSlot* free_slot() {
    for (GcmIoSlot& s : gcm_state.io_slots)
        if (!s.used.get()) return &s;
    return nullptr;
}

void take_slot(GcmIoSlot* s, uint32_t ea, uint32_t io, uint32_t size) {
    s->ea.set(ea);
    s->io.set(io);
    s->size.set(size);
    // Stored after the other fields, because cellGcmGetMaxIoMapSize may read the slots without the
    // lock and goes by this flag.
    s->used.set(1);
    gcm_state.io_slot_count.add(1);
}

// Where the next auto-mapping of `size` bytes goes: after the last one, or after the configured IO
// area, and past every IO page a live mapping holds. Past the IO space when none is free there.
uint64_t next_auto_io(uint32_t size) {
    GcmState& g = gcm_state;
    uint64_t io = g.next_auto_io.get();
    // A cursor of 0 means that nothing was auto-mapped yet. The start is then the configured IO
    // size rounded up to a page: 0x180000 gives 0x200000.
    if (!io) io = (uint64_t{g.config.io_size.get()} + kPageMask) & ~uint64_t{kPageMask};
    // Page 0 is left out even when no IO area is configured, so an automatic mapping does not get
    // offset 0.
    io = std::max<uint64_t>(io, GCM_PAGE_SIZE);
    uint64_t n = pages_in(size);
    // The search goes upward from the cursor and does not come back to lower pages, even if they
    // have been unmapped since.
    for (uint64_t page = io >> GCM_PAGE_SHIFT; page + n <= GCM_IO_PAGES; page++) {
        uint64_t k = 0;
        while (k < n && g.io_to_ea[page + k].get() == GCM_PAGE_UNMAPPED)
            k++;
        if (k == n) return page << GCM_PAGE_SHIFT;
        // Together with the loop's own step this resumes just after the mapped page. Looking for 3
        // pages from page 4 with page 5 mapped, k is 1, page becomes 5 and the next try starts at
        // 6.
        page += k; // past the mapped page
    }
    // The end of the IO space serves as the failure value, because in_io refuses it for every size
    // above 0.
    return GCM_IO_SPACE;
}

uint32_t store_out(uint32_t out, uint32_t value, uint32_t result) {
    hle_store_be32(out, value);
    return result;
}

// Unmaps the used slot whose `field` equals `key`.
uint32_t unmap_slot(GcmU32 GcmIoSlot::*field, uint32_t key) {
    std::lock_guard<std::mutex> hold(g_map_lock);
    for (GcmIoSlot& s : gcm_state.io_slots) {
        if (!s.used.get() || (s.*field).get() != key) continue;
        unmap_pages(page_of(s.ea.get()), page_of(s.io.get()), s.size.get() >> GCM_PAGE_SHIFT);
        s.used.set(0);
        // Adding 0xFFFFFFFF takes one off in 32-bit arithmetic: 3 becomes 2.
        gcm_state.io_slot_count.add(static_cast<uint32_t>(-1));
        return GCM_OK;
    }
    return GCM_ERROR_FAILURE;
}

void a2o_debug(uint32_t ea) {
    static const int64_t turns = gcm_env_number("A2O_DBG", 0);
    if (turns <= 0 || !report_turn(g_a2o_debug_turns, static_cast<int>(turns))) return;
    uint32_t nonzero = 0;
    for (uint32_t k = 0; k < kJumpSamples; k++) nonzero += vm_load_raw<uint8_t>(ea + k * kJumpStride) != 0;
    std::fprintf(stderr, "[A2O] ea=0x%08X  (first 1KB nonzero=%u/%u)\n", ea, nonzero, kJumpSamples);
}

uint32_t a2o_failed(uint32_t ea, uint32_t out) {
    static EnvSwitch fail_debug{"A2O_FAILDBG", ENV_SET};
    std::printf("[cellGcmSys] WARNING: AddressToOffset failed for 0x%08X\n", ea);
    if (fail_debug.on() && report_turn(g_a2o_fail_turns, 12))
        std::fprintf(stderr, "[A2O] FAILED ea=0x%08X (not in local or IO space)%c", ea, '\n');
    // Zero goes to the title's out word as well, so it does not go on with an old value there.
    return store_out(out, 0, GCM_ERROR_FAILURE);
}

// Maps ea's page at the next auto-map offset, with a slot when one is free.
uint32_t auto_map(uint32_t ea, uint32_t out) {
    std::lock_guard<std::mutex> hold(g_map_lock);
    uint64_t io = next_auto_io(GCM_PAGE_SIZE);
    if (!in_io(io, GCM_PAGE_SIZE)) {
        std::printf("[cellGcmSys] WARNING: AddressToOffset cannot auto-map ea 0x%08X: the IO space is full\n", ea);
        return store_out(out, 0, GCM_ERROR_FAILURE);
    }
    uint32_t io32 = static_cast<uint32_t>(io);
    // The cursor moves before the slot is looked for, so the page stays spent even if no slot is
    // free.
    gcm_state.next_auto_io.set(io32 + GCM_PAGE_SIZE);
    map_pages(page_of(ea), page_of(io32), 1);
    // Without a slot the table entries still translate the address, but unmap_slot cannot find the
    // page and cellGcmGetMaxIoMapSize does not count it.
    if (GcmIoSlot* s = free_slot())
        take_slot(s, ea & ~kPageMask, io32, GCM_PAGE_SIZE);
    else
        std::printf("[cellGcmSys] WARNING: auto-map has no free IO mapping slot; the FIFO will not be able to walk io "
                    "0x%08X\n",
                    io32);
    std::printf("[cellGcmSys] AddressToOffset: auto-mapped ea 0x%08X -> io 0x%08X\n", ea, io32);
    // The whole page is mapped but the result points at the byte asked for: ea 0x00A12345 mapped
    // at io 0x01000000 gives 0x01012345.
    return store_out(out, io32 | (ea & kPageMask), GCM_OK);
}

// Pages of a range that lie in guest memory and IO space, from its start.
uint32_t fitting_pages(uint32_t ea, uint32_t io, uint32_t size) {
    uint64_t want = pages_in(size);
    uint64_t guest_room = guest_pages() > page_of(ea) ? guest_pages() - page_of(ea) : 0;
    uint64_t io_room = GCM_IO_PAGES > page_of(io) ? GCM_IO_PAGES - page_of(io) : 0;
    return static_cast<uint32_t>(std::min({want, guest_room, io_room}));
}

} // namespace

// On false the output is left untouched, so a caller that goes on regardless has to give it a
// value beforehand.
bool gcm_ea_to_io(uint32_t ea, uint32_t* io) {
    uint32_t page = gcm_state.ea_to_io[page_of(ea)].get();
    if (page == GCM_PAGE_UNMAPPED) return false;
    *io = page << GCM_PAGE_SHIFT | (ea & kPageMask);
    return true;
}

void gcm_io_reset() {
    std::lock_guard<std::mutex> hold(g_map_lock);
    GcmState& g = gcm_state;
    for (uint32_t i = 0; i < GCM_PAGE_TABLE_SIZE; i++) {
        // Page 0 is a real page, the start of the init area on the IO side, so an empty entry
        // needs a value of its own and cannot be 0.
        g.ea_to_io[i].set(GCM_PAGE_UNMAPPED);
        g.io_to_ea[i].set(GCM_PAGE_UNMAPPED);
    }
    for (GcmIoSlot& s : g.io_slots) {
        s.ea.set(0);
        s.io.set(0);
        s.size.set(0);
        s.used.set(0);
    }
    g.io_slot_count.set(0);
}

// Maps the area from IO offset 0 and takes slot 0 without looking whether it is free, so it
// belongs right after gcm_io_reset.
void gcm_io_map_init_area(uint32_t io_address, uint32_t io_size) {
    std::lock_guard<std::mutex> hold(g_map_lock);
    uint64_t want = pages_in(io_size);
    uint32_t n = fitting_pages(io_address, 0, io_size);
    if (n < want)
        std::printf("[cellGcmSys] Init: the IO area 0x%08X+0x%X does not fit; %u of its %llu pages are mapped\n",
                    io_address, io_size, n, static_cast<unsigned long long>(want));
    map_pages(page_of(io_address), 0, n);
    // When the area was cut, the slot records the bytes really mapped, so that the unmapping and
    // the free-space sum agree with the tables.
    take_slot(&gcm_state.io_slots[0], io_address, 0, n < want ? n << GCM_PAGE_SHIFT : io_size);
}

uint32_t cellGcmMapMainMemory(uint32_t ea, uint32_t size, uint32_t offset_out) {
    std::printf("[cellGcmSys] MapMainMemory(ea=0x%08X, size=0x%X)\n", ea, size);
    if (!offset_out) {
        std::printf("[cellGcmSys] MapMainMemory REFUSED: offset out-param is NULL\n");
        return GCM_ERROR_INVALID_VALUE;
    }
    if (size == 0 || (size & kPageMask)) {
        std::printf("[cellGcmSys] MapMainMemory REFUSED: size 0x%X is not a non-zero multiple of 1MB\n", size);
        return GCM_ERROR_INVALID_ALIGNMENT;
    }
    if (ea & kPageMask) {
        std::printf("[cellGcmSys] MapMainMemory REFUSED: ea 0x%08X is not 1MB aligned\n", ea);
        return GCM_ERROR_INVALID_ALIGNMENT;
    }
    if (!in_guest(ea, size)) {
        std::printf("[cellGcmSys] MapMainMemory REFUSED: ea 0x%08X + size 0x%X runs past guest memory\n", ea, size);
        return GCM_ERROR_INVALID_ALIGNMENT;
    }
    // Held from the overlap test to the last table write; if it were released in between, another
    // thread could take the same pages or the same slot.
    std::lock_guard<std::mutex> hold(g_map_lock);
    if (!ea_free(ea, size)) {
        std::printf("[cellGcmSys] MapMainMemory REFUSED: ea 0x%08X + size 0x%X overlaps a live mapping\n", ea,
                    size);
        return GCM_ERROR_ADDRESS_OVERWRAP;
    }
    // The search covers the full size, so the mapping gets one unbroken run of IO pages and the
    // title can use a single base offset.
    uint64_t io = next_auto_io(size);
    if (!in_io(io, size)) {
        std::printf("[cellGcmSys] MapMainMemory REFUSED: the IO space has no room for 0x%X bytes at io 0x%08llX\n",
                    size, static_cast<unsigned long long>(io));
        return GCM_ERROR_FAILURE;
    }
    uint32_t io32 = static_cast<uint32_t>(io);
    gcm_state.next_auto_io.set(io32 + size);  // also when no slot is free
    GcmIoSlot* s = free_slot();
    if (!s) {
        std::printf("[cellGcmSys] WARNING: no free IO mapping slots\n");
        return GCM_ERROR_FAILURE;
    }
    take_slot(s, ea, io32, size);
    map_range(ea, io32, size);
    return store_out(offset_out, io32, GCM_OK);
}

uint32_t cellGcmMapEaIoAddress(uint32_t ea, uint32_t io, uint32_t size) {
    std::printf("[cellGcmSys] MapEaIoAddress(ea=0x%08X, io=0x%08X, size=0x%X)\n", ea, io, size);
    if ((ea | io) & kPageMask) {
        std::printf("[cellGcmSys] MapEaIoAddress REFUSED: ea 0x%08X / io 0x%08X not 1MB aligned\n", ea, io);
        return GCM_ERROR_INVALID_ALIGNMENT;
    }
    if (size == 0 || (size & kPageMask)) {
        std::printf("[cellGcmSys] MapEaIoAddress REFUSED: size 0x%X is not a non-zero multiple of 1MB\n", size);
        return GCM_ERROR_INVALID_ALIGNMENT;
    }
    // The table writes further down have no bounds check of their own, so this test has to come
    // before them.
    if (!in_guest(ea, size) || !in_io(io, size)) {
        std::printf("[cellGcmSys] MapEaIoAddress REFUSED: ea 0x%08X / io 0x%08X + size 0x%X runs past guest memory "
                    "or the IO space\n",
                    ea, io, size);
        return GCM_ERROR_INVALID_ALIGNMENT;
    }
    std::lock_guard<std::mutex> hold(g_map_lock);
    // A slot blocks its start address even when its table entries were cleared through
    // cellGcm_syscall_iounmap, which leaves the slots in place. The page tests below would not
    // notice such a slot.
    for (const GcmIoSlot& s : gcm_state.io_slots)
        if (s.used.get() && s.ea.get() == ea) {
            std::printf("[cellGcmSys] MapEaIoAddress REFUSED: ea 0x%08X is already mapped\n", ea);
            return GCM_ERROR_ADDRESS_OVERWRAP;
        }
    if (!ea_free(ea, size) || !io_free(io, size)) {
        std::printf("[cellGcmSys] MapEaIoAddress REFUSED: ea 0x%08X / io 0x%08X + size 0x%X overlaps a live "
                    "mapping\n",
                    ea, io, size);
        return GCM_ERROR_ADDRESS_OVERWRAP;
    }
    GcmIoSlot* s = free_slot();
    if (!s) {
        std::printf("[cellGcmSys] MapEaIoAddress REFUSED: no free IO mapping slots\n");
        return GCM_ERROR_FAILURE;
    }
    take_slot(s, ea, io, size);
    map_range(ea, io, size);
    return GCM_OK;
}

uint32_t cellGcmUnmapEaIoAddress(uint32_t ea) {
    std::printf("[cellGcmSys] UnmapEaIoAddress(ea=0x%08X)\n", ea);
    return unmap_slot(&GcmIoSlot::ea, ea);
}

uint32_t cellGcmUnmapIoAddress(uint32_t io) {
    std::printf("[cellGcmSys] UnmapIoAddress(io=0x%08X)\n", io);
    return unmap_slot(&GcmIoSlot::io, io);
}

// The order of the tests decides the answer. Local memory comes first, then live mappings, then
// the configured IO area; only an address that fits none of these and lies below local memory is
// mapped automatically.
uint32_t cellGcmAddressToOffset(uint32_t ea, uint32_t offset_out) {
    if (!offset_out) return GCM_ERROR_INVALID_VALUE;
    a2o_debug(ea);
    GcmState& g = gcm_state;
    uint32_t local = g.config.local_address.get();
    uint32_t offset = ea - local;
    // The first comparison is needed because offset wraps to a large number when ea is below local
    // memory. With local memory at 0xC0000000, ea 0xC0100000 gives offset 0x100000 and marks page
    // 1.
    if (ea >= local && offset < g.config.local_size.get()) {
        if (offset <= GCM_LOCAL_MARK_LIMIT) g.local_marks[offset >> GCM_PAGE_SHIFT].set(1);
        return store_out(offset_out, offset, GCM_OK);
    }
    uint32_t io;
    if (gcm_ea_to_io(ea, &io)) return store_out(offset_out, io, GCM_OK);
    uint32_t io_address = g.config.io_address.get();
    if (io_address > 0 && ea >= io_address && ea - io_address < g.config.io_size.get())
        return store_out(offset_out, ea - io_address, GCM_OK);
    if (ea <= kPageZeroEnd) {
        std::printf("[cellGcmSys] AddressToOffset REFUSED: ea 0x%08X is not a mappable address (page 0)\n", ea);
        return store_out(offset_out, 0, GCM_ERROR_INVALID_VALUE);
    }
    // An address at or above the local base that got this far lies past the end of local memory,
    // so it fails and is not mapped.
    if (ea >= (local ? local : kLocalFallback) || !in_guest(ea, 1)) return a2o_failed(ea, offset_out);
    return auto_map(ea, offset_out);
}

uint32_t cellGcmIoOffsetToAddress(uint32_t io, uint32_t address_out) {
    if (!address_out) return GCM_ERROR_INVALID_VALUE;
    uint32_t page = gcm_state.io_to_ea[page_of(io)].get();
    if (page == GCM_PAGE_UNMAPPED) {
        std::printf("[cellGcmSys] WARNING: IoOffsetToAddress failed for 0x%08X\n", io);
        return store_out(address_out, 0, GCM_ERROR_FAILURE);
    }
    return store_out(address_out, page << GCM_PAGE_SHIFT | (io & kPageMask), GCM_OK);
}

uint32_t cellGcmGetOffsetTable(uint32_t table_out) {
    if (!table_out) return GCM_ERROR_INVALID_VALUE;
    GcmState& g = gcm_state;
    // Copies both tables as big-endian halfwords, entry i at byte 2 * i. The title reads these
    // copies, so mappings made after the call are not in them until they are written again.
    for (uint32_t i = 0; i < GCM_PAGE_TABLE_SIZE; i++) {
        hle_store_be16(gcm_inject(GCM_EA_TO_IO_COPY) + 2 * i, g.ea_to_io[i].get());
        hle_store_be16(gcm_inject(GCM_IO_TO_EA_COPY) + 2 * i, g.io_to_ea[i].get());
    }
    hle_store_be32(table_out, gcm_inject(GCM_EA_TO_IO_COPY));
    hle_store_be32(table_out + 4, gcm_inject(GCM_IO_TO_EA_COPY));
    return GCM_OK;
}

// Takes no lock itself, because cellGcmReserveIoMapSize calls it while holding g_map_lock and a
// std::mutex must not be locked twice by one thread. Sizes are summed in 64 bits, and a sum at or
// beyond the IO space gives 0.
uint32_t cellGcmGetMaxIoMapSize() {
    uint64_t used = 0;
    for (const GcmIoSlot& s : gcm_state.io_slots)
        if (s.used.get()) used += s.size.get();
    return used >= GCM_IO_SPACE ? 0 : static_cast<uint32_t>(GCM_IO_SPACE - used);
}

uint32_t cellGcmReserveIoMapSize(uint32_t size) {
    std::lock_guard<std::mutex> hold(g_map_lock);
    uint32_t max = cellGcmGetMaxIoMapSize(), reserved = gcm_state.reserved_io_size.get();
    // The first test protects the subtraction in the second. With 0x300000 free and 0x100000
    // reserved, up to 0x200000 more can be reserved.
    if (max < reserved || max - reserved < size) return GCM_ERROR_FAILURE;
    gcm_state.reserved_io_size.set(reserved + size);
    return GCM_OK;
}

uint32_t cellGcmUnreserveIoMapSize(uint32_t size) {
    std::lock_guard<std::mutex> hold(g_map_lock);
    uint32_t reserved = gcm_state.reserved_io_size.get();
    if (reserved < size) return GCM_ERROR_FAILURE;
    gcm_state.reserved_io_size.set(reserved - size);
    return GCM_OK;
}

// Does not refuse overlaps: pages that are mapped already simply get the new translation. A range
// that does not fit is cut and not rejected, and the result is the number of used slots in each
// case.
uint32_t cellGcm_syscall_iomap(uint32_t ea, uint32_t io, uint32_t size) {
    std::lock_guard<std::mutex> hold(g_map_lock);
    GcmState& g = gcm_state;
    if (size == 0) { // maps nothing; a slot for it would only fill the table
        std::printf("[cellGcmSys] sys_rsx IO map of ea 0x%08X io 0x%08X refused: size 0\n", ea, io);
        return g.io_slot_count.get();
    }
    uint64_t want = pages_in(size);
    uint32_t n = fitting_pages(ea, io, size);
    if (n < want)
        std::printf("[cellGcmSys] sys_rsx IO map of ea 0x%08X io 0x%08X size 0x%X cut to the %u page(s) that fit\n", ea,
                    io, size, n);
    map_pages(page_of(ea), page_of(io), n);
    if (GcmIoSlot* s = free_slot()) take_slot(s, ea, io, n < want ? n << GCM_PAGE_SHIFT : size);
    // The first mapping made while no IO area is configured becomes that area, which
    // cellGcmAddressToOffset and the auto-map start then use.
    if (g.config.io_size.get() == 0) {
        g.config.io_address.set(ea);
        g.config.io_size.set(size);
    }
    return g.io_slot_count.get();
}

void cellGcm_syscall_iounmap(uint32_t io, uint32_t size) {
    std::lock_guard<std::mutex> hold(g_map_lock);
    uint32_t page = gcm_state.io_to_ea[page_of(io)].get();
    if (page == GCM_PAGE_UNMAPPED || size < GCM_PAGE_SIZE) return;
    // Works out the guest side from the first page alone and takes the rest as consecutive. Pages
    // that belong to other mappings do not match in unmap_pages and stay, and a last part smaller
    // than a page is ignored.
    unmap_pages(page, page_of(io), size >> GCM_PAGE_SHIFT);
}
