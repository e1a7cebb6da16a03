// The mixer on two SPUs: the title imports its image through the system library and runs it as a
// group of two threads. Every frame it lays out each SPU's voices and frame block in guest memory and
// hands it the volumes, the gain and the block's address as its kick; each SPU fetches its voices,
// puts the clipped mix into its output ring, adds to the shared statistics line and answers with an
// event that carries its checksum. The title reads the mix back from each store and each ring. The
// kick 0 ends the group.
#include "title/game/functions.h"
#include "title/game/spu_calls.h"
#include "title/mix_reference.h"

namespace title {

namespace {


uint32_t thread_id(int n) { return spu_word(static_cast<SpuWord>(SW_THREADS + n)); }
uint32_t block_of(int n) { return kSpuFrameBlocks + 0x100 * n; }
uint32_t voices_of(int n) { return kSpuVoices + 0x1000 * n; }

// What the SPUs' totals on the statistics line must come to.
// Each SPU's frame block: the DMA list of its voices, with the one stall-and-notify element, and the
// statistics line. Its output slot changes every frame.
void lay_out_blocks() {
    for (int n = 0; n < kMixThreads; n++) lay_out_voice_list(block_of(n), voices_of(n));
    for (int n = 0; n < kMixThreads; n++) vm_write32(block_of(n) + kBlockStatsLine, kSpuStatsLine);
    for (uint32_t at = 0; at < 128; at += 4) vm_write32(kSpuStatsLine + at, 0);
    vm_write32(kSpuMixTallies + MT_PEAKS, 0);
    vm_write32(kSpuMixTallies + MT_PASSES, 0);
    vm_write32(kSpuMixTallies + MT_WORK, 0);
}

// The frame's voices for one SPU, two samples a store, and the volumes into its store.
void hand_out_voices(PpuContext* ctx, int n, uint32_t frame) {
    lay_out_voices(voices_of(n), frame);
    vm_write32(block_of(n) + kBlockRingSlot, mix_ring_slot(n, frame));
    for (int v = 0; v < kMixVoiceCount; v += 4) {
        uint64_t value = 0;
        for (int k = 0; k < 4; k++) value = value << 16 | static_cast<uint16_t>(mixer_volume(v + k));
        system_call(ctx, SC_SPU_THREAD_WRITE_LS, {thread_id(n), kMixVolumes + 2 * static_cast<uint32_t>(v), value, 8});
    }
}

bool ring_holds(int n, uint32_t frame, const MixResult& want) {
    for (uint32_t i = 0; i < kMixLength; i++)
        if (static_cast<int16_t>(vm_read16(mix_ring_slot(n, frame) + 2 * i)) != want.out[i]) return false;
    return true;
}

bool mix_read_back(PpuContext* ctx, uint32_t tid, const MixResult& want) {
    for (uint32_t i = 0; i < kMixLength; i += 4) {
        uint64_t got = read_ls(ctx, tid, kMixOut + 2 * i, 8);
        for (uint32_t k = 0; k < 4; k++)
            if (static_cast<int16_t>(got >> (48 - 16 * k)) != want.out[i + k]) return false;
    }
    return true;
}

// Each SPU's event: from that SPU, on the mixer's port, for this frame, with the right checksum.
bool take_events(PpuContext* ctx, uint32_t frame, uint32_t checksum) {
    bool seen[kMixThreads] = {};
    for (int n = 0; n < kMixThreads; n++) {
        if (kernel_result(system_call(ctx, SC_EVENT_QUEUE_RECEIVE, {spu_word(SW_QUEUE), 0, kSpuEventWaitUs})) != 0)
            return false;
        uint64_t source = ctx->gpr[4], spu = ctx->gpr[5], port_frame = ctx->gpr[6], sum = ctx->gpr[7];
        int from = spu == thread_id(0) ? 0 : spu == thread_id(1) ? 1 : -1;
        if (from < 0 || seen[from] || low(source) != kSpuEventSource || port_frame != (uint64_t{kMixEventPort} << 32 | frame) ||
            sum != checksum)
            return false;
        seen[from] = true;
    }
    return true;
}

// Until the SPU has taken the reply to its event and counted the frame; the next kick must not be
// read as that reply. True when the reply was 0.
bool await_answered(PpuContext* ctx, uint32_t tid, uint32_t frame) {
    return poll_until(ctx, [&] { return read_ls(ctx, tid, kMixStatus + 16, 4) == frame; }, kSpuEventWaitUs) &&
           read_ls(ctx, tid, kMixStatus, 4) == 0;
}

} // namespace

bool spu_mixer_begin(PpuContext* ctx) {
    uint32_t image = spu_word_address(SW_MIX_IMAGE);
    lay_out_blocks();
    bool ok = import_image(ctx, image, kSpuMixerElf, 0) == 0;
    ok = create(ctx, SC_EVENT_QUEUE_CREATE, spu_word_address(SW_QUEUE), {0, 0x7158, 32}) != 0 && ok;
    uint32_t group = create_group(ctx, SW_GROUP, kMixThreads, kSpuGroupPriority, "mixer");
    for (int n = 0; n < kMixThreads; n++)
        ok = init_thread(ctx, static_cast<SpuWord>(SW_THREADS + n), group, static_cast<uint32_t>(n), image) && ok;
    ok = kernel_result(system_call(ctx, SC_SPU_GROUP_CONNECT_ALL, {group, spu_word(SW_QUEUE), 1ull << kMixEventPort,
                                                                  spu_word_address(SW_PORT)})) == 0 && ok;
    ok = vm_read8(spu_word_address(SW_PORT)) == kMixEventPort && ok;
    // Started only when all of that was right, so that a started group is always ended.
    return ok && kernel_result(system_call(ctx, SC_SPU_GROUP_START, {group})) == 0;
}

bool spu_mixer_frame(PpuContext* ctx, uint32_t frame) {
    MixResult want = mixer_expected(kMixLength, mix_gain_of(frame), mix_first_sample_of(frame));
    vm_write32(kSpuStatsLine + SQ_FRAME, frame);
    uint32_t peaks = vm_read32(kSpuMixTallies + MT_PEAKS);
    vm_write32(kSpuMixTallies + MT_PEAKS, peaks + kMixThreads * static_cast<uint32_t>(want.peak));
    vm_write32(kSpuMixTallies + MT_PASSES, vm_read32(kSpuMixTallies + MT_PASSES) + 1);
    for (int n = 0; n < kMixThreads; n++) {
        hand_out_voices(ctx, n, frame);
        system_call(ctx, SC_SPU_THREAD_WRITE_SNR, {thread_id(n), 0, mix_gain_of(frame)});
        system_call(ctx, SC_SPU_THREAD_WRITE_MB, {thread_id(n), block_of(n)});
    }
    bool ok = take_events(ctx, frame, want.checksum);
    for (int n = 0; n < kMixThreads; n++) {
        ok = ok && mix_read_back(ctx, thread_id(n), want) && ring_holds(n, frame, want);
        ok = ok && await_answered(ctx, thread_id(n), frame);
    }
    return ok;
}

bool spu_mixer_end(PpuContext* ctx, uint32_t frames, bool healthy) {
    uint32_t group = spu_word(SW_GROUP);
    // An SPU that missed a frame may wait for anything: it is stopped rather than told to end.
    if (!healthy) system_call(ctx, SC_SPU_GROUP_TERMINATE, {group, 0});
    for (int n = 0; n < kMixThreads && healthy; n++) system_call(ctx, SC_SPU_THREAD_WRITE_MB, {thread_id(n), 0});
    bool ok = join_group(ctx, group, kSpuThreadsExited, 0) && healthy;
    for (int n = 0; n < kMixThreads; n++) {
        uint32_t out = spu_word_address(SW_STATUS);
        ok = kernel_result(system_call(ctx, SC_SPU_THREAD_GET_EXIT_STATUS, {thread_id(n), out})) == 0 &&
             vm_read32(out) == frames && ok;
    }
    ok = kernel_result(system_call(ctx, SC_SPU_GROUP_DESTROY, {group})) == 0 && ok;
    ok = close_image(ctx, spu_word_address(SW_MIX_IMAGE)) == 0 && ok;
    return kernel_result(system_call(ctx, SC_EVENT_QUEUE_DESTROY, {spu_word(SW_QUEUE), 0})) == 0 && ok;
}

// Against the tallies of what the SPUs were asked for, in guest memory beside the line, which no
// restore takes back either. The SPUs count every pass of the loop, so after a restore the passes
// they mixed are more than the frames that remain.
bool spu_stats_exact(uint32_t passes) {
    return vm_read32(kSpuStatsLine + SQ_PEAKS) == vm_read32(kSpuMixTallies + MT_PEAKS) &&
           vm_read32(kSpuStatsLine + SQ_SAMPLES) ==
               kMixThreads * vm_read32(kSpuMixTallies + MT_PASSES) * kMixLength &&
           vm_read32(kSpuStatsLine + SQ_WORK) == vm_read32(kSpuMixTallies + MT_WORK) && vm_read32(kSpuStatsLine + SQ_FRAME) == passes;
}

} // namespace title
