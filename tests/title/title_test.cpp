#include "src/core/calls/game_library.h"
#include "src/core/calls/guest_call.h"
#include "src/core/hle/hle_dispatch.h"
#include "src/core/loader/elf_loader.h"
#include "src/core/process/boot.h"
#include "src/kernel/lv2_syscall.h"
#include "test_support.h"
#include "title/game/functions.h"

using title::result_word;

TEST(StandInTitle, EntryFunctionRunsOnTheMainGuestThread) {
    RUN_ISOLATED(({{"PS3_ARGV", "x;yz;return;frames=30"}}), [] {
        ISO_CHECK(ppu_game_bind() == 0);
        uint32_t entry = ppu_load_elf(TITLE_EBOOT);
        ISO_CHECK(entry == title::kEntryOpd);
        ppu_recomp_register();
        ppu_hle_init();
        lv2_init_syscalls();
        ISO_CHECK(ppu_run(entry, BOOT_MAIN_STACK_TOP) == 0);
        ISO_CHECK(result_word(title::RES_DONE) == title::kDoneMark);
        ISO_CHECK(result_word(title::RES_ARGC) == 5);
        ISO_CHECK(result_word(title::RES_ARGV0_HEAD) == 0x2F646576);  // "/dev"
        ISO_CHECK(result_word(title::RES_SUM_ARGS) == 35 + 1 + 2 + 6 + 9);
        ISO_CHECK(result_word(title::RES_TLS_SEED) == title::kTlsSeed);
        ISO_CHECK(result_word(title::RES_STACK_OK) == 1);
        ISO_CHECK(result_word(title::RES_TOC) == title::kToc);
        ISO_CHECK(result_word(title::RES_STRIKE_HP) == title::kFighterHp - 120);
        ISO_CHECK(result_word(title::RES_GUARD_HP) == title::kFighterHp - 120 - 30);
        ISO_CHECK(result_word(title::RES_COMBO) == 0x123);
        ISO_CHECK(result_word(title::RES_PID) == 1001);
        ISO_CHECK(result_word(title::RES_SDK) == title::kSdkVersion);
        ISO_CHECK(result_word(title::RES_FRAMES) == 30);
        ISO_CHECK(result_word(title::RES_WORK_TOTAL) == 32 * (30 * 31 / 2) + 30 * 10);
        ISO_CHECK(result_word(title::RES_FRAME_LOOP_OK) == 1);
        ISO_CHECK(result_word(title::RES_ELAPSED_MS) >= 29 * title::kFramePeriodUs / 1000);
        ISO_CHECK(vm_read32(title::kFrameSemaphoreWord) != 0);
        ISO_CHECK(result_word(title::RES_FAILED) == 0);
        return true;
    });
}
