/*
 * Samples guest memory and the kernel's thread and semaphore tables to tell what the game is busy
 * with. The reader probe walks a linked queue, and fight_reader_status turns its numbers into a
 * line of text; the class name lookup follows pointers out of an arbitrary address. Nothing is
 * kept between calls, so a result describes only the moment it was taken. Walks are bounded and
 * unexpected pointers give up early, since the data may be changing or invalid.
 */
#include "control/game_probes.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "control/df_addrs.h"
#include "host/vm.h"
#include "src/kernel/lv2_ppu_thread.h"
#include "src/kernel/lv2_semaphore.h"
#include "src/platform/guest_diag.h"

namespace {

constexpr char kAutosaveThread[] = "savedata_autosave";
constexpr uint32_t kCodeFrom = 0x10050000, kDataFrom = 0x10000000, kDataTo = 0x1075FFFF;

// The upper bound is exclusive.
bool in_pool(uint32_t a) {
    return a >= df_addrs.reader_pool_from && a < df_addrs.reader_pool_to;
}

// A guest word that may be read without a fault: its page open and backed.
bool readable_word(uint32_t a) {
    // Beyond 0xFFFFFFFC the four bytes would run past the 32-bit address space.
    if (a > 0xFFFFFFFCu) return false;
    const uint8_t* p = vm_base + a;
    // An unaligned word can straddle two pages, so its first and last bytes are both checked.
    return host_vm_page_readable(p) && host_vm_page_readable(p + 3);
}

bool in_range(uint32_t v, uint32_t lo, uint32_t hi) {
    return v >= lo && v <= hi;
}

} // namespace

ReaderStatus fight_reader_probe() {
    ReaderStatus r{};
    uint32_t reader = df_addrs.reader;
    r.busy = game_peek32(reader + DF_READER_BUSY);
    r.head = game_peek32(reader + DF_READER_HEAD);
    uint32_t node = r.head;
    // A queue that loops on itself is counted up to the limit.
    while (in_pool(node) && static_cast<uint32_t>(r.requests) < PROBE_READER_NODES_MAX) {
        r.requests++;
        uint32_t next = game_peek32(node + DF_READER_NEXT);
        // A link below the pool ends the walk here; one at or past its end is caught by the loop
        // condition.
        if (next < df_addrs.reader_pool_from) break;
        node = next;
    }
    // A head of 0 is an empty queue and is not reported as a stray pointer.
    r.head_outside_pool = r.head != 0 && !in_pool(r.head);
    r.tokens = practice_sem_get_value(game_peek32(reader + DF_READER_TOKENS));
    return r;
}

std::string fight_reader_status() {
    ReaderStatus r = fight_reader_probe();
    char line[160];
    std::snprintf(line, sizeof line, "reader busy %u, queue 0x%08X (%d request(s)%s), completion tokens %d",
                  r.busy, r.head, r.requests, r.head_outside_pool ? ", not a pool slot" : "", r.tokens);
    return line;
}

bool fight_autosave_running() {
    for (const Lv2PpuThread& t : lv2_thread_table) {
        // Loaded once so that both comparisons judge the same state.
        int32_t s = t.state.load();
        if (s != LV2_THREAD_JOINABLE && s != LV2_THREAD_DETACHED) continue;
        // The name may fill its whole field without a terminator.
        if (std::strncmp(t.name, kAutosaveThread, std::min(sizeof t.name, sizeof kAutosaveThread - 1)) == 0)
            return true;
    }
    return false;
}

bool fight_sem_has_waiters(uint32_t id) {
    // Ids start at 1 and map to slot id - 1; an id of 0 would index outside the table.
    if (id < 1 || id > PROBE_SEM_IDS) return false;
    const Lv2Semaphore& s = lv2_semaphore_table[id - 1];
    return s.active.load() && s.value.load() == 0 && lv2_waiters_of(lv2_semaphore_table, id) > 0;
}

// Follows the Itanium C++ ABI layout with 4-byte pointers: the object's first word is its vtable,
// the word before that address points to the type info, and the type info's second word is the
// name. A pointer out of range or unreadable gives "?".
std::string fight_guest_class_name(uint32_t a) {
    if (a == 0 || !readable_word(a)) return "?";
    uint32_t v = game_peek32(a);
    if (!in_range(v, kCodeFrom, kDataTo) || !readable_word(v - 4)) return "?";
    uint32_t t = game_peek32(v - 4);
    if (!in_range(t, kDataFrom, kDataTo) || !readable_word(t + 4)) return "?";
    uint32_t n = game_peek32(t + 4);
    if (!in_range(n, kDataFrom, kDataTo)) return "?";
    std::string out;
    uint32_t at = n;
    // Skips the length prefix of a mangled name, so "6Reader" comes out as "Reader".
    while (at <= kDataTo && std::isdigit(vm_base[at]) && out.size() < PROBE_CLASS_NAME_MAX && at - n < 0x1000)
        at++;
    for (; at <= kDataTo && vm_base[at] && out.size() < PROBE_CLASS_NAME_MAX; at++)
        out += static_cast<char>(vm_base[at]);
    return out;
}
