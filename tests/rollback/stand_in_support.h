#pragma once
// The stand-in bound into a test or benchmark program (Linux: the library binds the program's own
// exports) and its fight run from a write-watched memory of the caller's: each call into the
// library runs with guest memory switched to that run's.
#include <cstring>

#include "host/vm.h"
#include "libs/hle_overrides.h"
#include "rollback/sound_heap.h"
#include "rollback/sound_resim.h"
#include "rollback/state_store.h"
#include "src/core/calls/game_library.h"
#include "src/core/hle/hle_dispatch.h"
#include "src/core/loader/elf_loader.h"
#include "src/core/memory/vm.h"
#include "src/kernel/lv2_syscall.h"
#include "title/game/system.h"
#include "title/title_layout.h"

inline PpuHostFunction rb_stand_in_function(uint32_t guest_address) {
    for (uint64_t i = 0; i < ppu_game.count; i++)
        if (ppu_game.table[i].guest_address == guest_address) return ppu_game.table[i].host_function;
    return nullptr;
}

// The library, its system calls and library functions: what the boot gives it before its entry.
inline bool rb_stand_in_bind() {
    if (ppu_game_bind() != 0) return false;
    ppu_recomp_register();
    ppu_hle_init();
    hle_register_runtime_overrides();
    lv2_init_syscalls();
    // Before the runs' memories take the address space the detours' code must sit near.
    rb_sound_commands_static_init();
    rb_sound_init();
    return rb_sound_heap().enabled && rb_stand_in_function(title::FN_SCENE_UPDATE) && rb_stand_in_function(title::FN_FIGHT_BEGIN);
}

// One memory with the stand-in's image, its main thread's TLS block and the fight set up; a store
// over it.
struct RbStandInRun {
    static constexpr uint32_t kStack = 0x0FE00000;             // below region 2, outside the state
    static constexpr uint32_t kOptionsAt = title::kTextBuffer; // before the store starts
    explicit RbStandInRun(uint8_t* m) : mem(m) {}
    ~RbStandInRun() { rb_store_free(store); }
    uint8_t* mem;
    RbStore store;
    PpuContext ctx{};

    bool start(const char* eboot, const char* options) {
        vm_base = mem;
        if (!mem || ppu_load_elf(eboot) != title::kEntryOpd) return false;
        // The sound library's blocks live outside the state, as a rollback mode puts them: one heap
        // for the process (rb_stand_in_bind), its block open in each run's memory.
        if (!host_vm_commit(mem + RB_SNDHEAP_BASE, RB_SNDHEAP_BYTES)) return false;
        std::memcpy(mem + title::kTlsBlock, mem + title::kTlsTemplate, title::kTlsFileSize);
        ctx.gpr[1] = kStack;
        ctx.gpr[2] = title::kToc;
        ctx.gpr[13] = title::kTlsBlockPointer;
        std::memcpy(mem + kOptionsAt, options, std::strlen(options) + 1);
        ctx.gpr[3] = kOptionsAt;
        rb_stand_in_function(title::FN_FIGHT_BEGIN)(&ctx);
        // The next run takes the same kernel block: each memory keeps its own copy of it.
        if (uint32_t block = vm_read32(title::kFightDirtyBlock))
            if (title::kernel_result(title::system_call(&ctx, title::SC_MEMORY_FREE, {block})) != 0)
                return false;
        RbStoreOptions o;
        o.memory = mem;
        o.use_job_bitmap = false;
        return rb_store_init(store, o);
    }
    // One frame: the fighters' buttons where the pads' read puts them, then the scene update.
    void simulate(uint32_t frame, uint32_t held0, uint32_t held1) {
        vm_base = mem;
        vm_write32(title::kPadFighters[0] + title::PF_HELD, held0);
        vm_write32(title::kPadFighters[1] + title::PF_HELD, held1);
        ctx.gpr[3] = frame;
        rb_stand_in_function(title::FN_SCENE_UPDATE)(&ctx);
    }
};
