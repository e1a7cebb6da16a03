// Write guards and hardware watchpoints: the tools' two fault handlers, first in the host's
// chain. A guard makes guest pages read-only; the first write to each is reported and the page
// opened again, so the write completes when it is retried. Watchpoints watch up to four words of
// the main guest thread; each access after which one fires is reported.
#include <mutex>
#include <thread>

#include "control/df_tools.h"
#include "control/df_unit.h"
#include "host/fault.h"
#include "host/process.h"
#include "host/vm.h"
#include "host/watchpoint.h"
#include "src/core/memory/vm.h"
#include "src/platform/control_slots.h"
#include "src/platform/guest_diag.h"
#include "src/platform/mode_manager.h"

namespace {

constexpr uint32_t kPageMask = ~(DF_PAGE - 1);

struct WatchPairs {
    std::mutex lock;
    uint32_t slot[DF_WATCH_PAIRS_MAX];
    uint32_t function[DF_WATCH_PAIRS_MAX];
    uint32_t count = 0;
};
WatchPairs& g_pairs = *new WatchPairs;

bool guarded(uint32_t guest) {
    for (const DfRange& r : df_tools.guards) {
        uint64_t from = r.start & kPageMask,
                 to = (uint64_t{r.start} + r.length + DF_PAGE - 1) & ~uint64_t{DF_PAGE - 1};
        if (guest >= from && guest < to) return true;
    }
    return false;
}

// "func_" or "none " and the function of the faulting instruction, with its offset.
struct Lifted {
    const char* prefix;
    uint32_t function, offset;
};
Lifted lifted_of(uintptr_t pc) {
    uint32_t offset = 0;
    uint32_t f = hook_host_to_guest(pc, &offset);
    return {f ? "func_" : "none ", f, f ? offset : 0};
}

int guard_handler(const HostFault* fault) {
    if (!df_tools.guards_armed.load(std::memory_order_acquire) || fault->kind != HOST_FAULT_ACCESS ||
        !fault->has_address || fault->access != HOST_ACCESS_WRITE || !vm_base)
        return HOST_FAULT_CONTINUE_SEARCH;
    uintptr_t base = reinterpret_cast<uintptr_t>(vm_base);
    if (fault->data_address < base || fault->data_address - base >= VM_GUEST_SPACE)
        return HOST_FAULT_CONTINUE_SEARCH;
    auto guest = static_cast<uint32_t>(fault->data_address - base);
    if (!guarded(guest)) return HOST_FAULT_CONTINUE_SEARCH;
    host_vm_protect(vm_base + (guest & kPageMask), DF_PAGE, HOST_PROT_READWRITE);
    if (df_tools.guard_reports.fetch_add(1) >= DF_GUARD_REPORTS_MAX) return HOST_FAULT_RESUME;
    Lifted l = lifted_of(fault->pc);
    char module[256] = "";
    host_module_file_of(reinterpret_cast<const void*>(fault->pc), module, sizeof module);
    uintptr_t module_base = host_module_base_of(reinterpret_cast<const void*>(fault->pc));
    std::string trace = hook_guest_backtrace(DF_GUARD_BACKTRACE);
    fight_log("frame %u: GUARD write to 0x%08X by host thread %lu at %s+0x%llX (lifted %s%06X+0x%X) <- %s",
              df_unit.frame.load(), guest, static_cast<unsigned long>(host_thread_id()),
              module[0] ? module : "?", static_cast<unsigned long long>(fault->pc - module_base), l.prefix,
              l.function, l.offset, trace.c_str());
    return HOST_FAULT_RESUME;
}

// False when this pair was reported before, or the pair table is full (read-and-write watches).
bool new_pair(uint32_t slot, uint32_t function) {
    std::lock_guard<std::mutex> hold(g_pairs.lock);
    for (uint32_t i = 0; i < g_pairs.count; i++)
        if (g_pairs.slot[i] == slot && g_pairs.function[i] == function) return false;
    if (g_pairs.count >= DF_WATCH_PAIRS_MAX) return false;
    g_pairs.slot[g_pairs.count] = slot;
    g_pairs.function[g_pairs.count++] = function;
    return true;
}

int watch_handler(const HostFault* fault) {
    if (!df_tools.watchpoints_armed) return HOST_FAULT_CONTINUE_SEARCH;
    int slot = host_watch_slot_of(fault);
    if (slot < 0 || static_cast<size_t>(slot) >= df_tools.watchpoints.size())
        return HOST_FAULT_CONTINUE_SEARCH;
    Lifted l = lifted_of(fault->pc);
    if (df_tools.watch_rw && !new_pair(static_cast<uint32_t>(slot), l.function)) return HOST_FAULT_RESUME;
    if (df_tools.watch_reports.fetch_add(1) >= DF_WATCH_REPORTS_MAX) return HOST_FAULT_RESUME;
    uint32_t address = df_tools.watchpoints[slot];
    std::string trace = hook_guest_backtrace(DF_WATCH_BACKTRACE);
    fight_log("frame %u: WATCH [0x%08X] = 0x%08X by lifted %s%06X+0x%X <- %s", df_unit.frame.load(), address,
              game_peek32(address & ~3u), l.prefix, l.function, l.offset, trace.c_str());
    return HOST_FAULT_RESUME;
}

} // namespace

void fight_arm_guards(uint32_t frame) {
    DfTools& t = df_tools;
    static bool armed = false;
    if (armed || t.guards.empty()) return;
    if (t.guard_at >= 0 ? frame != static_cast<uint32_t>(t.guard_at) : !fight_title_mode_now()) return;
    armed = true;
    uint32_t ignored = 0;
    hook_host_to_guest(0, &ignored); // built now, so that the handler only looks it up
    static bool installed = host_fault_add(guard_handler, true);
    (void)installed;
    t.guards_armed.store(true, std::memory_order_release);
    for (const DfRange& r : t.guards) {
        uint32_t from = r.start & kPageMask;
        uint64_t to = (uint64_t{r.start} + r.length + DF_PAGE - 1) & ~uint64_t{DF_PAGE - 1};
        host_vm_protect(vm_base + from, static_cast<size_t>(to - from), HOST_PROT_READ);
        fight_log("frame %u: guard on 0x%08X..0x%08X (read-only until written)", frame, from,
                  static_cast<uint32_t>(to - 1));
    }
}

void fight_arm_watchpoints(uint32_t frame) {
    DfTools& t = df_tools;
    if (t.watchpoints_armed || t.watchpoints.empty() || frame < t.watch_at) return;
    uint32_t ignored = 0;
    hook_host_to_guest(0, &ignored);
    static bool installed = host_fault_add(watch_handler, true);
    (void)installed;
    t.watchpoints_armed = true;
    uintptr_t hosts[HOST_WATCH_SLOTS];
    int n = static_cast<int>(t.watchpoints.size());
    for (int i = 0; i < n; i++)
        hosts[i] = reinterpret_cast<uintptr_t>(vm_base + t.watchpoints[i]);
    // A second thread arms them: Windows suspends this one while it sets its debug registers.
    uint64_t self = host_thread_id();
    int result = -1;
    const char* why = "";
    std::thread arm([&] { result = host_watch_arm(self, hosts, n, t.watch_rw, &why); });
    arm.join();
    // The count as %u: the Windows C library's printf knows no %zu.
    fight_log("frame %u: watchpoints armed on the main thread (%u): %s%s%s", frame,
              static_cast<unsigned>(t.watchpoints.size()), result == 0 ? "ok" : "FAILED",
              result == 0 ? "" : " -- ", result == 0 ? "" : why);
}
