/*
 * Serves a debug console through two files: a thread polls a command file, empties it once it has
 * read a line, and writes the answer to the same path with ".out" added. Each answer goes out
 * through the diagnostic report stream, held and redirected to the reply file while the command
 * runs. Commands that touch guest memory check that its pages are open, and the reads and searches
 * do so under the page-close lock, so that no page closes halfway. The reply stream is always
 * taken before that lock, which is why results are copied out first and printed after its release.
 */
#include "src/core/diag/console.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "host/process.h"
#include "host/vm.h"
#include "src/core/diag/console_prof.h"
#include "src/core/diag/reply_stream.h"
#include "src/core/diag/report.h"
#include "src/core/memory/owned_ranges.h"
#include "src/core/memory/page_close.h"
#include "src/core/memory/vm.h"
#include "src/core/rsx_slots.h"

// Host thread id of the console's own thread; 0 until that thread starts.
uint64_t debug_console_tid = 0;

namespace {

constexpr uint32_t kSearchEnd = 0xC0000000;
// `find32` stops after this many hits, even in the middle of a page.
constexpr int kFindMax = 4096;
constexpr uint32_t kDumpDefault = 64, kDumpMax = 4096;
constexpr auto kPoll = std::chrono::milliseconds(100);
// Taken during static initialisation, so the uptime `stat` prints counts from program start, not
// from the console's.
const auto g_start = std::chrono::steady_clock::now();

// Compared case-sensitively with the start of each environment entry; a variable of a new family
// stays out of `knobs` until its prefix is added here.
const char* const kKnobPrefixes[] = {"PS3_", "SPU_", "SPURS_", "GCM_", "RSX_", "KX_", "LD_", "WYLO_",
                                     "ZNB_", "DRIM_", "RD_", "TEX_", "VP_", "FP_", "PPU_", "PS1_",
                                     "PRISMOTE_", "RTT_", "PAD_", "FS_", "WATCHDOG_", "SYNC_"};

void say_unknown(const char* word) { diag_report_printf("  ? '%s' -- try 'help'%c", word, '\n'); }

void last_hle_line(const char* head) {
    uint32_t nid;
    const char* name;
    diag_main_last_hle(&nid, &name);
    diag_report_printf("%s0x%08X (%s)%c", head, nid, name, '\n');
}

void help() {
    // Each line is itself the format string and its one `%c` receives the newline, so a literal
    // percent sign in a new line must be doubled.
    static const char* const kLines[] = {
        "  threads          stacks of every guest thread, symbolised%c",
        "  prof <tid> [s]   sample one host thread ~1kHz, hottest functions%c",
        "  hle              last HLE call the runtime dispatched%c",
        "  stat             flips, HLE breadcrumb, uptime%c",
        "  mem <hex> [len]  hexdump guest memory%c",
        "  poke32 <hex> <v> write a guest u32%c",
        "  poke16 <hex> <v> write a guest u16%c",
        "  knobs [prefix]   diagnostics this run was started with%c"};
    for (const char* l : kLines) diag_report_printf(l, '\n');
}

// A page the runtime closed (a stack's guard) would fault: its bytes show as "??". Caller holds
// the page-close lock.
bool open_page(uint32_t a) {
    return host_vm_page_readable(vm_base + (a & ~uint32_t{HOST_WATCH_PAGE - 1}));
}

constexpr uint32_t kRow = 16;
// One row's bytes, read with no page closing meanwhile; `open` false where the page is closed.
void read_row(uint32_t addr, uint32_t count, uint8_t (&bytes)[kRow], bool (&open)[kRow]) {
    std::lock_guard<std::mutex> hold(vm_page_close_lock());
    for (uint32_t i = 0; i < count; i++) {
        auto a = static_cast<uint32_t>(addr + i);
        open[i] = open_page(a);
        bytes[i] = open[i] ? vm_base[a] : 0;
    }
}

void hexdump(uint32_t addr, uint32_t len) {
    // An oversized length falls back to the default instead of being clamped: 5000 dumps 64 bytes,
    // not 4096.
    if (len == 0 || len > kDumpMax) len = kDumpDefault;
    for (uint32_t row = 0; row < len; row += kRow) {
        uint8_t bytes[kRow] = {};
        bool readable[kRow] = {};
        // The last row may be short: a length of 20 gives rows of 16 and 4 bytes.
        uint32_t count = len - row < kRow ? len - row : kRow;
        read_row(addr + row, count, bytes, readable);
        char hex[kRow * 3 + 1], text[kRow + 1];
        for (uint32_t i = 0; i < kRow; i++) {
            bool in = i < count;
            uint8_t b = bytes[i];
            // Each cell is three characters wide, blank past the end, so the text column lines up
            // on a short row. The terminator is overwritten by the next cell, and the last one
            // lands in the extra byte of `hex`.
            std::snprintf(hex + i * 3, 4, !in ? "   " : readable[i] ? "%02X " : "?? ", b);
            text[i] = !in ? ' ' : readable[i] && b >= 0x20 && b <= 0x7E ? static_cast<char>(b) : '.';
        }
        text[kRow] = 0;
        diag_report_printf("  0x%08X %s |%s|%c", static_cast<uint32_t>(addr + row), hex, text, '\n');
    }
}

// Guest pages that were never touched hold zeros: the searches skip them without reading, asking
// once a granule which of its pages are backed (a question a page made the walk take seconds).
// Each page is searched with no page closing meanwhile.
template <typename Fn> void for_each_touched_page(Fn fn) {
    // Both counters are 64-bit. `backed` has one bit a page, and each step clears the lowest:
    // 0b101 visits pages 0 and 2 of the granule.
    for (uint64_t granule = 0; granule < kSearchEnd; granule += HOST_VM_GRANULE)
        for (uint32_t backed = host_vm_granule_pages(vm_base + granule); backed; backed &= backed - 1) {
            uint64_t page = granule + uint64_t{static_cast<uint32_t>(__builtin_ctz(backed))} * HOST_WATCH_PAGE;
            uint8_t* host = vm_base + page;
            std::unique_lock<std::mutex> hold(vm_page_close_lock());
            // Asked again under the lock, since a page may have closed after the granule was
            // queried.
            if (!host_vm_page_readable(host) || !host_vm_is_committed(host)) continue;
            // `fn` receives the lock so that it can release it early; returning false ends the
            // whole search.
            if (!fn(static_cast<uint32_t>(page), hold)) return;
        }
}

// Guest words are big-endian. The caller makes sure that the page is open and holds the page-close
// lock.
uint32_t be_word(uint32_t a) {
    uint32_t v;
    std::memcpy(&v, vm_base + a, 4);
    return __builtin_bswap32(v);
}

void find32(uint32_t value) {
    int hits = 0;
    if (vm_base)
        for_each_touched_page([&](uint32_t page, std::unique_lock<std::mutex>& hold) {
            // Room for every aligned word of a page, so `n` cannot run past it; values at
            // unaligned addresses are not found.
            uint32_t found[HOST_WATCH_PAGE / 4];
            int n = 0;
            for (uint32_t a = page; a < page + HOST_WATCH_PAGE && hits + n < kFindMax; a += 4)
                if (be_word(a) == value) found[n++] = a;
            hold.unlock(); // the answer goes to the reply stream, which is taken first
            for (int i = 0; i < n; i++)
                diag_report_printf("  0x%08X%c", found[i], '\n');
            hits += n;
            return hits < kFindMax;
        });
    diag_report_printf("  %d hit(s)%c", hits, '\n');
}

void qbset(uint32_t key, uint32_t value) {
    unsigned members = 0;
    if (vm_base)
        for_each_touched_page([&](uint32_t page, std::unique_lock<std::mutex>&) {
            // A member's 12 bytes may reach into the next page; it must be open and searched too.
            uint64_t next = uint64_t{page} + HOST_WATCH_PAGE;
            bool next_ok = next < kSearchEnd && host_vm_page_readable(vm_base + next);
            // Without the next page the search stops early: the last `p` tried is `next - 12`,
            // whose third word ends exactly at the page's end.
            uint32_t end = static_cast<uint32_t>(next_ok ? next : next - 8);
            for (uint32_t p = page; p < end; p += 4)
                if ((be_word(p) & 0x7FFFFF) == 0x10000 && be_word(p + 4) == key && be_word(p + 8) <= 1) {
                    // Written while the lock is still held. Only members whose third word is 0 or
                    // 1 match, so one set to 2 is no longer found by a later `qbset`.
                    uint32_t be = __builtin_bswap32(value);
                    std::memcpy(vm_base + p + 8, &be, 4);
                    members++;
                }
            return true;
        });
    diag_report_printf("  qbset 0x%08X = %u: %u member(s)%c", key, value, members, '\n');
}

void knobs(const char* prefix) {
    int shown = 0;
    for (int i = 0;; i++) {
        const char* entry = host_environment_entry(i);
        if (!entry) break;
        const char* eq = std::strchr(entry, '=');
        // Skips entries with no name before the equals sign.
        if (!eq || eq == entry) continue;
        bool known = false;
        for (const char* p : kKnobPrefixes) known |= std::strncmp(entry, p, std::strlen(p)) == 0;
        // The given prefix only narrows the known families; it cannot bring in a variable outside
        // them.
        if (!known || (prefix && std::strncmp(entry, prefix, std::strlen(prefix)) != 0)) continue;
        diag_report_printf("  %s%c", entry, '\n');
        shown++;
    }
    diag_report_printf("  (%d set; docs/DIAGNOSTICS.md lists all of them)%c", shown, '\n');
}

void status() {
    double up = std::chrono::duration<double>(std::chrono::steady_clock::now() - g_start).count();
    diag_report_printf("  uptime   %.1f s%c", up, '\n');
    diag_report_printf("  flips    %u%c",
                       core_rsx_slots.flip_request_count ? core_rsx_slots.flip_request_count() : 0u, '\n');
    last_hle_line("  last HLE ");
    diag_report_printf("  vm_base  %s%c", vm_base ? "live" : "not mapped", '\n');
}

// Stores `bytes` of `be` at `a` when its pages are open, no page closing meanwhile; else answers
// with the refusal.
bool poke(uint32_t a, const void* be, uint32_t bytes) {
    if (debug_console_copy_open(a, bytes, [&] { std::memcpy(vm_base + a, be, bytes); })) return true;
    char why[DEBUG_CONSOLE_REFUSAL_BYTES];
    diag_report_printf("  %s%c", debug_console_refusal(a, bytes, why, sizeof why), '\n');
    return false;
}

// Prints the refusal itself, so callers just return on false.
bool needs_memory() {
    if (vm_base) return true;
    diag_report_printf("  vm_base not live yet%c", '\n');
    return false;
}

} // namespace

// A range of zero bytes counts as not open.
bool debug_console_open(uint32_t addr, uint32_t bytes) {
    return bytes && vm_pages_open(addr, bytes);
}

const char* debug_console_refusal(uint32_t addr, uint32_t bytes, char* out, size_t out_len) {
    // Summed in 64 bits: 4 bytes at 0xFFFFFFFE end at 0x100000002 instead of wrapping round to 2.
    // The other branch does not test the page, so call this only for a range already refused.
    if (uint64_t{addr} + bytes > vm_guest_top())
        std::snprintf(out, out_len, "[0x%08X] runs past the top of guest memory (0x%llX)", addr,
                      static_cast<unsigned long long>(vm_guest_top()));
    else
        std::snprintf(out, out_len, "[0x%08X] is closed", addr);
    return out;
}

// The arguments are part of each match, so a known command with a missing or unreadable argument
// falls through to the unknown-command answer. Addresses and poked values are hexadecimal, while
// the length of `mem` and both numbers of `prof` are decimal: `mem 10000 20` dumps 20 bytes at
// 0x10000. An omitted second number stays 0, which selects the default.
void debug_console_run(const char* line) {
    char word[64] = {};
    if (std::sscanf(line, "%63s", word) != 1) return;
    unsigned a = 0, b = 0;
    char prefix[64] = {};
    if (!std::strcmp(word, "help")) help();
    else if (!std::strcmp(word, "threads")) diag_thread_report("console");
    else if (!std::strcmp(word, "find32") && std::sscanf(line, "%*s %x", &a) == 1) find32(a);
    else if (!std::strcmp(word, "qbset") && std::sscanf(line, "%*s %x %x", &a, &b) == 2) qbset(a, b);
    else if (!std::strcmp(word, "prof") && std::sscanf(line, "%*s %u %u", &a, &b) >= 1) debug_console_prof(a, b ? b : 5);
    else if (!std::strcmp(word, "hle")) last_hle_line("  last HLE = ");
    else if (!std::strcmp(word, "stat")) status();
    else if (!std::strcmp(word, "mem") && std::sscanf(line, "%*s %x %u", &a, &b) >= 1) {
        if (needs_memory()) hexdump(a, b);
    } else if (!std::strcmp(word, "poke32") && std::sscanf(line, "%*s %x %x", &a, &b) == 2) {
        if (!needs_memory()) return;
        uint32_t be = __builtin_bswap32(b);
        if (poke(a, &be, 4)) diag_report_printf("  [0x%08X] = 0x%08X%c", a, b, '\n');
    } else if (!std::strcmp(word, "poke16") && std::sscanf(line, "%*s %x %x", &a, &b) == 2) {
        if (!needs_memory()) return;
        // Only the low 16 bits are kept: 12345 stores 0x2345, and the answer shows the same.
        uint16_t be = __builtin_bswap16(static_cast<uint16_t>(b));
        if (poke(a, &be, 2)) diag_report_printf("  [0x%08X] = 0x%04X%c", a, b & 0xFFFF, '\n');
    } else if (!std::strcmp(word, "knobs")) knobs(std::sscanf(line, "%*s %63s", prefix) == 1 ? prefix : nullptr);
    else say_unknown(word);
}

// Never returns and keeps using `command_path`, so the string must outlive the thread.
void debug_console_thread(void* command_path) {
    debug_console_tid = host_thread_id();
    const char* path = static_cast<const char*>(command_path);
    char reply[1024];
    std::snprintf(reply, sizeof reply, "%s.out", path);
    std::fprintf(stderr, "[dbg] console on '%s' -- write a command, read '%s'%c", path, reply, '\n');
    // The sleep is the loop's step, so each `continue` waits too and a missing or empty file does
    // not spin.
    for (;; std::this_thread::sleep_for(kPoll)) {
        FILE* f = std::fopen(path, "rb");
        if (!f) continue;
        char line[512] = {};
        bool got = std::fgets(line, sizeof line, f) != nullptr;
        std::fclose(f);
        // The file is read in binary mode, so a carriage return before the newline is cut here as
        // well.
        line[std::strcspn(line, "\r\n")] = 0;
        if (!got || !line[0]) continue;
        // Emptied before the command runs, so it is not run twice and a command written during a
        // long answer stays for the next poll. Lines after the first are dropped.
        if (FILE* truncate = std::fopen(path, "wb")) std::fclose(truncate);
        debug_console_answer(line, reply);
    }
}

void debug_console_answer(const char* line, const char* reply_path) {
    // Declared first so that it is released last, after the reply file is closed; other reports
    // then cannot mix with the answer.
    DiagStreamHold whole;
    diag_reply_open(reply_path);
    diag_report_printf("%c[dbg] > %s%c", '\n', line, '\n');
    debug_console_run(line);
    diag_reply_close();
}
