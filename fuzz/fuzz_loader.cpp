// The PPU executable loader fed any bytes, and what consumes its output, as the boot runs them:
// each input is loaded into a fresh guest space through the path a file takes; then the stack area
// gets the stacks and guard pages the boot and the first guest threads take, the entry descriptor
// is read, the main thread's TLS image and argument block are placed, and a guest thread starts on
// the entry with a TLS block of its own. Nothing may fault; the argument block lies clear of the
// ranges the runtime owns.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "host/vm.h"
#include "src/core/calls/guest_call.h"
#include "src/core/calls/ppu_context.h"
#include "src/core/loader/elf_loader.h"
#include "src/core/memory/lv2_stack_area.h"
#include "src/core/memory/owned_ranges.h"
#include "src/core/memory/vm.h"
#include "src/core/process/boot.h"

namespace {

constexpr uint32_t kGuardPage = 0x1000;
constexpr uint32_t kStackBytes = 0x10000;
constexpr int kStacks = 4; // the boot's main stack and the first guest threads'

struct TakenStack {
    uint32_t base;
    bool taken;
};

// Stacks as the thread layer takes them: a guard page below each, closed.
void take_stacks(TakenStack (&stacks)[kStacks]) {
    for (TakenStack& s : stacks) {
        s.taken = lv2_stack_area_take(kStackBytes + kGuardPage, &s.base);
        if (s.taken) host_vm_protect(vm_base + s.base, kGuardPage, HOST_PROT_NONE);
    }
}

void give_stacks_back(TakenStack (&stacks)[kStacks]) {
    for (int i = kStacks - 1; i >= 0; i--) {
        if (!stacks[i].taken) continue;
        host_vm_protect(vm_base + stacks[i].base, kGuardPage, HOST_PROT_READWRITE);
        lv2_stack_area_give_back(stacks[i].base, kStackBytes + kGuardPage);
    }
}

void check_argument_block(const PpuContext& main) {
    auto argv = static_cast<uint32_t>(main.gpr[4]);
    uint64_t end = main.gpr[5] + 8; // the environment's null pointer ends the array part
    if (vm_owned_overlap(argv, end - argv, nullptr) >= 0) std::abort();
    for (uint64_t j = 0; j < main.gpr[3]; j++) {
        auto at = static_cast<uint32_t>(vm_read64(argv + 8 * static_cast<uint32_t>(j)));
        if (at < argv || vm_owned_overlap(at, 1, nullptr) >= 0) std::abort();
    }
}

void start_guest_thread(uint32_t entry) {
    PpuContext thread{};
    thread.cia = entry;
    ppu_thread_entry_trampoline(&thread);
    auto tp = static_cast<uint32_t>(thread.gpr[13]);
    if (tp != PPU_TLS_TP && thread_state().guest_tls_block == 0) std::abort();
    ppu_tls_block_free();
    ppu_set_current_context(nullptr);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vm_base = host_vm_reserve(VM_RESERVATION_SIZE, HOST_WATCH_NONE);
    if (!vm_base) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    host_vm_zero(vm_base, VM_RESERVATION_SIZE);
    uint32_t entry = ppu_load_elf_memory(data, size);
    if (!entry) return 0;
    TakenStack stacks[kStacks];
    take_stacks(stacks);
    uint32_t code, toc;
    if (ppu_read_opd(entry, "entry", &code, &toc)) {
        PpuContext main{};
        if (ppu_main_context(&main, BOOT_MAIN_STACK_TOP, toc, 0)) check_argument_block(main);
        start_guest_thread(entry);
    }
    give_stacks_back(stacks);
    return 0;
}
