/*
 * Keeps the playing sounds as a linked list of voices in guest memory, each in a block from the
 * small allocator below. A hit adds a voice at the head, a stop only zeroes the frames a voice has
 * left, and the tick checks the whole list, counts the voices down and frees the blocks of those
 * that ended. The voice list has no lock, so play, stop and tick must stay on one thread; the
 * library's own thread stays off the list and shares the allocator under its lock.
 */
#include "title/game/title_sound.h"

#include <cstdio>
#include <mutex>

#include "title/game/functions.h"
#include "title/game/system.h"

namespace title {
namespace {

constexpr uint32_t kLcgMul = 1664525, kLcgAdd = 1013904223;
constexpr uint32_t kAmbiencePicks = 8;
constexpr uint32_t kVoiceWalkMax = 4096; // a longer list is a damaged one
constexpr uint32_t kStatusEvery = 1, kBankEventEvery = 60, kStopEvery = 120;
constexpr uint32_t kFightSoundSite = 0x00010C40; // the scene update's call of play returns here
constexpr uint32_t kSparkCountWord = kFightSparks + kFightSparkSlots * 16; // the fight's sparks so far

// Both the main thread and the library's own thread allocate.
std::mutex g_heap_lock;

uint32_t sword(SoundWord w) {
    return vm_read32(kSoundWords + 4 * w);
}
void set_sword(SoundWord w, uint32_t v) {
    vm_write32(kSoundWords + 4 * w, v);
}
uint32_t voice(uint32_t block, VoiceField f) {
    return vm_read32(block + f);
}
void set_voice(uint32_t block, VoiceField f, uint32_t v) {
    vm_write32(block + f, v);
}

// A guest call from `site` with r3 = `arg`; the caller's link register is kept.
uint64_t call_from(PpuContext* ctx, void (*entry)(PpuContext*), uint32_t site, uint64_t arg) {
    uint64_t lr = ctx->lr;
    ctx->lr = site;
    ctx->gpr[3] = arg;
    entry(ctx);
    ctx->lr = lr;
    // r3 is not put back: it carries the result, so a caller that still needs its own r3 saves it
    // first, as sound_hit does.
    return ctx->gpr[3];
}

// True for the start address of a block of the game's heap, whatever the block is used for. The
// lower bound is tested before the subtraction, which would wrap for a smaller address.
bool voice_block(uint32_t address) {
    return address >= kGameHeap + GH_FIRST_BLOCK && address < kGameHeap + kGameHeapSize &&
           (address - kGameHeap - GH_FIRST_BLOCK) % kGameHeapBlock == 0;
}

// Stops the voices `match` picks: they leave the list at the next tick.
template <typename Match> uint32_t stop_voices(Match match) {
    uint32_t stopped = 0, walked = 0;
    // The walk ends after kVoiceWalkMax blocks, so a list that loops back on itself cannot hang
    // it. A voice stopped before but not yet retired matches again and is counted again.
    for (uint32_t b = sword(SW_HEAD); b && walked < kVoiceWalkMax; b = voice(b, VF_NEXT), ++walked)
        if (voice(b, VF_MAGIC) == kVoiceMagic && match(b)) {
            set_voice(b, VF_LEFT, 0);
            ++stopped;
        }
    return stopped;
}

// The list as the library left it: every block a voice, as many as it counts.
bool list_intact() {
    uint32_t n = 0;
    for (uint32_t b = sword(SW_HEAD); b; b = voice(b, VF_NEXT))
        if (++n > kVoiceWalkMax || voice(b, VF_MAGIC) != kVoiceMagic) return false;
    return n == sword(SW_VOICES);
}

} // namespace

uint32_t tls_draw_from(PpuContext* ctx, uint32_t site) {
    return low(call_from(ctx, title_tls_rand_entry, site, 0));
}

void sound_hit(PpuContext* ctx, uint32_t striker) {
    uint64_t r3 = ctx->gpr[3], lr = ctx->lr;
    ctx->gpr[4] = striker;
    ctx->gpr[5] = static_cast<uint64_t>(static_cast<int64_t>(kHitSoundChannel));
    ctx->gpr[6] = 0;
    ctx->gpr[7] = 0;
    // Play writes the new handle to this word, and sound_frame asks for its status each frame.
    // When no block is free the word keeps the earlier handle.
    ctx->gpr[8] = kSoundWords + 4 * SW_LAST_HANDLE;
    call_from(ctx, title_snd_play_entry, kFightSoundSite, kHitSoundGroup);
    ctx->gpr[3] = r3;
    ctx->lr = lr;
}

void sound_frame(PpuContext* ctx, uint32_t frame) {
    if (frame % kStatusEvery == 0)
        call_from(ctx, title_snd_status_entry, kFightSoundSite, sword(SW_LAST_HANDLE));
    if (frame % kBankEventEvery == 0)
        call_from(ctx, title_snd_bank_touch_entry, kFightSoundSite, frame / kBankEventEvery);
    // The stop comes before the tick, so while the list is intact the voices it zeroes are retired
    // in the same frame.
    if (frame % kStopEvery == 0)
        call_from(ctx, title_snd_stop_group_entry, kFightSoundSite, kRoundSoundGroup);
    call_from(ctx, title_snd_tick_entry, kFightSoundSite, 0);
}

void effect_draw(PpuContext* ctx, uint32_t site) {
    set_sword(SW_EFFECTS, sword(SW_EFFECTS) + tls_draw_from(ctx, site));
}

void effect_draws(PpuContext* ctx, uint32_t) {
    // Seven sparks with a maximum of 5 give 1 + 7 % 5 = 3 draws, and no sparks still give one.
    // Five draws take the sites 0, 1, 2, 0, 1.
    uint32_t count = 1 + vm_read32(kSparkCountWord) % kEffectDrawsMax;
    for (uint32_t i = 0; i < count; ++i)
        effect_draw(ctx, kEffectDrawSites[i % 3]);
}

void sound_begin(PpuContext* ctx) {
    constexpr char kName[] = "sound";
    // Cleared before the thread starts, as a stop word left at 1 would end its loop at the first
    // test.
    set_sword(SW_STOP, 0);
    vm_write32(kSoundThreadParams, kOpdSoundThread);
    vm_write32(kSoundThreadParams + 4, 0);
    write_guest_bytes(kSoundThreadName, kName, sizeof kName);
    system_call(ctx, SC_PPU_THREAD_CREATE,
                {kSoundThreadId, kSoundThreadParams, 0, 0, kSoundThreadPriority, kSoundThreadStack, 1,
                 kSoundThreadName});
    system_call(ctx, SC_PPU_THREAD_START, {vm_read64(kSoundThreadId)});
}

void f_sound_thread(PpuContext* ctx) {
    while (!sword(SW_STOP)) {
        uint32_t block = low(call_from(ctx, title_malloc_entry, kSoundAllocSite, kSoundThreadBlock));
        if (block) {
            vm_write32(block, kSoundThreadBlock);
            call_from(ctx, title_free_entry, kSoundAllocSite, block);
            set_sword(SW_THREAD_BLOCKS, sword(SW_THREAD_BLOCKS) + 1);
        }
        system_call(ctx, SC_TIMER_USLEEP, {kSoundThreadWakeUs});
    }
    system_call(ctx, SC_PPU_THREAD_EXIT, {0});
}

bool sound_library_intact() {
    return !sword(SW_DAMAGED);
}

void sound_end(PpuContext* ctx) {
    // Set before the join, which would otherwise wait for a loop that does not end.
    set_sword(SW_STOP, 1);
    system_call(ctx, SC_PPU_THREAD_JOIN, {vm_read64(kSoundThreadId), kSoundThreadStatus});
    char line[96];
    std::snprintf(line, sizeof line, "Lantern Clash: %u sounds started, sound library %s\n",
                  sword(SW_STARTED),
                  sound_library_intact() ? "intact" : "damaged: its voice list changed under it");
    console_print(ctx, line);
}

} // namespace title

using namespace title;

extern "C" {

void title_scene_body(PpuContext* ctx) {
    f_scene_update(ctx);
}
void title_tls_rand_body(PpuContext* ctx) {
    f_tls_rand(ctx);
}

// The ambient task: steps the scene's LCG word and picks the stage's ambience from it.
void title_ambient_body(PpuContext* ctx) {
    uint64_t r3 = call_from(ctx, title_lcg_step_entry, FN_AMBIENT_TASK + 0x20, kSeedWord);
    set_sword(SW_AMBIENCE, low(r3) % kAmbiencePicks);
}
void title_lcg_step_body(PpuContext* ctx) {
    // The arithmetic wraps at 32 bits. A seed word of 0 becomes 1013904223, from which the ambient
    // task picks 1013904223 % 8 = 7.
    uint32_t word = low(ctx->gpr[3]), v = vm_read32(word) * kLcgMul + kLcgAdd;
    vm_write32(word, v);
    ctx->gpr[3] = v;
}

// The game's allocator: one block size; a larger or empty request gets 0.
void title_malloc_body(PpuContext* ctx) {
    uint32_t size = low(ctx->gpr[3]), block = 0;
    if (size != 0 && size <= kGameHeapBlock) {
        std::lock_guard<std::mutex> hold(g_heap_lock);
        uint32_t bump = vm_read32(kGameHeap + GH_BUMP), free_head = vm_read32(kGameHeap + GH_FREE);
        if (!bump) bump = kGameHeap + GH_FIRST_BLOCK;
        if (free_head) {
            block = free_head;
            // The first word of a free block holds the address of the next free one. Freed blocks
            // are reused, last freed first, before the bump address moves on.
            vm_write32(kGameHeap + GH_FREE, vm_read32(free_head));
        } else if (bump + kGameHeapBlock <= kGameHeap + kGameHeapSize) {
            block = bump;
            bump += kGameHeapBlock;
        }
        vm_write32(kGameHeap + GH_BUMP, bump);
    }
    ctx->gpr[3] = block;
}
// An address that is no block of it is ignored.
void title_free_body(PpuContext* ctx) {
    uint32_t block = low(ctx->gpr[3]);
    if (voice_block(block)) {
        std::lock_guard<std::mutex> hold(g_heap_lock);
        vm_write32(block, vm_read32(kGameHeap + GH_FREE));
        vm_write32(kGameHeap + GH_FREE, block);
    }
    ctx->gpr[3] = 0;
}

void title_snd_play_body(PpuContext* ctx) {
    uint32_t group = low(ctx->gpr[3]), id = low(ctx->gpr[4]), channel = low(ctx->gpr[5]),
             out = low(ctx->gpr[8]);
    uint32_t block = low(call_from(ctx, title_malloc_entry, kSoundAllocSite, kVoiceBytes));
    if (!block) {
        ctx->gpr[3] = 0;
        return;
    }
    uint32_t handle = sword(SW_NEXT_HANDLE) + 1;
    set_sword(SW_NEXT_HANDLE, handle);
    set_voice(block, VF_MAGIC, kVoiceMagic);
    set_voice(block, VF_NEXT, sword(SW_HEAD));
    set_voice(block, VF_HANDLE, handle);
    set_voice(block, VF_GROUP, group);
    set_voice(block, VF_ID, id);
    set_voice(block, VF_CHANNEL, channel);
    set_voice(block, VF_LEFT, kVoiceFrames);
    // The head moves once the block's link and magic are in place. SW_VOICES must grow with it, or
    // the next tick takes the list for damaged.
    set_sword(SW_HEAD, block);
    set_sword(SW_VOICES, sword(SW_VOICES) + 1);
    set_sword(SW_STARTED, sword(SW_STARTED) + 1);
    // The out word must be a word of the game's data.
    if (out && out % 4 == 0 && out >= kDataVaddr && out <= kDataEnd - 4) vm_write32(out, handle);
    ctx->gpr[3] = handle;
}

// Runs the ambient task, checks the list and retires the voices that ended.
void title_snd_tick_body(PpuContext* ctx) {
    call_from(ctx, title_ambient_entry, FN_SOUND_TICK + 0x40, 0);
    set_sword(SW_TICKS, sword(SW_TICKS) + 1);
    // Checked before the walk below, which has neither a length limit nor a magic test of its own.
    // Once SW_DAMAGED is set, later ticks stop here too and retire no more voices.
    if (sword(SW_DAMAGED) || !list_intact()) {
        set_sword(SW_DAMAGED, 1);
        ctx->gpr[3] = 0;
        return;
    }
    // The address of the word that points at the current voice: first the head word, then the
    // VF_NEXT of the last voice kept. One kind of write thus removes a voice at either place.
    uint32_t link = kSoundWords + 4 * SW_HEAD;
    for (uint32_t b = sword(SW_HEAD); b;) {
        // Both are read before the free, which overwrites the block's first word. A voice with 3
        // frames left goes to 2, then 1, and leaves at the third tick; a stopped one with 0 leaves
        // at once.
        uint32_t next = voice(b, VF_NEXT), left = voice(b, VF_LEFT);
        if (left > 1) {
            set_voice(b, VF_LEFT, left - 1);
            link = b + VF_NEXT;
        } else {
            // Unlinked and cleared before the free: from then on the library's thread may take and
            // overwrite the block.
            vm_write32(link, next);
            set_voice(b, VF_MAGIC, 0);
            set_sword(SW_VOICES, sword(SW_VOICES) - 1);
            call_from(ctx, title_free_entry, kSoundAllocSite, b);
        }
        b = next;
    }
    ctx->gpr[3] = 1;
}

void title_snd_stop_group_body(PpuContext* ctx) {
    uint32_t group = low(ctx->gpr[3]);
    ctx->gpr[3] = stop_voices([&](uint32_t b) { return voice(b, VF_GROUP) == group; });
}
void title_snd_stop_handle_body(PpuContext* ctx) {
    uint32_t handle = low(ctx->gpr[3]);
    ctx->gpr[3] = stop_voices([&](uint32_t b) { return voice(b, VF_HANDLE) == handle; });
}
// A stopped voice stays on the list until the tick, but its zero frame count already makes the
// answer 0.
void title_snd_status_body(PpuContext* ctx) {
    uint32_t handle = low(ctx->gpr[3]), playing = 0, walked = 0;
    for (uint32_t b = sword(SW_HEAD); b && walked < kVoiceWalkMax; b = voice(b, VF_NEXT), ++walked)
        if (voice(b, VF_MAGIC) == kVoiceMagic && voice(b, VF_HANDLE) == handle && voice(b, VF_LEFT))
            playing = 1;
    ctx->gpr[3] = playing;
}

// Stream and bank events: the library keeps the last one.
#define TITLE_SOUND_EVENT(name)                                                                              \
    void name##_body(PpuContext* ctx) {                                                                      \
        set_sword(SW_LAST_EVENT, low(ctx->gpr[3]) ^ low(ctx->gpr[4]) << 16);                                 \
        ctx->gpr[3] = 0;                                                                                     \
    }
// The shift is done before the xor: r3 = 2 and r4 = 3 store 0x30002.
TITLE_SOUND_EVENT(title_snd_stream_open)
TITLE_SOUND_EVENT(title_snd_stream_seek)
TITLE_SOUND_EVENT(title_snd_stream_close)
TITLE_SOUND_EVENT(title_snd_bank_set)
TITLE_SOUND_EVENT(title_snd_bank_load)
TITLE_SOUND_EVENT(title_snd_bank_free)
TITLE_SOUND_EVENT(title_snd_bank_touch)
#undef TITLE_SOUND_EVENT

} // extern "C"
