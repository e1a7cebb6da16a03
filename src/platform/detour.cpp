/*
 * Diverts translated functions by overwriting their first bytes with a jump and keeping the
 * displaced instructions runnable elsewhere. hook_detour finds the host code for a guest address,
 * measures whole instructions until the jump fits, then takes two blocks from one shared pool: a
 * stub that jumps on to the callback, and a trampoline with the copied instructions. Both blocks
 * are complete before the function itself changes, in a single 8-byte exchange. The pool is placed
 * near the first function detoured and also serves later ones, provided they lie within reach of
 * it.
 */
#include "src/platform/detour.h"

#include <cstring>

#include "host/code.h"
#include "src/platform/rb_log.h"

namespace {

constexpr uint8_t kRexFirst = 0x40, kRexLast = 0x4F, kRexW = 0x08, kRexWOnly = 0x48;
constexpr uint8_t kModRmRegister = 0xC0, kSibStack = 0x24, kRmSib = 4;
constexpr uint8_t kJumpRel32 = 0xE9;
// An indirect jump through the 8 bytes after the instruction.
constexpr uint8_t kJumpAbsolute[6] = {0xFF, 0x25, 0x00, 0x00, 0x00, 0x00};

// Created on first use and never freed; callers install detours from one thread at a time.
struct TrampolinePool {
    uint8_t* base;
    size_t used;
} g_pool;

// Opcodes of the unaligned (10, 11) and aligned (28, 29) vector moves. None carries an immediate,
// so the operand bytes alone decide the length.
bool is_vex_move(uint8_t op) {
    return op == 0x10 || op == 0x11 || op == 0x28 || op == 0x29;
}

// Writes 14 bytes: the 6-byte instruction and the 8-byte address it reads. This form reaches any
// address, which the 5-byte jump in the function cannot, so the callback may lie anywhere.
void put_absolute_jump(uint8_t* at, const void* target) {
    std::memcpy(at, kJumpAbsolute, sizeof kJumpAbsolute);
    uint64_t address = reinterpret_cast<uint64_t>(target);
    std::memcpy(at + sizeof kJumpAbsolute, &address, sizeof address);
}

const PpuLiftedFunction* lifted_row(uint32_t guest) {
    if (!ppu_game.table) return nullptr;
    for (uint64_t i = 0; i < ppu_game.count; i++)
        if (ppu_game.table[i].guest_address == guest) return &ppu_game.table[i];
    return nullptr;
}

uint64_t distance(uintptr_t a, uintptr_t b) {
    return a > b ? a - b : b - a;
}

} // namespace

// The accepted forms hold no address relative to the instruction pointer, so their bytes mean the
// same after being copied into a trampoline. A new form must keep that property.
size_t hook_prologue_insn_length(const uint8_t* code) {
    size_t rex = code[0] >= kRexFirst && code[0] <= kRexLast ? 1 : 0;
    uint8_t prefix = rex ? code[0] : 0, op = code[rex];
    if (op >= 0x50 && op <= 0x57) return 1 + rex;                              // push of a register
    // Opcode plus a 4-byte immediate makes 5; a REX prefix adds one, and with its W bit the
    // immediate grows to 8 bytes, 1 + 1 + 8 = 10.
    if (op >= 0xB8 && op <= 0xBF) return !rex ? 5 : (prefix & kRexW) ? 10 : 6; // move of an immediate
    if (prefix == kRexWOnly && (op == 0x83 || op == 0x81) && code[2] == 0xEC)  // sub rsp, imm
        return op == 0x83 ? 4 : 7;
    if ((op == 0x89 || op == 0x8B) && code[rex + 1] >= kModRmRegister) return 2 + rex; // register move
    if (!rex && op == 0xC5 && is_vex_move(code[2])) {
        // The operand byte decides the length. C5 F8 29 74 24 20 has operand byte 74, mode 1 with
        // a stack base, so 6 bytes; mode 2 has a 4-byte offset instead of one, so 9.
        uint8_t modrm = code[3], mode = modrm >> 6;
        if (mode == 3) return 4;
        bool stack = (modrm & 7) == kRmSib && code[4] == kSibStack;
        if (mode == 1 && stack) return 6;
        if (mode == 2 && stack) return 9;
    }
    return 0;
}

void* hook_code_reserve_near(const void* near, size_t size) {
    size_t g = host_code_granularity();
    // A granularity of 0 would divide by zero in the rounding below.
    if (g == 0 || g > HOOK_POOL_SEARCH - 1) return nullptr;
    uintptr_t at = reinterpret_cast<uintptr_t>(near);
    const uint64_t step = (HOOK_POOL_SEARCH_STEP + g - 1) / g * g;
    for (uint64_t d = step; d < HOOK_POOL_SEARCH; d += step) {
        // Keeps the subtraction from wrapping when the code lies lower than the distance tried.
        if (at >= d)
            if (void* p = host_code_reserve_at((at - d) / g * g, size)) return p;
        if (void* p = host_code_reserve_at((at + d) / g * g, size)) return p;
    }
    return nullptr;
}

void* hook_trampoline_alloc(const void* near, size_t size) {
    if (!g_pool.base) {
        // Not found now: the next request searches again.
        g_pool.base = static_cast<uint8_t*>(hook_code_reserve_near(near, HOOK_POOL_BYTES));
        if (!g_pool.base) return nullptr;
    }
    // Tested on each request, because the pool was placed for the first function and a later one
    // may be far from it. The reach is 2 GB less the pool's 64 KB, so the pool's last byte is
    // covered as well as its base.
    if (distance(reinterpret_cast<uintptr_t>(g_pool.base), reinterpret_cast<uintptr_t>(near)) >
        HOOK_POOL_REACH)
        return nullptr;
    if (g_pool.used + size > HOOK_POOL_BYTES) return nullptr;
    uint8_t* block = g_pool.base + g_pool.used;
    // Rounding up keeps the next block aligned: a request of 21 bytes uses 32.
    g_pool.used += (size + HOOK_POOL_ALIGN - 1) / HOOK_POOL_ALIGN * HOOK_POOL_ALIGN;
    return block;
}

size_t hook_trampoline_pool_used() {
    return g_pool.used;
}

bool hook_detours_ready() {
    return ppu_game.table != nullptr && ppu_game.count != 0;
}

bool hook_detour(uint32_t guest, PpuHostFunction callback, PpuHostFunction* trampoline) {
    const PpuLiftedFunction* row = lifted_row(guest);
    if (!row || !row->host_function) {
        rb_log("detour %08X: no lifted function", guest);
        return false;
    }
    uint8_t* fn = reinterpret_cast<uint8_t*>(row->host_function);
    size_t prologue = 0;
    // Copying stops at an instruction's end, never inside one. Two 1-byte pushes and a 4-byte
    // stack adjustment give 1, 2, then 6 bytes, which is enough for the 5-byte jump.
    while (prologue < HOOK_JUMP_BYTES) {
        size_t n = hook_prologue_insn_length(fn + prologue);
        if (!n) {
            rb_log("detour %08X: prologue byte %02X %02X %02X at +%u not understood -- not installed", guest,
                   fn[prologue], fn[prologue + 1], fn[prologue + 2], static_cast<unsigned>(prologue));
            return false;
        }
        prologue += n;
    }
    // The patch is one locked 8-byte exchange, which the processor makes atomic only inside one line.
    if (reinterpret_cast<uintptr_t>(fn) % HOST_CODE_LINE + HOOK_PATCH_BYTES > HOST_CODE_LINE) {
        rb_log("detour %08X: its first %u bytes cross a %u-byte line -- not installed", guest,
               static_cast<unsigned>(HOOK_PATCH_BYTES), static_cast<unsigned>(HOST_CODE_LINE));
        return false;
    }
    uint8_t* stub = static_cast<uint8_t*>(hook_trampoline_alloc(fn, HOOK_STUB_BYTES));
    uint8_t* tramp = static_cast<uint8_t*>(hook_trampoline_alloc(fn, prologue + HOOK_STUB_BYTES));
    if (!stub || !tramp) {
        rb_log("detour %08X: no memory near the code", guest);
        return false;
    }
    put_absolute_jump(stub, reinterpret_cast<const void*>(callback));
    std::memcpy(tramp, fn, prologue);
    // Continues at the first instruction that was not copied, which may lie beyond the end of the
    // 5-byte jump.
    put_absolute_jump(tramp + prologue, fn + prologue);
    host_code_flush(g_pool.base, HOOK_POOL_BYTES);
    // Published before the jump: a callback never finds its trampoline unset.
    if (trampoline) *trampoline = reinterpret_cast<PpuHostFunction>(tramp);

    uint64_t old;
    std::memcpy(&old, fn, sizeof old);
    HostCodeUnlock saved;
    if (!host_code_unlock(fn, HOOK_PROTECT_BYTES, &saved)) {
        rb_log("detour %08X: VirtualProtect failed", guest);
        return false;
    }
    // Starts from the old bytes, so the three after the jump keep their values.
    uint8_t patch[HOOK_PATCH_BYTES];
    std::memcpy(patch, &old, sizeof patch);
    patch[0] = kJumpRel32;
    // The processor counts from the end of the jump: a stub 0x1000 above the function gives 0xFFB.
    // The pool's reach test makes the value fit in 32 bits.
    int32_t displacement = static_cast<int32_t>(reinterpret_cast<intptr_t>(stub) -
                                                reinterpret_cast<intptr_t>(fn + HOOK_JUMP_BYTES));
    std::memcpy(patch + 1, &displacement, sizeof displacement);
    uint64_t value;
    std::memcpy(&value, patch, sizeof value);
    // One step: a thread running the function sees either the old first 8 bytes or the new ones.
    bool exchanged = host_code_exchange8(fn, old, value);
    // Done before the result is looked at, so the protection is put back on failure too.
    host_code_relock(&saved);
    host_code_flush(fn, HOOK_PROTECT_BYTES);
    if (!exchanged) {
        rb_log("detour %08X: its first bytes changed while it was patched -- not installed", guest);
        return false;
    }
    return true;
}
