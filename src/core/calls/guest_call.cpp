// Running guest code from host code: the main guest thread on the boot thread, the entry of every
// further guest thread, and synchronous host-to-guest calls.
#include "src/core/calls/guest_call.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "host/process.h"
#include "src/core/calls/game_library.h"
#include "src/core/calls/ppu_context.h"
#include "src/core/hle/hle_prx.h"
#include "src/core/kernel_slots.h"
#include "src/core/loader/elf_loader.h"
#include "src/core/memory/lv2_stack_area.h"
#include "src/core/memory/owned_ranges.h"
#include "src/core/memory/ppu_resv.h"
#include "src/core/memory/vm.h"
#include "src/core/process/env.h"
#include "src/core/process/fpenv.h"

void (*g_ppu_thread_entry_trampoline)(PpuContext*) = nullptr;

namespace {

constexpr int kTlsBlocks = 128;
constexpr uint32_t kTlsTpBias = 0x7000;
constexpr uint32_t kCallbackStackBytes = 0x40000;
constexpr uint32_t kCallbackStackFallback = 0xCFFE0000;
constexpr uint32_t kCallHeadroom = 256;     // above a call's first frame: the callee stores into its caller's frame
constexpr uint32_t kRedZone = 288;          // below a live stack pointer: the guest ABI's protected zone
constexpr uint32_t kNestedCallRoom = 0x4000;  // the least stack a nested call starts with
constexpr uint32_t kMainR12 = 0x100000;
constexpr int kMaxArgs = 31;

struct TlsBlock {
    uint32_t address, bytes;
    bool in_use;
};
std::mutex g_tls_lock;
TlsBlock g_tls_blocks[kTlsBlocks];
int g_tls_count = 0;
uint32_t g_tls_cursor = 0;
uint32_t g_tls_shared_fallbacks = 0;

constexpr uint32_t kCallOpdBytes = 8;
struct Opd {
    uint32_t code, toc;
};
Opd read_opd(uint32_t opd) { return {vm_read32(opd), vm_read32(opd + 4)}; }

// A report's word: 0 where reading would fault.
uint32_t open_word(uint32_t at) {
    return vm_pages_open(at, 4) ? vm_read32(at) : 0;
}

// A descriptor on a page the runtime closed (a stack's guard) or past guest memory would fault:
// false, after a line that names `who`.
bool opd_readable(uint32_t opd, const char* who) {
    if (vm_pages_open(opd, kCallOpdBytes)) return true;
    std::fprintf(stderr,
                 "[ppu] %s: descriptor 0x%08X is not readable (a closed page, or past guest memory)\n", who,
                 opd);
    return false;
}

// A thread's block: the template's memory size plus the thread pointer's bias, in whole pages.
uint64_t tls_block_bytes(uint64_t memsz) { return (memsz + kTlsTpBias + 0xFFF) & ~uint64_t{0xFFF}; }

bool has_tls_template() {
    const PpuElfInfo& e = ppu_elf;
    return e.tls_memsz && !ppu_tls_template_problem(e.tls_vaddr, e.tls_filesz, e.tls_memsz);
}

// Only through open pages: a template or block that a guard page has since covered is not read or
// written (the block then reads zero where it is open, or stays untouched).
void copy_tls_template(uint32_t to) {
    const PpuElfInfo& e = ppu_elf;
    if (!vm_pages_open(to, e.tls_memsz)) {
        std::fprintf(stderr, "[ppu] TLS: block 0x%08X+0x%X lies on a closed page, not filled\n", to,
                     e.tls_memsz);
        return;
    }
    bool source_open = vm_pages_open(e.tls_vaddr, e.tls_filesz);
    if (source_open)
        std::memmove(vm_base + to, vm_base + e.tls_vaddr, e.tls_filesz);
    else
        std::fprintf(stderr,
                     "[ppu] TLS: template 0x%08X+0x%X lies on a closed page; block 0x%08X reads zero\n",
                     e.tls_vaddr, e.tls_filesz, to);
    uint32_t kept = source_open ? e.tls_filesz : 0;
    std::memset(vm_base + to + kept, 0, e.tls_memsz - kept);
}

void run_with_tail_calls(PpuContext* ctx, PpuHostFunction fn) {
    fn(ctx);
    ppu_drain_tail_calls(ctx);
}

// Cuts a block for a new thread; 0 when neither the window nor the stack area has room.
uint32_t cut_tls_block(uint32_t size, const char** where) {
    if (uint64_t{PPU_TLS_BASE} + g_tls_cursor + 2ull * size <= ppu_tls_window_end()) {
        g_tls_cursor += size;
        *where = "TLS window";
        return PPU_TLS_BASE + g_tls_cursor;
    }
    uint32_t base;
    if (!lv2_stack_area_take(size, &base)) return 0;
    *where = "stack region";
    return base;
}

// A block for the calling thread: a free one from the table that holds the template, else a new
// one; 0 when none.
uint32_t take_tls_block() {
    auto size = static_cast<uint32_t>(tls_block_bytes(ppu_elf.tls_memsz));  // the template fits the window
    const char* where = nullptr;
    int entry = -1;
    uint32_t block = 0;
    {
        std::lock_guard<std::mutex> hold(g_tls_lock);
        for (int i = 0; i < g_tls_count && !block; i++)
            if (!g_tls_blocks[i].in_use && g_tls_blocks[i].bytes >= size) {
                g_tls_blocks[i].in_use = true;
                block = g_tls_blocks[i].address;
            }
        if (!block && g_tls_count < kTlsBlocks && (block = cut_tls_block(size, &where))) {
            entry = g_tls_count++;
            g_tls_blocks[entry] = {block, size, true};
        }
    }
    if (entry >= 0) std::fprintf(stderr, "[ppu] TLS: block %d at 0x%08X (%s), %u bytes\n", entry, block, where, size);
    return block;
}

void give_thread_tls(PpuContext* ctx) {
    if (!has_tls_template()) {
        ctx->gpr[13] = PPU_TLS_TP;
        return;
    }
    uint32_t block = take_tls_block();
    if (!block) {
        uint32_t n;
        {
            std::lock_guard<std::mutex> hold(g_tls_lock);
            n = ++g_tls_shared_fallbacks;
        }
        std::fprintf(stderr,
                     "[ppu] TLS: no free block -- thread %llu shares 0x%08X with every other such thread (shared TLS "
                     "fallback #%u)\n",
                     static_cast<unsigned long long>(ctx->tid), PPU_TLS_TP, n);
        ctx->gpr[13] = PPU_TLS_TP;
        return;
    }
    copy_tls_template(block);
    thread_state().guest_tls_block = block;
    ctx->gpr[13] = block + kTlsTpBias;
}

// A template that fits the window also fits below its upper end from the window's base.
bool main_tls_image(PpuContext* ctx) {
    if (!has_tls_template()) return false;
    copy_tls_template(PPU_TLS_BASE);
    ctx->gpr[13] = PPU_TLS_TP;
    std::fprintf(stderr, "[ppu] TLS image 0x%08X (r13/TP=0x%08X)\n", PPU_TLS_BASE, PPU_TLS_TP);
    return true;
}

struct GuestArgs {
    const char* args[kMaxArgs];
    int argc;
    char storage[1024];
};

// argv[0] is the boot path; PS3_ARGV split at ';' gives argv[1..].
void collect_args(GuestArgs* a) {
    const char* boot = env_get("PS3_BOOT_PATH");
    a->args[0] = boot && boot[0] ? boot : "/dev_bdvd/PS3_GAME/USRDIR/EBOOT.BIN";
    a->argc = 1;
    const char* list = env_get("PS3_ARGV");
    if (!list || !list[0]) return;
    std::snprintf(a->storage, sizeof a->storage, "%.1023s", list);
    for (char* piece = a->storage; a->argc < kMaxArgs;) {
        char* semi = std::strchr(piece, ';');
        if (semi) *semi = 0;
        a->args[a->argc++] = piece;
        if (!semi || !semi[1]) break;
        piece = semi + 1;
    }
}

// The block's layout, in 64 bits so that nothing wraps near the top of the address space.
constexpr uint64_t kArgvAlign = 0x10000;
uint64_t align_argv(uint64_t at) {
    return (at + kArgvAlign - 1) & ~(kArgvAlign - 1);
}
uint64_t first_string_at(uint64_t base, int argc) { return base + ((argc * 8 + 40) & ~31u); }
uint64_t next_string_at(uint64_t at, size_t length) { return ((at + length) & ~uint64_t{15}) + 16; }

// The block's bytes: its layout from an aligned base is the same at every such base.
uint64_t args_bytes(const GuestArgs& a) {
    uint64_t at = first_string_at(0, a.argc);
    for (int j = 0; j + 1 < a.argc; j++) at = next_string_at(at, std::strlen(a.args[j]));
    return at + std::strlen(a.args[a.argc - 1]) + 1;
}

// The first aligned range above the segments that no owned range overlaps (stacks, TLS blocks and
// device registers would overwrite the block there); false when none lies below the top of guest
// memory. With `say`, a line for each owned range that moved the block.
bool args_base(const GuestArgs& a, bool say, uint64_t* base) {
    uint64_t end = ppu_elf.highest_segment_end, bytes = args_bytes(a), top = vm_guest_top();
    uint64_t at = end <= PPU_ARGV_MIN ? PPU_ARGV_MIN : align_argv(end);
    for (VmOwnedRange r; at + bytes <= top && vm_owned_overlap(at, bytes, &r) >= 0;) {
        uint64_t moved = align_argv(r.end);
        if (say)
            std::fprintf(stderr, "[ppu] argument block 0x%llX+0x%llX would overlap %s, placed at 0x%llX\n",
                         static_cast<unsigned long long>(at), static_cast<unsigned long long>(bytes), r.name,
                         static_cast<unsigned long long>(moved));
        at = moved;
    }
    if (at + bytes <= top) {
        *base = at;
        return true;
    }
    std::fprintf(stderr, "[ppu] argument block 0x%llX+0x%llX does not fit below 0x%llX\n",
                 static_cast<unsigned long long>(at), static_cast<unsigned long long>(bytes),
                 static_cast<unsigned long long>(top));
    return false;
}

// Writes argv (and an empty environment) into guest memory and sets r3..r6; false when the block
// does not fit.
bool place_args(PpuContext* ctx) {
    GuestArgs a;
    collect_args(&a);
    uint64_t wide_base;
    if (!args_base(a, false, &wide_base)) return false;
    auto base = static_cast<uint32_t>(wide_base);
    auto at = static_cast<uint32_t>(first_string_at(base, a.argc));
    for (int j = 0; j < a.argc; j++) {
        size_t n = std::strlen(a.args[j]);
        std::memcpy(vm_base + at, a.args[j], n + 1);
        vm_write64(base + 8 * j, at);
        char shown[80];
        std::snprintf(shown, sizeof shown, "%.79s", reinterpret_cast<const char*>(vm_base + at));
        std::fprintf(stderr, "[ppu] argv[%u] @0x%08X = \"%s\"\n", j, at, shown);
        at = static_cast<uint32_t>(next_string_at(at, n));
    }
    for (int w = 0; w < 4; w++) vm_write32(base + 8 * a.argc + 4 * w, 0);
    std::fprintf(stderr, "[ppu] argc=%u argv=0x%08X\n", a.argc, base);
    ctx->gpr[3] = static_cast<uint64_t>(a.argc);
    ctx->gpr[4] = base;
    ctx->gpr[5] = base + 8 * a.argc + 8;
    ctx->gpr[6] = 0;
    return true;
}

// The first stack pointer of a call on `stack`: its top, or below the live frames of the call
// already running on it; 0 when no room is left there.
uint32_t call_stack_pointer(CallbackStack* stack) {
    if (!stack->top) {
        uint32_t base;
        stack->top = lv2_stack_area_take(kCallbackStackBytes, &base)
                         ? ((base + kCallbackStackBytes) & ~15u) - kCallHeadroom
                         : kCallbackStackFallback;
    }
    if (!stack->innermost) return stack->top;
    uint64_t live = static_cast<uint32_t>(stack->innermost->gpr[1]);
    uint64_t bottom = uint64_t{stack->top} + kCallHeadroom - kCallbackStackBytes;
    if (live > stack->top || live < bottom + kRedZone + kCallHeadroom + kNestedCallRoom) return 0;
    return static_cast<uint32_t>(((live - kRedZone) & ~uint64_t{15}) - kCallHeadroom);
}

// A call's guest thread id: its caller's, or one made from the host thread's.
uint64_t call_tid(const PpuContext* outer) { return outer ? outer->tid : (0x7FFF0000u | (host_thread_id() & 0xFFFF)); }

uint64_t call_guest(PpuHostFunction fn, uint32_t code, uint32_t toc, CallbackStack* stack, const uint64_t (&a)[8]) {
    ThreadRuntimeState& ts = thread_state();
    uint32_t sp = call_stack_pointer(stack);
    if (!sp) {
        std::fprintf(stderr, "[ppu] guest call to 0x%08X refused: no room left on the callback stack below 0x%08X\n",
                     code, static_cast<uint32_t>(stack->innermost->gpr[1]));
        return 0;
    }
    ppu_fpenv_boundary("guest callback");
    PpuContext ctx{};
    ctx.gpr[1] = sp;
    ctx.gpr[2] = toc;
    for (int i = 0; i < 8; i++) ctx.gpr[3 + i] = a[i];
    ctx.gpr[13] = PPU_TLS_TP;
    ctx.cia = code;
    PpuContext* outer = ts.current_context;
    PpuContext* outer_on_stack = stack->innermost;
    ctx.tid = call_tid(outer);
    ts.current_context = &ctx;
    stack->innermost = &ctx;
    run_with_tail_calls(&ctx, fn);
    stack->innermost = outer_on_stack;
    ts.current_context = outer;
    return ctx.gpr[3];
}

} // namespace

const char* ppu_tls_template_problem(uint64_t vaddr, uint64_t filesz, uint64_t memsz) {
    uint64_t top = vm_guest_top();
    uint64_t window = ppu_tls_window_end() > PPU_TLS_BASE ? ppu_tls_window_end() - PPU_TLS_BASE : 0;
    if (filesz > memsz) return "its file size exceeds its memory size";
    if (memsz > window || tls_block_bytes(memsz) > window) return "its memory size does not fit the TLS window";
    if (vaddr > top || filesz > top - vaddr) return "its file image lies outside guest memory";
    VmOwnedRange owned;
    if (vm_owned_overlap(vaddr, filesz, &owned) < 0) return nullptr;
    thread_local char overlap[96];
    std::snprintf(overlap, sizeof overlap, "its file image overlaps %s", owned.name);
    return overlap;
}

bool ppu_args_block_fits() {
    GuestArgs a;
    collect_args(&a);
    uint64_t base;
    return args_base(a, true, &base);
}

bool ppu_read_opd(uint32_t opd_address, const char* who, uint32_t* code, uint32_t* toc) {
    if (!opd_readable(opd_address, who)) return false;
    Opd opd = read_opd(opd_address);
    *code = opd.code;
    *toc = opd.toc;
    return true;
}

bool ppu_main_context(PpuContext* ctx, uint32_t stack_top, uint32_t toc, uint32_t liblv2_entry) {
    ctx->gpr[1] = stack_top;
    ctx->gpr[2] = toc;
    ctx->gpr[7] = 1;
    ctx->gpr[8] = ppu_elf.tls_vaddr;
    ctx->gpr[9] = ppu_elf.tls_filesz;
    ctx->gpr[10] = ppu_elf.tls_memsz;
    ctx->gpr[12] = kMainR12;
    if (liblv2_entry)
        ctx->gpr[11] = liblv2_entry;
    else
        main_tls_image(ctx);
    return place_args(ctx);
}

int ppu_run(uint32_t entry_opd, uint32_t stack_top) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    vm_gates_publish();
    g_ppu_thread_entry_trampoline = ppu_thread_entry_trampoline;
    uint32_t liblv2 = lv2_prx_load_liblv2();
    uint32_t code, toc;
    if (!ppu_read_opd(liblv2 ? liblv2 : entry_opd, "entry", &code, &toc)) return -1;
    PpuHostFunction fn = ppu_function_lookup(code);
    if (!fn) {
        std::fprintf(stderr, "[ppu] entry code 0x%08X not registered\n", code);
        return -1;
    }
    PpuContext ctx{};
    ctx.tid = static_cast<uint64_t>(kernel_slots.main_thread_init());
    if (!ppu_main_context(&ctx, stack_top, toc, liblv2 ? entry_opd : 0)) return -1;
    std::fprintf(stderr, "[ppu] run: code 0x%08X, toc 0x%08X, sp 0x%08X\n", code, toc, stack_top);
    ctx.cia = liblv2 ? liblv2 : entry_opd;
    ppu_set_current_context(&ctx);
    ppu_set_own_thread(&ctx, nullptr);
    ppu_resv_register_ctx(&ctx);
    run_with_tail_calls(&ctx, fn);
    ppu_set_own_thread(nullptr, nullptr);
    return 0;
}

void ppu_thread_entry_trampoline(PpuContext* ctx) {
    auto opd_address = static_cast<uint32_t>(ctx->cia);
    if (!opd_readable(opd_address, "thread entry")) return;
    Opd opd = read_opd(opd_address);
    if (opd.toc) ctx->gpr[2] = opd.toc;
    if (ctx->gpr[13] == 0) give_thread_tls(ctx);
    PpuHostFunction fn = ppu_function_lookup(opd.code);
    if (!fn) {
        std::fprintf(stderr, "[ppu] thread entry 0x%08X (cia=0x%08X) not registered\n", opd.code, opd_address);
        return;
    }
    ppu_set_current_context(ctx);
    run_with_tail_calls(ctx, fn);
}

void ppu_tls_block_free() {
    ThreadRuntimeState& ts = thread_state();
    uint32_t block = ts.guest_tls_block;
    if (!block) return;
    ts.guest_tls_block = 0;
    std::lock_guard<std::mutex> hold(g_tls_lock);
    for (int i = 0; i < g_tls_count; i++)
        if (g_tls_blocks[i].address == block) g_tls_blocks[i].in_use = false;
}

uint64_t guest_call(uint32_t opd_address, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5, uint64_t a6,
                    uint64_t a7, uint64_t a8) {
    if (!opd_address || !opd_readable(opd_address, "guest_call")) return 0;
    Opd opd = read_opd(opd_address);
    PpuHostFunction fn = ppu_function_lookup(opd.code);
    if (!fn) {
        std::fprintf(
            stderr, "[ppu] guest_call: OPD 0x%08X -> code 0x%08X not registered (opd: %08X %08X %08X %08X)\n",
            opd_address, opd.code, opd.code, opd.toc, open_word(opd_address + 8),
            open_word(opd_address + 12));
        return 0;
    }
    return call_guest(fn, opd.code, opd.toc, &thread_state().callback_stack_opd, {a1, a2, a3, a4, a5, a6, a7, a8});
}

uint64_t guest_call_on_stack(uint32_t opd_address, uint32_t stack_pointer, uint64_t r13, uint64_t a1) {
    if (!opd_readable(opd_address, "guest call on own stack")) return 0;
    Opd opd = read_opd(opd_address);
    PpuHostFunction fn = ppu_function_lookup(opd.code);
    if (!fn) {
        std::fprintf(stderr, "[ppu] guest call on own stack: OPD 0x%08X -> code 0x%08X not registered\n", opd_address,
                     opd.code);
        return 0;
    }
    ThreadRuntimeState& ts = thread_state();
    PpuContext ctx{};
    ctx.gpr[1] = stack_pointer;
    ctx.gpr[2] = opd.toc;
    ctx.gpr[3] = a1;
    ctx.gpr[13] = r13;
    ctx.cia = opd.code;
    // The caller's context comes back however the call ends: a thread exit unwinds out of a fiber's
    // call, and the fiber's host code goes on running after it.
    struct Outer {
        ThreadRuntimeState& ts;
        PpuContext* context;
        ~Outer() { ts.current_context = context; }
    } outer{ts, ts.current_context};
    ctx.tid = call_tid(outer.context);
    ts.current_context = &ctx;
    run_with_tail_calls(&ctx, fn);
    return ctx.gpr[3];
}

uint64_t guest_call_ct(uint32_t code, uint32_t toc, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5,
                       uint64_t a6, uint64_t a7, uint64_t a8) {
    if (!code) return 0;
    PpuHostFunction fn = ppu_function_lookup(code);
    if (!fn) {
        std::fprintf(stderr, "[ppu] guest_call_ct: code 0x%08X not registered\n", code);
        return 0;
    }
    return call_guest(fn, code, toc, &thread_state().callback_stack_ct, {a1, a2, a3, a4, a5, a6, a7, a8});
}
