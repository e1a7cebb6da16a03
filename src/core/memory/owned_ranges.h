#pragma once
// The guest ranges the runtime cuts up for itself: the SPU image staging area, the TLS window, the
// lv2 stack area and the raw SPU windows. What an executable puts there is overwritten by staged
// SPU files, TLS blocks and stacks, closed by guard pages or read from device registers, so the
// loader keeps the guest's own data out of them.
#include <cstdint>

// Where system call 156 stages the SPU files it opens.
constexpr uint32_t VM_SPU_STAGING_BASE = 0x0D800000;
constexpr uint32_t VM_SPU_STAGING_END = 0x0E000000;

// The TLS window, from which the main thread's TLS image and further threads' blocks are cut.
constexpr uint32_t PPU_TLS_BASE = 0x10F00000;
constexpr uint32_t PPU_TLS_END = 0x11000000;
// Its upper end: PPU_TLS_END, or the guest memory size when that is smaller.
uint64_t ppu_tls_window_end();

struct VmOwnedRange {
    uint64_t base, end;
    const char* name;
};
constexpr int VM_OWNED_RANGES = 4;
// The ranges in address order; the TLS window ends early in a smaller guest memory.
void vm_owned_ranges(VmOwnedRange (&out)[VM_OWNED_RANGES]);
// Index of the first owned range that [addr, addr + bytes) overlaps (64 bits: nothing wraps), or -1.
int vm_owned_overlap(uint64_t addr, uint64_t bytes, VmOwnedRange* hit);
// True when [addr, addr + bytes) lies in guest memory and none of its pages is closed (a stack's
// guard page): a host copy there cannot fault.
bool vm_pages_open(uint64_t addr, uint64_t bytes);
