#include "src/platform/mode_manager.h"

#include <chrono>
#include <cstring>

#include "host/vm.h"
#include "src/core/memory/vm.h"
#include "src/core/pending.h"
#include "src/platform/control_slots.h"
#include "src/platform/guest_diag.h"
#include "src/platform/qv_addr.h"

namespace {

constexpr uint32_t kDataFrom = 0x10050000, kDataTo = 0x10760000;
constexpr uint32_t kHeapFrom = 0x40000000, kHeapTo = 0x45F00000;
constexpr uint32_t kPage = 4096;
constexpr uint32_t kLoggedScans = 3;

uint32_t g_manager = 0;
uint32_t g_scans = 0;

uint32_t vtable_value() {
    static const uint32_t v = game_addr(MODE_MANAGER_VTABLE_US, 4);
    return v;
}

constexpr uint32_t kPagesPerGranule = HOST_VM_GRANULE / kPage;

// The scan asks the reservation, never the pages themselves: a page that was never written reads
// zero (it cannot hold a vtable) and reading it would fault it in; a closed page would fault.
uint32_t scan_page(const uint8_t* p, uint32_t want_be) {
    for (uint32_t off = 0; off < kPage; off += 4) {
        uint32_t w;
        std::memcpy(&w, p + off, 4);
        if (w == want_be) return off + 1;
    }
    return 0;
}

uint32_t scan_be(uint32_t from, uint32_t to, uint32_t want_be) {
    for (uint32_t granule = from; granule < to; granule += HOST_VM_GRANULE) {
        uint32_t resident = host_vm_granule_pages(vm_base + granule);
        if (!resident) continue;
        // A granule with no page closed needs no question per page.
        bool open = host_vm_granule_open(vm_base + granule);
        for (uint32_t i = 0; i < kPagesPerGranule && granule + i * kPage < to; i++) {
            uint32_t page = granule + i * kPage;
            if (!(resident & (1u << i)) || (!open && !host_vm_page_readable(vm_base + page))) continue;
            if (uint32_t hit = scan_page(vm_base + page, want_be)) return page + hit - 1;
        }
    }
    return 0;
}

uint32_t word(uint32_t offset) {
    return game_peek32(g_manager + offset);
}

} // namespace

uint32_t fight_scan_range(uint32_t from, uint32_t to, uint32_t value) {
    uint32_t want = __builtin_bswap32(value);
    return scan_be(from, to, want);
}

uint32_t fight_find_vtable(uint32_t vtable) {
    auto start = std::chrono::steady_clock::now();
    uint32_t at = fight_scan_range(kDataFrom, kDataTo, vtable);
    if (at == 0) at = fight_scan_range(kHeapFrom, kHeapTo, vtable);
    if (g_scans < kLoggedScans) {
        double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        fight_log("heap scan for vtable 0x%08X: %.2f ms -> 0x%08X", vtable, ms, at);
    }
    g_scans++;
    return at;
}

int32_t fight_poll_mode_manager(uint32_t count) {
    bool due = count % MODE_MANAGER_POLL_EVERY == 0;
    if (g_manager == 0 && !due) return FIGHT_MODE_UNKNOWN;
    if (g_manager != 0 && (!due || game_peek32(g_manager) == vtable_value()))
        return static_cast<int32_t>(word(MODE_MANAGER_CURRENT));
    g_manager = fight_find_vtable(vtable_value());
    if (g_manager == 0) return FIGHT_MODE_UNKNOWN;
    fight_log("frame %u: mode manager at 0x%08X", count, g_manager);
    return static_cast<int32_t>(word(MODE_MANAGER_CURRENT));
}

uint32_t fight_mode_manager_address() {
    return g_manager;
}

void fight_mode_manager_set(uint32_t address) {
    g_manager = address;
}

int32_t fight_mode_manager_mode() {
    return g_manager ? static_cast<int32_t>(word(MODE_MANAGER_CURRENT)) : FIGHT_MODE_UNKNOWN;
}

int32_t fight_mode_manager_next() {
    return g_manager ? static_cast<int32_t>(word(MODE_MANAGER_NEXT)) : FIGHT_MODE_UNKNOWN;
}

bool fight_in_battle_mode() {
    return g_manager && word(MODE_MANAGER_CURRENT) == MODE_FIGHT;
}

int32_t fight_next_mode() {
    return g_manager ? static_cast<int32_t>(word(MODE_MANAGER_NEXT)) : MODE_NO_CHANGE;
}

int32_t fight_current_mode() {
    return g_manager ? static_cast<int32_t>(word(MODE_MANAGER_CURRENT)) : 0;
}

void fight_mode_manager_reset() {
    g_manager = 0;
    g_scans = 0;
}
