#pragma once
// The kernel-object tracer: creations and destructions of kernel objects, guest allocations, the
// game's file and loader requests, a few allocator and request calls and (at level 3) the main
// thread's wake and take calls per frame, one stamped line each in rb_ktrace_<pid>.log, so that a
// live frame can be compared with its re-simulation. US edition only.
#include <cstdint>
#include <cstdio>

#include "src/core/calls/ppu_context.h"
#include "src/core/syscall/syscall_table.h"

constexpr int RB_KTRACE_LEVEL_FILES = 2, RB_KTRACE_LEVEL_FRAMES = 3;
constexpr uint32_t RB_KTRACE_PATH_MAX = 96;
constexpr uint32_t RB_KTRACE_FRAME_TEXT = 3999; // pieces are appended while the text is at most this
constexpr uint32_t RB_KTRACE_SUM_STEP = 61, RB_KTRACE_SUM_SPAN = 0x100000;
constexpr uint32_t RB_KTRACE_FNV_BASIS = 0x811C9DC5, RB_KTRACE_FNV_PRIME = 16777619;
constexpr int RB_KTRACE_DETOURS = 8;
constexpr size_t RB_KTRACE_MESSAGE = 1024, RB_KTRACE_NOTE = 512, RB_KTRACE_PIECE = 40;
// Edition addresses (US) of the watched calls and the one traced request queue.
constexpr uint32_t RB_KTRACE_SALLOC = 0x3AB2C8, RB_KTRACE_SFREE = 0x3AAA40, RB_KTRACE_PROC_LR = 0x374150;
constexpr uint64_t RB_KTRACE_PROC_THREAD = 2;
constexpr uint32_t RB_KTRACE_QUEUE = 0x10751A00;

enum RbKtraceKind { RB_KT_CREATE = 0, RB_KT_CALL = 1, RB_KT_WAKE = 2, RB_KT_ALLOC = 3 };
struct RbKtraceSyscall {
    int number;
    const char* name;
    RbKtraceKind kind;
};
extern const RbKtraceSyscall rb_ktrace_syscalls[36];

// QV_RB_KTRACE's level: 0 (off) for null, empty or text beginning with "0"; else atol's value,
// and 1 for anything below 2.
int rb_ktrace_level(const char* text);
// The sampled sum of `length` guest bytes from `address` (modulo 2^32), at most 1 MiB apart.
uint32_t rb_ktrace_sum(uint32_t address, uint64_t length);
// A guest path as the lines show it: at most 96 characters read, then the part after the last "/".
std::string rb_ktrace_path(uint32_t address);

// Once per process: the setting, the edition gate, the log file and the hooks.
void rb_ktrace_init();
// The same on a given table and log (tests and the start-up's seam): no gate, no setting read.
void rb_ktrace_start(int level, std::FILE* log, Lv2SyscallTable* table);
bool rb_ktrace_active();
[[gnu::format(printf, 1, 2)]] void rb_ktrace_note(const char* format, ...);
void rb_ktrace_frame_flush(uint32_t frame, int resimulated);
bool rb_ktrace_icall(PpuContext* ctx, uint32_t target);
[[gnu::format(printf, 2, 3)]] void rb_ktrace_log(uint64_t tid, const char* format, ...);
int64_t rb_ktrace_syscall(int number, PpuContext* ctx, Lv2SyscallTable* table);
// The table's saved handlers back and the log forgotten (tests).
void rb_ktrace_stop(Lv2SyscallTable* table);
