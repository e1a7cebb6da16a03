#include <memory>
#include <thread>

#include "spu/channels.h"
#include "spu/driver.h"
#include "spu/elf.h"
#include "spu/fingerprint.h"
#include "spu/registry.h"
#include "spu/word_fifo.h"
#include "src/core/boot.h"
#include "src/core/elf_loader.h"
#include "src/core/game_library.h"
#include "src/core/guest_call.h"
#include "src/core/hle_dispatch.h"
#include "src/core/pending.h"
#include "test_support.h"
#include "title/game/functions.h"
#include "title/image/spu_mixer.h"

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

// The mixer SPU program as the runtime will meet it: found in guest memory by its fingerprint,
// loaded into a local store and run from its translated entry while another thread kicks it.
TEST(StandInTitle, MixerSpuProgramRunsFromItsImage) {
    RUN_ISOLATED(({}), [] {
        ISO_CHECK(ppu_game_bind() == 0);
        ISO_CHECK(ppu_load_elf(TITLE_EBOOT) == title::kEntryOpd);
        uint64_t size = spu_elf_guest_image_size(title::kSpuMixerElf);
        ISO_CHECK(size == title::mixer_elf().size());
        int32_t image = 0;
        SpuLiftedFn entry = spu_img_registry_find(spu_image_fingerprint(vm_base + title::kSpuMixerElf, size), &image);
        ISO_CHECK(entry != nullptr);
        ISO_CHECK(image == title::kSpuMixerImage);

        auto ctx = std::make_unique<SpuContext>();
        ctx->ls = ctx->ls_inline;
        uint32_t ls_entry = 0;
        ISO_CHECK(spu_elf_load_ls(vm_base + title::kSpuMixerElf, size, ctx->ls, &ls_entry) == 1);
        ISO_CHECK(ls_entry == title::kMixStart);
        ctx->pc = ls_entry;
        ctx->image_id = image;
        ctx->status = SPU_STATUS_RUNNING;

        constexpr uint32_t kGain = 0x180;
        std::thread feeder([&] {
            // The kick only once the SPU waits for it; the gain before its read.
            while (spu_shared(ctx->status).load() != SPU_STATUS_WAITING) std::this_thread::yield();
            spu_fifo_push(&ctx->in_mbox, title::kMixLength);
            spu_ctx_wake(ctx.get());
            spu_fifo_push(&ctx->snr1, kGain);
            spu_ctx_wake(ctx.get());
        });
        bool ended = spu_exec_run(entry, ctx.get());
        feeder.join();
        ISO_CHECK(ended);
        ISO_CHECK(ctx->status == SPU_STATUS_STOPPED);
        ISO_CHECK(ctx->stop_code == title::kMixStopCode);

        title::MixResult want = title::mixer_expected(title::kMixLength, kGain);
        ISO_CHECK(spu_fifo_count(&ctx->out_mbox) == 1);
        ISO_CHECK(spu_fifo_pop(&ctx->out_mbox) == want.checksum);
        int saturated = 0;
        for (uint32_t i = 0; i < title::kMixLength; i++) {
            const uint8_t* s = ctx->ls + title::kMixOut + 2 * i;
            auto got = static_cast<int16_t>(s[0] << 8 | s[1]);
            ISO_CHECK(got == want.out[i]);
            saturated += got == 32767 || got == -32768;
        }
        ISO_CHECK(saturated > 0 && saturated < static_cast<int>(title::kMixLength));  // the clamp was exercised
        return true;
    });
}
