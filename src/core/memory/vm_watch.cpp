// Read and write watches of guest memory. Each switch is read once; with all of them unset the
// accessors never come here (the diagnostics flag stays 0).
#include "src/core/memory/vm_watch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/process.h"
#include "src/core/calls/game_library.h"
#include "src/core/calls/ppu_context.h"
#include "src/core/diag/diag_dumps.h"
#include "src/core/diag/diag_lookup.h"
#include "src/core/diag/diag_text.h"
#include "src/core/memory/coherency.h"
#include "src/core/memory/vm.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"

// The watched window as one word, start in the low half and end in the high half, so a single load
// gives a matching pair.
std::atomic<uint64_t> vm_wwatch_window{0};

// The start is rounded down to 16 bytes and the length is at least 32. Address 0x10000014 without
// a length gives 0x10000010 to 0x10000030, packed as 0x1000003010000010.
uint64_t vm_wwatch_window_of(uint32_t watch_address, const char* len_text) {
    long len = len_text ? std::strtol(len_text, nullptr, 0) : 0;
    uint32_t low = watch_address & ~uint32_t{0xF};
    uint32_t high = low + static_cast<uint32_t>(len > 32 ? len : 32);
    return low | uint64_t{high} << 32;
}

void vm_wwatch_window_set(uint32_t watch_address) {
    // Address 0 means no watch and leaves the window as it was.
    if (!watch_address) return;
    vm_wwatch_window.store(vm_wwatch_window_of(watch_address, env_get("PPU_WWATCH_LEN")));
}

// The address is read as hexadecimal, the length after the comma in the base its prefix gives:
// "20001000,64" watches 64 bytes from 0x20001000. A length that is absent or 0 becomes 16.
VmWatchRange vm_watch_range_parse(const char* text) {
    char* end;
    VmWatchRange r;
    r.address = static_cast<uint32_t>(std::strtoul(text, &end, 16));
    r.length = *end == ',' ? static_cast<uint32_t>(std::strtoul(end + 1, nullptr, 0)) : 0;
    if (!r.length) r.length = 16;
    return r;
}

namespace {

// Most watches carry a flag beside their value, because 0 is a valid address or value to look for.
struct WatchSettings {
    bool rwatch_on, wylo_on, rval_on, rval64_on, forced_on, hotmap, spinbt_on, pt_on, wval_on, ww_guard;
    uint32_t rwatch, rwatch_len, wylo, rval, rval64, forced_addr, forced_val, spinbt, pt;
    uint32_t wval, wval_lo, wval_hi, wwatch;
    long wwatch_max;
    const char* wval_gate;
};

// Reads digits as hexadecimal with or without a prefix, so "10" is 16 here but 10 in number_env,
// where hexadecimal needs 0x. `set` may be null when the caller does not care whether the variable
// exists.
uint32_t hex_env(const char* name, bool* set, uint32_t fallback = 0) {
    const char* v = env_get(name);
    if (set) *set = v != nullptr;
    return v ? static_cast<uint32_t>(std::strtoul(v, nullptr, 16)) : fallback;
}
uint32_t number_env(const char* name, bool* set, uint32_t fallback = 0) {
    const char* v = env_get(name);
    if (set) *set = v != nullptr;
    return v ? static_cast<uint32_t>(std::strtoul(v, nullptr, 0)) : fallback;
}

WatchSettings read_settings() {
    WatchSettings s{};
    if (const char* rw = env_get("PPU_RWATCH")) {
        VmWatchRange r = vm_watch_range_parse(rw);
        s.rwatch_on = true;
        s.rwatch = r.address;
        s.rwatch_len = r.length;
    }
    s.wylo = number_env("WYLO_RWATCH", &s.wylo_on);
    s.rval = hex_env("PPU_RVAL", &s.rval_on);
    s.rval64 = hex_env("PPU_RVAL64", &s.rval64_on);
    s.forced_addr = hex_env("PPU_FORCE_READ_ADDR", &s.forced_on);
    s.forced_val = hex_env("PPU_FORCE_READ_VAL", nullptr);
    s.hotmap = env_get("PPU_HOTMAP");
    s.spinbt = number_env("PPU_SPINBT", &s.spinbt_on);
    s.pt = hex_env("PT", &s.pt_on);
    s.wval = number_env("PPU_WVAL", nullptr);
    // This watch has no separate presence test: looking for the value 0 is the same as leaving it
    // off.
    s.wval_on = s.wval != 0;
    s.wval_lo = number_env("PPU_WVAL_LO", nullptr);
    s.wval_hi = number_env("PPU_WVAL_HI", nullptr, 0xFFFFFFFF);
    s.wval_gate = env_get("PPU_WVAL_GATE");
    s.wwatch = hex_env("PPU_WWATCH", nullptr);
    const char* max = env_get("PPU_WWATCH_MAX");
    // 64 lines unless told otherwise; 0 lifts the cap.
    s.wwatch_max = max ? std::strtol(max, nullptr, 10) : 64;
    s.ww_guard = env_get("PPU_WW_GUARD");
    return s;
}
const WatchSettings& settings() { return env_cached<WatchSettings, read_settings>(); }

inline uint32_t low32(uint64_t v) { return static_cast<uint32_t>(v); }
uint32_t guest_fn(const void* ret) { return ppu_host_pc_to_guest_uncached(reinterpret_cast<uint64_t>(ret)); }

// " func_%08X+0x%llX" for up to `max` host frames lying less than `window` bytes into a translated
// function; true when at least one did.
bool frame_text(DiagText& t, int max, uint64_t window) {
    // Bounds `max`: a caller may ask for at most 32 frames.
    void* frames[32];
    int n = host_backtrace(frames, max), hits = 0;
    for (int i = 0; i < n; i++) {
        auto a = reinterpret_cast<uint64_t>(frames[i]);
        DiagLifted f = diag_nearest_lifted(a);
        // Frames with no translated function near them, or too far past its start to belong to it
        // plausibly, are left out of the text.
        if (!f.guest || a - f.host_start >= window) continue;
        t.add(" func_%08X+0x%llX", f.guest, static_cast<unsigned long long>(a - f.host_start));
        hits++;
    }
    return hits > 0;
}

// ---- spin detector and hot maps ----

constexpr uint32_t kSpinReport = 200000;
std::atomic<int> g_spinbt_done{0};

int width_index(uint32_t width) { return width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3; }

void spin_backtrace(uint32_t addr, uint32_t width) {
    const WatchSettings& s = settings();
    // The exchange comes last, so reads of other addresses do not use up the single backtrace.
    if (!s.spinbt_on || addr != s.spinbt || g_spinbt_done.exchange(1)) return;
    char buf[640];
    DiagText t(buf, sizeof buf);
    t.add(width == 4 ? "[SPINBT32 0x%08X] rva:" : "[SPINBT 0x%08X] rva:", addr);
    void* frames[28];
    int n = host_backtrace(frames, 28);
    for (int i = 0; i < n; i++) t.add(" %llX", diag_program_rva(frames[i]));
    std::fprintf(stderr, "%s\n", buf);
}

void spin_report(uint32_t a, uint32_t width, uint64_t v, const void* ret) {
    switch (width) {
    case 1:
        std::fprintf(stderr, "[HOTREAD8] spinning on 0x%08X val=0x%02X tid=%lu guest-fn=0x%08X\n", a,
                     static_cast<unsigned>(v), static_cast<unsigned long>(host_thread_id()), guest_fn(ret));
        return;
    case 2: std::fprintf(stderr, "[HOTREAD16] spinning on 0x%08X\n", a); return;
    case 4:
        // The page that holds the GCM reference word. Its first three words are printed together,
        // since the one being polled says little without the other two.
        if ((a & ~0xFFFu) == ppu_hle_inject_base + 0x2000) {
            uint32_t page = a & ~0xFFFu;
            std::fprintf(stderr, "[HOTREAD] GCM control spin: put=0x%08X get=0x%08X ref=0x%08X (addr 0x%08X)\n",
                         vm_read32(page), vm_read32(page + 4), vm_read32(page + 8), a);
        } else {
            const PpuContext* ctx = ppu_current_context();
            std::fprintf(stderr, "[HOTREAD] spinning on 0x%08X (=0x%08X) guest cia=0x%08X lr=0x%08X\n", a,
                         low32(v), ctx ? low32(ctx->cia) : 0, ctx ? low32(ctx->lr) : 0);
        }
        break;
    default:
        std::fprintf(stderr, "[HOTREAD64] spinning on 0x%08X (=0x%016llX) guest-fn=0x%08X\n", a,
                     static_cast<unsigned long long>(v), guest_fn(ret));
        break;
    }
    spin_backtrace(a, width);
}

// Counts repeats per width in the thread's own state. The first read of an address sets the count
// to 0, so the report comes at the 200000th repeat, and a read of another address of the same
// width starts over.
void spin_detect(uint32_t a, uint32_t width, uint64_t v, const void* ret) {
    ThreadRuntimeState& ts = thread_state();
    int w = width_index(width);
    if (ts.last_read_address[w] != a) {
        ts.last_read_address[w] = a;
        ts.read_repeat[w] = 0;
        return;
    }
    if (++ts.read_repeat[w] < kSpinReport) return;
    // Reset before reporting, because the report on a GCM control page reads through vm_read32 and
    // so comes back into this function.
    ts.read_repeat[w] = 0;
    spin_report(a, width, v, ret);
}

struct HotSlot {
    uint32_t address, count;
};
// A table of read counts with one slot per group of addresses, plus the number of reads after
// which it is reported. Its size must be a power of two for the mask to work.
struct HotMap {
    HotSlot* slots;
    uint32_t mask;  // slots - 1: bits 2 and up of the address pick the slot
    uint32_t report_every;
    uint32_t calls;
};
// Word reads have a table of their own; the other widths share the first.
HotSlot g_hot_small[4096], g_hot_32[2048];
HotMap g_hot_maps[2] = {{g_hot_small, 4095, 8000000, 0}, {g_hot_32, 2047, 20000000, 0}};

void hot_note(uint32_t a, uint32_t width) {
    HotMap& m = g_hot_maps[width == 4];
    // Addresses that map to the same slot push each other out, and the newcomer starts at 1. In
    // the word table 0x10000000 and 0x10002000 both fall on slot 0, so a count covers only the
    // reads since the address last took its slot.
    HotSlot& s = m.slots[(a >> 2) & m.mask];
    if (s.address == a) s.count++;
    else s = {a, 1};
    if (++m.calls % m.report_every) return;
    // The second place starts as "none" instead of slot 0, which may itself be the winner; the
    // scan then takes the first slot other than the winner and improves on it.
    uint32_t first = 0, second = UINT32_MAX;
    for (uint32_t i = 1; i <= m.mask; i++)
        if (m.slots[i].count > m.slots[first].count) first = i;
    for (uint32_t i = 0; i <= m.mask; i++)
        if (i != first && (second == UINT32_MAX || m.slots[i].count > m.slots[second].count)) second = i;
    const HotSlot &h1 = m.slots[first], &h2 = m.slots[second];
    if (width == 4)
        std::fprintf(stderr, "[HOTMAP] hottest read32: 0x%08X (%ux)  2nd: 0x%08X (%ux)\n", h1.address, h1.count,
                     h2.address, h2.count);
    else
        std::fprintf(stderr, "[HOTMAP] hottest read: 0x%08X (%ux) | 2nd 0x%08X (%ux) [w=%d]\n", h1.address, h1.count,
                     h2.address, h2.count, static_cast<int>(width));
    // Only the counts go back to 0. The addresses stay, so a location that is still being read
    // goes on counting in its slot.
    for (uint32_t i = 0; i <= m.mask; i++) m.slots[i].count = 0;
}

// ---- truncation tracker ----

constexpr uint32_t kTruncMax = 256;
// One guest word that a byte store turned into the PT value, with the call frames of that store.
// `active` says the value still awaits its first read; an entry is kept for its word and reused.
struct TruncEntry {
    uint32_t word;
    bool active;
    char text[300];
};
TruncEntry g_trunc[kTruncMax];
std::atomic<uint32_t> g_trunc_count{0};
std::atomic<int> g_pt_hits{0};

void trunc_deactivate(uint32_t word) {
    for (uint32_t i = 0, n = g_trunc_count.load(); i < n && i < kTruncMax; i++)
        if (g_trunc[i].word == word) g_trunc[i].active = false;
}

void trunc_record(uint32_t word) {
    // A word truncated before gets its old entry back with fresh frames. Once 256 different words
    // are held, new ones are ignored.
    TruncEntry* e = nullptr;
    for (uint32_t i = 0, n = g_trunc_count.load(); i < n && i < kTruncMax && !e; i++)
        if (g_trunc[i].word == word) e = &g_trunc[i];
    if (!e) {
        uint32_t n = g_trunc_count.load();
        if (n >= kTruncMax) return;
        e = &g_trunc[n];
        e->word = word;
        g_trunc_count.store(n + 1);
    }
    DiagText t(e->text, sizeof e->text);
    frame_text(t, 12, 0x10000);
    e->active = true;
}

void pt_read(uint32_t a, uint32_t v) {
    for (uint32_t i = 0, n = g_trunc_count.load(); i < n && i < kTruncMax; i++) {
        TruncEntry& e = g_trunc[i];
        if (e.word != a || !e.active) continue;
        // Cleared before the report, so one truncation is reported at its first read back and not
        // again until another byte store recreates the value.
        e.active = false;
        if (!report_turn(g_pt_hits, 6)) return;
        char reader[300];
        DiagText t(reader, sizeof reader);
        frame_text(t, 12, 0x10000);
        std::fprintf(stderr, "[PT-HIT] persistent trunc [0x%08X]=0x%08X\n  TRUNCATED-BY:%s\n  READ-BACK-BY:%s\n", a, v,
                     e.text, reader);
        return;
    }
}

// ---- read watches ----

std::atomic<uint64_t> g_rwatch_reads{0};
std::atomic<int> g_wylo_reports{0}, g_rval_reports{0}, g_rval64_reports{0};

// The frames are collected before a turn is asked for, so with `need_frame` a read that has no
// translated caller leaves the cap untouched.
void frame_report(std::atomic<int>& turns, int cap, bool need_frame, int frames, uint64_t window, const char* head) {
    char buf[1400];
    DiagText t(buf, sizeof buf);
    t.add("%s", head);
    if (!frame_text(t, frames, window) && need_frame) return;
    if (!report_turn(turns, cap)) return;
    std::fprintf(stderr, "%s\n", buf);
}

void read_watches(uint32_t a, uint32_t width, uint64_t v, const void* ret) {
    const WatchSettings& s = settings();
    // Unsigned subtraction makes this a test of both ends: an address below the range wraps and
    // fails.
    if (s.rwatch_on && width <= 4 && a - s.rwatch < s.rwatch_len) {
        uint64_t n = g_rwatch_reads.fetch_add(1) + 1;
        // The first 24 reads are printed, then one in 4096, so a polled address stays visible
        // without flooding the output.
        if (n <= 24 || n % 4096 == 0)
            std::fprintf(stderr, "[rwatch] n=%lu read%d 0x%08X = 0x%X guest-fn=0x%08X\n", static_cast<unsigned long>(n),
                         static_cast<int>(width), a, low32(v), guest_fn(ret));
        if (n == 1) diag_guest_stack_dump(ppu_current_context(), "rw");
    }
    char head[96];
    // The counter is looked at before the text is built, which spares the stack walk once the cap
    // is reached; frame_report makes the binding check.
    if (width == 4 && s.wylo_on && a - s.wylo < 128 && g_wylo_reports.load() < 40) {
        std::snprintf(head, sizeof head, "[RWATCH] read32 0x%08X = 0x%08X guest:", a, low32(v));
        frame_report(g_wylo_reports, 40, true, 24, 8192, head);
    }
    if (width == 4 && s.rval_on && low32(v) == s.rval && g_rval_reports.load() < 8) {
        std::snprintf(head, sizeof head, "[RVAL] read 0x%08X = 0x%08X guest:", a, low32(v));
        frame_report(g_rval_reports, 8, false, 10, 5120, head);
    }
    // The wanted 32-bit value may be in either half of the doubleword.
    if (width == 8 && s.rval64_on && (low32(v) == s.rval64 || low32(v >> 32) == s.rval64) &&
        g_rval64_reports.load() < 12) {
        std::snprintf(head, sizeof head, "[RVAL64] read64 0x%08X = 0x%016llX guest:", a, static_cast<unsigned long long>(v));
        frame_report(g_rval64_reports, 12, false, 10, 5120, head);
    }
    if (width == 4 && s.pt_on && low32(v) == s.pt) pt_read(a, low32(v));
}

// ---- write watches ----

std::atomic<int> g_wval_reports{0}, g_ww_window_read{0}, g_ww_armed{0}, g_sync_reports{0};
std::atomic<long> g_ww_stores{0};

// Without a path the gate is open. Otherwise the file's existence decides, tested anew at each
// call, so creating or deleting it switches the watch while the program runs.
bool gate_open(const char* path) {
    if (!path) return true;
    FILE* f = std::fopen(path, "rb");
    if (f) std::fclose(f);
    return f != nullptr;
}

void value_watch(uint32_t a, uint32_t value, uint32_t width, const void* ret) {
    const WatchSettings& s = settings();
    // The cap first: the gate file is opened only while lines may still be printed.
    if (value != s.wval || a < s.wval_lo || a >= s.wval_hi || g_wval_reports.load(std::memory_order_relaxed) >= 24 ||
        !gate_open(s.wval_gate))
        return;
    // Several threads may pass the earlier cap test together, so the number each one draws here
    // decides who prints.
    int n = g_wval_reports.fetch_add(1);
    if (n >= 24) return;
    std::fprintf(stderr, "[wv] 0x%08X <- 0x%X (w%d) guest-fn=0x%08X\n", a, value, static_cast<int>(width), guest_fn(ret));
    if (n < 3) diag_guest_stack_dump(ppu_current_context(), "wv");
    std::fflush(stderr);
}

void window_watch(uint32_t a, uint32_t value, uint32_t width, const void* ret) {
    const WatchSettings& s = settings();
    // Waits for the first nonzero store to the exact address, which leaves out earlier clearing.
    // The watch runs ahead of the store itself, so the store that arms the guard is caught by it
    // too, unless it is dropped.
    if (s.ww_guard && value && a == s.wwatch && g_ww_armed.exchange(1) == 0) {
        std::fprintf(stderr, "[GUARD] arming after first set of 0x%08X = 0x%X\n", a, value);
        vm_guard_arm(a);
    }
    long c = g_ww_stores.fetch_add(1);
    const PpuContext* ctx = ppu_current_context();
    // With a cap of 64, stores numbered 0 to 63 are printed, number 64 prints the notice once and
    // later ones are silent.
    if (s.wwatch_max == 0 || c < s.wwatch_max) {
        std::fprintf(stderr, "[ww] 0x%08X <- 0x%X (w%d) guest-fn=0x%08X lr=0x%08X tid=%u\n", a, value,
                     static_cast<int>(width), guest_fn(ret), ctx ? low32(ctx->lr) : 0, ctx ? low32(ctx->tid) : 0);
        if (c == 0) diag_guest_stack_dump(ctx, "ww");
    } else if (c == s.wwatch_max) {
        std::fprintf(stderr,
                     "[ww] --- print cap %ld reached; further writes to this window are NOT shown (raise "
                     "PPU_WWATCH_MAX, 0 = unlimited) ---\n",
                     s.wwatch_max);
    }
}

} // namespace

bool vm_watch_forced_read(uint32_t a, uint32_t width, uint64_t* value) {
    const WatchSettings& s = settings();
    // Only byte and word reads can be forced. A byte read gets the low byte of the value:
    // 0x12345678 gives 0x78.
    if (!s.forced_on || a != s.forced_addr || (width != 1 && width != 4)) return false;
    *value = width == 1 ? (s.forced_val & 0xFF) : s.forced_val;
    return true;
}

void vm_watch_after_read(uint32_t a, uint32_t width, uint64_t v, const void* ret) {
    spin_detect(a, width, v, ret);
    if (settings().hotmap) hot_note(a, width);
    read_watches(a, width, v, ret);
}

// Called before the store reaches memory. A word store of 0x01000000 or more, or a nonzero byte
// written to a word's top byte, means the word was filled again and its entry no longer counts.
void vm_watch_truncation(uint32_t a, uint32_t value, uint32_t width) {
    const WatchSettings& s = settings();
    if (!s.pt_on || !vm_base) return;
    if (width == 4) {
        if (value >= 0x01000000) trunc_deactivate(a);
        return;
    }
    uint32_t word = a & ~3u;
    if (!vm_in_guest_space(word, 4)) return;
    uint8_t bytes[4];
    std::memcpy(bytes, vm_base + word, 4);
    uint32_t before = uint32_t{bytes[0]} << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
    // Applies the byte to a copy. Guest order puts byte 0 on top, so with PT=12 a 0 stored at the
    // first byte of 0x20000012 gives 0x00000012, and the word is recorded. A word that held the
    // value already is not recorded again.
    bytes[a & 3] = static_cast<uint8_t>(value);
    uint32_t after = uint32_t{bytes[0]} << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
    if (before != s.pt && after == s.pt) trunc_record(word);
    else if (value & 0xFF && a == word) trunc_deactivate(word);
}

// Receives doubleword stores as two word halves, so each watch here compares at most 32 bits at a
// time.
void vm_watch_store(uint32_t a, uint32_t value, uint32_t width, const void* ret) {
    const WatchSettings& s = settings();
    if (s.wval_on) value_watch(a, value, width, ret);
    // The first store sets up the window. The plain load keeps later stores from paying for the
    // exchange, and the exchange picks one thread.
    if (g_ww_window_read.load(std::memory_order_relaxed) == 0 && g_ww_window_read.exchange(1) == 0)
        vm_wwatch_window_set(s.wwatch);
    if (vm_wwatch_hit(a)) window_watch(a, value, width, ret);
    uint32_t atom = spu_atom_ea_watch.load(std::memory_order_relaxed);
    // Covers the 128 bytes from 64 to 191 past the watched address; stores below that wrap in the
    // subtraction and fail the test. The printed offset counts from the address itself, so it runs
    // from 0x40 to 0xBF.
    if (atom && a - (atom + 64) < 128 && report_turn(g_sync_reports, 48))
        std::fprintf(stderr, "[sync-write] +0x%02X <- 0x%X (w%d) guest-fn=0x%08X\n", a - atom, value,
                     static_cast<int>(width), guest_fn(ret));
}
