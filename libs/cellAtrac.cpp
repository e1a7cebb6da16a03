/*
 * Turns an ATRAC3plus RIFF file in guest memory into interleaved big-endian float PCM, at most one
 * codec frame a call. atrac_set_data parses the header and claims a slot, atrac_create_decoder
 * adds the codec, and atrac_decode then moves the slot's sample position towards the end or a loop
 * point. A file wholly in the buffer is read in place; a partial one is gathered in a host copy
 * that grows as more of it arrives. Slot positions count from the start of the decoded data, while
 * the position getters and the seek count from first_sample. One table lock guards the slots, and
 * helpers that take a slot expect it to be held.
 */
#include "libs/cellAtrac.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "libs/cellAtrac_slot.h"
#include "src/core/memory/hle_store.h"
#include "src/core/memory/vm.h"
#include "src/core/process/env.h"

namespace {

// 12 bytes cover the RIFF tag, its size and the WAVE tag; 20 add one 8-byte chunk header. A set-up
// with fewer than kExamineQuiet bytes that fails the check is reported as too short, without a log
// line.
constexpr uint32_t kRiffMin = 12, kHeaderMin = 20, kExamineQuiet = 1024;
constexpr uint32_t kFmtSpan = 48, kFmtMinSize = 40, kExtensible = 0xFFFE;
// The spans count from the chunk's start, so they include its 8-byte header: 68 is 8 + 60, where
// 60 holds the smpl fields and one loop record.
constexpr uint32_t kFactSpan = 16, kFactBaseSpan = 20, kSmplSpan = 68, kSmplMinSize = 60;
constexpr uint8_t kSubformat[16] = {0xBF, 0xAA, 0x23, 0xE9, 0x58, 0xCB, 0x71, 0x44,
                                    0xA1, 0x19, 0xFF, 0xFA, 0x01, 0xE4, 0xCE, 0x62};
constexpr uint32_t kBitrateScale = 384000, kBitrateDiv = 2048000;
// Positions are stored as int32_t, so the header check refuses a file whose samples would pass
// this.
constexpr int64_t kMostSamples = 0x7FFFFFFF;

EnvSwitch g_trace{"ATRAC_TRACE", ENV_SET};
EnvSwitch g_mute{"ATRAC_MUTE", ENV_SET};

uint32_t le32(const uint8_t* p) {
    // The top byte is widened to unsigned before the shift; as a plain int, a byte of 0x80 or more
    // would be shifted into the sign bit.
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// Gives back what the slot owns, then zeroes it; a zero handle is what marks a slot free. The
// clearing must come last because it wipes the pointers being released. `source` is not freed, as
// it points either into guest memory or at `copy`.
void free_slot(AtracHandleSlot& s) {
    if (s.decoder) atrac3p_ops()->release(s.decoder);
    atrac_close_archive(s);
    std::free(s.copy);
    std::memset(static_cast<void*>(&s), 0, sizeof s);
}

// Negative results are states and the others count whole blocks still to decode. In the half-way
// mode, with data_offset 100, block_align 200, next_frame 3 and 1500 bytes on hand, need is 700
// and the answer is (1500 - 700) / 200 = 4.
int32_t remain_frames(const AtracHandleSlot& s) {
    if (!atrac_copy_mode(s)) return ATRAC_REMAIN_ON_MEMORY;
    if (s.on_hand >= s.total_bytes)
        return s.header.loop_start >= 0 && s.loop_count != 0 ? ATRAC_REMAIN_LOOPING : ATRAC_REMAIN_ALL_IN;
    uint64_t need = s.header.data_offset + uint64_t(s.next_frame) * s.header.block_align;
    // The comparison comes first because the subtraction is unsigned and would wrap when the
    // decoder is already past the bytes on hand.
    if (s.half_way)
        return need >= s.on_hand ? 0 : static_cast<int32_t>((s.on_hand - need) / s.header.block_align);
    return static_cast<int32_t>(atrac_stream_fill(s) / s.header.block_align);
}

// The bytes up to the end of `frame` are on hand (after an archive read in the copy modes).
bool frame_on_hand(AtracHandleSlot& s, int32_t frame) {
    if (!atrac_copy_mode(s)) return true;
    uint64_t end = uint64_t(frame + 1) * s.header.block_align + s.header.data_offset;
    // An archive read may fall short of the target, so on_hand is tested again afterwards instead
    // of assuming success.
    if (s.archive && s.on_hand < end) atrac_archive_read(s, end);
    return s.on_hand >= end;
}

// Leaves the PCM of `frame` in s.pcm, decoding in order from next_frame so the codec's state
// follows the stream. A forward jump therefore decodes the frames between as well, each
// overwriting the last.
void decode_into_pcm(AtracHandleSlot& s, int32_t frame) {
    const Atrac3pOps* ops = atrac3p_ops();
    if (frame < s.next_frame) {
        // Going back needs a reset, since the codec only runs forward. It restarts one frame early
        // so that the target is decoded with its predecessor's state: for frame 5, frame 4 is
        // decoded first and its output is overwritten.
        ops->reset(s.decoder);
        s.next_frame = frame <= 1 ? 0 : frame - 1;
    }
    for (int32_t f = s.next_frame; f <= frame; f++) {
        uint64_t at = s.header.data_offset + uint64_t(f) * s.header.block_align;
        uint32_t samples = 0;
        int r = -1;
        // In the copy modes the limit is on_hand, because the copy is allocated at full file size
        // and its tail is not filled yet. A frame beyond the limit keeps r at -1 and takes the
        // failure path below.
        if (at + s.header.block_align <= (atrac_copy_mode(s) ? s.on_hand : s.total_bytes))
            r = ops->decode(s.decoder, s.pcm[0], s.pcm[1], &samples, s.source + at, s.header.block_align);
        // A bad or short frame becomes silence and is counted, so playback keeps its timing
        // instead of stopping with an error.
        if (r < 0 || samples != ATRAC3P_FRAME_SAMPLES) {
            std::memset(s.pcm, 0, sizeof s.pcm);
            s.bad_frames++;
            if (g_trace.on())
                std::fprintf(stderr, "[cellAtrac] handle=0x%08X: frame %d (file @0x%llX) did not decode\n",
                             s.handle, f, static_cast<unsigned long long>(at));
        }
    }
    s.next_frame = frame + 1;
    s.buffered_frame = frame;
}

// Interleaves the channels as raw 32-bit words; memcpy keeps the float bits unchanged. The caller
// must keep from + count within one frame, which also bounds `words`. Muting replaces only the
// stored samples, so decoding and positions go on as usual.
void store_pcm(const AtracHandleSlot& s, uint32_t pcm, uint32_t from, uint32_t count) {
    const uint32_t ch = s.header.channels;
    uint32_t words[2 * ATRAC3P_FRAME_SAMPLES];
    if (g_mute.on()) {
        std::memset(words, 0, sizeof words);
    } else if (ch == 2) {
        for (uint32_t i = 0; i < count; i++) {
            std::memcpy(&words[2 * i], &s.pcm[0][from + i], 4);
            std::memcpy(&words[2 * i + 1], &s.pcm[1][from + i], 4);
        }
    } else {
        std::memcpy(words, &s.pcm[0][from], 4 * count);
    }
    // One run: the steps of hle_store_be32 for every word, one coherency test per line.
    hle_store_be32_run(pcm, words, count * ch);
}

const char* mode_text(const AtracHandleSlot& s) {
    if (!atrac_copy_mode(s)) return "all data on memory";
    return s.half_way ? "half-way buffer" : "streaming";
}

} // namespace

// The table has static storage, so it starts zeroed and its slots start free.
AtracTable& atrac_table() {
    static AtracTable t;
    return t;
}

AtracHandleSlot* atrac_find(uint32_t handle) {
    // Free slots hold handle 0, so without this test a zero handle would match the first free
    // slot.
    if (!handle) return nullptr;
    for (AtracHandleSlot& s : atrac_table().slot)
        if (s.handle == handle) return &s;
    return nullptr;
}

// The sum is formed in 64 bits so that it cannot wrap for 32-bit inputs: 0xFFFFFFF0 + 0x20 gives
// 0x100000010 and fails. A range ending exactly at the top of guest memory passes.
bool atrac_guest_range(uint64_t address, uint64_t bytes) {
    return address != 0 && address + bytes <= vm_guest_top();
}

void atrac_out(uint32_t address, uint32_t value) {
    if (atrac_guest_range(address, 4)) hle_store_be32(address, value);
}

// Walks the RIFF chunks up to the data chunk and converts their fields to sample positions. `out`
// is filled with zeros and loop points of -1 first, so a refused file leaves no half-parsed values
// there. The audio itself need not lie within the n bytes; only the data chunk's header must.
uint32_t atrac_check_file(const uint8_t* p, uint32_t n, AtracHeaderInfo* out) {
    AtracHeaderInfo h{};
    h.loop_start = h.loop_end = -1;
    *out = h;
    if (n < kRiffMin || std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "WAVE", 4) != 0)
        return ATRAC_E_UNKNOWN_FORMAT;
    if (n < kHeaderMin) return ATRAC_E_BAD_FILE;
    bool fact = false, smpl = false, data = false;
    uint32_t total_samples = 0, delay = 0, loop_base = 0, loop_begin = 0, loop_end = 0;
    // Offsets in 64 bits: a chunk size near 4 GB must not wrap the walk back into the header.
    uint64_t at = 12;
    while (at + 8 <= n) {
        const uint8_t* c = p + at;
        uint32_t size = le32(c + 4);
        uint64_t payload = at + 8;
        if (!std::memcmp(c, "fmt ", 4)) {
            if (at + kFmtSpan > n || size < kFmtMinSize || le16(c + 8) != kExtensible ||
                std::memcmp(c + 8 + 24, kSubformat, 16) != 0)
                return ATRAC_E_UNKNOWN_FORMAT;
            h.channels = le16(c + 8 + 2);
            // Also the step from one frame to the next, in bytes; it stays 0 if no fmt chunk comes
            // before the data, which the check after the walk catches.
            h.block_align = le16(c + 8 + 12);
        } else if (!std::memcmp(c, "fact", 4) && size >= 8 && at + kFactSpan <= n) {
            fact = true;
            total_samples = le32(c + 8);
            delay = le32(c + 12);
            // The third fact word is optional; without it the loop points are taken as counted
            // from the delay.
            loop_base = size >= 12 && at + kFactBaseSpan <= n ? le32(c + 16) : delay;
        } else if (!std::memcmp(c, "smpl", 4) && size >= kSmplMinSize && at + kSmplSpan <= n &&
                   le32(c + 8 + 28) != 0) {
            // The test above also required a non-zero loop count in the chunk. Only the first loop
            // record is read, with its start at payload offset 44 and its end at 48.
            smpl = true;
            loop_begin = le32(c + 8 + 44);
            loop_end = le32(c + 8 + 48);
        } else if (!std::memcmp(c, "data", 4)) {
            data = true;
            h.data_offset = static_cast<uint32_t>(payload);
            h.data_size = size;
            break;
        }
        at = payload + size;
    }
    // Rejecting a zero block_align here also protects the division that computes the end.
    if (!data || h.block_align == 0 || h.channels == 0 || h.channels >= 3) return ATRAC_E_BAD_FILE;
    // Keeps file offsets within 32 bits, which slot fields such as on_hand and stream_position
    // rely on.
    if (uint64_t(h.data_offset) + h.data_size > 0xFFFFFFFFull) return ATRAC_E_BAD_FILE;
    // Example with 2048 samples a frame: a delay of 2048 gives first = 2048 + 368 = 2416. With 100
    // blocks the data ends at 204800, but a fact total of 200000 ends it earlier, at 202416.
    int64_t first = int64_t(delay) + ATRAC_FIRST_SAMPLE_LEAD;
    int64_t end = int64_t(h.data_size / h.block_align) * ATRAC3P_FRAME_SAMPLES;
    if (fact && int64_t(total_samples) + first < end) end = int64_t(total_samples) + first;
    if (first > kMostSamples || end > kMostSamples) return ATRAC_E_BAD_FILE;
    h.first_sample = static_cast<int32_t>(first);
    h.end_sample = static_cast<int32_t>(end);
    // Loop points move from the smpl chunk's base to the slot's, and the inclusive end becomes
    // exclusive. With base 2048 and first 2416, a loop of 3048 to 5047 becomes [3416, 5416), still
    // 2000 samples. An inconsistent loop is ignored and the file plays without one.
    if (smpl && loop_end >= loop_begin && loop_begin >= loop_base) {
        int64_t ls = int64_t(loop_begin) + first - loop_base;
        int64_t le = std::min<int64_t>(int64_t(loop_end) - loop_base + first + 1, end);
        if (ls > kMostSamples) return ATRAC_E_BAD_FILE;
        h.loop_start = static_cast<int32_t>(ls);
        h.loop_end = static_cast<int32_t>(le);
    }
    *out = h;
    return ATRAC_OK;
}

// Runs its checks before it touches the slot, so a refused set-up leaves a stream already on this
// handle as it was. Only a failed allocation for the copy comes later, and that leaves the slot
// free.
uint32_t atrac_set_data(uint32_t handle, uint32_t buffer, uint32_t read_bytes, uint32_t buffer_bytes,
                        uint32_t work_out) {
    if (!handle || !buffer) return ATRAC_E_PARAM;
    const uint32_t n = std::min(read_bytes, buffer_bytes);
    if (!atrac_guest_range(buffer, n)) return ATRAC_E_PARAM;
    AtracTable& t = atrac_table();
    std::lock_guard<std::mutex> hold(t.lock);
    AtracHandleSlot* s = atrac_find(handle);
    // The handle's own slot is preferred, so one handle never holds two; otherwise the first free
    // one is used, and a full table is a parameter error.
    if (!s)
        for (AtracHandleSlot& f : t.slot)
            if (!f.handle) {
                s = &f;
                break;
            }
    if (!s) return ATRAC_E_PARAM;
    const uint8_t* bytes = vm_base + buffer;
    AtracHeaderInfo h;
    uint32_t r = atrac_check_file(bytes, n, &h);
    if (r) {
        // With so few bytes the header may simply be cut off, so whatever the check found is
        // reported as a short read.
        if (n < kExamineQuiet) return ATRAC_E_READSIZE_SHORT;
        std::fprintf(stderr, "[cellAtrac] SetData: not an ATRAC3plus file (0x%08X)\n", r);
        return r;
    }
    const uint64_t total = uint64_t(h.data_offset) + h.data_size;
    // More bytes claimed than the buffer holds is an error only if the file does not fit: read
    // 5000 into 4000 is refused for a file of 8000 bytes but accepted for one of 3000.
    if (read_bytes > buffer_bytes && buffer_bytes < total) return ATRAC_E_READSIZE_OVER;
    // The copy modes keep the whole buffer as the game's ring: it must lie in guest memory too.
    if (n < total && !atrac_guest_range(buffer, buffer_bytes)) return ATRAC_E_PARAM;
    // A repeated set-up of a running stream keeps the stream's state.
    if (s->handle == handle && s->copy && s->buffer == buffer && s->ring_size == buffer_bytes &&
        s->header.data_offset == h.data_offset && s->header.data_size == h.data_size &&
        s->header.block_align == h.block_align && s->on_hand >= h.data_offset &&
        !std::memcmp(s->copy, bytes, std::min(h.data_offset, n))) {
        // The decoder, position and loop count stay too, so the repeated call does not rewind
        // playback.
        atrac_out(work_out, ATRAC_WORK_SIZE);
        std::fprintf(stderr,
                     "[cellAtrac] SetData handle=0x%08X repeated for the live stream (%u of %llu bytes on "
                     "hand): kept\n",
                     handle, s->on_hand, static_cast<unsigned long long>(s->total_bytes));
        return ATRAC_OK;
    }
    // This drops an existing decoder as well, so atrac_create_decoder must be called again after a
    // fresh set-up.
    free_slot(*s);
    s->handle = handle;
    s->buffer = buffer;
    // With the whole file in the buffer this pointer stays, and frames are read from guest memory
    // at decode time; the game must keep the buffer intact.
    s->source = bytes;
    s->header = h;
    s->position = h.first_sample;
    // -1 means no frame is decoded; the zero left by the clearing would pass for frame 0 being
    // ready.
    s->buffered_frame = -1;
    s->total_bytes = total;
    if (n < total) {
        // Sized for the whole file, not the game's buffer, so that each byte sits at its own file
        // offset and frames are addressed alike in all modes.
        s->copy = static_cast<uint8_t*>(std::malloc(total));
        if (!s->copy) {
            // free_slot has already run, so nothing is owned here and clearing is enough. Without
            // it the handle would stay known with no data behind it.
            std::memset(static_cast<void*>(s), 0, sizeof *s);
            return ATRAC_E_PARAM;
        }
        std::memcpy(s->copy, bytes, n);
        s->source = s->copy;
        s->on_hand = s->stream_position = n;
        s->ring_address = buffer;
        s->ring_size = buffer_bytes;
        s->half_way = buffer_bytes >= total;
        // A ring filled to the brim continues at 0: 65536 bytes read into a 65536-byte buffer give
        // offset 0. The divisor is not 0, since the header check needs bytes in the buffer.
        s->write_offset = s->half_way ? n : n % buffer_bytes;
        atrac_archive_search(*s, bytes, n, 0);
    }
    atrac_out(work_out, ATRAC_WORK_SIZE);
    std::fprintf(stderr,
                 "[cellAtrac] SetData handle=0x%08X ch=%u frames=%u first=%d end=%d loop=[%d,%d) %s (%u of "
                 "%llu bytes, "
                 "buffer %u)\n",
                 handle, h.channels, h.data_size / h.block_align, h.first_sample, h.end_sample, h.loop_start,
                 h.loop_end, mode_text(*s), n, static_cast<unsigned long long>(total), buffer_bytes);
    return ATRAC_OK;
}

uint32_t atrac_create_decoder(uint32_t handle) {
    std::lock_guard<std::mutex> hold(atrac_table().lock);
    AtracHandleSlot* s = atrac_find(handle);
    if (!s) return ATRAC_E_NO_HANDLE;
    if (s->decoder) return ATRAC_E_HAS_DECODER;
    // The codec gets a pointer to a local copy, so nothing it writes there can change the header's
    // block_align.
    uint32_t align = s->header.block_align;
    s->decoder = atrac3p_ops()->create(s->header.channels, &align);
    return s->decoder ? ATRAC_OK : ATRAC_E_PARAM;
}

// Frees the whole slot, not just the decoder: the handle is unknown afterwards and needs a new
// atrac_set_data. It also works on a slot that has no decoder yet.
uint32_t atrac_delete_decoder(uint32_t handle) {
    std::lock_guard<std::mutex> hold(atrac_table().lock);
    AtracHandleSlot* s = atrac_find(handle);
    if (!s) return ATRAC_E_NO_HANDLE;
    if (s->copy || s->bad_frames)
        std::fprintf(
            stderr,
            "[cellAtrac] DeleteDecoder handle=0x%08X: %u bytes streamed in, %u/%llu of the file on hand, %u "
            "re-read bytes differing, %u bad frames, %u adds followed the title, %u dropped, %u found "
            "elsewhere in the file%s\n",
            handle, s->bytes_streamed, s->on_hand, static_cast<unsigned long long>(s->total_bytes),
            s->reread_differing, s->bad_frames, s->adds_followed, s->adds_dropped, s->found_elsewhere,
            s->archive ? ", read from its archive" : "");
    free_slot(*s);
    return ATRAC_OK;
}

// Delivers samples from the current position up to the frame's end, the loop end or the file's
// end, whichever comes first. The position moves only after the PCM is stored, apart from a jump
// to the loop start.
uint32_t atrac_decode(uint32_t handle, uint32_t pcm, uint32_t samples_out, uint32_t finish_out,
                      uint32_t remain_out) {
    std::lock_guard<std::mutex> hold(atrac_table().lock);
    AtracHandleSlot* s = atrac_find(handle);
    if (!s) return ATRAC_E_NO_HANDLE;
    if (!s->decoder) return ATRAC_E_NO_DECODER;
    // Set before the later exits, so a call that fails past this point reports zero samples.
    atrac_out(samples_out, 0);
    const AtracHeaderInfo& h = s->header;
    bool ended;
    int32_t limit = h.end_sample;
    if (h.loop_start < 0) {
        ended = s->position >= h.end_sample;
    } else {
        limit = s->loop_count != 0 ? h.loop_end : h.end_sample;
        ended = false;
        if (s->position >= limit) {
            if (s->loop_count == 0) {
                ended = true;
            } else {
                // Each jump back uses up one count, while a negative count is never lowered and so
                // loops without end.
                s->position = h.loop_start;
                if (s->loop_count > 0) s->loop_count--;
            }
        }
        // Worked out again because the jump may have used the last count: with none left, this
        // final pass runs through loop_end to end_sample.
        limit = s->loop_count != 0 ? h.loop_end : h.end_sample;
    }
    if (ended) {
        atrac_out(finish_out, 1);
        return ATRAC_E_ALL_PLAYED;
    }
    const int32_t frame = s->position / int32_t(ATRAC3P_FRAME_SAMPLES);
    // The position is kept, so the game can add data and call again for the same samples.
    if (!frame_on_hand(*s, frame)) {
        atrac_out(remain_out, static_cast<uint32_t>(remain_frames(*s)));
        return ATRAC_E_NOT_ON_HAND;
    }
    // Example with 2048-sample frames: position 2416 is frame 1 at offset 368, leaving up to 1680
    // samples. The outer max turns a limit behind the position into 0 rather than a huge unsigned
    // count.
    const uint32_t from = static_cast<uint32_t>(s->position) % ATRAC3P_FRAME_SAMPLES;
    const uint32_t count = static_cast<uint32_t>(
        std::max<int64_t>(0, std::min<int64_t>(ATRAC3P_FRAME_SAMPLES - from, int64_t(limit) - s->position)));
    if (!atrac_guest_range(pcm, uint64_t(count) * h.channels * 4)) return ATRAC_E_PARAM;
    // Two calls may need the same frame, such as before and after a short loop's jump; it is then
    // taken from s.pcm without decoding.
    if (frame != s->buffered_frame) decode_into_pcm(*s, frame);
    store_pcm(*s, pcm, from, count);
    s->position += static_cast<int32_t>(count);
    atrac_out(samples_out, count);
    // The finish flag is raised by the call that delivers the last sample; the call after it gets
    // ATRAC_E_ALL_PLAYED. A loop still to be repeated keeps the flag at 0.
    const bool loop_active = h.loop_start >= 0 && s->loop_count != 0;
    atrac_out(finish_out, !loop_active && s->position >= h.end_sample ? 1 : 0);
    atrac_out(remain_out, static_cast<uint32_t>(remain_frames(*s)));
    return ATRAC_OK;
}

uint32_t atrac_get_remain_frame(uint32_t handle, uint32_t out) {
    std::lock_guard<std::mutex> hold(atrac_table().lock);
    AtracHandleSlot* s = atrac_find(handle);
    if (!s) return ATRAC_E_NO_HANDLE;
    atrac_out(out, static_cast<uint32_t>(remain_frames(*s)));
    return ATRAC_OK;
}

namespace {

// The getters take the lock too: a DeleteDecoder racing one would leave it reading a cleared slot.
template <typename F> uint32_t with_slot(uint32_t handle, F f) {
    // std::mutex is not recursive, so `f` must not call a handle function that takes this lock
    // again.
    std::lock_guard<std::mutex> hold(atrac_table().lock);
    AtracHandleSlot* s = atrac_find(handle);
    if (!s) return ATRAC_E_NO_HANDLE;
    return f(*s);
}

} // namespace

uint32_t atrac_get_channel(uint32_t handle, uint32_t out) {
    return with_slot(handle, [&](AtracHandleSlot& s) {
        atrac_out(out, s.header.channels);
        return ATRAC_OK;
    });
}

uint32_t atrac_get_max_sample(uint32_t handle, uint32_t out) {
    return with_slot(handle, [&](AtracHandleSlot&) {
        atrac_out(out, ATRAC3P_FRAME_SAMPLES);
        return ATRAC_OK;
    });
}

// Counts the samples to the next frame boundary: 1680 at position 2416 with 2048-sample frames,
// and a full frame when already on a boundary.
uint32_t atrac_get_next_sample(uint32_t handle, uint32_t out) {
    return with_slot(handle, [&](AtracHandleSlot& s) {
        atrac_out(out, ATRAC3P_FRAME_SAMPLES - static_cast<uint32_t>(s.position) % ATRAC3P_FRAME_SAMPLES);
        return ATRAC_OK;
    });
}

uint32_t atrac_get_sound_info(uint32_t handle, uint32_t end_out, uint32_t loop_start_out,
                              uint32_t loop_end_out) {
    return with_slot(handle, [&](AtracHandleSlot& s) {
        const AtracHeaderInfo& h = s.header;
        // Ends are reported inclusive and relative to first_sample: first 2416 and end 202416 give
        // 199999, and the loop [3416, 5416) gives 1000 and 2999. Without a loop both loop words
        // are 0xFFFFFFFF.
        atrac_out(end_out, static_cast<uint32_t>(h.end_sample - h.first_sample - 1));
        atrac_out(loop_start_out,
                  static_cast<uint32_t>(h.loop_start >= 0 ? h.loop_start - h.first_sample : -1));
        atrac_out(loop_end_out,
                  static_cast<uint32_t>(h.loop_end >= 0 ? h.loop_end - h.first_sample - 1 : -1));
        return ATRAC_OK;
    });
}

uint32_t atrac_get_next_decode_position(uint32_t handle, uint32_t out) {
    return with_slot(handle, [&](AtracHandleSlot& s) {
        if (s.position >= s.header.end_sample) return ATRAC_E_ALL_PLAYED;
        atrac_out(out, static_cast<uint32_t>(s.position - s.header.first_sample));
        return ATRAC_OK;
    });
}

uint32_t atrac_get_bitrate(uint32_t handle, uint32_t out) {
    return with_slot(handle, [&](AtracHandleSlot& s) {
        // The product is taken in 64 bits before dividing, as it can pass 32; a block_align of
        // 1024 gives 192.
        atrac_out(out, static_cast<uint32_t>(uint64_t(s.header.block_align) * kBitrateScale / kBitrateDiv));
        return ATRAC_OK;
    });
}

uint32_t atrac_get_loop_info(uint32_t handle, uint32_t count_out, uint32_t status_out) {
    return with_slot(handle, [&](AtracHandleSlot& s) {
        atrac_out(count_out, static_cast<uint32_t>(s.loop_count));
        // Tells that the file has a loop, even when the current count is 0.
        atrac_out(status_out, s.header.loop_start >= 0 ? 1 : 0);
        return ATRAC_OK;
    });
}

uint32_t atrac_set_loop_num(uint32_t handle, int32_t count) {
    return with_slot(handle, [&](AtracHandleSlot& s) {
        // A count of 0 is accepted for files without a loop, since it asks for no repeat.
        if (count != 0 && s.header.loop_start < 0) return ATRAC_E_NO_LOOP;
        s.loop_count = count;
        return ATRAC_OK;
    });
}

uint32_t atrac_reset_play_position(uint32_t handle, int32_t sample) {
    return with_slot(handle, [&](AtracHandleSlot& s) {
        // `sample` counts from first_sample and may be negative down to its start: with
        // first_sample 2416, -2416 reaches position 0.
        int64_t target = int64_t(sample) + s.header.first_sample;
        if (target >= s.header.end_sample || target < 0) return ATRAC_E_BAD_POSITION;
        if (!frame_on_hand(s, static_cast<int32_t>(target / ATRAC3P_FRAME_SAMPLES)))
            return ATRAC_E_BAD_POSITION;
        // Only the position changes. The next atrac_decode notices a different frame and lets
        // decode_into_pcm reset or run the codec as needed.
        s.position = static_cast<int32_t>(target);
        return ATRAC_OK;
    });
}

uint32_t atrac_known_handle(uint32_t handle) {
    return with_slot(handle, [](AtracHandleSlot&) { return ATRAC_OK; });
}

// The values are assigned by position, so their order must match the fields of AtracSlotStats.
bool atrac_slot_stats(uint32_t handle, AtracSlotStats* out) {
    std::lock_guard<std::mutex> hold(atrac_table().lock);
    AtracHandleSlot* s = atrac_find(handle);
    if (!s) return false;
    *out = {s->bytes_streamed,  s->reread_differing, s->bad_frames,  s->adds_followed,  s->adds_dropped,
            s->found_elsewhere, s->on_hand,          s->total_bytes, s->failed_matches, s->archive != nullptr,
            s->archive_base,    s->stream_position,  s->write_offset};
    return true;
}

void atrac_reset_all() {
    std::lock_guard<std::mutex> hold(atrac_table().lock);
    for (AtracHandleSlot& s : atrac_table().slot)
        free_slot(s);
}
