// The mixer's copy that no translation covers: the title opens it from the disc by path and runs it as a
// group of one thread over the last frames the translated mixer mixed (at most one ring's worth). Its
// start runs it to the end; its second ring must then hold what the first SPU's ring holds, byte for
// byte, and its thrown event, its exit status and the join must agree with the frames' checksums.
#include <cstdio>
#include <cstring>

#include "title/game/functions.h"
#include "title/game/spu_calls.h"

namespace title {

namespace {

constexpr uint64_t kListQueueKey = 0x7159, kListQueueSize = 8;

struct ListRun {
    uint32_t first_frame, blocks, checksum, peaks;
};

uint32_t list_block(uint32_t k) {
    return kSpuInterpBlocks + 0x100 * k;
}
uint32_t list_voices(uint32_t k) {
    return kSpuInterpVoices + 0x1000 * k;
}
uint32_t list_ring_slot(uint32_t frame) {
    return kSpuInterpRing + kMixVoiceBytes * (frame % kSpuRingSlots);
}

// The blocks of the frames the first SPU's ring still holds (frames count from 1), and the list that
// names them.
ListRun lay_out_list(uint32_t frames) {
    ListRun run{};
    run.blocks = frames < kMixListMax ? frames : kMixListMax;
    run.first_frame = frames - run.blocks + 1;
    for (uint32_t k = 0; k < kMixListMax; k++)
        vm_write32(kSpuInterpList + 4 * k, 0);
    for (uint32_t k = 0; k < run.blocks; k++) {
        uint32_t frame = run.first_frame + k, block = list_block(k);
        lay_out_voice_list(block, list_voices(k));
        lay_out_voices(list_voices(k), frame);
        vm_write32(block + kBlockRingSlot, list_ring_slot(frame));
        vm_write32(block + kBlockStatsLine, kSpuStatsLine);
        vm_write32(block + kBlockGain, mix_gain_of(frame));
        vm_write32(kSpuInterpList + 4 * k, block);
        MixResult want = mixer_expected(kMixLength, mix_gain_of(frame), mix_first_sample_of(frame));
        run.checksum += want.checksum;
        run.peaks += static_cast<uint32_t>(want.peak);
    }
    return run;
}

bool rings_agree(const ListRun& run) {
    for (uint32_t frame = run.first_frame; frame < run.first_frame + run.blocks; frame++)
        for (uint32_t at = 0; at < kMixVoiceBytes; at += 4)
            if (vm_read32(list_ring_slot(frame) + at) != vm_read32(mix_ring_slot(0, frame) + at))
                return false;
    return true;
}

// The one event: from the thread, on the mixer's port, with the block count and the checksum.
bool event_thrown(PpuContext* ctx, uint32_t tid, const ListRun& run) {
    if (kernel_result(
            system_call(ctx, SC_EVENT_QUEUE_RECEIVE, {spu_word(SW_LIST_QUEUE), 0, kSpuEventWaitUs})) != 0)
        return false;
    return low(ctx->gpr[4]) == kSpuEventSource && ctx->gpr[5] == tid &&
           ctx->gpr[6] == (uint64_t{kMixEventPort} << 32 | run.blocks) && ctx->gpr[7] == run.checksum;
}

} // namespace

bool spu_mix_list_interpreted(PpuContext* ctx, uint32_t frames) {
    ListRun run = lay_out_list(frames);
    uint32_t peaks_before = vm_read32(kSpuStatsLine + SQ_PEAKS),
             samples_before = vm_read32(kSpuStatsLine + SQ_SAMPLES);
    uint32_t image = spu_word_address(SW_LIST_IMAGE);
    write_guest_bytes(kSpuInterpPathAt, kSpuInterpMixerPath,
                      static_cast<uint32_t>(std::strlen(kSpuInterpMixerPath)) + 1);
    bool ok = kernel_result(system_call(ctx, SC_SPU_IMAGE_OPEN, {image, kSpuInterpPathAt})) == 0;
    ok = create(ctx, SC_EVENT_QUEUE_CREATE, spu_word_address(SW_LIST_QUEUE),
                {0, kListQueueKey, kListQueueSize}) != 0 &&
         ok;
    uint32_t group = create_group(ctx, SW_LIST_GROUP, 1, kSpuGroupPriority, "mixer list");
    ok = init_thread(ctx, SW_LIST_THREAD, group, 0, image, uint64_t{kSpuInterpList} << 32,
                     uint64_t{run.blocks} << 32) &&
         ok;
    ok = kernel_result(system_call(
             ctx, SC_SPU_GROUP_CONNECT_ALL,
             {group, spu_word(SW_LIST_QUEUE), 1ull << kMixEventPort, spu_word_address(SW_LIST_PORT)})) == 0 &&
         ok;
    uint32_t tid = spu_word(SW_LIST_THREAD);
    // The start returns once the thread has run (or, on a host thread of its own, once it runs): the
    // event is waited for either way.
    bool started = ok && kernel_result(system_call(ctx, SC_SPU_GROUP_START, {group})) == 0;
    ok = started && event_thrown(ctx, tid, run);
    ok = started && join_group(ctx, group, kSpuThreadsExited, 0) && ok;
    uint32_t out = spu_word_address(SW_STATUS);
    ok = kernel_result(system_call(ctx, SC_SPU_THREAD_GET_EXIT_STATUS, {tid, out})) == 0 &&
         vm_read32(out) == run.checksum && ok;
    ok = rings_agree(run) && ok;
    ok = vm_read32(kSpuStatsLine + SQ_PEAKS) - peaks_before == run.peaks &&
         vm_read32(kSpuStatsLine + SQ_SAMPLES) - samples_before == run.blocks * kMixLength && ok;
    ok = kernel_result(system_call(ctx, SC_SPU_GROUP_DESTROY, {group})) == 0 && ok;
    ok = close_image(ctx, image) == 0 && ok;
    ok = kernel_result(system_call(ctx, SC_EVENT_QUEUE_DESTROY, {spu_word(SW_LIST_QUEUE), 0})) == 0 && ok;
    char line[96];
    std::snprintf(line, sizeof line, "Lantern Clash: interpreted mixer %u blocks, checksum %08x, %s\n",
                  run.blocks, vm_read32(out), ok ? "same as translated" : "DIFFERENT");
    console_print(ctx, line);
    return ok;
}

} // namespace title
