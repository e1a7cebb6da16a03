/*
 * Copies guest memory without faulting on closed pages, and traces host code addresses back to
 * guest functions for logs and backtraces. The host lookups share one vector of host and guest
 * pairs, filled from ppu_game at the first lookup and sorted by host start so that binary searches
 * work on it. A backtrace captures host return addresses, passes them through hook_host_to_guest
 * and joins the frames that resolve. When ppu_game is bound to another library,
 * hook_host_to_guest_reset must run before the next lookup, or the old pairs keep answering.
 */
#include "src/platform/guest_diag.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "host/process.h"
#include "src/core/calls/game_library.h"
#include "src/kernel/lv2_ppu_thread.h"
#include "src/platform/rb_log.h"

namespace {

struct HostToGuest {
    uint64_t host;
    uint32_t guest;
};

// Built once on first use under the lock; only read afterwards.
std::mutex g_table_lock;
std::vector<HostToGuest> g_table;
bool g_built = false;

const std::vector<HostToGuest>& table() {
    std::lock_guard<std::mutex> hold(g_table_lock);
    // An empty result counts as built too: if ppu_game.table is null at the first lookup, lookups
    // give 0 until a reset.
    if (!g_built) {
        g_table.clear();
        for (uint64_t i = 0; ppu_game.table && i < ppu_game.count; i++)
            g_table.push_back({reinterpret_cast<uint64_t>(ppu_game.table[i].host_function),
                               ppu_game.table[i].guest_address});
        std::sort(g_table.begin(), g_table.end(),
                  [](const HostToGuest& a, const HostToGuest& b) { return a.host < b.host; });
        g_built = true;
    }
    // The reference outlives the lock, so a reset must not overlap a lookup that is still
    // searching the vector.
    return g_table;
}

} // namespace

void game_peek_bytes(uint32_t address, uint8_t* out, uint32_t size) {
    constexpr uint32_t kPage = 0x1000;
    for (uint32_t done = 0; done < size;) {
        uint32_t at = address + done; // wraps at 4 GB
        // Each run stops at a page boundary, so one closed page zeroes only its own bytes: 6 bytes
        // from 0x10FFE are read as 2, then 4 from 0x11000.
        uint32_t run = std::min(size - done, kPage - (at & (kPage - 1)));
        if (game_peek_ok(at, run))
            std::memcpy(out + done, vm_base + at, run);
        else
            std::memset(out + done, 0, run);
        done += run;
    }
}

std::string game_peek_text(uint32_t address, uint32_t max) {
    std::string text;
    for (uint32_t i = 0; address && i < max; i++) {
        uint8_t c;
        // A closed page reads as 0, so the text ends there just as it does at a terminator.
        game_peek_bytes(address + i, &c, 1);
        if (!c) break;
        text += static_cast<char>(c);
    }
    return text;
}

void hook_host_to_guest_reset() {
    std::lock_guard<std::mutex> hold(g_table_lock);
    g_table.clear();
    g_built = false;
}

uint32_t hook_host_to_guest(uint64_t host, uint32_t* offset) {
    const std::vector<HostToGuest>& t = table();
    // Finds the first function that starts above host; the entry before it is the one that can
    // contain host.
    auto after = std::upper_bound(t.begin(), t.end(), host,
                                  [](uint64_t h, const HostToGuest& e) { return h < e.host; });
    if (after == t.begin()) return 0;
    const HostToGuest& e = *(after - 1);
    // The other functions reach up to the next start, but the last has no neighbour, so the span
    // limits it.
    if (after == t.end() && host - e.host >= HOOK_LAST_FUNCTION_SPAN) return 0;
    if (offset) *offset = static_cast<uint32_t>(host - e.host);
    return e.guest;
}

uint32_t hook_host_fn_to_guest(uint64_t host) {
    const std::vector<HostToGuest>& t = table();
    auto at = std::lower_bound(t.begin(), t.end(), host,
                               [](const HostToGuest& e, uint64_t h) { return e.host < h; });
    return at != t.end() && at->host == host ? at->guest : 0;
}

std::string hook_guest_backtrace_of(void* const* frames, int captured, int count) {
    std::string text;
    int resolved = 0;
    for (int i = 0; i < captured && resolved < count; i++) {
        uint32_t offset = 0;
        uint32_t guest = hook_host_to_guest(reinterpret_cast<uint64_t>(frames[i]), &offset);
        // Frames outside translated code are skipped and do not use up count.
        if (!guest) continue;
        char frame[48];
        std::snprintf(frame, sizeof frame, "%sfunc_%08X+0x%X", resolved ? " <- " : "", guest, offset);
        text += frame;
        resolved++;
    }
    return text;
}

std::string hook_guest_backtrace(int count) {
    if (count <= 0) return {};
    void* frames[HOOK_BACKTRACE_MAX];
    int captured = host_backtrace(frames, HOOK_BACKTRACE_MAX);
    return hook_guest_backtrace_of(frames, captured, count);
}

void hook_dump_threads() {
    for (int slot = 0; slot < LV2_THREAD_SLOTS; slot++) {
        const Lv2PpuThread& t = lv2_thread_table[slot];
        int32_t state = t.state.load(std::memory_order_acquire);
        if (state == LV2_THREAD_FREE) continue;
        rb_log("thread slot %d id %llu state %d name \"%s\" stack 0x%08X+0x%X host tid %lu", slot,
               static_cast<unsigned long long>(slot + 1), state, t.name, t.stack_base, t.stack_size,
               static_cast<unsigned long>(t.host_tid));
    }
}
