/*
 * Forces chosen guest memory to fixed contents by writing it again on every pass of a detached
 * host thread. The loader step parses each setting into a global record and only then starts the
 * thread that reads it, so the records need no lock as long as nothing changes them afterwards.
 * The stores and the snapshot go through copy_if_open, which skips a closed page and carries on
 * with the next pass.
 */
#include "src/core/diag/poke.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "host/thread.h"
#include "src/core/diag/console.h"
#include "src/core/memory/ppu_resv.h"
#include "src/core/memory/vm.h"
#include "src/core/process/env.h"

namespace {

// Between two passes the guest can still store and read back its own value for about this long.
constexpr auto kPass = std::chrono::milliseconds(2);
constexpr uint32_t kDefaultKeep = 4096;

PokeList g_bytes, g_words;
KeepRegion g_keep;
// Filled before the keep thread starts and owned by it from then on; the thread reads it on every
// pass, so it must not be freed.
uint8_t* g_keep_copy;
std::atomic<uint32_t> g_restores{0};
std::atomic<uint32_t> g_refusals{0};

// A ppu_vm_size of 0 means no limit. The sum is taken in 64 bits so that it can't wrap: 0xFFFFFFFE
// + 4 gives 0x100000002, not 2.
bool beyond_limit(uint32_t address, uint32_t bytes) { return ppu_vm_size && uint64_t{address} + bytes > ppu_vm_size; }

// The console's open-page test before every pass, held with the copy it allows: a page the runtime
// closed after the switch was read (a stack's guard) is skipped with the console's refusal line,
// once until it opens again.
template <typename Copy>
bool copy_if_open(const char* tag, uint32_t address, uint32_t bytes, bool* said, Copy copy) {
    if (debug_console_copy_open(address, bytes, copy)) {
        *said = false;
        return true;
    }
    if (!*said) {
        char why[DEBUG_CONSOLE_REFUSAL_BYTES];
        std::fprintf(stderr, "%s %s%c", tag, debug_console_refusal(address, bytes, why, sizeof why), '\n');
        // Counts printed lines, not skipped passes: a target that stays closed for 100 passes adds
        // 1.
        g_refusals.fetch_add(1);
    }
    *said = true;
    return false;
}

void poke8_thread(void*) {
    const char* after = env_get("PPU_POKE_AFTER_MS");
    // Base 0 accepts decimal or 0x-prefixed text; text that is no number gives 0 and no delay.
    if (after && after[0]) std::this_thread::sleep_for(std::chrono::milliseconds(std::strtoul(after, nullptr, 0)));
    // One flag per list entry, so a closed target doesn't silence the refusal line of another.
    bool said[POKE_MAX] = {};
    for (;;) {
        for (int i = 0; i < g_bytes.count; i++) {
            uint32_t a = g_bytes.address[i];
            auto v = static_cast<uint8_t>(g_bytes.value[i]);
            if (!beyond_limit(a, 1)) copy_if_open("[poke8]", a, 1, &said[i], [a, v] { vm_base[a] = v; });
        }
        std::this_thread::sleep_for(kPass);
    }
}

void poke32_thread(void*) {
    bool said[POKE_MAX] = {};
    for (;;) {
        for (int i = 0; i < g_words.count; i++) {
            uint32_t a = g_words.address[i], v = g_words.value[i];
            if (!beyond_limit(a, 4)) copy_if_open("[poke]", a, 4, &said[i], [a, v] { vm_write32(a, v); });
        }
        std::this_thread::sleep_for(kPass);
    }
}

// Compares before copying, so guest memory is written only when some byte differs; the whole
// region is then put back, not just the changed bytes.
void keep_region_thread(void*) {
    bool said = false;
    for (;; std::this_thread::sleep_for(kPass)) {
        bool restored = false;
        copy_if_open("[keep]", g_keep.address, g_keep.length, &said, [&restored] {
            if (std::memcmp(vm_base + g_keep.address, g_keep_copy, g_keep.length) == 0) return;
            std::memcpy(vm_base + g_keep.address, g_keep_copy, g_keep.length);
            restored = true;
        });
        // fetch_add returns the count before this restore, so the values 0 to 7 print and the
        // first eight restores are shown. Later ones are only counted.
        if (restored && g_restores.fetch_add(1) <= 7)
            std::fprintf(stderr, "[keep] restored 0x%08X%c", g_keep.address, '\n');
    }
}

struct PokeAddr {
    uint32_t address;
};
// Static because the detached thread reads it after poke_addr_start has returned.
PokeAddr g_poke_addr;

void poke_addr_thread(void* arg) {
    uint32_t address = static_cast<PokeAddr*>(arg)->address;
    const char* v = env_get("PPU_POKE_VAL");
    // The value is hexadecimal, and 0 is written when none is set.
    uint32_t value = v ? static_cast<uint32_t>(std::strtoul(v, nullptr, 16)) : 0;
    const char* ms = env_get("PPU_POKE_MS");
    long period = ms ? std::atol(ms) : 10;
    // Zero, negative or non-numeric text becomes 1 ms, which keeps the loop from spinning without
    // a pause.
    if (period <= 0) period = 1;
    std::fprintf(stderr, "[poke] writing 0x%08X to guest 0x%08X every %ums (FABRICATED state)\n", value, address,
                 static_cast<unsigned>(period));
    std::fflush(stderr);
    bool said = false;
    for (;; std::this_thread::sleep_for(std::chrono::milliseconds(period))) {
        // Guest memory may not be mapped yet when this thread starts. The continue still runs the
        // sleep in the loop header.
        if (!vm_base) continue;
        // Guest words are big-endian: 0x12345678 has to lie in memory as the bytes 12 34 56 78.
        uint32_t be = __builtin_bswap32(value);
        bool stored = copy_if_open("[poke]", address, 4, &said, [address, be] {
            // atomic_ref requires an aligned word, so other addresses get a plain copy, which a
            // guest thread could see half done.
            if (address % 4 == 0)
                std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(vm_base + address)).exchange(be);
            else
                std::memcpy(vm_base + address, &be, 4);
        });
        // Only after a real store: a pass that was refused changed nothing and leaves reservations
        // alone.
        if (stored) ppu_resv_invalidate_exact(address);
    }
}

void start(void (*fn)(void*), void* arg, const char* name) {
    if (!host_thread_start_detached(fn, arg, 0, name)) std::fprintf(stderr, "[poke] could not start the %s thread\n", name);
}

const char* setting(const char* name) {
    const char* v = env_get(name);
    return v && v[0] ? v : nullptr;
}

} // namespace

// A pair without a value gets 0. With the mask 0xFF, "1000:1FF,2000" gives 0x1000 = 0xFF and
// 0x2000 = 0. Pairs after the eighth are ignored.
int poke_parse_pairs(const char* text, uint32_t value_mask, const char* line, PokeList* out) {
    out->count = 0;
    const char* p = text;
    while (*p && out->count < POKE_MAX) {
        const char* start = p;
        char* end;
        auto address = static_cast<uint32_t>(std::strtoul(p, &end, 16));
        p = end;
        if (*p == ':') p++;
        auto value = static_cast<uint32_t>(std::strtoul(p, &end, 16));
        p = end;
        out->address[out->count] = address;
        out->value[out->count] = value & value_mask;
        out->count++;
        std::fprintf(stderr, line, address, value & value_mask, '\n');
        while (*p == ',' || *p == ' ') p++;
        if (p == start) break;  // text that is no pair at all would repeat forever
    }
    return out->count;
}

// The address is hexadecimal but the length follows its prefix: "10000:0x200" keeps 512 bytes and
// "10000:200" keeps 200. The record may be partly filled when this returns false, so it must not
// be used then.
bool keep_parse(const char* text, KeepRegion* out) {
    char* end;
    out->address = static_cast<uint32_t>(std::strtoul(text, &end, 16));
    unsigned long long length = *end == ':' ? std::strtoull(end + 1, nullptr, 0) : kDefaultKeep;
    // Checked before the cast, which would turn 0x100000000 into 0.
    if (length == 0 || length > UINT32_MAX) return false; // the length must fit its record
    out->length = static_cast<uint32_t>(length);
    return vm_in_guest_space(out->address, length) && !beyond_limit(out->address, out->length);
}

void poke_loader_step() {
    if (!vm_base) return;
    if (const char* v = setting("PPU_POKE8"))
        if (poke_parse_pairs(v, 0xFF, "[poke8] holding 0x%08X = 0x%02X%c", &g_bytes)) start(poke8_thread, nullptr, "poke8");
    if (const char* v = setting("PPU_POKE"))
        if (poke_parse_pairs(v, 0xFFFFFFFF, "[poke] holding 0x%08X = 0x%X%c", &g_words))
            start(poke32_thread, nullptr, "poke32");
    const char* keep = setting("PPU_KEEP_EA");
    if (!keep || !keep_parse(keep, &g_keep)) return;
    bool said = false;
    auto* copy = new (std::nothrow) uint8_t[g_keep.length];
    if (!copy) {
        std::fprintf(stderr, "[keep] no memory for a copy of %u bytes%c", g_keep.length, '\n');
        return;
    }
    // The snapshot passes the same open-page test as the restores, so a region that is closed now
    // is never kept.
    if (!copy_if_open("[keep]", g_keep.address, g_keep.length, &said,
                      [copy] { std::memcpy(copy, vm_base + g_keep.address, g_keep.length); })) {
        delete[] copy; // nothing to snapshot
        return;
    }
    // Must be set before the thread starts, as its first pass already compares against it.
    g_keep_copy = copy;
    std::fprintf(stderr, "[keep] snapshotting 0x%08X..0x%08X and restoring it%c", g_keep.address,
                 static_cast<uint32_t>(g_keep.address + g_keep.length), '\n');
    start(keep_region_thread, nullptr, "keep");
}

void poke_addr_start(uint32_t address) {
    g_poke_addr.address = address;
    start(poke_addr_thread, &g_poke_addr, "poke-addr");
}

uint32_t keep_restores() { return g_restores.load(); }
uint32_t poke_refusals() {
    return g_refusals.load();
}
