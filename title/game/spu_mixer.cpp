// The stand-in's SPU programs, translated: one function per entry point of a program, instruction by
// instruction on the context's registers and local store.
#include "title/game/spu_mixer.h"

#include "spu/mfc.h"
#include "title/game/spu_ops.h"
#include "title/title_layout.h"
#include "title_spu_image.h"

namespace title {

namespace {

using namespace spu;

uint64_t mix_loop(SpuContext* c);
uint64_t mix_done(SpuContext* c);
uint64_t mix(SpuContext* c);

// ila r11,value / wrch channel,r11
void set_channel(SpuContext* c, uint32_t channel, uint32_t value) {
    r(c, MR_T1) = ila(value);
    wrch(c, channel, MR_T1);
}

// A transfer: LSA, EAH 0, EAL from `ea`, size, tag, then the command.
void dma(SpuContext* c, uint32_t lsa, int ea, uint32_t size, uint32_t tag, uint32_t command) {
    set_channel(c, MFC_LSA, lsa);
    set_channel(c, MFC_EAH, 0);
    wrch(c, MFC_EAL, ea);
    set_channel(c, MFC_SIZE, size);
    set_channel(c, MFC_TAG_ID, tag);
    set_channel(c, MFC_CMD, command);
}

// Tag mask, update "all", read the tag status.
void wait_tag(SpuContext* c, uint32_t tag) {
    set_channel(c, MFC_WR_TAG_MASK, 1u << tag);
    set_channel(c, MFC_WR_TAG_UPDATE, 2);
    r(c, MR_T1) = rdch(c, MFC_RD_TAG_STAT);
}

// start: il r6,0, then the clip overlay fetched from guest memory
uint64_t mix_start(SpuContext* c) {
    r(c, MR_FRAMES) = il(0);
    r(c, MR_T2) = ilhu(kSpuClipCode >> 16);
    dma(c, kClipAt, MR_T2, kClipSize, MT_CODE, MFC_GET);
    wait_tag(c, MT_CODE);
    return tail(c, kMixLoop, mix_loop);
}

// loop: the kick (the frame block's address; 0 ends), the gain, the block, the voices by its list
// with the stall acknowledged, the mix, its PUT into the output slot, the statistics line in a
// GETLLAR/PUTLLC loop, then the event and its reply
uint64_t mix_loop(SpuContext* c) {
    r(c, MR_BLOCK) = rdch(c, SPU_RD_IN_MBOX);
    if (w0(c, MR_BLOCK) == 0) return tail(c, kMixDone, mix_done);
    r(c, MR_GAIN) = rdch(c, SPU_RD_SIG_NOTIFY1);
    dma(c, kMixBlock, MR_BLOCK, MFC_LINE, MT_BLOCK, MFC_GET);
    wait_tag(c, MT_BLOCK);
    r(c, MR_T2) = ila(kMixBlock + kBlockList);
    dma(c, kMixSamples, MR_T2, 8 * kMixVoiceCount, MT_VOICES, MFC_GETL);
    r(c, MR_T2) = rdch(c, MFC_RD_LIST_STALL_STAT);
    set_channel(c, MFC_WR_LIST_STALL_ACK, MT_VOICES);
    wait_tag(c, MT_VOICES);
    r(c, MR_COUNT) = il(kMixLength);
    call(c, kMixVoices, kMixCallReturn);
    r(c, MR_T2) = ila(kMixBlock);
    r(c, MR_RING) = lqd(c, MR_T2, kBlockRingSlot);
    dma(c, kMixOut, MR_RING, kMixVoiceBytes, MT_OUT, MFC_PUT);
    wait_tag(c, MT_OUT);
    r(c, MR_LINE_EA) = lqd(c, MR_T2, kBlockRingSlot);
    r(c, MR_T2) = il(kBlockStatsLine - kBlockRingSlot);
    r(c, MR_LINE_EA) = rotqby(r(c, MR_LINE_EA), r(c, MR_T2));
    do {
        dma(c, kMixLine, MR_LINE_EA, MFC_LINE, MT_LINE, MFC_GETLLAR);
        r(c, MR_ATOMIC) = rdch(c, MFC_RD_ATOMIC_STAT);
        r(c, MR_T2) = ila(kMixLine);
        r(c, MR_QUAD_LINE) = lqd(c, MR_T2, SQ_PEAKS);
        r(c, MR_QUAD_LINE) = a(r(c, MR_QUAD_LINE), r(c, MR_PEAK));
        stqd(c, MR_QUAD_LINE, MR_T2, SQ_PEAKS);
        r(c, MR_QUAD_LINE) = lqd(c, MR_T2, SQ_SAMPLES);
        r(c, MR_QUAD_LINE) = a(r(c, MR_QUAD_LINE), r(c, MR_COUNT));
        stqd(c, MR_QUAD_LINE, MR_T2, SQ_SAMPLES);
        dma(c, kMixLine, MR_LINE_EA, MFC_LINE, MT_LINE, MFC_PUTLLC);
        r(c, MR_ATOMIC) = rdch(c, MFC_RD_ATOMIC_STAT);
    } while (w0(c, MR_ATOMIC) != 0);
    r(c, MR_FRAMES) = ai(r(c, MR_FRAMES), 1);
    wrch(c, SPU_WR_OUT_MBOX, MR_CHECKSUM);
    r(c, MR_EVENT) = ilhu(kMixEventPort << 8);
    r(c, MR_EVENT) = a(r(c, MR_EVENT), r(c, MR_FRAMES));
    wrch(c, SPU_WR_OUT_INTR_MBOX, MR_EVENT);
    r(c, MR_REPLY) = rdch(c, SPU_RD_IN_MBOX);
    r(c, MR_STATUS_AT) = ila(kMixStatus);
    stqd(c, MR_REPLY, MR_STATUS_AT, 0);
    stqd(c, MR_FRAMES, MR_STATUS_AT, 16);
    return tail(c, kMixLoop, mix_loop);
}

// done: wrch $OutMbox,r6 / stop 0x102 / br start
uint64_t mix_done(SpuContext* c) {
    wrch(c, SPU_WR_OUT_MBOX, MR_FRAMES);
    stop(c, kMixDone + 4, kMixStopCode);
    return tail(c, kMixStart, mix_start);
}

// The clip overlay: r26 limited to the clip range; returns through r40.
uint64_t clip(SpuContext* c) {
    r(c, CR_MAX) = ila(kClipLimit);
    r(c, CR_MIN) = il(-kClipLimit);
    r(c, CR_TEST) = cgt(r(c, MR_ACC), r(c, CR_MAX));
    r(c, MR_ACC) = selb(r(c, MR_ACC), r(c, CR_MAX), r(c, CR_TEST));
    r(c, CR_TEST) = cgt(r(c, CR_MIN), r(c, MR_ACC));
    r(c, MR_ACC) = selb(r(c, MR_ACC), r(c, CR_MIN), r(c, CR_TEST));
    return branch_indirect(c, MR_CLIP_LINK);
}

uint64_t mix(SpuContext* c) {
    r(c, MR_CHECKSUM) = il(0);
    if (w0(c, MR_COUNT) == 0) goto mix_end;
    r(c, MR_OUT) = ila(kMixOut);
    r(c, MR_INDEX) = il(0);
    r(c, MR_MAX) = ila(32767);
    r(c, MR_MIN) = il(-32768);
    r(c, MR_LOW16) = ila(0xFFFF);
    r(c, MR_VOLUMES) = lq(c, kMixVolumes);
    r(c, MR_SAMPLES) = ila(kMixSamples);
    r(c, MR_PEAK) = il(-32768);
sample_loop:
    r(c, MR_ACC) = il(0);
    r(c, MR_VOICE) = il(0);
    r(c, MR_SAMPLE_AT) = shli(r(c, MR_INDEX), 1);
    r(c, MR_SAMPLE_AT) = a(r(c, MR_SAMPLE_AT), r(c, MR_SAMPLES));
voice_loop:
    r(c, MR_SAMPLE) = lqd(c, MR_SAMPLE_AT, 0);
    r(c, MR_SAMPLE) = rotqby(r(c, MR_SAMPLE), r(c, MR_SAMPLE_AT));
    r(c, MR_SAMPLE) = rotmai(r(c, MR_SAMPLE), 16);
    r(c, MR_VOLUME_AT) = shli(r(c, MR_VOICE), 1);
    r(c, MR_VOLUME) = rotqby(r(c, MR_VOLUMES), r(c, MR_VOLUME_AT));
    r(c, MR_VOLUME) = rotmai(r(c, MR_VOLUME), 16);
    r(c, MR_VOLUME) = mpy(r(c, MR_VOLUME), r(c, MR_GAIN));
    r(c, MR_VOLUME) = rotmai(r(c, MR_VOLUME), 8);
    r(c, MR_SAMPLE) = mpy(r(c, MR_SAMPLE), r(c, MR_VOLUME));
    r(c, MR_ACC) = a(r(c, MR_ACC), r(c, MR_SAMPLE));
    r(c, MR_VOICE) = ai(r(c, MR_VOICE), 1);
    r(c, MR_SAMPLE_AT) = ai(r(c, MR_SAMPLE_AT), kMixVoiceBytes);
    r(c, MR_TEST) = cgti(r(c, MR_VOICE), kMixVoiceCount - 1);
    if (w0(c, MR_TEST) == 0) goto voice_loop;
    r(c, MR_ACC) = rotmai(r(c, MR_ACC), 8);
    r(c, MR_TEST) = cgt(r(c, MR_ACC), r(c, MR_MAX));
    r(c, MR_ACC) = selb(r(c, MR_ACC), r(c, MR_MAX), r(c, MR_TEST));
    r(c, MR_TEST) = cgt(r(c, MR_MIN), r(c, MR_ACC));
    r(c, MR_ACC) = selb(r(c, MR_ACC), r(c, MR_MIN), r(c, MR_TEST));
    call(c, kClipAt, kMixClipReturn, MR_CLIP_LINK);
    r(c, MR_FLOAT) = csflt(r(c, MR_ACC));
    r(c, MR_HALF) = ilhu(kHeadroomDown >> 16);
    r(c, MR_TWO) = ilhu(kHeadroomUp >> 16);
    r(c, MR_FLOAT) = fm(r(c, MR_FLOAT), r(c, MR_HALF));
    r(c, MR_FLOAT) = fm(r(c, MR_FLOAT), r(c, MR_TWO));
    r(c, MR_ACC) = cflts(r(c, MR_FLOAT));
    r(c, MR_TEST) = cgt(r(c, MR_ACC), r(c, MR_PEAK));
    r(c, MR_PEAK) = selb(r(c, MR_PEAK), r(c, MR_ACC), r(c, MR_TEST));
    r(c, MR_OUT_AT) = shli(r(c, MR_INDEX), 1);
    r(c, MR_OUT_AT) = a(r(c, MR_OUT_AT), r(c, MR_OUT));
    r(c, MR_QUAD) = lqd(c, MR_OUT_AT, 0);
    r(c, MR_INSERT) = chd(c, MR_OUT_AT, 0);
    r(c, MR_QUAD) = shufb(r(c, MR_ACC), r(c, MR_QUAD), r(c, MR_INSERT));
    stqd(c, MR_QUAD, MR_OUT_AT, 0);
    r(c, MR_SCALED) = shli(r(c, MR_CHECKSUM), 5);
    r(c, MR_SCALED) = sf(r(c, MR_CHECKSUM), r(c, MR_SCALED));
    r(c, MR_LOW) = and_(r(c, MR_ACC), r(c, MR_LOW16));
    r(c, MR_CHECKSUM) = a(r(c, MR_SCALED), r(c, MR_LOW));
    r(c, MR_INDEX) = ai(r(c, MR_INDEX), 1);
    r(c, MR_TEST) = cgt(r(c, MR_COUNT), r(c, MR_INDEX));
    if (w0(c, MR_TEST) != 0) goto sample_loop;
mix_end:
    return branch_indirect(c, MR_LINK);
}

// The voice-table builder: rdch r3,$InMbox / ila r4,out / il r5,entries /
// entry: stqd r3,0(r4) / ai r3,r3,step / ai r4,r4,16 / ai r5,r5,-1 / brnz r5,entry / stop
uint64_t table_start(SpuContext* c) {
    r(c, TR_VALUE) = rdch(c, SPU_RD_IN_MBOX);
    r(c, TR_AT) = ila(kTableOut);
    r(c, TR_LEFT) = il(kTableEntries);
entry:
    stqd(c, TR_VALUE, TR_AT, 0);
    r(c, TR_VALUE) = ai(r(c, TR_VALUE), kTableStep);
    r(c, TR_AT) = ai(r(c, TR_AT), 16);
    r(c, TR_LEFT) = ai(r(c, TR_LEFT), -1);
    if (w0(c, TR_LEFT) != 0) goto entry;
    stop(c, kTableStart + 4 * 8, kTableStopCode);
    return 0;
}

// The raw SPU's program: rdch r3,$InMbox / ilhu r4,0x8000 / a r4,r4,r3 / wrch $OutIntrMbox,r4 /
// stop / br start
uint64_t raw_start(SpuContext* c) {
    r(c, RR_WORD) = rdch(c, SPU_RD_IN_MBOX);
    r(c, RR_OUT) = ilhu(0x8000);
    r(c, RR_OUT) = a(r(c, RR_OUT), r(c, RR_WORD));
    wrch(c, SPU_WR_OUT_INTR_MBOX, RR_OUT);
    stop(c, kRawStart + 16, kRawStopCode);
    return tail(c, kRawStart, raw_start);
}

} // namespace

void register_spu_programs() {
    spu_begin_image(kSpuMixerImage);
    spu_register_function(kMixStart, mix_start);
    spu_register_function(kMixLoop, mix_loop);
    spu_register_function(kMixDone, mix_done);
    spu_register_function(kMixVoices, mix);
    spu_workload_register_img(kSpuMixerFingerprint, mix_start, kSpuMixerImage, "mixer");
    // The clip routine is known only by the overlay region its code is fetched from.
    spu_begin_image(kClipImage);
    spu_register_function(kClipAt, clip);
    spu_overlay_register_region_at(kSpuClipCode, kClipAt, kClipSize, kClipImage);
    // Registered only as a workload: no function of it is known by its address.
    spu_workload_register_img(kSpuTableFingerprint, table_start, 0, "voice table");
    spu_begin_image(kSpuRawImage);
    spu_register_function(kRawStart, raw_start);
    spu_workload_register_img(kSpuRawFingerprint, raw_start, kSpuRawImage, "raw echo");
}

} // namespace title
