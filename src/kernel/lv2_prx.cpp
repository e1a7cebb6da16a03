/*
 * Keeps a table of loaded PRX modules and a registry of their exports, and answers the module
 * system calls from them. A load finds a lifted module by file name, copies its image to guest
 * memory and inserts its host functions, or takes a slot without one for a system path. Start and
 * stop each go in two calls: the first hands the guest an entry address, the second brings back
 * the result and settles the state. Exports are registered at the start request and withdrawn on a
 * stop or a failed start. The export lookup takes no lock; the module table is read and changed
 * under its own.
 */
#include "src/kernel/lv2_prx.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "src/core/hle/hle_registry.h"
#include "src/core/process/env.h"
#include "src/core/syscall/syscall_numbers.h"
#include "src/kernel/fs_guest_path.h"
#include "src/kernel/lv2_handler.h"
#include "src/kernel/lv2_syscall.h"

// With a count of 0 the lookup by file name finds nothing, so just paths in the system folder can
// load, as slots without a lifted module.
PrxLiftedList prx_lifted_modules = {nullptr, 0};

namespace {

// Longest path kept, without its terminator; slots and the load buffer are one byte larger.
constexpr size_t kPathMax = 127;
constexpr uint64_t kAllOnes = ~uint64_t{0};
// Byte offsets in the guest's start and stop option block. The command is the low four bits of
// byte 15.
constexpr uint32_t kOptionEntry = 16, kOptionResult = 24, kOptionTail = 32, kOptionCommand = 15;
constexpr uint64_t kOptionSize = 0x20;
constexpr uint64_t kListRequestSize = 0x20, kInfoRequestSize = 0x10;
constexpr uint64_t kInfoSizeShort = 0x48, kInfoSizeLong = 0x58;
// The info record's name field is cleared over 30 bytes and filled with at most 29, so a zero
// always ends it.
constexpr uint32_t kInfoNameBytes = 30, kInfoNameMax = 29, kNameCompare = 28;
constexpr uint32_t kSegmentBytes = 40;
constexpr uint32_t kTitleBuffer = 64, kTitleIdMax = 9;
constexpr uint64_t kListFlagWanted = 2;

// One loaded module. The other fields mean something only while used is nonzero, and lifted is
// null for a module accepted by its system path alone.
struct PrxModuleSlot {
    int32_t used;
    uint32_t id;
    int32_t state;
    const PrxLiftedModule* lifted;
    char path[kPathMax + 1];
};

// Guards g_modules: shared for queries, exclusive for changes. Where both locks are held, this one
// is taken before g_export_write_lock, as in start_module; the opposite order could deadlock.
std::shared_mutex g_module_lock;
PrxModuleSlot g_modules[PRX_MODULE_SLOTS];
// Grows with each load and is not set back by lv2_prx_reset, so a slot used again gets a new id
// and an old id no longer finds it.
std::atomic<uint32_t> g_next_id{1};

// One export as one atomic word (NID high, address low), so that a reader without the lock never
// sees a NID with another NID's address.
std::mutex g_export_write_lock;
std::atomic<uint64_t> g_exports[PRX_EXPORT_CAPACITY];
// Entries at or beyond this count are leftovers that lookups do not read.
std::atomic<uint32_t> g_export_count{0};

// NID 0x12345678 at address 0x00A00000 becomes 0x1234567800A00000.
uint64_t pack(uint32_t nid, uint32_t address) { return uint64_t{nid} << 32 | address; }

uint32_t arg(const PpuContext* ctx, int r) { return lv2_arg32(ctx, r); }

const char* last_component(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// The caller must hold g_module_lock, and the pointer may be used only while it is held, since the
// slot can be freed or reused afterwards.
PrxModuleSlot* find_slot(uint32_t id) {
    for (PrxModuleSlot& s : g_modules)
        if (s.used && s.id == id) return &s;
    return nullptr;
}

// Null or out-of-range addresses read as 0, so a bad request block fails the callers' size checks
// instead of faulting.
uint64_t in64(uint64_t at) { return at && vm_in_guest_space(at, 8) ? lv2_in_be64(static_cast<uint32_t>(at)) : 0; }
uint32_t in32(uint64_t at) { return at && vm_in_guest_space(at, 4) ? lv2_in_be32(static_cast<uint32_t>(at)) : 0; }

// The entry at +16 and, when the block is not of the short size, all ones at +32.
void write_option_entry(uint32_t block, uint64_t entry) {
    lv2_out_be64_inside(uint64_t{block} + kOptionEntry, entry);
    // A 0x20-byte block ends just before offset 32, so writing the tail there would overrun it.
    if (in64(block) != kOptionSize) lv2_out_be64_inside(uint64_t{block} + kOptionTail, kAllOnes);
}

// Takes the module lock itself, so the caller must have let go of it. A module that is started or
// in the middle of a start or stop keeps its slot, and an unknown id is ignored.
void free_if_done(uint32_t id) {
    std::unique_lock<std::shared_mutex> hold(g_module_lock);
    if (PrxModuleSlot* s = find_slot(id); s && (s->state == PRX_LOADED || s->state == PRX_STOPPED)) s->used = 0;
}

// r3 id, r5 option block.
int64_t start_module(PpuContext* ctx, Lv2SyscallTable*) {
    // A null block is refused before the id is looked up; stop_module checks these the other way
    // round, so an unknown id with a null block gets a different error there.
    uint32_t id = arg(ctx, 3), block = arg(ctx, 5);
    if (!id || !block) return lv2_error(CELL_EINVAL);
    std::unique_lock<std::shared_mutex> hold(g_module_lock);
    PrxModuleSlot* s = find_slot(id);
    if (!s) return lv2_error(CELL_ESRCH);
    // A command byte outside guest space counts as 0, which is refused below as an unknown
    // command.
    uint32_t command = vm_in_guest_space(uint64_t{block} + kOptionCommand, 1) ? vm_base[block + kOptionCommand] & 0xF : 0;
    // Command 1 asks for the start. It is accepted only from the loaded state, so a second request
    // fails and the exports are not registered twice.
    if (command == 1) {
        if (s->state != PRX_LOADED) return lv2_error(PRX_ERROR_ALREADY);
        s->state = PRX_START_REQUESTED;
        // All ones tells the guest there is no entry to run, either because the module has no
        // lifted code or because it has no start entry.
        uint64_t entry = kAllOnes;
        if (s->lifted) {
            lv2_prx_register_exports(s->lifted);
            if (s->lifted->start_entry) entry = s->lifted->start_entry;
        }
        write_option_entry(block, entry);
        return 0;
    }
    if (command != 2) return lv2_error(PRX_ERROR_ALREADY);
    // Command 2 reports how the start went: 0 completes it, while a nonzero low word undoes it and
    // is returned as the error.
    uint64_t result = in64(uint64_t{block} + kOptionResult);
    if (result == 0) {
        s->state = PRX_STARTED;
        return 0;
    }
    if (static_cast<uint32_t>(result) == 0) return 0;
    s->state = PRX_STOPPED;
    if (s->lifted) lv2_prx_unregister_exports(s->lifted);
    // free_if_done locks the same mutex, which is not recursive, so it must be released first. The
    // stopped state set above is what lets the slot be freed.
    hold.unlock();
    free_if_done(id);
    return lv2_error(static_cast<uint32_t>(result));
}

// r3 id, r5 option block.
int64_t stop_module(PpuContext* ctx, Lv2SyscallTable*) {
    uint32_t block = arg(ctx, 5);
    std::unique_lock<std::shared_mutex> hold(g_module_lock);
    PrxModuleSlot* s = find_slot(arg(ctx, 3));
    if (!s) return lv2_error(CELL_ESRCH);
    if (!block) return lv2_error(CELL_EINVAL);
    uint32_t command = vm_in_guest_space(uint64_t{block} + kOptionCommand, 1) ? vm_base[block + kOptionCommand] & 0xF : 0;
    if (command != 1 && command != 2 && command != 4 && command != 8) return lv2_error(PRX_ERROR_ALREADY);
    // The result report is handled before the state checks, because by then the module is normally
    // in the stop-requested state, which they refuse.
    if (command == 2) {
        uint64_t result = in64(uint64_t{block} + kOptionResult);
        // Result 1 means the module declined to stop; its state and exports stay as they are.
        // Result 0 completes the stop.
        if (result == 1) return lv2_error(PRX_ERROR_STOP_REFUSED);
        if (result == 0) {
            if (s->lifted) lv2_prx_unregister_exports(s->lifted);
            s->state = PRX_STOPPED;
        }
        return 0;
    }
    switch (s->state) {
    case PRX_LOADED: return lv2_error(PRX_ERROR_NOT_STARTED);
    case PRX_START_REQUESTED: return lv2_error(PRX_ERROR_ALREADY);
    case PRX_STOP_REQUESTED: return lv2_error(PRX_ERROR_STOPPING);
    case PRX_STOPPED: return lv2_error(PRX_ERROR_STOPPED);
    default: break;
    }
    // Command 8 only tests whether the module could be stopped. Command 4 gets the stop entry
    // without changing the state, and command 1 gets it and marks the stop as requested.
    if (command == 8) return 0;
    if (command == 1) s->state = PRX_STOP_REQUESTED;
    write_option_entry(block, s->lifted && s->lifted->stop_entry ? s->lifted->stop_entry : kAllOnes);
    return 0;
}

int64_t unload_module(PpuContext* ctx, Lv2SyscallTable*) {
    std::unique_lock<std::shared_mutex> hold(g_module_lock);
    PrxModuleSlot* s = find_slot(arg(ctx, 3));
    if (!s) return lv2_error(PRX_ERROR_UNKNOWN_MODULE);
    // In the two accepted states the module's exports are not registered, so the slot can go
    // without touching the registry.
    if (s->state != PRX_LOADED && s->state != PRX_STOPPED) return lv2_error(PRX_ERROR_NOT_REMOVABLE);
    s->used = 0;
    return 0;
}

// r4 request: its size decides; nothing is recorded.
int64_t register_module(PpuContext* ctx, Lv2SyscallTable*) {
    uint32_t req = arg(ctx, 4);
    if (!req) return lv2_error(CELL_EINVAL);
    uint64_t size = in64(req);
    if (size == 0x1C || size == 0x20) return 0;
    // The 0x30-byte form is also refused when bit 0 of its word at offset 8 is set.
    if (size == 0x30) return in64(uint64_t{req} + 8) & 1 ? lv2_error(PRX_ERROR_REGISTER_FLAGS) : 0;
    return lv2_error(CELL_EINVAL);
}

int64_t accepted(PpuContext*, Lv2SyscallTable*) { return 0; }

// r3 flags, r4 request: the ids of the loaded modules (liblv2 left out).
int64_t module_list(PpuContext* ctx, Lv2SyscallTable*) {
    uint32_t req = arg(ctx, 4);
    // Without the flag or the exact request size the call still succeeds, but writes nothing, not
    // even the count.
    if (!(ctx->gpr[3] & kListFlagWanted) || in64(req) != kListRequestSize) return 0;
    // The request gives the id array's capacity at 12 and its address at 20, and gets the number
    // written at 16. With capacity 2 and three modules, the first two in slot order are listed and
    // the count is 2.
    uint32_t capacity = in32(uint64_t{req} + 12), ids = in32(uint64_t{req} + 20), written = 0;
    std::shared_lock<std::shared_mutex> hold(g_module_lock);
    for (const PrxModuleSlot& s : g_modules) {
        if (!s.used || std::strcmp(last_component(s.path), PRX_LIBLV2) == 0 || written >= capacity) continue;
        lv2_out_be32_inside(uint64_t{ids} + 4ull * written, s.id);
        written++;
    }
    lv2_out_be32_inside(uint64_t{req} + 16, written);
    return 0;
}

// r3 id, r5 request.
int64_t module_info(PpuContext* ctx, Lv2SyscallTable*) {
    uint32_t req = arg(ctx, 5);
    if (!req) return lv2_error(CELL_EFAULT);
    if (in64(req) != kInfoRequestSize) return lv2_error(CELL_EINVAL);
    uint32_t info = in32(uint64_t{req} + 8);
    if (!info) return lv2_error(CELL_EFAULT);
    uint64_t size = in64(info);
    // Even the short size, 72 bytes, covers the last field used here, the word at 68.
    if (size != kInfoSizeShort && size != kInfoSizeLong) return lv2_error(CELL_EINVAL);
    // The name is written straight through vm_base below, so the whole record must be inside guest
    // space first.
    if (!vm_in_guest_space(info, size)) return lv2_error(CELL_EFAULT);
    std::shared_lock<std::shared_mutex> hold(g_module_lock);
    const PrxModuleSlot* s = find_slot(arg(ctx, 3));
    if (!s) return lv2_error(PRX_ERROR_UNKNOWN_MODULE);
    const PrxLiftedModule* m = s->lifted;
    std::memset(vm_base + info + 8, 0, kInfoNameBytes);
    if (m) std::memcpy(vm_base + info + 8, m->module_name, std::min<size_t>(std::strlen(m->module_name), kInfoNameMax));
    lv2_out_be32_inside(uint64_t{info} + 44, m ? m->start_entry : 0);
    lv2_out_be32_inside(uint64_t{info} + 48, m ? m->stop_entry : 0);
    lv2_out_be32_inside(uint64_t{info} + 52, m ? 1 : 0);
    uint32_t name_buf = in32(uint64_t{info} + 56), name_size = in32(uint64_t{info} + 60);
    if (name_buf && name_size && vm_in_guest_space(name_buf, name_size)) {
        // The path is cut to fit and always terminated: a 4-byte buffer for "/dev_flash" ends up
        // holding "/de".
        size_t n = std::min<size_t>(std::strlen(s->path), name_size);
        std::memcpy(vm_base + name_buf, s->path, n);
        if (n < name_size) vm_base[name_buf + n] = 0;
        vm_base[name_buf + name_size - 1] = 0;
    }
    uint32_t segments = in32(uint64_t{info} + 64);
    if (segments) {
        // The word at 68 is the guest's segment capacity on entry and the number written on
        // return. The whole image is described as a single segment, so any nonzero capacity is
        // enough.
        bool one = m && in32(uint64_t{info} + 68) != 0 && vm_in_guest_space(segments, kSegmentBytes);
        if (one) {
            lv2_out_be64_inside(segments, m->guest_base);
            lv2_out_be64_inside(uint64_t{segments} + 8, m->image_size);
            lv2_out_be64_inside(uint64_t{segments} + 16, m->image_size);
            lv2_out_be64_inside(uint64_t{segments} + 24, 0);
            lv2_out_be64_inside(uint64_t{segments} + 32, 1);
        }
        lv2_out_be32_inside(uint64_t{info} + 68, one ? 1 : 0);
    }
    return 0;
}

int64_t id_by_address(PpuContext* ctx, Lv2SyscallTable*) {
    uint64_t a = arg(ctx, 3);
    std::shared_lock<std::shared_mutex> hold(g_module_lock);
    // The end is exclusive and computed in 64 bits, so an image at 0xFFFF0000 of 0x10000 bytes
    // ends at 0x100000000 instead of wrapping to 0. Modules without lifted code have no range and
    // are passed over.
    for (const PrxModuleSlot& s : g_modules)
        if (s.used && s.lifted && s.lifted->guest_base <= a && a < uint64_t{s.lifted->guest_base} + s.lifted->image_size)
            return s.id;
    return lv2_error(PRX_ERROR_UNKNOWN_MODULE);
}

int64_t id_by_name(PpuContext* ctx, Lv2SyscallTable*) {
    if (!arg(ctx, 3)) return lv2_error(CELL_EINVAL);
    // Only the first 28 characters count, so longer names that agree that far match, and the first
    // such slot wins. The comparison is with the module's own name, not its file name.
    char name[kNameCompare + 1];
    lv2_in_cstring(arg(ctx, 3), name, sizeof name);
    std::shared_lock<std::shared_mutex> hold(g_module_lock);
    for (const PrxModuleSlot& s : g_modules)
        if (s.used && s.lifted && std::strncmp(s.lifted->module_name, name, kNameCompare) == 0) return s.id;
    return lv2_error(PRX_ERROR_UNKNOWN_MODULE);
}

// r3 the 64-byte buffer for PS3_TITLE_ID.
int64_t title_id(PpuContext* ctx, Lv2SyscallTable*) {
    const char* v = env_get("PS3_TITLE_ID");
    uint32_t buf = arg(ctx, 3);
    if (!v || !*v) return lv2_error(CELL_ENOENT);
    if (!buf || !vm_in_guest_space(buf, kTitleBuffer)) return lv2_error(CELL_EFAULT);
    std::memset(vm_base + buf, 0, kTitleBuffer);
    // The id starts at byte 1 and byte 0 stays zero; a nine-character id fills bytes 1 to 9.
    std::memcpy(vm_base + buf + 1, v, std::min<size_t>(std::strlen(v), kTitleIdMax));
    return 0;
}

int64_t load_call(PpuContext* ctx, Lv2SyscallTable*) { return lv2_prx_load_module(arg(ctx, 3), ctx->gpr[4]); }
// The container variants take one more argument ahead of the flags, which moves the flags, and in
// the list form the id array, up one register. The container itself is not read.
int64_t load_on_container(PpuContext* ctx, Lv2SyscallTable*) { return lv2_prx_load_module(arg(ctx, 3), ctx->gpr[5]); }
int64_t load_list(PpuContext* ctx, Lv2SyscallTable*) {
    return lv2_prx_load_module_list(static_cast<int32_t>(ctx->gpr[3]), arg(ctx, 4), ctx->gpr[5], arg(ctx, 7));
}
int64_t load_list_on_container(PpuContext* ctx, Lv2SyscallTable*) {
    return lv2_prx_load_module_list(static_cast<int32_t>(ctx->gpr[3]), arg(ctx, 4), ctx->gpr[6], arg(ctx, 8));
}

// Called only for nonzero flags, as no load flag is supported.
int64_t flags_refusal(uint64_t flags) { return lv2_error(flags == 1 ? CELL_ENOSYS : CELL_EINVAL); }

} // namespace

// Takes no lock. Loading the count with acquire makes the entries stored before it visible.
// Returns 0 when the NID is not registered.
uint32_t lv2_prx_export_lookup(uint32_t nid) {
    uint32_t n = g_export_count.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < n; i++) {
        uint64_t e = g_exports[i].load(std::memory_order_acquire);
        if (static_cast<uint32_t>(e >> 32) == nid) return static_cast<uint32_t>(e);
    }
    return 0;
}

uint32_t lv2_prx_export_count() { return g_export_count.load(); }

void lv2_prx_register_exports(const PrxLiftedModule* m) {
    std::lock_guard<std::mutex> hold(g_export_write_lock);
    for (uint32_t k = 0; k < m->export_count; k++) {
        const PrxExportPair& p = m->exports[k];
        if (!p.nid) continue;
        uint32_t address = p.offset + m->guest_base, n = g_export_count.load();
        uint32_t i = 0;
        while (i < n && static_cast<uint32_t>(g_exports[i].load() >> 32) != p.nid) i++;
        if (i < n) {
            g_exports[i].store(pack(p.nid, address), std::memory_order_release);
        } else if (n < PRX_EXPORT_CAPACITY) {
            // The entry goes in before the count grows; the other way round, a reader could scan a
            // slot that is not filled yet.
            g_exports[n].store(pack(p.nid, address), std::memory_order_release);
            g_export_count.store(n + 1, std::memory_order_release);
        } else {
            std::fprintf(stderr, "[prx] export registry full, dropping NID 0x%08X\n", p.nid);
        }
    }
    hle_resolution_changed();
}

void lv2_prx_unregister_exports(const PrxLiftedModule* m) {
    std::lock_guard<std::mutex> hold(g_export_write_lock);
    for (uint32_t k = 0; k < m->export_count; k++) {
        const PrxExportPair& p = m->exports[k];
        if (!p.nid) continue;
        // Matching NID and address together leaves an entry alone if another module has since
        // registered the same NID at its own address.
        uint64_t want = pack(p.nid, p.offset + m->guest_base);
        uint32_t n = g_export_count.load();
        for (uint32_t i = 0; i < n; i++)
            if (g_exports[i].load() == want) {
                // The last entry fills the hole before the count shrinks. During this removal a
                // reader with the old count still finds that entry in its old place, and one with
                // the new count finds it here.
                g_exports[i].store(g_exports[n - 1].load(), std::memory_order_release);
                g_export_count.store(n - 1, std::memory_order_release);
                break;
            }
    }
    hle_resolution_changed();
}

const PrxLiftedModule* lv2_prx_find_lifted(const char* file_name) {
    for (uint32_t i = 0; i < prx_lifted_modules.count; i++)
        if (std::strcmp(prx_lifted_modules.modules[i]->file_name, file_name) == 0) return prx_lifted_modules.modules[i];
    return nullptr;
}

// Does nothing without a module, an image or guest memory, or when the image does not fit in guest
// space. Functions with no host code are not inserted.
void lv2_prx_copy_module(const PrxLiftedModule* m, void (*insert)(uint32_t, PpuHostFunction)) {
    if (!m || !m->image || !m->image_size || !vm_base) return;
    if (!vm_in_guest_space(m->guest_base, m->image_size)) return;
    std::memcpy(vm_base + m->guest_base, m->image, m->image_size);
    for (uint64_t i = 0; i < m->function_count; i++)
        if (m->functions[i].host_function) insert(m->functions[i].guest_address, m->functions[i].host_function);
}

int64_t lv2_prx_load_module(uint32_t path, uint64_t flags) {
    if (flags) return flags_refusal(flags);
    if (!path) return lv2_error(CELL_EFAULT);
    char text[kPathMax + 1];
    lv2_in_cstring(path, text, sizeof text);
    const PrxLiftedModule* m = lv2_prx_find_lifted(last_component(text));
    // A file with no lifted module is accepted only under the system folder, with lifted left
    // null; any other path counts as a missing file.
    if (!m && std::strncmp(text, PRX_SYSTEM_FOLDER, std::strlen(PRX_SYSTEM_FOLDER)) != 0)
        return lv2_error(CELL_ENOENT);
    std::unique_lock<std::shared_mutex> hold(g_module_lock);
    // A lifted module has one fixed guest base, so a second copy would land on the first.
    for (const PrxModuleSlot& s : g_modules)
        if (m && s.used && s.lifted == m) {
            hold.unlock();
            std::fprintf(stderr, "[lv2_prx] %s is already loaded; a second copy is not supported\n", text);
            return lv2_error(PRX_ERROR_ALREADY);
        }
    PrxModuleSlot* s = nullptr;
    for (PrxModuleSlot& free : g_modules)
        if (!free.used) {
            s = &free;
            break;
        }
    if (!s) return lv2_error(CELL_ENOMEM);
    *s = PrxModuleSlot{};
    s->used = 1;
    // The shift binds before the OR: the first load gets the base with 0x100, the next with 0x200.
    s->id = PRX_MODULE_ID_BASE | g_next_id.fetch_add(1) << 8;
    s->state = PRX_LOADED;
    s->lifted = m;
    fs_path_copy(s->path, sizeof s->path, text);
    // Done under the module lock, so no other thread can start the module before its image and
    // functions are in place.
    if (m) lv2_prx_copy_module(m, ppu_function_insert);
    uint32_t id = s->id;
    hold.unlock();
    std::fprintf(stderr, "[lv2_prx] %s module \"%s\" (id=0x%X)\n", m ? "loaded" : "HLE", text, id);
    return id;
}

int64_t lv2_prx_load_module_list(int32_t count, uint32_t paths, uint64_t flags, uint32_t ids) {
    if (flags) return flags_refusal(flags);
    if (count <= 0) return 0;
    // More modules than the table holds can never all load; such a list is refused before its
    // id list (up to 8 GB of it) is filled.
    if (count > PRX_MODULE_SLOTS) return lv2_error(CELL_EINVAL);
    for (int32_t i = 0; i < count; i++) {
        // Paths are 8-byte guest pointers while the ids written back are 4 bytes each. A good id
        // is an unsigned 32-bit value widened to 64 bits, so it is never negative.
        int64_t r = lv2_prx_load_module(static_cast<uint32_t>(in64(uint64_t{paths} + 8ull * i)), 0);
        if (r >= 0) {
            lv2_out_be32_inside(uint64_t{ids} + 4ull * i, static_cast<uint32_t>(r));
            continue;
        }
        // All or nothing: if the second of three loads fails, the first is freed and all three ids
        // become 0xFFFFFFFF. The ids are read back from the guest array, so this must come before
        // they are overwritten.
        for (int32_t k = i - 1; k >= 0; k--) free_if_done(in32(uint64_t{ids} + 4ull * k));
        for (int32_t k = 0; k < count; k++) lv2_out_be32_inside(uint64_t{ids} + 4ull * k, 0xFFFFFFFF);
        return r;
    }
    return 0;
}

int32_t lv2_prx_module_state(uint32_t id) {
    std::shared_lock<std::shared_mutex> hold(g_module_lock);
    const PrxModuleSlot* s = find_slot(id);
    return s ? s->state : -1;
}

void lv2_prx_reset() {
    {
        // This block ends before the export lock is taken, so the two are not held together here.
        std::unique_lock<std::shared_mutex> hold(g_module_lock);
        for (PrxModuleSlot& s : g_modules) s = PrxModuleSlot{};
    }
    std::lock_guard<std::mutex> hold(g_export_write_lock);
    // Setting the count to 0 is enough to empty the registry, since lookups stop there.
    g_export_count.store(0);
    hle_resolution_changed();
}

uint32_t lv2_prx_load_liblv2() {
    const PrxLiftedModule* m = lv2_prx_find_lifted(PRX_LIBLV2);
    // 0 tells the caller there is no liblv2 to enter; no slot has been touched at this point.
    if (!m || !m->start_entry) return 0;
    uint32_t id;
    {
        std::unique_lock<std::shared_mutex> hold(g_module_lock);
        // Slot 0 is taken without checking whether it is in use, so this must run before other
        // modules are loaded.
        PrxModuleSlot& s = g_modules[0];
        s = PrxModuleSlot{};
        s.used = 1;
        s.id = id = PRX_MODULE_ID_BASE | g_next_id.fetch_add(1) << 8;
        // Marked started at once because the start call is bypassed; the exports it would have
        // registered are registered below.
        s.state = PRX_STARTED;
        s.lifted = m;
        fs_path_copy(s.path, sizeof s.path, "/dev_flash/sys/external/liblv2.sprx");
    }
    lv2_prx_copy_module(m, ppu_function_insert);
    lv2_prx_register_exports(m);
    std::fprintf(stderr, "[lv2_prx] liblv2 loaded with the process (id=0x%X), entry OPD 0x%08X\n", id, m->start_entry);
    return m->start_entry;
}

void lv2_prx_register_syscalls(Lv2SyscallTable* t) {
    static const Lv2Entry kEntries[] = {
        {SYS_GAME_GET_TITLE_ID, title_id},
        {SYS_PRX_GET_MODULE_ID_BY_ADDRESS, id_by_address},
        {SYS_PRX_LOAD_MODULE_LIST, load_list},
        {SYS_PRX_LOAD_MODULE_LIST_ON_MEMCONTAINER, load_list_on_container},
        {SYS_PRX_LOAD_MODULE, load_call},
        {SYS_PRX_START_MODULE, start_module},
        {SYS_PRX_STOP_MODULE, stop_module},
        {SYS_PRX_UNLOAD_MODULE, unload_module},
        {SYS_PRX_REGISTER_MODULE, register_module},
        {SYS_PRX_GET_MODULE_LIST, module_list},
        {SYS_PRX_GET_MODULE_INFO, module_info},
        {SYS_PRX_GET_MODULE_ID_BY_NAME, id_by_name},
        {SYS_PRX_LOAD_MODULE_ON_MEMCONTAINER, load_on_container},
    };
    lv2_register_entries(t, kEntries);
    // Both ends of the range are included, and these calls succeed without doing anything.
    for (int n = SYS_PRX_ACCEPTED_FIRST; n <= SYS_PRX_ACCEPTED_LAST; n++) t->entry[n] = accepted;
}
