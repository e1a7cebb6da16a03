/*
 * Plays one ATRAC3plus sound three ways and prints whether they agree. The file is decoded whole
 * from memory, then streamed through a small ring from a sound bank, and the two runs are compared
 * by sample count and hash. After that its frames go through cellAdec, and the 16-bit output is
 * checked against a third cellAtrac decode. The runs share the guest records in kJingleArea, above
 * all the PCM buffer and the answer words, so they must follow one another and each answer must be
 * used before the next call overwrites it.
 */
#include "title/game/title_jingle.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "title/game/functions.h"
#include "title/game/system.h"

namespace title {

namespace {

// Byte offsets from kJingleArea. The work memory comes last because it is by far the largest, and
// the static_assert below holds its end inside the area.
enum JingleRecords : uint32_t {
    JR_HANDLE_A = 0x0000,
    JR_HANDLE_B = 0x0010,
    JR_HANDLE_C = 0x0020,
    JR_SAMPLES = 0x0100,
    JR_FINISH = 0x0104,
    JR_REMAIN = 0x0108,
    JR_WORK_SIZE = 0x010C,
    JR_WRITE = 0x0110, // the stream's three answer words
    JR_BYTES = 0x0114,
    JR_POSITION = 0x0118,
    JR_FD = 0x0120,
    JR_DONE = 0x0128, // u64: bytes read, the seek's position
    JR_ADEC_TYPE = 0x0140,
    JR_ADEC_RESOURCE = 0x0150,
    JR_ADEC_HANDLE = 0x0160,
    JR_ADEC_ITEM = 0x0164,
    JR_ADEC_PARAMS = 0x0180, // 32 bytes
    JR_AU_INFO = 0x01C0,     // 24 bytes
    JR_PATH = 0x0200,
    JR_PCM = 0x1000,   // one decode: 2048 stereo float samples
    JR_FILE = 0x5000,  // the whole file
    JR_RING = 0xA000,  // the stream's ring
    JR_AU = 0xC000,    // one ATS header and frame
    JR_WORK = 0x10000, // cellAdec's work memory
};
// The file may take 0xA000 - 0x5000 = 0x5000 bytes, 20480, before it would run into the ring.
constexpr uint32_t kFileRoom = JR_RING - JR_FILE, kRingBytes = 0x2000, kAtsBytes = 8;
constexpr uint32_t kAdecWork = 0x104080 + 128, kAdecCodecAtrac3p = 3, kAdecSixteenBit = 2;
// Answers that steer the loops rather than count as failures: the sound is over, the stream's data
// is not there yet, no PCM item is ready yet.
constexpr uint32_t kAllPlayed = 0x80610331, kNotOnHand = 0x80610332, kAdecEmpty = 0x80610005;
constexpr uint32_t kSeekSet = 0, kSampleRate = 44100, kStereoConfig = 2;
// Bounds that keep a stuck decoder from hanging the title: 5000 polls of 1000 microseconds make
// about five seconds for each item.
constexpr int kDecodesMost = 400, kItemPollsMost = 5000, kItemPollUs = 1000;
constexpr int kRewindAtDecode = 12, kExchangesAfterKept = 3;
static_assert(JR_WORK + kAdecWork <= kJingleAreaBytes);

bool g_jingle, g_rollback;

uint32_t at(JingleRecords r) {
    return kJingleArea + r;
}

uint32_t lib(PpuContext* ctx, const char* name, std::initializer_list<uint64_t> args) {
    return static_cast<uint32_t>(library_call(ctx, nid_of(name), args));
}

// Answers 0xFFFFFFFF when the open fails. Each open overwrites the one shared path record.
uint32_t open_file(PpuContext* ctx, const char* path) {
    write_guest_bytes(at(JR_PATH), path, static_cast<uint32_t>(std::strlen(path)) + 1);
    if (lib(ctx, "cellFsOpen", {at(JR_PATH), 0, at(JR_FD), 0, 0}) != 0) return 0xFFFFFFFF;
    return vm_read32(at(JR_FD));
}

// `bytes` of the open file at `offset` into guest memory at `to`: the bytes read.
uint32_t read_at(PpuContext* ctx, uint32_t fd, uint64_t offset, uint32_t to, uint32_t bytes) {
    if (lib(ctx, "cellFsLseek", {fd, offset, kSeekSet, at(JR_DONE)}) != 0) return 0;
    if (lib(ctx, "cellFsRead", {fd, to, bytes, at(JR_DONE)}) != 0) return 0;
    // The seek and the read both answer into JR_DONE, so by now it holds the read's byte count and
    // no longer the position.
    return static_cast<uint32_t>(vm_read64(at(JR_DONE)));
}

float float_at(uint32_t addr) {
    uint32_t bits = vm_read32(addr);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// Clamps at both ends and otherwise truncates towards zero: 0.5 gives 16384, 1.0 gives 0x7FFF and
// -1.0 gives 0x8000. The comparison with cellAdec is exact, so a change of rounding here would
// change the number of matches.
uint16_t s16(float x) {
    if (x >= 1.0f) return 0x7FFF;
    if (x <= -1.0f) return 0x8000;
    return static_cast<uint16_t>(static_cast<int16_t>(x * 32768.0f));
}

// What one handle handed out, decode after decode.
struct Played {
    uint32_t samples = 0;
    // The FNV-1a starting value; take multiplies by that hash's 32-bit prime.
    uint32_t hash = 0x811C9DC5;
    float peak = 0;
    bool ok = true;
    // The count is in samples per channel, so count times the channels words are read. Call it
    // right after a successful decode, before the next one overwrites the PCM buffer.
    void take(uint32_t count) {
        for (uint32_t i = 0; i < count * kJingleChannels; i++) {
            uint32_t w = vm_read32(at(JR_PCM) + 4 * i);
            // Bytes enter from the lowest up. The hash runs on across decodes, so two runs with
            // the same samples agree even if their decodes were cut at different lengths.
            for (int b = 0; b < 4; b++)
                hash = (hash ^ ((w >> (8 * b)) & 0xFF)) * 0x01000193;
            peak = std::fmax(peak, std::fabs(float_at(at(JR_PCM) + 4 * i)));
        }
        samples += count;
    }
};

// One decode: false once the sound has ended (or failed).
uint32_t decode_once(PpuContext* ctx, uint32_t handle) {
    // Hands back the library's code: on zero, JR_SAMPLES tells how many samples lie at JR_PCM.
    return lib(ctx, "cellAtracDecode", {handle, at(JR_PCM), at(JR_SAMPLES), at(JR_FINISH), at(JR_REMAIN)});
}

Played play_in_memory(PpuContext* ctx, uint32_t size) {
    Played p;
    uint32_t h = at(JR_HANDLE_A);
    // The size is given twice, as the bytes present and as the buffer's whole size, which tells
    // the library that nothing remains to be streamed.
    p.ok = lib(ctx, "cellAtracSetDataAndGetMemSize", {h, at(JR_FILE), size, size, at(JR_WORK_SIZE)}) == 0 &&
           lib(ctx, "cellAtracCreateDecoder", {h}) == 0 && lib(ctx, "cellAtracSetLoopNum", {h, 1}) == 0;
    for (int i = 0; p.ok && i < kDecodesMost; i++) {
        uint32_t r = decode_once(ctx, h);
        // The end code arrives in place of samples, so nothing is taken on that turn.
        if (r == kAllPlayed) break;
        if (r)
            p.ok = false;
        else
            p.take(vm_read32(at(JR_SAMPLES)));
    }
    lib(ctx, "cellAtracDeleteDecoder", {h});
    return p;
}

// One exchange of the stream: ask where, read the bank there, add what was read.
uint32_t exchange(PpuContext* ctx, uint32_t handle, uint32_t fd) {
    if (lib(ctx, "cellAtracGetStreamDataInfo", {handle, at(JR_WRITE), at(JR_BYTES), at(JR_POSITION)}) != 0)
        return 1;
    uint32_t write = vm_read32(at(JR_WRITE)), bytes = vm_read32(at(JR_BYTES)),
             pos = vm_read32(at(JR_POSITION));
    // The position counts from the start of the sound, so the bank's offset is added to reach its
    // place in the file. When no bytes are wanted the read is skipped and an add of zero is made.
    uint32_t got = bytes ? read_at(ctx, fd, uint64_t{kJingleBankOffset} + pos, write, bytes) : 0;
    return lib(ctx, "cellAtracAddStreamData", {handle, got});
}

// Mid-stream, as a rollback leaves the game: the answer words kept, three more exchanges, the words
// written back and the add made at the kept place.
bool rewound_exchange(PpuContext* ctx, uint32_t handle, uint32_t fd) {
    if (lib(ctx, "cellAtracGetStreamDataInfo", {handle, at(JR_WRITE), at(JR_BYTES), at(JR_POSITION)}) != 0)
        return false;
    // Kept in locals because the exchanges below write new answers into the same three words.
    uint32_t write = vm_read32(at(JR_WRITE)), bytes = vm_read32(at(JR_BYTES)),
             pos = vm_read32(at(JR_POSITION));
    // These move the stream on past the place that was kept.
    for (int i = 0; i < kExchangesAfterKept; i++)
        if (exchange(ctx, handle, fd) != 0) return false;
    vm_write32(at(JR_WRITE), write);
    vm_write32(at(JR_BYTES), bytes);
    vm_write32(at(JR_POSITION), pos);
    library_call(ctx, nid_of("cellAtrac_rb_rolled_back"));
    // The data is read from the bank again, since the exchanges in between may have filled the
    // same part of the ring with later bytes.
    uint32_t got = bytes ? read_at(ctx, fd, uint64_t{kJingleBankOffset} + pos, write, bytes) : 0;
    return lib(ctx, "cellAtracAddStreamData", {handle, got}) == 0;
}

Played play_streamed(PpuContext* ctx) {
    Played p;
    uint32_t h = at(JR_HANDLE_B), fd = open_file(ctx, kJingleBankPath);
    // The comma marks the run as failed before p is returned.
    if (fd == 0xFFFFFFFF) return p.ok = false, p;
    // The first read fills the ring; the bank is found from it and the first add.
    uint32_t first = read_at(ctx, fd, kJingleBankOffset, at(JR_RING), kRingBytes);
    // The ring must be filled completely, 0x2000 bytes. Here the bytes present and the buffer size
    // describe the ring, not the whole sound, which is what makes this a streamed decode.
    p.ok = first == kRingBytes &&
           lib(ctx, "cellAtracSetDataAndGetMemSize", {h, at(JR_RING), first, kRingBytes, at(JR_WORK_SIZE)}) ==
               0 &&
           lib(ctx, "cellAtracCreateDecoder", {h}) == 0 && lib(ctx, "cellAtracSetLoopNum", {h, 1}) == 0;
    for (int i = 0; p.ok && i < kDecodesMost; i++) {
        // On this one turn the rewound exchange replaces the plain one, so four adds are made
        // before the next decode instead of one.
        if (g_rollback && i == kRewindAtDecode) {
            if (!rewound_exchange(ctx, h, fd)) p.ok = false;
        } else if (exchange(ctx, h, fd) != 0) {
            p.ok = false;
        }
        uint32_t r = decode_once(ctx, h);
        if (r == kAllPlayed) break;
        // Nothing was decoded; the next turn's exchange brings more data before trying again,
        // though the turn still counts towards kDecodesMost.
        if (r == kNotOnHand) continue;
        if (r)
            p.ok = false;
        else
            p.take(vm_read32(at(JR_SAMPLES)));
    }
    lib(ctx, "cellAtracDeleteDecoder", {h});
    lib(ctx, "cellFsClose", {fd});
    return p;
}

// The file's frames as ATS-framed AUs through cellAdec (16-bit), each item against handle C's
// decode of the same frame: the frames that match.
uint32_t adec_matches(PpuContext* ctx, uint32_t data_offset) {
    uint32_t c = at(JR_HANDLE_C);
    // Header plus frames gives back the size of the file already loaded at JR_FILE.
    uint32_t size = data_offset + kJingleFrames * kJingleBlockAlign;
    if (lib(ctx, "cellAtracSetDataAndGetMemSize", {c, at(JR_FILE), size, size, 0}) != 0 ||
        lib(ctx, "cellAtracCreateDecoder", {c}) != 0)
        return 0;
    vm_write32(at(JR_ADEC_TYPE), kAdecCodecAtrac3p);
    // The resource record is the size of the work memory followed by its address.
    vm_write32(at(JR_ADEC_RESOURCE), kAdecWork);
    vm_write32(at(JR_ADEC_RESOURCE) + 4, at(JR_WORK));
    if (lib(ctx, "cellAdecOpen", {at(JR_ADEC_TYPE), at(JR_ADEC_RESOURCE), 0, at(JR_ADEC_HANDLE)}) != 0)
        return 0;
    uint32_t h = vm_read32(at(JR_ADEC_HANDLE));
    const uint32_t params[8] = {kSampleRate, kStereoConfig, 0, kJingleBlockAlign, 0, kAdecSixteenBit, 0, 0};
    for (uint32_t i = 0; i < 8; i++)
        vm_write32(at(JR_ADEC_PARAMS) + 4 * i, params[i]);
    // Byte 25 lies inside the seventh parameter word, so it must be set after the loop that writes
    // whole words, or that loop would clear it.
    vm_write8(at(JR_ADEC_PARAMS) + 25, 1); // ATS headers
    uint32_t matches = 0;
    bool ok = lib(ctx, "cellAdecStartSeq", {h, at(JR_ADEC_PARAMS)}) == 0;
    // The ATS header gives the frame size in units of eight bytes, less one: a frame of 376 bytes
    // would give 46.
    const uint32_t words = (kJingleBlockAlign - 8) / 8;
    // The third byte packs the rate code 1 in the top three bits, the channel configuration in the
    // next three and the size's two high bits below. For a size of 46 the third and fourth bytes
    // are 0x28 and 0x2E.
    const uint8_t head[kAtsBytes] = {0x0F,
                                     0xD0,
                                     static_cast<uint8_t>(1 << 5 | kStereoConfig << 2 | words >> 8),
                                     static_cast<uint8_t>(words),
                                     0,
                                     0,
                                     0,
                                     0};
    // Each AU is rebuilt in the one JR_AU buffer: the same header, then frame k copied from the
    // file.
    for (uint32_t k = 0; ok && k < kJingleFrames; k++) {
        for (uint32_t b = 0; b < kAtsBytes; b++)
            vm_write8(at(JR_AU) + b, head[b]);
        for (uint32_t b = 0; b < kJingleBlockAlign; b++)
            vm_write8(at(JR_AU) + kAtsBytes + b,
                      vm_read8(at(JR_FILE) + data_offset + k * kJingleBlockAlign + b));
        // Address and byte count of the AU, then a time stamp whose low word is the frame number.
        const uint32_t info[6] = {at(JR_AU), kAtsBytes + kJingleBlockAlign, 0, k, 0, 0};
        for (uint32_t i = 0; i < 6; i++)
            vm_write32(at(JR_AU_INFO) + 4 * i, info[i]);
        ok = lib(ctx, "cellAdecDecodeAu", {h, at(JR_AU_INFO)}) == 0;
    }
    for (uint32_t k = 0; ok && k < kJingleFrames; k++) {
        uint32_t r = kAdecEmpty;
        // Sleeps only while the answer is empty; an item or any other code ends the polling at
        // once.
        for (int i = 0;
             i < kItemPollsMost && (r = lib(ctx, "cellAdecGetPcmItem", {h, at(JR_ADEC_ITEM)})) == kAdecEmpty;
             i++)
            system_call(ctx, SC_TIMER_USLEEP, {kItemPollUs});
        // Handle C decodes one frame for each item, including the first, whose samples are not
        // compared; skipping it there would put the two decoders a frame apart.
        if (r != 0 || decode_once(ctx, c) != 0) break;
        // The item's address is read first, because the size and the sample address are then
        // loaded through it.
        uint32_t item = vm_read32(at(JR_ADEC_ITEM)), bytes = vm_read32(item + 12), pcm = vm_read32(item + 8);
        uint32_t count = vm_read32(at(JR_SAMPLES));
        // The first AU primes the decoder; every later item is frame k at 16 bits.
        bool same = k > 0 && bytes == count * kJingleChannels * 2;
        for (uint32_t i = 0; same && i < count * kJingleChannels; i++)
            same = vm_read16(pcm + 2 * i) == s16(float_at(at(JR_PCM) + 4 * i));
        // Frame 0 is never counted, so a perfect run gives kJingleFrames - 1.
        matches += same;
        // Comes after the comparison, which reads the samples in place at pcm.
        lib(ctx, "cellAdecGetPcm", {h, 0});
    }
    lib(ctx, "cellAdecEndSeq", {h});
    lib(ctx, "cellAdecClose", {h});
    lib(ctx, "cellAtracDeleteDecoder", {c});
    return matches;
}

} // namespace

void jingle_options(const char* arg) {
    if (std::strcmp(arg, "jingle") == 0) g_jingle = true;
    // The rollback option turns the jingle on as well, so it works alone.
    if (std::strcmp(arg, "jingle_rollback") == 0) g_jingle = g_rollback = true;
}

void title_jingle(PpuContext* ctx) {
    if (!g_jingle) return;
    uint32_t fd = open_file(ctx, kJinglePath);
    uint32_t size = 0;
    if (fd != 0xFFFFFFFF) {
        size = read_at(ctx, fd, 0, at(JR_FILE), kFileRoom);
        lib(ctx, "cellFsClose", {fd});
    }
    // The frames fill the end of the file, so what precedes them is the header. With a size of 0
    // the subtraction wraps, but the value is then not used.
    const uint32_t data_offset = size - kJingleFrames * kJingleBlockAlign;
    // The in-memory run finishes before the streamed one starts; both decode into JR_PCM.
    Played a = play_in_memory(ctx, size), b = play_streamed(ctx);
    uint32_t matches = size ? adec_matches(ctx, data_offset) : 0;
    // Two failed runs could both hold zero samples and equal hashes, so both ok flags are required
    // too.
    const bool same = a.ok && b.ok && a.samples == b.samples && a.hash == b.hash;
    char line[160];
    // The peak is printed in thousandths: 0.5 shows as 500/1000.
    std::snprintf(
        line, sizeof line,
        "Lantern Clash: jingle %u samples, peak %u/1000, streamed %s in memory, adec %u frames match\n",
        a.samples, static_cast<uint32_t>(a.peak * 1000.0f), same ? "=" : "!=", matches);
    console_print(ctx, line);
}

} // namespace title
