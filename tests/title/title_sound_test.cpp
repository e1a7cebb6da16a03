// The stand-in's sound library under the rollback layer's sound heap and re-simulation modes, in
// the loaded library: its blocks rolled back under it, and its starts in re-simulated frames.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "rollback/sound_heap.h"
#include "rollback/sound_resim.h"
#include "src/core/calls/game_library.h"
#include "src/core/loader/elf_loader.h"
#include "src/core/memory/vm.h"
#include "test_support.h"
#include "title/title_layout.h"

namespace {

PpuHostFunction lifted(uint32_t guest) {
    for (uint64_t i = 0; i < ppu_game.count; i++)
        if (ppu_game.table[i].guest_address == guest) return ppu_game.table[i].host_function;
    return nullptr;
}

uint32_t sound_word(title::SoundWord w) {
    return vm_read32(title::kSoundWords + 4 * w);
}

// The bound stand-in with its image loaded and the sound layer installed as a rollback mode does.
bool sound_layer_up() {
    if (ppu_game_bind() != 0 || ppu_load_elf(TITLE_EBOOT) != title::kEntryOpd) return false;
    rb_sound_commands_static_init();
    rb_sound_init();
    return rb_sound().init_done;
}

// A hit sound as the fight starts one, on the main thread.
void hit(PpuContext& ctx) {
    ctx.gpr[3] = title::kHitSoundGroup;
    ctx.gpr[4] = 0;
    ctx.gpr[5] = static_cast<uint64_t>(int64_t{title::kHitSoundChannel});
    ctx.gpr[6] = ctx.gpr[7] = 0;
    ctx.gpr[8] = title::kSoundWords + 4 * title::SW_LAST_HANDLE;
    lifted(title::FN_SOUND_PLAY)(&ctx);
}
void tick(PpuContext& ctx) {
    lifted(title::FN_SOUND_TICK)(&ctx);
}

struct HeapCase {
    const char* heap;
    bool intact;
};
class TitleSoundHeap : public testing::TestWithParam<HeapCase> {};

// Voices started after a commit live in blocks a restore of the game heap's pages takes back,
// unless the sound heap holds them outside the state.
TEST_P(TitleSoundHeap, ARestoreUnderTheLibraryBreaksItsListOnlyWithoutTheSoundHeap) {
    HeapCase c = GetParam();
    RUN_ISOLATED(({{"QV_RB_SNDHEAP", c.heap}}), [c] {
        ISO_CHECK(sound_layer_up());
        PpuContext ctx = test_guest_context();
        hit(ctx);
        hit(ctx);
        tick(ctx);
        // The commit: the state's pages that hold the game's allocator.
        std::vector<uint8_t> committed(vm_base + title::kGameHeap,
                                       vm_base + title::kGameHeap + title::kGameHeapSize);
        hit(ctx);
        hit(ctx);
        ISO_CHECK(sound_word(title::SW_VOICES) == 4);
        // The restore: those pages as they were, while the library's own words play on.
        std::memcpy(vm_base + title::kGameHeap, committed.data(), committed.size());
        tick(ctx);
        ISO_CHECK((sound_word(title::SW_DAMAGED) == 0) == c.intact);
        ISO_CHECK((sound_word(title::SW_HEAD) >> RB_SNDHEAP_SHIFT == RB_SNDHEAP_TAG) == c.intact);
        return true;
    });
}
INSTANTIATE_TEST_SUITE_P(Heap, TitleSoundHeap, testing::Values(HeapCase{"1", true}, HeapCase{"0", false}),
                         [](const testing::TestParamInfo<HeapCase>& i) {
                             return std::string("heap_") + i.param.heap;
                         });

struct ModeCase {
    const char* mode;
    uint32_t started, kept;
};
class TitleSoundModes : public testing::TestWithParam<ModeCase> {};

// Frames 1..4 live with a hit each, then 2..4 simulated again with the same hits, then frame 5.
TEST_P(TitleSoundModes, ReSimulatedHitsStartSoundsAsTheModeSays) {
    ModeCase c = GetParam();
    RUN_ISOLATED(({{"QV_RB_SOUND", c.mode}}), [c] {
        ISO_CHECK(sound_layer_up());
        PpuContext ctx = test_guest_context();
        for (uint32_t f = 1; f <= 4; ++f) {
            rb_sound_frame(f, false);
            hit(ctx);
            tick(ctx);
        }
        for (uint32_t f = 2; f <= 4; ++f) {
            rb_sound_frame(f, true);
            hit(ctx);
            tick(ctx);
        }
        rb_sound_frame(5, false);
        tick(ctx);
        uint32_t counters[RB_SND_COUNTERS];
        rb_sound_take_stats(counters, false);
        ISO_CHECK(sound_word(title::SW_STARTED) == c.started);
        ISO_CHECK(counters[RB_SND_KEPT] == c.kept);
        ISO_CHECK(sound_word(title::SW_DAMAGED) == 0);
        return true;
    });
}
INSTANTIATE_TEST_SUITE_P(Modes, TitleSoundModes,
                         testing::Values(ModeCase{"resim", 4, 3}, ModeCase{"raw", 7, 0},
                                         ModeCase{"skip", 7, 0}),
                         [](const testing::TestParamInfo<ModeCase>& i) { return std::string(i.param.mode); });

} // namespace
