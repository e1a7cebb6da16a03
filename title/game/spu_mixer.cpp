// The mixer SPU program, translated: one function per entry point of the program, instruction by
// instruction on the context's registers and local store.
#include "title/game/spu_mixer.h"

#include "title/game/spu_ops.h"
#include "title/title_layout.h"
#include "title_spu_image.h"

namespace title {

namespace {

using namespace spu;

uint64_t mix_done(SpuContext* c);
uint64_t mix(SpuContext* c);

// start: rdch r4,$InMbox / rdch r5,$SigNotify1 / brsl r0,mix / br done
uint64_t mix_start(SpuContext* c) {
    r(c, MR_COUNT) = rdch(c, SPU_RD_IN_MBOX);
    r(c, MR_GAIN) = rdch(c, SPU_RD_SIG_NOTIFY1);
    call(c, kMixVoices, kMixStart + 12);
    return tail(c, kMixDone, mix_done);
}

// done: wrch $OutMbox,r3 / stop 0x102 / br start
uint64_t mix_done(SpuContext* c) {
    wrch(c, SPU_WR_OUT_MBOX, MR_CHECKSUM);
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

} // namespace

void register_spu_programs() {
    spu_begin_image(kSpuMixerImage);
    spu_register_function(kMixStart, mix_start);
    spu_register_function(kMixDone, mix_done);
    spu_register_function(kMixVoices, mix);
    spu_workload_register_img(kSpuMixerFingerprint, mix_start, kSpuMixerImage, "mixer");
}

} // namespace title
