/*
 * Answers the dumps' address questions by scanning the game library's function table, and reads
 * guest memory without faulting on closed pages. The lookups know only where functions start, so a
 * caller must judge for itself whether the distance to the match is believable. Reads share a
 * per-thread memo of the last readable page, which a dump resets before its first read.
 */
#include "src/core/diag/diag_lookup.h"

#include <cstring>

#include "host/process.h"
#include "host/vm.h"
#include "src/core/calls/game_library.h"
#include "src/core/memory/vm.h"

DiagLifted diag_nearest_lifted(uint64_t host) {
    DiagLifted best{0, 0};
    bool found = false;
    for (uint64_t i = 0; ppu_game.table && i < ppu_game.count; i++) {
        auto start = reinterpret_cast<uint64_t>(ppu_game.table[i].host_function);
        if (start <= host && (!found || start > best.host_start)) {
            best = {ppu_game.table[i].guest_address, start};
            found = true;
        }
    }
    return best;
}

uint32_t diag_guest_function_at(uint32_t guest) {
    uint32_t best = 0;
    for (uint64_t i = 0; ppu_game.table && i < ppu_game.count; i++) {
        uint32_t g = ppu_game.table[i].guest_address;
        if (g <= guest && g > best) best = g;
    }
    return best;
}

bool diag_table_empty() { return !ppu_game.table || ppu_game.count == 0; }

uint32_t diag_code_limit() {
    uint32_t high = 0;
    for (uint64_t i = 0; ppu_game.table && i < ppu_game.count; i++)
        if (ppu_game.table[i].guest_address > high) high = ppu_game.table[i].guest_address;
    // The table gives only starts, so the added 0x10000 leaves room for the body of the highest
    // function.
    return high ? high + 0x10000 : 0x600000;
}

// All ones can match no page, since a 32-bit address shifted by 12 is at most 0xFFFFF.
void diag_page_memo_reset() { thread_state().dump_page_memo = ~0ull; }

bool diag_guest_read(uint32_t addr, uint32_t bytes, void* out) {
    if (!vm_base || bytes == 0) return false;
    if (vm_out_of_range(addr, bytes)) {
        vm_oob_report(addr, bytes);
        return false;
    }
    if (!vm_in_guest_space(addr, bytes)) return false;
    uint64_t& memo = thread_state().dump_page_memo;
    // Eight bytes at 0x10FFC touch pages 0x10 and 0x11, and both must be readable. The end is
    // summed in 64 bits so that it cannot wrap.
    for (uint64_t page = addr >> 12, last = (uint64_t{addr} + bytes - 1) >> 12; page <= last; page++) {
        if (page == memo) continue;
        if (!host_vm_page_readable(vm_base + (page << 12))) return false;
        memo = page;
    }
    std::memcpy(out, vm_base + addr, bytes);
    // Guest words are big-endian, so 4 and 8 byte reads are swapped; other sizes are copied as raw
    // bytes.
    if (bytes == 4) {
        uint32_t v;
        std::memcpy(&v, out, 4);
        v = __builtin_bswap32(v);
        std::memcpy(out, &v, 4);
    } else if (bytes == 8) {
        uint64_t v;
        std::memcpy(&v, out, 8);
        v = __builtin_bswap64(v);
        std::memcpy(out, &v, 8);
    }
    return true;
}

bool diag_guest_word(uint32_t addr, uint32_t* out) { return diag_guest_read(addr, 4, out); }

unsigned long long diag_program_rva(const void* a) {
    return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(a) - host_program_base());
}
