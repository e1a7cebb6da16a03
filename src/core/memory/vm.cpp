// Guest accessors: byte order, null page, raw SPU and GCM register redirections, coherent stores.
#include "src/core/memory/vm.h"

#include <atomic>
#include <cstdio>

#include "host/fault.h"
#include "host/module.h"
#include "host/process.h"
#include "host/vm.h"
#include "src/core/calls/game_library.h"
#include "src/core/memory/coherency.h"
#include "src/core/memory/vm_coherent_store.h"
#include "src/core/memory/vm_null_page.h"
#include "src/core/memory/vm_watch.h"
#include "src/core/process/env.h"

#define VM_LIKELY(x) __builtin_expect(!!(x), 1)
#define VM_UNLIKELY(x) __builtin_expect(!!(x), 0)

// Start of the guest address space in host memory: guest address a lives at vm_base + a. The fault
// handler and the write guard both do nothing while it is null.
uint8_t* vm_base = nullptr;
uint32_t ppu_vm_size = 0;
std::atomic<int32_t> vm_inline_ok{0};  // computed with the diagnostics flag on first use
std::atomic<int32_t> vm_store_inline_ok{0};
const uint32_t ppu_hle_inject_base = PPU_HLE_INJECT_BASE;
// -1 until the first caller of diagnostics() computes it. Both plain spans below start at 0, so
// until then the fast paths fail and early accesses reach the accessors, which settle the flag.
std::atomic<int32_t> vm_diag_active{-1};
std::atomic<uint32_t> vm_read_plain_span{0};
std::atomic<uint32_t> vm_store_plain_span{0};

namespace {

const char* const kDiagVariables[] = {"PPU_RWATCH", "PPU_FORCE_READ_ADDR", "WYLO_RWATCH", "PPU_RVAL",
                                      "PPU_RVAL64", "PPU_HOTMAP", "PPU_HOTREAD", "PPU_SPINBT",
                                      "PPU_WVAL", "PPU_WWATCH", "PT"};
EnvSwitch g_refpoll{"GCM_REFPOLL", ENV_NOT_0};
EnvSwitch g_atom_ea_env{"SPU_ATOM_EA", ENV_SET};
std::atomic<uint32_t> g_oob_reports{0};

// One relaxed load and a test once the flag is 0. At -1 the caller runs vm_diag_init itself and
// uses its result, so no start-up call is needed before the first guest access.
bool diagnostics() {
    int d = vm_diag_active.load(std::memory_order_relaxed);
    return VM_UNLIKELY(d != 0) && (d > 0 || vm_diag_init() > 0);
}

inline void gcm_ref_poll(uint32_t a) {
    if (VM_UNLIKELY(a == VM_GCM_REF_WORD) && g_refpoll.on()) vm_devices.gcm_ref_poll();
}

// The null page and the raw SPU window exclude each other. A null-page read is reported and still
// loads from memory; a register the device answers for returns at once, past the forced value and
// the watches, and one it declines falls through to memory.
uint32_t read32_slow(uint32_t a, const void* ret) {
    bool diag = diagnostics();
    if (a < VM_NULL_PAGE_END) {
        vm_null_read_report(a, 32, ret);
    } else if (vm_in_raw_spu_window(a)) {
        uint32_t v;
        if (vm_devices.raw_spu_read(a, &v)) return v;
    }
    uint64_t forced;
    if (diag && vm_watch_forced_read(a, 4, &forced)) return static_cast<uint32_t>(forced);
    // The poll comes before the load, so whatever it puts into the reference word is what this
    // read returns.
    gcm_ref_poll(a);
    uint32_t v = vm_load_raw<uint32_t>(a);
    if (diag) vm_watch_after_read(a, 4, v, ret);
    return v;
}

// The watches come first, so they also see stores that the size limit, the null page or a sweep
// then discards. Past those tests the value goes to memory by the coherent store.
template <typename T> void write_slow(uint32_t a, T v, const void* ret) {
    if (diagnostics() || spu_atom_ea_watch.load(std::memory_order_relaxed)) {
        // The store watch takes 32-bit values, so a doubleword is shown as two words in guest
        // order, high half first: 0x1122334455667788 at 0x1000 becomes 0x11223344 at 0x1000 and
        // 0x55667788 at 0x1004.
        if constexpr (sizeof(T) == 8) {
            vm_watch_store(a, static_cast<uint32_t>(v >> 32), 4, ret);
            vm_watch_store(a + 4, static_cast<uint32_t>(v), 4, ret);
        } else {
            vm_watch_store(a, v, sizeof(T), ret);
        }
    }
    if (vm_out_of_range(a, sizeof(T))) return vm_oob_report(a, sizeof(T));
    if (a < VM_NULL_WRITE_END) {
        if (vm_null_write_drop(a, v, sizeof(T), ret)) return;
    } else if (vm_null_sweep_active() && vm_null_sweep_step(a)) {
        return;
    }
    // Must precede the store: the truncation tracker reads the old word from memory and works out
    // what the new byte will make of it.
    if constexpr (sizeof(T) == 1 || sizeof(T) == 4)
        if (diagnostics()) vm_watch_truncation(a, v, sizeof(T));
    vm_coherent_store<T, vm_coh_tracked>(a, v);
    // A word stored in the raw SPU window lands in guest memory first and is then handed to the
    // device as well; narrower and wider stores stay in memory only.
    if constexpr (sizeof(T) == 4)
        if (vm_in_raw_spu_window(a)) vm_devices.raw_spu_write(a, v, 4);
}

template <typename T> inline void write(uint32_t a, T v, const void* ret) {
    if (VM_LIKELY(vm_store_plain<T>(a)))
        vm_coherent_store<T, vm_coh_bit>(a, v);
    else
        write_slow<T>(a, v, ret);
}

} // namespace

namespace {

std::atomic<bool> g_reads_plain{false};

// A span from START, cut VM_SPAN_END_MARGIN bytes short of the guest size limit.
uint32_t span_below_size(uint32_t span, uint32_t start) {
    // With a size of 0x10000000 and a start of 0x10000, the end is 0x0FFFFFF0 and the span
    // 0x0FFEFFF0. A limit too small to reach past the start gives 0, which turns the fast path
    // off.
    if (ppu_vm_size == 0) return span;
    uint32_t end = ppu_vm_size > VM_SPAN_END_MARGIN ? ppu_vm_size - VM_SPAN_END_MARGIN : 0;
    if (end <= start) return 0;
    return end - start < span ? end - start : span;
}

// The fast paths test a - start < span without sign, so one word covers both ends: an address
// below the start wraps to a huge value and fails, and a span of 0 fails for all addresses.
void derive_spans() {
    vm_read_plain_span.store(g_reads_plain.load() ? span_below_size(VM_READ_PLAIN_SPAN, VM_NULL_PAGE_END) : 0,
                             std::memory_order_relaxed);
    vm_store_plain_span.store(vm_store_inline_ok.load() ? span_below_size(VM_STORE_PLAIN_SPAN, VM_NULL_WRITE_END)
                                                        : 0);
}

} // namespace

void vm_store_inline_set(bool on) {
    vm_store_inline_ok.store(on);
    derive_spans();
}

void vm_set_guest_size(uint32_t size) {
    ppu_vm_size = size;
    derive_spans();
}

// Threads that find the flag at -1 together may each run this. The flag is written last, after the
// spans have been derived.
int vm_diag_init() {
    int d = 0;
    for (const char* name : kDiagVariables)
        if (env_get(name)) d = 1;
    bool sweep = vm_null_sweep_active();
    vm_inline_ok.store(!d, std::memory_order_relaxed);
    // Has to be set before vm_store_inline_set, which derives the read span from it along with the
    // store span.
    g_reads_plain.store(!d);
    vm_store_inline_set(!d && !g_atom_ea_env.on() && !sweep);
    vm_diag_active.exchange(d, std::memory_order_acq_rel);
    return d;
}

extern "C" {

uint8_t vm_read8(uint32_t a) {
    // Beyond the size limit the read reports and yields 0 without touching memory. A null-page
    // read is only reported and goes on.
    if (vm_out_of_range(a, 1)) return vm_oob_report(a, 1), 0;
    if (VM_UNLIKELY(a < VM_NULL_PAGE_END)) vm_null_read_report(a, 8, __builtin_return_address(0));
    if (!diagnostics()) return vm_base[a];
    uint64_t forced;
    if (vm_watch_forced_read(a, 1, &forced)) return static_cast<uint8_t>(forced);
    uint8_t v = vm_base[a];
    vm_watch_after_read(a, 1, v, __builtin_return_address(0));
    return v;
}

uint16_t vm_read16(uint32_t a) {
    if (vm_out_of_range(a, 2)) return vm_oob_report(a, 2), 0;
    uint16_t v = vm_load_raw<uint16_t>(a);
    if (diagnostics()) vm_watch_after_read(a, 2, v, __builtin_return_address(0));
    return v;
}

// The exported copy of the inline vm_read32 (vm.h), for the game library.
[[gnu::used]] uint32_t (*const vm_read32_exported)(uint32_t) = vm_read32;

uint64_t vm_read64(uint32_t a) {
    if (vm_out_of_range(a, 8)) return vm_oob_report(a, 8), 0;
    if (VM_UNLIKELY(a < VM_NULL_PAGE_END)) vm_null_read_report(a, 64, __builtin_return_address(0));
    uint64_t v = vm_load_raw<uint64_t>(a);
    if (diagnostics()) vm_watch_after_read(a, 8, v, __builtin_return_address(0));
    return v;
}

void vm_write8(uint32_t a, uint8_t v) { write<uint8_t>(a, v, __builtin_return_address(0)); }
void vm_write16(uint32_t a, uint16_t v) { write<uint16_t>(a, v, __builtin_return_address(0)); }
void vm_write32(uint32_t a, uint32_t v) { write<uint32_t>(a, v, __builtin_return_address(0)); }
void vm_write64(uint32_t a, uint64_t v) { write<uint64_t>(a, v, __builtin_return_address(0)); }

void vm_store_coh_notify(uint32_t a) { vm_coherent_notify_locked(a); }

} // extern "C"

// Reached from the inline fast path, or by a tail call from the exported copy: its return address
// is the reader's either way.
__attribute__((noinline)) uint32_t vm_read32_slow(uint32_t a) {
    // read32_slow does not test the size limit itself, so it is done here first.
    if (vm_out_of_range(a, 4)) return vm_oob_report(a, 4), 0;
    return read32_slow(a, __builtin_return_address(0));
}

// Called when the second bit test, after the store, finds the line reserved. The value is already
// in memory, so the lock covers only the notice.
void vm_coherent_notify_locked(uint32_t a) {
    spu_coh_lock();
    spu_coh_note_store(a);
    spu_coh_unlock();
}

// Commits the touched memory and resumes, so that the faulting access is tried again. Faults of
// another kind, without an address, outside the reservation or whose commit fails go on to the
// next handler.
int vm_commit_on_touch(const HostFault* f) {
    if (f->kind != HOST_FAULT_ACCESS || !f->has_address || !vm_base) return HOST_FAULT_CONTINUE_SEARCH;
    uintptr_t base = reinterpret_cast<uintptr_t>(vm_base);
    if (f->data_address < base || f->data_address - base >= VM_RESERVATION_SIZE) return HOST_FAULT_CONTINUE_SEARCH;
    return host_vm_commit_for_fault(vm_base, f->data_address) ? HOST_FAULT_RESUME : HOST_FAULT_CONTINUE_SEARCH;
}

// Prints the first 40 accesses; the first three also get a host stack, limited to frames inside
// the program's own module and given as offsets from its base.
void vm_oob_report(uint32_t addr, uint32_t width) {
    uint32_t n = g_oob_reports.fetch_add(1);
    if (n >= 40) return;
    std::fprintf(stderr, "[vm] OOB access 0x%08X (+%u)\n", addr, width);
    if (n < 3) {
        void* frames[20];
        int count = host_backtrace(frames, 20);
        uintptr_t self = host_program_base();
        for (int i = 0; i < count; i++)
            if (host_module_base_of(frames[i]) == self)
                std::fprintf(stderr, "[vm-oob]   #%-2u rva=0x%llX\n", i,
                             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(frames[i]) - self));
    }
    std::fflush(stderr);
}

// The limits stop at the raw SPU base even for a larger guest: with the whole space, 0xE0000000 -
// 0x10008 gives 0xDFFEFFF8. A top below 0x10008 gives 0 rather than wrapping.
VmGates vm_gates_compute() {
    bool diag = diagnostics();
    uint64_t top = vm_guest_top();
    if (top > VM_RAW_SPU_BASE) top = VM_RAW_SPU_BASE;
    uint32_t limit = top < 0x10008 ? 0 : static_cast<uint32_t>(top - 0x10008);
    VmGates g{};
    g.read_limit = diag ? 0 : limit;
    g.store_limit = (diag || env_get("PS3_NULL_SWEEP") || env_get("SPU_ATOM_EA")) ? 0 : limit;
    const char* local = env_get("PS3_COH_LOCAL");
    g.bitmap = (local && local[0] == '0') ? nullptr : spu_coh_bitmap_base();
    // Without the bitmap the game library has no reservation bit to test, so its stores must go
    // through the accessors.
    if (!g.bitmap) g.store_limit = 0;
    return g;
}

void vm_gates_publish() {
    VmGates g = vm_gates_compute();
    auto game = static_cast<HostModule*>(ppu_game.module);
    if (!game) return;
    using SetCoh = void (*)(uint8_t*);
    using SetGates = void (*)(uint64_t, uint32_t, uint32_t, uint32_t);
    // Each entry point is looked up by name and skipped when the library does not export it.
    if (auto set_coh = reinterpret_cast<SetCoh>(host_module_symbol(game, "ppu_game_set_coh"))) set_coh(g.bitmap);
    if (auto set_gates = reinterpret_cast<SetGates>(host_module_symbol(game, "ppu_game_set_gates")))
        set_gates(reinterpret_cast<uint64_t>(vm_base), g.read_limit, g.store_limit,
                  VM_GCM_REF_WORD);
}

#undef VM_LIKELY
#undef VM_UNLIKELY
