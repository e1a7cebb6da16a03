#pragma once
// Running guest code from host code: the main guest thread, new guest threads and host-to-guest
// calls.
#include <cstdint>

#include "src/core/calls/ppu_context.h"
#include "src/core/memory/owned_ranges.h"

constexpr uint32_t PPU_TLS_TP = 0x10F07000;
constexpr uint32_t PPU_ARGV_MIN = 0x00B00000;

int ppu_run(uint32_t entry_opd, uint32_t stack_top); // 0 the entry returned, -1 not registered or no room
// Why a TLS template cannot serve (its fields in full, as the image gives them), or null. The text
// lasts until the calling thread asks again.
const char* ppu_tls_template_problem(uint64_t vaddr, uint64_t filesz, uint64_t memsz);
// True when the main thread's argument block finds room above the highest segment end, clear of
// the ranges the runtime owns and below the top of guest memory; else says why. Says where the
// block goes when an owned range moved it.
bool ppu_args_block_fits();
// The code address and TOC of the descriptor at `opd`; false, after a line naming `who`, when it
// lies on a closed page or past guest memory.
bool ppu_read_opd(uint32_t opd, const char* who, uint32_t* code, uint32_t* toc);
// What ppu_run does to the main context before the entry runs: r1 the stack top, r2 the TOC, the
// TLS registers, the TLS image (unless liblv2 was started: then r11 is the executable's entry
// descriptor) and the argument block. False when the block finds no room.
bool ppu_main_context(PpuContext* ctx, uint32_t stack_top, uint32_t toc, uint32_t liblv2_entry);
void ppu_thread_entry_trampoline(PpuContext* ctx);
extern void (*g_ppu_thread_entry_trampoline)(PpuContext*);
void ppu_tls_block_free();
uint64_t guest_call(uint32_t opd, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5, uint64_t a6,
                    uint64_t a7, uint64_t a8);
// Runs the guest function of descriptor `opd` on a stack the caller owns (a fiber's): the stack
// pointer and r13 as given, the calling thread's guest id; answers r3 (0 when not registered).
uint64_t guest_call_on_stack(uint32_t opd, uint32_t stack_pointer, uint64_t r13, uint64_t a1);
uint64_t guest_call_ct(uint32_t code, uint32_t toc, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                       uint64_t a5, uint64_t a6, uint64_t a7, uint64_t a8);
