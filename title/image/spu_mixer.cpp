/*
 * Assembles small SPU programs word by word and wraps them as ELFs: a mixer in two variants, a
 * table builder and a mailbox echo, plus the raw clip overlay the mixer calls. For each kick the
 * mixer fetches a frame block, gathers its voices by list DMA, mixes them and puts the result back
 * to guest memory. The helpers only emit instructions, so registers are their shared state:
 * set_channel overwrites MR_T1, while MR_T2 carries addresses across transfers. The overlay must
 * be in the store before the first sample is mixed.
 */
#include "title/image/spu_mixer.h"

#include "spu/context.h"
#include "spu/mfc.h"
#include "title/image/spu_asm.h"
#include "title/title_layout.h"

namespace title {

namespace {

constexpr int32_t kCsfltScale0 = 155;  // the conversions' immediates for a scale of 0
constexpr int32_t kCfltsScale0 = 173;

// Stores big-endian, as the SPU reads it: -2 becomes FF FE. The vector must already reach at + 1.
void put16(std::vector<uint8_t>* b, uint32_t at, int16_t v) {
    (*b)[at] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
    (*b)[at + 1] = static_cast<uint8_t>(v);
}

// A channel written with a constant.
void set_channel(SpuAssembler* a, uint32_t channel, uint32_t value) {
    // ila holds 18 unsigned bits, enough for store addresses and sizes but not for a guest
    // address, which is why dma takes that in a register.
    a->ila(MR_T1, value);
    a->wrch(channel, MR_T1);
}

// A transfer of `size` bytes between `lsa` and the effective address in `ea`.
void dma(SpuAssembler* a, uint32_t lsa, int ea, uint32_t size, uint32_t tag, uint32_t command) {
    // This already overwrites MR_T1, so `ea` must be another register.
    set_channel(a, MFC_LSA, lsa);
    set_channel(a, MFC_EAH, 0);
    a->wrch(MFC_EAL, ea);
    set_channel(a, MFC_SIZE, size);
    set_channel(a, MFC_TAG_ID, tag);
    // Writing the command queues the transfer with the parameters set so far, so it comes last.
    set_channel(a, MFC_CMD, command);
}

// Waits until every transfer of `tag` is complete.
void wait_tag(SpuAssembler* a, uint32_t tag) {
    set_channel(a, MFC_WR_TAG_MASK, 1u << tag);
    // 2 asks for all tags in the mask; the status read below then blocks until they are done.
    set_channel(a, MFC_WR_TAG_UPDATE, 2);
    a->rdch(MR_T1, MFC_RD_TAG_STAT);
}

// The clip overlay fetched from guest memory into its region.
void fetch_clip(SpuAssembler* a) {
    // ilhu clears the low halfword, so kSpuClipCode must be a multiple of 0x10000.
    a->ilhu(MR_T2, kSpuClipCode >> 16);
    dma(a, kClipAt, MR_T2, kClipSize, MT_CODE, MFC_GET);
    wait_tag(a, MT_CODE);
}

// The frame block in MR_BLOCK into the store.
void fetch_block(SpuAssembler* a) {
    dma(a, kMixBlock, MR_BLOCK, MFC_LINE, MT_BLOCK, MFC_GET);
    wait_tag(a, MT_BLOCK);
}

// A fetched block's frame: its voices by its list, the mix, the mix's PUT into the block's output
// slot and the peak and the sample count onto the statistics line, until the conditional put holds.
// `prefix` keeps the labels of each copy apart.
void mix_frame(SpuAssembler* a, const std::string& prefix) {
    // The voices by the block's list; it stalls after one voice until acknowledged.
    a->ila(MR_T2, kMixBlock + kBlockList);
    // For a list command the address is the list's place in the local store and the size is that
    // of the list, 8 bytes per element.
    dma(a, kMixSamples, MR_T2, 8 * kMixVoiceCount, MT_VOICES, MFC_GETL);
    a->rdch(MR_T2, MFC_RD_LIST_STALL_STAT);
    // Without this acknowledgement the list stays stalled and the tag wait below never ends.
    set_channel(a, MFC_WR_LIST_STALL_ACK, MT_VOICES);
    wait_tag(a, MT_VOICES);
    a->il(MR_COUNT, kMixLength);
    a->branch(SPU_OP_BRSL, MR_LINK, "mix");
    a->label(prefix + "mix_return");
    a->ila(MR_T2, kMixBlock);
    a->lqd(MR_RING, kBlockRingSlot, MR_T2);
    dma(a, kMixOut, MR_RING, kMixVoiceBytes, MT_OUT, MFC_PUT);
    wait_tag(a, MT_OUT);
    a->lqd(MR_LINE_EA, kBlockRingSlot, MR_T2);
    // Rotating by the distance between the two fields brings the statistics address into the first
    // word, where channel writes take it; both fields must share one quadword.
    a->il(MR_T2, kBlockStatsLine - kBlockRingSlot);
    a->rr(SPU_OP_ROTQBY, MR_LINE_EA, MR_LINE_EA, MR_T2);
    // A failed PUTLLC comes back here, so the additions are redone on a freshly reserved line and
    // another writer's update is not lost.
    a->label(prefix + "line");
    dma(a, kMixLine, MR_LINE_EA, MFC_LINE, MT_LINE, MFC_GETLLAR);
    a->rdch(MR_ATOMIC, MFC_RD_ATOMIC_STAT);
    a->ila(MR_T2, kMixLine);
    a->lqd(MR_QUAD_LINE, SQ_PEAKS, MR_T2);
    a->rr(SPU_OP_A, MR_QUAD_LINE, MR_QUAD_LINE, MR_PEAK);
    a->stqd(MR_QUAD_LINE, SQ_PEAKS, MR_T2);
    a->lqd(MR_QUAD_LINE, SQ_SAMPLES, MR_T2);
    a->rr(SPU_OP_A, MR_QUAD_LINE, MR_QUAD_LINE, MR_COUNT);
    a->stqd(MR_QUAD_LINE, SQ_SAMPLES, MR_T2);
    dma(a, kMixLine, MR_LINE_EA, MFC_LINE, MT_LINE, MFC_PUTLLC);
    a->rdch(MR_ATOMIC, MFC_RD_ATOMIC_STAT);
    a->branch(SPU_OP_BRNZ, MR_ATOMIC, prefix + "line");
}

// The interpreted copy's driver: the list's blocks one after another, then one thrown event and the
// exit with the sum of their checksums.
void list_driver(SpuAssembler* a) {
    a->org(kMixListStart);
    a->label("list_start");
    a->il(MR_FRAMES, 0);
    a->il(ML_TOTAL, 0);
    // The two arguments arrive in registers that mix_frame reuses for the checksum and the sample
    // count, so they move out before the first block.
    a->opi("ori", ML_LIST_EA, MR_CHECKSUM, 0);
    a->opi("ori", ML_LEFT, MR_COUNT, 0);
    fetch_clip(a);
    dma(a, kMixList, ML_LIST_EA, 4 * kMixListMax, MT_BLOCK, MFC_GET);
    wait_tag(a, MT_BLOCK);
    a->ila(ML_LIST_AT, kMixList);
    a->label("next_block");
    a->branch(SPU_OP_BRZ, ML_LEFT, "list_done");
    a->lqd(MR_BLOCK, 0, ML_LIST_AT);
    // lqd ignores the low four address bits; the rotate brings the wanted entry forward, by 8
    // bytes when the address ends in 8.
    a->rr(SPU_OP_ROTQBY, MR_BLOCK, MR_BLOCK, ML_LIST_AT);
    fetch_block(a);
    a->ila(MR_T2, kMixBlock);
    a->lqd(MR_GAIN, kBlockRingSlot, MR_T2);
    a->il(MR_T1, kBlockGain - kBlockRingSlot);
    a->rr(SPU_OP_ROTQBY, MR_GAIN, MR_GAIN, MR_T1);
    mix_frame(a, "list_");
    a->rr(SPU_OP_A, ML_TOTAL, ML_TOTAL, MR_CHECKSUM);
    a->ri10(SPU_OP_AI, MR_FRAMES, MR_FRAMES, 1);
    a->ri10(SPU_OP_AI, ML_LIST_AT, ML_LIST_AT, 4);
    a->ri10(SPU_OP_AI, ML_LEFT, ML_LEFT, -1);
    a->branch(SPU_OP_BR, 0, "next_block");
    a->label("list_done");
    a->wrch(SPU_WR_OUT_MBOX, ML_TOTAL);
    // The shift puts port and flag in the top byte, leaving 24 bits for the frame count. Unlike
    // the loop's event, no reply is read.
    a->ilhu(MR_EVENT, (kThrowEvent | kMixEventPort) << 8);
    a->rr(SPU_OP_A, MR_EVENT, MR_EVENT, MR_FRAMES);
    a->wrch(SPU_WR_OUT_INTR_MBOX, MR_EVENT);
    a->wrch(SPU_WR_OUT_MBOX, ML_TOTAL);
    a->stop(kMixStopCode);
}

// Lays the sections out at fixed addresses. org only pads forward, so each section must end before
// the next one starts.
SpuAssembler assemble(bool with_list_driver = false) {
    SpuAssembler a(kMixStart);
    a.label("start");
    a.il(MR_FRAMES, 0);
    fetch_clip(&a);

    a.org(kMixLoop);
    a.label("loop");
    a.rdch(MR_BLOCK, SPU_RD_IN_MBOX);
    // A zero kick ends the run before the signal read, so it needs no gain.
    a.branch(SPU_OP_BRZ, MR_BLOCK, "done");
    a.rdch(MR_GAIN, SPU_RD_SIG_NOTIFY1);
    fetch_block(&a);
    mix_frame(&a, "");
    // The event: the checksum as its third word, the frame in the low bits of the port word.
    a.ri10(SPU_OP_AI, MR_FRAMES, MR_FRAMES, 1);
    a.wrch(SPU_WR_OUT_MBOX, MR_CHECKSUM);
    a.ilhu(MR_EVENT, kMixEventPort << 8);
    a.rr(SPU_OP_A, MR_EVENT, MR_EVENT, MR_FRAMES);
    a.wrch(SPU_WR_OUT_INTR_MBOX, MR_EVENT);
    a.rdch(MR_REPLY, SPU_RD_IN_MBOX);
    // The reply first: once the count shows, the next kick cannot be taken for a reply.
    a.ila(MR_STATUS_AT, kMixStatus);
    a.stqd(MR_REPLY, 0, MR_STATUS_AT);
    a.stqd(MR_FRAMES, 16, MR_STATUS_AT);
    a.branch(SPU_OP_BR, 0, "loop");

    a.org(kMixDone);
    a.label("done");
    a.wrch(SPU_WR_OUT_MBOX, MR_FRAMES);
    a.stop(kMixStopCode);
    // If the SPU is resumed after the stop, it starts over with a zero frame count and a fresh
    // overlay.
    a.branch(SPU_OP_BR, 0, "start");

    a.org(kMixVoices);
    a.label("mix");
    a.il(MR_CHECKSUM, 0);
    a.branch(SPU_OP_BRZ, MR_COUNT, "mix_end");
    a.ila(MR_OUT, kMixOut);
    a.il(MR_INDEX, 0);
    a.ila(MR_MAX, 32767);
    a.il(MR_MIN, -32768);
    // il would sign-extend 0xFFFF to -1, hence ila.
    a.ila(MR_LOW16, 0xFFFF);
    // All volumes sit in this one quadword, two bytes each, so there is room for eight voices.
    a.lqa(MR_VOLUMES, kMixVolumes);
    a.ila(MR_SAMPLES, kMixSamples);
    a.il(MR_PEAK, -32768);
    a.label("sample_loop");
    a.il(MR_ACC, 0);
    a.il(MR_VOICE, 0);
    a.ri7(SPU_OP_SHLI, MR_SAMPLE_AT, MR_INDEX, 1);
    a.rr(SPU_OP_A, MR_SAMPLE_AT, MR_SAMPLE_AT, MR_SAMPLES);
    a.label("voice_loop");
    a.lqd(MR_SAMPLE, 0, MR_SAMPLE_AT);
    a.rr(SPU_OP_ROTQBY, MR_SAMPLE, MR_SAMPLE, MR_SAMPLE_AT);
    a.ri7(SPU_OP_ROTMAI, MR_SAMPLE, MR_SAMPLE, -16);
    a.ri7(SPU_OP_SHLI, MR_VOLUME_AT, MR_VOICE, 1);
    a.rr(SPU_OP_ROTQBY, MR_VOLUME, MR_VOLUMES, MR_VOLUME_AT);
    a.ri7(SPU_OP_ROTMAI, MR_VOLUME, MR_VOLUME, -16);
    // The gain is 8.8 fixed point, 0x100 being unity: volume 80 with gain 320 gives 25600 >> 8 =
    // 100.
    a.rr(SPU_OP_MPY, MR_VOLUME, MR_VOLUME, MR_GAIN);
    a.ri7(SPU_OP_ROTMAI, MR_VOLUME, MR_VOLUME, -8);
    a.rr(SPU_OP_MPY, MR_SAMPLE, MR_SAMPLE, MR_VOLUME);
    a.rr(SPU_OP_A, MR_ACC, MR_ACC, MR_SAMPLE);
    a.ri10(SPU_OP_AI, MR_VOICE, MR_VOICE, 1);
    a.ri10(SPU_OP_AI, MR_SAMPLE_AT, MR_SAMPLE_AT, static_cast<int32_t>(kMixVoiceBytes));
    a.ri10(SPU_OP_CGTI, MR_TEST, MR_VOICE, kMixVoiceCount - 1);
    a.branch(SPU_OP_BRZ, MR_TEST, "voice_loop");
    a.ri7(SPU_OP_ROTMAI, MR_ACC, MR_ACC, -8);
    // The compare gives an all-ones mask where it holds, and selb then takes the limit: 40000
    // becomes 32767.
    a.rr(SPU_OP_CGT, MR_TEST, MR_ACC, MR_MAX);
    a.rrr(SPU_OP_SELB, MR_ACC, MR_ACC, MR_MAX, MR_TEST);
    a.rr(SPU_OP_CGT, MR_TEST, MR_MIN, MR_ACC);
    a.rrr(SPU_OP_SELB, MR_ACC, MR_ACC, MR_MIN, MR_TEST);
    // The link goes to its own register because MR_LINK still holds the return address of mix.
    a.brasl(MR_CLIP_LINK, kClipAt);
    a.label("clip_return");
    a.opi("csflt", MR_FLOAT, MR_ACC, kCsfltScale0);
    // The two factors must cancel out, since mixer_expected has no such step.
    a.ilhu(MR_HALF, kHeadroomDown >> 16);
    a.ilhu(MR_TWO, kHeadroomUp >> 16);
    a.rr(SPU_OP_FM, MR_FLOAT, MR_FLOAT, MR_HALF);
    a.rr(SPU_OP_FM, MR_FLOAT, MR_FLOAT, MR_TWO);
    a.opi("cflts", MR_ACC, MR_FLOAT, kCfltsScale0);
    a.rr(SPU_OP_CGT, MR_TEST, MR_ACC, MR_PEAK);
    a.rrr(SPU_OP_SELB, MR_PEAK, MR_PEAK, MR_ACC, MR_TEST);
    a.ri7(SPU_OP_SHLI, MR_OUT_AT, MR_INDEX, 1);
    a.rr(SPU_OP_A, MR_OUT_AT, MR_OUT_AT, MR_OUT);
    a.lqd(MR_QUAD, 0, MR_OUT_AT);
    // The store writes whole quadwords, so the sample is shuffled into the loaded one and its
    // neighbours survive.
    a.ri7(SPU_OP_CHD, MR_INSERT, MR_OUT_AT, 0);
    a.rrr(SPU_OP_SHUFB, MR_QUAD, MR_ACC, MR_QUAD, MR_INSERT);
    a.stqd(MR_QUAD, 0, MR_OUT_AT);
    // Shift and subtract make checksum * 31; the sample is added as unsigned 16 bits. From 2 and
    // sample -1: 62 + 65535 = 65597.
    a.ri7(SPU_OP_SHLI, MR_SCALED, MR_CHECKSUM, 5);
    a.rr(SPU_OP_SF, MR_SCALED, MR_CHECKSUM, MR_SCALED);
    a.rr(SPU_OP_AND, MR_LOW, MR_ACC, MR_LOW16);
    a.rr(SPU_OP_A, MR_CHECKSUM, MR_SCALED, MR_LOW);
    a.ri10(SPU_OP_AI, MR_INDEX, MR_INDEX, 1);
    a.rr(SPU_OP_CGT, MR_TEST, MR_COUNT, MR_INDEX);
    a.branch(SPU_OP_BRNZ, MR_TEST, "sample_loop");
    a.label("mix_end");
    a.bi(MR_LINK);
    // Appended last, so the code before it has the same addresses in both variants.
    if (with_list_driver) list_driver(&a);
    return a;
}

std::vector<uint8_t> mixer_image(bool with_list_driver) {
    std::vector<uint8_t> data(kMixSamples - kMixData + kMixVoiceCount * kMixVoiceBytes, 0);
    for (int v = 0; v < kMixVoiceCount; v++) {
        put16(&data, kMixVolumes - kMixData + 2 * v, mixer_volume(v));
        for (uint32_t i = 0; i < kMixLength; i++)
            put16(&data, kMixSamples - kMixData + v * kMixVoiceBytes + 2 * i, mixer_sample(v, i));
    }
    uint32_t data_memsz = kMixOut + 2 * kMixLength - kMixData;  // the output follows, zero-filled
    std::vector<uint8_t> code = assemble(with_list_driver).bytes();
    uint32_t code_size = static_cast<uint32_t>(code.size());
    uint32_t entry = with_list_driver ? kMixListStart : kMixStart;
    return spu_elf_build(entry, {{kMixStart, code, code_size, 5}, {kMixData, data, data_memsz, 6}});
}

} // namespace

std::vector<uint32_t> mixer_code() { return assemble().words(); }

// Looks only in the variant without the list driver, so "list_start" gives 0xFFFFFFFF.
uint32_t mixer_label(const char* name) { return assemble().address_of(name); }

std::vector<uint8_t> clip_code() {
    SpuAssembler a(kClipAt);
    a.ila(CR_MAX, kClipLimit);
    a.il(CR_MIN, -kClipLimit);
    a.rr(SPU_OP_CGT, CR_TEST, MR_ACC, CR_MAX);
    a.rrr(SPU_OP_SELB, MR_ACC, MR_ACC, CR_MAX, CR_TEST);
    a.rr(SPU_OP_CGT, CR_TEST, CR_MIN, MR_ACC);
    a.rrr(SPU_OP_SELB, MR_ACC, MR_ACC, CR_MIN, CR_TEST);
    a.bi(MR_CLIP_LINK);
    // Pads to the exact size fetch_clip transfers.
    a.org(kClipAt + kClipSize);
    return a.bytes();
}

std::vector<uint8_t> mixer_elf() { return mixer_image(false); }

std::vector<uint8_t> mixer_list_elf() { return mixer_image(true); }

// Takes a start value from the mailbox and writes one quadword per entry, the first word growing
// by kTableStep. The count is tested after the store, so kTableEntries must be at least 1.
std::vector<uint8_t> table_elf() {
    SpuAssembler a(kTableStart);
    a.rdch(TR_VALUE, SPU_RD_IN_MBOX);
    a.ila(TR_AT, kTableOut);
    a.il(TR_LEFT, kTableEntries);
    a.label("entry");
    a.stqd(TR_VALUE, 0, TR_AT);
    a.ri10(SPU_OP_AI, TR_VALUE, TR_VALUE, kTableStep);
    a.ri10(SPU_OP_AI, TR_AT, TR_AT, 16);
    a.ri10(SPU_OP_AI, TR_LEFT, TR_LEFT, -1);
    a.branch(SPU_OP_BRNZ, TR_LEFT, "entry");
    a.stop(kTableStopCode);
    std::vector<uint8_t> code = a.bytes();
    uint32_t size = static_cast<uint32_t>(code.size());
    return spu_elf_build(kTableStart, {{kTableStart, code, size, 5}, {kTableOut, {}, kTableEntries * 16, 6}});
}

std::vector<uint8_t> raw_elf() {
    SpuAssembler a(kRawStart);
    a.label("start");
    a.rdch(RR_WORD, SPU_RD_IN_MBOX);
    a.ilhu(RR_OUT, 0x8000);
    // The add sets the top bit of a small word: 5 is answered as 0x80000005.
    a.rr(SPU_OP_A, RR_OUT, RR_OUT, RR_WORD);
    a.wrch(SPU_WR_OUT_INTR_MBOX, RR_OUT);
    a.stop(kRawStopCode);
    a.branch(SPU_OP_BR, 0, "start");
    std::vector<uint8_t> code = a.bytes();
    return spu_elf_build(kRawStart, {{kRawStart, code, static_cast<uint32_t>(code.size()), 5}}, true);
}

} // namespace title
