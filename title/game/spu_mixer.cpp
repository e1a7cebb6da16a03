// The stand-in's SPU programs, translated: one function per entry point of a program, instruction by
// instruction on the context's registers and local store.
#include "title/game/spu_mixer.h"

#include "title/game/spu_ops.h"
#include "title/title_layout.h"
#include "title_spu_image.h"

namespace title {

namespace {

using namespace spu;

uint64_t mix_loop(SpuContext* c);
uint64_t mix_done(SpuContext* c);
uint64_t mix(SpuContext* c);

// start: il r6,0
uint64_t mix_start(SpuContext* c) {
    r(c, MR_FRAMES) = il(0);
    return tail(c, kMixLoop, mix_loop);
}

// loop: rdch r4,$InMbox / brz r4,done / rdch r5,$SigNotify1 / brsl r0,mix / ai r6,r6,1 /
// wrch $OutMbox,r3 / ilhu r7,port<<8 / a r7,r7,r6 / wrch $OutIntrMbox,r7 / rdch r8,$InMbox /
// ila r9,status / stqd r8,0(r9) / stqd r6,16(r9) / br loop
uint64_t mix_loop(SpuContext* c) {
    r(c, MR_COUNT) = rdch(c, SPU_RD_IN_MBOX);
    if (w0(c, MR_COUNT) == 0) return tail(c, kMixDone, mix_done);
    r(c, MR_GAIN) = rdch(c, SPU_RD_SIG_NOTIFY1);
    call(c, kMixVoices, kMixLoop + 16);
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
    // Registered only as a workload: no function of it is known by its address.
    spu_workload_register_img(kSpuTableFingerprint, table_start, 0, "voice table");
    spu_begin_image(kSpuRawImage);
    spu_register_function(kRawStart, raw_start);
    spu_workload_register_img(kSpuRawFingerprint, raw_start, kSpuRawImage, "raw echo");
}

} // namespace title
