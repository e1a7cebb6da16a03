/*
 * Counts accesses to a small guest range by closing its page, so that touching it faults into the
 * handler. Setup fixes the range and registers the handler, arming clears the counts and closes
 * the page, and the report reopens it and logs the totals ranked by count. The handler opens the
 * page, lets the faulting instruction run as a single step and records who made the access. Arming
 * does nothing before a successful setup, and reporting nothing unless armed.
 */
#include "rollback/access_tracer.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "host/vm.h"
#include "rollback/page_trace.h"
#include "src/core/memory/vm.h"
#include "src/core/process/env.h"
#include "src/platform/guest_diag.h"
#include "src/platform/rb_log.h"

namespace {

struct Rft {
    // -1 is undecided, 0 off and 1 on; just a reset brings back -1.
    int decision = -1;
    // Survives rb_rft_reset, so a later setup does not add the handler a second time.
    bool installed = false;
    uint32_t start = 0, length = 0, page = 0;
    std::atomic<int> armed{0};
    std::atomic<uint64_t> total{0};
    RbTraceTable table;
};
Rft g_rft;
// The page this thread opened for its single step (plain storage: the handler runs in a signal).
thread_local uintptr_t t_opened;

uintptr_t host_page() {
    return reinterpret_cast<uintptr_t>(vm_base) + g_rft.page;
}

// The slack catches wide accesses that begin before the range. For start 0x1100 and length 4,
// addresses 0x10F1 to 0x1103 count, while 0x10F0 and 0x1104 do not.
bool counts(uint32_t address) {
    return g_rft.start < address + RB_RFT_SLACK && address < g_rft.start + g_rft.length;
}

// Builds the text under which accesses are grouped: kind, address, function with offset, and call
// chain. When the innermost frame maps to no guest function, the chain is just "host".
std::string key_of(const RbTraceRecord& r) {
    uint32_t offset = 0;
    uint32_t fn = r.frames ? hook_host_to_guest(r.frame[0], &offset) : 0;
    std::string chain = "host";
    if (fn) {
        void* frames[RB_TRACE_FRAMES];
        for (int i = 0; i < r.frames; i++)
            frames[i] = reinterpret_cast<void*>(r.frame[i]);
        chain = hook_guest_backtrace_of(frames, r.frames, RB_RFT_CHAIN);
    } else {
        // Zeroed so that host accesses of the same kind to the same address share one key.
        offset = 0;
    }
    char head[64];
    std::snprintf(head, sizeof head, "%c %08X %06X+%X | ", r.write ? 'W' : 'R', r.guest_address, fn, offset);
    return head + chain;
}

} // namespace

bool rb_rft_parse(const char* text, uint32_t* start, uint32_t* length) {
    unsigned s = 0, l = 0;
    // Both numbers are hexadecimal: "1100:10" means 16 bytes from 0x1100. On failure the outputs
    // are left alone.
    if (!text || std::sscanf(text, "%x:%x", &s, &l) != 2 || l == 0) return false;
    *start = s;
    *length = l;
    return true;
}

bool rb_rft_setup_from(const char* text) {
    Rft& t = g_rft;
    if (t.decision >= 0) return t.decision == 1;
    // Set before parsing, so missing or malformed text settles the answer as off until a reset.
    t.decision = 0;
    if (!rb_rft_parse(text, &t.start, &t.length)) return false;
    // Rounds down to the page start: 0x12345678 gives 0x12345000 with 4 KB pages.
    t.page = t.start & ~(RB_TRACE_PAGE - 1);
    if (!t.installed) t.installed = host_fault_add(rb_rft_handler, true);
    t.decision = 1;
    rb_log("access tracer: %08X+%X (page %08X) -- reads and writes, tests only", t.start, t.length, t.page);
    return true;
}

bool rb_rft_setup() {
    return rb_rft_setup_from(env_get("QV_RB_RFT"));
}

void rb_rft_arm() {
    Rft& t = g_rft;
    if (t.decision != 1 || t.armed.load() || !vm_base) return;
    rb_trace_table_clear(&t.table);
    t.total.store(0);
    rb_trace_map_read();
    // Must come before the page is closed: the handler passes on access faults while this is 0, so
    // an access in between would not be taken as the tracer's own.
    t.armed.store(1);
    host_vm_protect(reinterpret_cast<void*>(host_page()), RB_TRACE_PAGE, HOST_PROT_NONE);
}

bool rb_rft_armed() {
    return g_rft.armed.load() != 0;
}

void rb_rft_report(const char* label) {
    Rft& t = g_rft;
    // The exchange lets one caller through per arming; a second report logs nothing.
    if (!t.armed.exchange(0)) return;
    host_vm_protect(reinterpret_cast<void*>(host_page()), RB_TRACE_PAGE, HOST_PROT_READWRITE);
    std::vector<const RbTraceRecord*> rows(RB_TRACE_RECORDS);
    // The vector is sized for a full table first, then cut to the number of rows returned.
    rows.resize(rb_trace_table_rows(&t.table, rows.data(), RB_TRACE_RECORDS));
    std::map<std::string, uint64_t> keys;
    // Rows with different host frames can yield the same key, so their counts are added up.
    for (const RbTraceRecord* r : rows)
        keys[key_of(*r)] += r->count.load();
    rb_log("access trace %s: %llu accesses to %08X+%X, %llu distinct (access, word, function, chain)", label,
           static_cast<unsigned long long>(t.total.load()), t.start, t.length,
           static_cast<unsigned long long>(keys.size()));
    if (uint64_t dropped = t.table.dropped.load())
        rb_log("access trace %s: %llu accesses beyond the table's %u rows not itemised", label,
               static_cast<unsigned long long>(dropped), RB_TRACE_RECORDS);
    std::vector<std::pair<std::string, uint64_t>> ranked(keys.begin(), keys.end());
    // Stable, so keys with equal counts keep the map's alphabetical order.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [key, count] : ranked) {
        rb_log_line("R %s x%d %s", label, static_cast<int>(count), key.c_str());
        rb_log("access (%s) x%d: %s", label, static_cast<int>(count), key.c_str());
    }
}

int rb_rft_handler(const HostFault* f) {
    Rft& t = g_rft;
    // The trap after a stepped instruction is looked at first; it gets the armed state and the
    // closed protection to restore.
    if (rb_trace_step_done(f, &t_opened, t.armed.load(std::memory_order_acquire), HOST_PROT_NONE))
        return HOST_FAULT_RESUME;
    // Faults that are not accesses to the traced page go on to the next handler.
    uint32_t guest;
    if (!t.armed.load(std::memory_order_acquire) || f->kind != HOST_FAULT_ACCESS || !f->has_address ||
        !rb_trace_guest_address(f->data_address, &guest) || (guest & ~(RB_TRACE_PAGE - 1)) != t.page)
        return HOST_FAULT_CONTINUE_SEARCH;
    // A second fault of the same instruction (another thread closed the page between): open again,
    // count once.
    bool again = t_opened == host_page();
    host_vm_protect(reinterpret_cast<void*>(host_page()), RB_TRACE_PAGE, HOST_PROT_READWRITE);
    t_opened = host_page();
    host_fault_set_single_step(f, true);
    // Accesses elsewhere on the page also need the opening and the step, but are not recorded. The
    // total rises even when the table has no room for the row.
    if (!again && counts(guest)) {
        RbTraceAccess a;
        rb_trace_capture(f, guest, f->access == HOST_ACCESS_WRITE, &a);
        rb_trace_table_add(&t.table, a);
        t.total.fetch_add(1, std::memory_order_relaxed);
    }
    return HOST_FAULT_RESUME;
}

void rb_rft_reset() {
    Rft& t = g_rft;
    // Opens the page before its address is zeroed below, since host_page derives from it.
    if (t.armed.exchange(0) && vm_base)
        host_vm_protect(reinterpret_cast<void*>(host_page()), RB_TRACE_PAGE, HOST_PROT_READWRITE);
    t.decision = -1;
    t.start = t.length = t.page = 0;
}
