/*
 * Records who writes to chosen guest pages by closing them to writes and catching the faults.
 * Setup parses the ranges and installs the handler; arming fills the active ranges, clears the
 * table and closes the pages. The handler then opens each faulting page, records the access and,
 * where later writes must still be seen, single-steps the write so that the page can be closed
 * again. The report disarms, reopens the pages and groups the recorded rows by writer, chain and
 * page. All of this shares g_wft, whose armed flag tells the handler whether a fault may be its
 * own.
 */
#include "rollback/write_fault_tracer.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>

#include "host/process.h"
#include "host/vm.h"
#include "rollback/hex_pairs.h"
#include "rollback/page_trace.h"
#include "src/core/memory/vm.h"
#include "src/core/process/env.h"
#include "src/kernel/lv2_ppu_thread.h"
#include "src/platform/guest_diag.h"
#include "src/platform/rb_log.h"

namespace {

struct Wft {
    bool setup_done = false, installed = false;
    RbWftConfig config;
    bool all_writes = false, addrs = false;
    uint32_t address_filter = 0;
    // Filled before armed is set and left alone while armed: the handler reads them in a signal.
    RbWftRange active[RB_WFT_RANGES];
    uint32_t active_count = 0;
    // Only pages that protect() really closed are listed, so unprotect() does not open those it
    // skipped.
    uint32_t protected_page[RB_WFT_PROTECTED];
    uint32_t protected_count = 0;
    std::atomic<int> armed{0};
    // The thread that opened the window, reported as "main" when it has no entry in the guest
    // thread table.
    uint64_t armer = 0;
    std::atomic<uint32_t> faults{0};
    RbTraceTable table;
    std::map<std::string, uint32_t> writer_addresses;
    bool limit_logged = false;
};
Wft g_wft;
// The host page this thread opened for a single step. It is per thread because each thread steps
// through its own write.
thread_local uintptr_t t_opened;

// The unsigned subtraction checks both ends at once: an address below the range wraps to a huge
// offset and fails the test.
bool in_active(uint32_t guest) {
    const Wft& w = g_wft;
    for (uint32_t i = 0; i < w.active_count; i++)
        if (guest - w.active[i].address < w.active[i].length) return true;
    return false;
}

// A page the tracer closed holds the guest address (the ranges' pages, not only their bytes).
bool in_active_page(uint32_t guest) {
    const Wft& w = g_wft;
    uint32_t page = guest & ~(RB_TRACE_PAGE - 1);
    for (uint32_t i = 0; i < w.active_count; i++) {
        uint32_t first = w.active[i].address & ~(RB_TRACE_PAGE - 1);
        // The sum is 64-bit so that a long range cannot wrap. With 4 KB pages, a range at
        // 0x10000FF0 of length 0x20 gives 0xFF0 + 0x20 = 0x1010, so the page at offset 0x1000
        // matches too.
        if (page - first < uint64_t{w.active[i].address - first} + w.active[i].length) return true;
    }
    return false;
}

void* host_of(uint32_t guest) {
    return vm_base + guest;
}

void protect() {
    Wft& w = g_wft;
    w.protected_count = 0;
    for (uint32_t i = 0; i < w.active_count; i++) {
        // Computed in 64 bits, as a range ending at or past 4 GB would wrap in 32 and close no
        // pages.
        uint64_t end = uint64_t{w.active[i].address} + w.active[i].length;
        for (uint64_t p = w.active[i].address & ~uint64_t{RB_TRACE_PAGE - 1};
             p < end && p < RB_TRACE_GUEST_SPAN; p += RB_TRACE_PAGE) {
            auto page = static_cast<uint32_t>(p);
            // A page closed on purpose (a guard, the access tracer) stays as it is.
            if (!host_vm_page_readable(host_of(page))) continue;
            if (w.protected_count == RB_WFT_PROTECTED) {
                if (!w.limit_logged)
                    rb_log("write-fault tracer: only the first %u pages are watched", RB_WFT_PROTECTED);
                w.limit_logged = true;
                return;
            }
            if (host_vm_protect(host_of(page), RB_TRACE_PAGE, HOST_PROT_READ))
                w.protected_page[w.protected_count++] = page;
        }
    }
}

void unprotect() {
    Wft& w = g_wft;
    for (uint32_t i = 0; i < w.protected_count; i++)
        host_vm_protect(host_of(w.protected_page[i]), RB_TRACE_PAGE, HOST_PROT_READWRITE);
    w.protected_count = 0;
}

void begin_window() {
    Wft& w = g_wft;
    w.armer = host_thread_id();
    rb_trace_table_clear(&w.table);
    w.faults.store(0);
    rb_trace_map_read();
    // Armed before the pages close, because another thread may fault on the first one at once and
    // the handler passes on faults while disarmed. The release store makes the active ranges
    // visible to the handler's acquire load.
    w.armed.store(1, std::memory_order_release);
    protect();
}

std::string thread_name(uint64_t host_tid) {
    for (int slot = 1; slot <= LV2_THREAD_SLOTS - 1; slot++) {
        const Lv2PpuThread& t = lv2_thread_table[slot];
        if (t.state.load(std::memory_order_acquire) != LV2_THREAD_FREE &&
            t.host_tid == static_cast<uint32_t>(host_tid))
            return t.name;
    }
    return host_tid == g_wft.armer ? "main" : "?";
}

struct Keys {
    std::string chain, writer_address;
};

// Builds the text keys the report groups by. A chain key reads "tid7 01A2B0+1C|chain|10099000":
// writer, guest call chain, page. The function part is left out when the first frame maps to no
// guest function. The other key joins thread name, function and the written word's address.
Keys keys_of(const RbTraceRecord& r) {
    uint32_t offset = 0;
    uint32_t fn = r.frames ? hook_host_to_guest(r.frame[0], &offset) : 0;
    void* frames[RB_TRACE_FRAMES];
    for (int i = 0; i < r.frames; i++)
        frames[i] = reinterpret_cast<void*>(r.frame[i]);
    char text[64];
    std::snprintf(text, sizeof text, "tid%lu ", static_cast<unsigned long>(r.thread));
    Keys k;
    k.chain = text;
    if (fn) {
        std::snprintf(text, sizeof text, "%06X+%X", fn, offset);
        k.chain += text;
    }
    std::snprintf(text, sizeof text, "|%08X", r.guest_address & ~(RB_TRACE_PAGE - 1));
    k.chain += "|" + hook_guest_backtrace_of(frames, r.frames, RB_WFT_CHAIN) + text;
    std::snprintf(text, sizeof text, " %06X %08X", fn, r.guest_address & ~3u);
    k.writer_address = thread_name(r.thread) + text;
    return k;
}

} // namespace

RbWftConfig rb_wft_parse(const char* text) {
    RbWftConfig c;
    if (!text || !*text) return c;
    if (!std::strcmp(text, "diff")) {
        c.diff = true;
        // The placeholder makes rb_wft_enabled() true, while its zero length makes rb_wft_arm() do
        // nothing; in this mode the window is opened by rb_wft_arm_pages().
        c.ranges.push_back({0, 0});
        return c;
    }
    // The limit is the size of the active array, and rb_wft_arm() relies on it when it copies the
    // whole list.
    for (const RbRange& r : rb_parse_hex_pairs(text, RB_WFT_RANGES))
        c.ranges.push_back({r.address, r.length});
    return c;
}

uint32_t rb_wft_addr_parse(const char* text) {
    uint32_t v = 0;
    const char* p = text;
    if (!p) return 0;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
    if (!rb_parse_hex(&p, &v) || *p) return 0;
    // 0x10099F27 becomes 0x10099F24, the form the handler compares with. A result of 0 means no
    // filter.
    return v & ~3u;
}

void rb_wft_setup_from(const RbWftSettings& s) {
    Wft& w = g_wft;
    if (w.setup_done) return;
    // Set before parsing, so an empty configuration is also final until rb_wft_reset().
    w.setup_done = true;
    w.config = rb_wft_parse(s.ranges);
    if (w.config.ranges.empty()) return;
    w.all_writes = s.all && s.all[0] == '1';
    w.address_filter = rb_wft_addr_parse(s.address);
    w.addrs = s.addrs && s.addrs[0] == '1';
    // The installed flag outlives rb_wft_reset(), which keeps a second setup from adding the
    // handler twice.
    if (!w.installed) w.installed = host_fault_add(rb_wft_handler, true);
    const char* mode = w.all_writes ? "all writes" : "first write per page";
    if (w.config.diff)
        rb_log("write-fault tracer: armed on the pages of the first resim diff (%s)", mode);
    else
        rb_log("write-fault tracer: %llu range(s) (%s)",
               static_cast<unsigned long long>(w.config.ranges.size()), mode);
}

void rb_wft_setup() {
    RbWftSettings s;
    s.ranges = env_get("QV_RB_WFT");
    s.all = env_get("QV_RB_WFT_ALL");
    s.address = env_get("QV_RB_WFT_ADDR");
    s.addrs = env_get("QV_RB_WFT_ADDRS");
    rb_wft_setup_from(s);
}

bool rb_wft_enabled() {
    return !g_wft.config.ranges.empty();
}
bool rb_wft_diff_mode() {
    return g_wft.config.diff;
}
bool rb_wft_armed() {
    return g_wft.armed.load() != 0;
}

void rb_wft_arm() {
    Wft& w = g_wft;
    if (!rb_wft_enabled() || w.armed.load() || w.config.ranges[0].length == 0 || !vm_base) return;
    w.active_count = static_cast<uint32_t>(w.config.ranges.size());
    std::copy(w.config.ranges.begin(), w.config.ranges.end(), w.active);
    begin_window();
}

void rb_wft_arm_pages(const uint32_t* pages, uint32_t count) {
    Wft& w = g_wft;
    if (!rb_wft_enabled() || w.armed.load() || !vm_base) return;
    // Pages beyond the array's capacity are dropped. The configured ranges are not used for this
    // window.
    w.active_count = std::min(count, RB_WFT_RANGES);
    for (uint32_t i = 0; i < w.active_count; i++)
        w.active[i] = {pages[i] & ~(RB_TRACE_PAGE - 1), RB_TRACE_PAGE};
    begin_window();
}

void rb_wft_report(const char* label) {
    Wft& w = g_wft;
    // The exchange makes a report without an open window return silently, so each window is
    // reported once.
    if (!w.armed.exchange(0)) return;
    unprotect();
    std::vector<const RbTraceRecord*> rows(RB_TRACE_RECORDS);
    rows.resize(rb_trace_table_rows(&w.table, rows.data(), RB_TRACE_RECORDS));
    std::map<std::string, uint32_t> chains;
    std::map<uint32_t, uint32_t> pages;
    for (const RbTraceRecord* r : rows) {
        uint32_t n = r->count.load();
        Keys k = keys_of(*r);
        // Rows that yield the same key are added together.
        chains[k.chain] += n;
        pages[r->guest_address & ~(RB_TRACE_PAGE - 1)] += n;
        if (w.addrs) w.writer_addresses[k.writer_address] += n;
    }
    rb_log("write-fault trace %s: %d faults on %llu pages, %llu distinct writer chains", label,
           static_cast<int>(w.faults.load()), static_cast<unsigned long long>(pages.size()),
           static_cast<unsigned long long>(chains.size()));
    // The fault total above includes these, since the handler counts a fault whether or not the
    // table had room.
    if (uint64_t dropped = w.table.dropped.load())
        rb_log("write-fault trace %s: %llu faults beyond the table's %u rows not itemised", label,
               static_cast<unsigned long long>(dropped), RB_TRACE_RECORDS);
    struct Writer {
        std::string text;
        uint32_t sum = 0, keys = 0;
    };
    std::map<std::string, Writer> by_writer;
    for (const auto& [key, count] : chains) {
        // The text before the first bar is the writer, so "tid7 01A2B0+1C|chain|10099000" counts
        // towards "tid7 01A2B0+1C".
        Writer& wr = by_writer[key.substr(0, key.find('|'))];
        wr.text = key.substr(0, key.find('|'));
        wr.sum += count;
        wr.keys++;
    }
    std::vector<Writer> writers;
    for (auto& [text, wr] : by_writer)
        writers.push_back(wr);
    // Ordered by the number of distinct keys, not by faults; the stable sort leaves ties in the
    // map's text order.
    std::stable_sort(writers.begin(), writers.end(),
                     [](const Writer& a, const Writer& b) { return a.keys > b.keys; });
    for (const Writer& wr : writers) {
        rb_log_line("W %s %s pages %u", label, wr.text.c_str(), wr.keys);
        // All or none: with 17 writers, none gets this second line, though each still has its W
        // line.
        if (writers.size() <= RB_WFT_REPORT_WRITERS) rb_log("writer (%s): %s", label, wr.text.c_str());
    }
    for (const auto& [key, count] : chains)
        rb_log_line("WP %s %s writes %d", label, key.c_str(), static_cast<int>(count));
    for (const auto& [key, count] : w.writer_addresses)
        rb_log_line("WA %s %s %d", label, key.c_str(), static_cast<int>(count));
    // Emptied so that the next window starts from zero; the map stays empty unless the addresses
    // were asked for.
    w.writer_addresses.clear();
}

int rb_wft_handler(const HostFault* f) {
    Wft& w = g_wft;
    // The end of a single step arrives here as an event of its own. It is handled first because
    // the tests below accept only write faults and would pass it on.
    if (rb_trace_step_done(f, &t_opened, w.armed.load(std::memory_order_acquire), HOST_PROT_READ))
        return HOST_FAULT_RESUME;
    uint32_t guest;
    if (!w.armed.load(std::memory_order_acquire) || f->kind != HOST_FAULT_ACCESS || !f->has_address ||
        f->access != HOST_ACCESS_WRITE || !rb_trace_guest_address(f->data_address, &guest) ||
        !in_active_page(guest))
        return HOST_FAULT_CONTINUE_SEARCH;
    uintptr_t page = f->data_address & ~uintptr_t{RB_TRACE_PAGE - 1};
    // A repeated fault on the page this thread has already opened for its step is not recorded a
    // second time.
    bool again = t_opened == page;
    // Opened through the reservation's records: where the write watch works by protection the retried
    // write still marks the page written for the state store.
    host_vm_protect(reinterpret_cast<void*>(page), RB_TRACE_PAGE, HOST_PROT_READWRITE);
    // A write beside the ranges on one of their pages is let through and the page closed after it,
    // so the ranges' own first write is still seen.
    bool traced = in_active(guest);
    // In first-write mode a write inside the ranges skips this, so its page stays open for the
    // rest of the window and costs one fault. Otherwise the page is opened for a single
    // instruction.
    if (w.all_writes || !traced) {
        t_opened = page;
        host_fault_set_single_step(f, true);
    }
    // The address filter limits what is recorded, not which pages are opened. In first-write mode
    // a filtered word is therefore recorded only if it is hit by the write that opens its page.
    if (traced && !again && (w.address_filter == 0 || (guest & ~3u) == w.address_filter)) {
        RbTraceAccess a;
        rb_trace_capture(f, guest, true, &a);
        rb_trace_table_add(&w.table, a);
        w.faults.fetch_add(1, std::memory_order_relaxed);
    }
    return HOST_FAULT_RESUME;
}

void rb_wft_reset() {
    Wft& w = g_wft;
    // Pages are reopened only if a window was open, as the report has already done so otherwise.
    if (w.armed.exchange(0)) unprotect();
    w.setup_done = false;
    w.config = {};
    w.all_writes = w.addrs = false;
    w.address_filter = 0;
    w.writer_addresses.clear();
}
