/*
 * Queues access units from guest calls to one thread per handle and returns the PCM through items
 * in guest work memory. An item goes from free to decoding to ready and back: adec_decode_au
 * claims it and queues a command, run_decode fills it and lists it as ready, adec_get_pcm empties
 * and frees it. One mutex and one condition variable cover the queues and item states of all
 * handles, while decoding and guest callbacks run with the mutex released. A sequence must be
 * started before access units are accepted.
 */
#include "libs/cellAdec.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "host/thread.h"
#include "media/atrac3p.h"
#include "src/core/calls/guest_call.h"
#include "src/core/memory/hle_store.h"
#include "src/core/memory/vm.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"
#include "src/core/sched/sched.h"

namespace {

enum AdecCommandType : uint32_t { CMD_DECODE, CMD_START, CMD_END, CMD_CLOSE };
enum AdecItemState : uint32_t { ITEM_FREE, ITEM_DECODING, ITEM_READY };

constexpr uint32_t kThreadStack = 1u << 20;
constexpr uint32_t kQueryMemory = 0x70000;
// The attribute offset is relative to the attribute area: 84 - 64 = 20, so the silent path's size
// word lands 84 bytes into the item.
constexpr uint32_t kSilentBytes = 8192, kSilentAttrWord = 84 - ADEC_ITEM_ATTR, kSilentAttrBytes = 60;
constexpr uint32_t kAtsHeader = 8, kAtsMagic0 = 0x0F, kAtsMagic1 = 0xD0;
constexpr uint32_t kStatsMs = 5000, kFrameLineEvery = 1000;
// Together these bound the wait in adec_close to about two seconds (200 waits of at most 10 ms).
constexpr int kCloseWaits = 200, kCloseWaitMs = 10;
constexpr int kNoAtsSaid = 4, kSilentSaid = 4, kFailSaid = 8, kBusySaid = 8;
constexpr uint32_t kParamBytes = 26;

// One queued job. For CMD_DECODE of an ATRAC stream, au is a malloc'd copy owned by the queue
// until run_decode or discard_commands frees it; for other commands it is null.
struct Command {
    uint32_t type;
    uint32_t item;
    uint8_t* au;
    uint32_t size;
};

struct StreamParams {
    uint32_t sample_rate, channel_config, output_channels, frame_bytes, bit_width, ats_header;
};
// In field order: 48000 Hz, channel config 2, output channels 0 (follow the stream), 384-byte
// frames, width code 0x84 (neither 2, 3 nor 4, so adec_convert writes floats), no ATS header.
constexpr StreamParams kDefaults = {48000, 2, 0, 384, 0x84, 0};

struct AdecHandle {
    uint32_t open, closed, busy, index, codec, callback, callback_arg, work_base, stride, capacity, sequence;
    StreamParams params;
    uint32_t first_frame;
    uint32_t opening; // counts Opens: a thread that outlived a Close finds a new number and keeps out
    Atrac3pDecoder* decoder;
    uint32_t decoder_channels, decoder_frame_bytes;
    float* plane0;
    float* plane1;
    Command commands[ADEC_COMMANDS];
    // Ring of pending commands: head is the oldest entry and count the number waiting.
    uint32_t head, count;
    uint32_t item_state[ADEC_ITEMS], item_handed_out[ADEC_ITEMS], item_size[ADEC_ITEMS];
    // Ring of item numbers in the order they were finished, which is the order the guest receives
    // them.
    uint32_t ready[ADEC_ITEMS], ready_head, ready_count;
    bool thread;
    std::thread::id thread_id;
    uint32_t aus, pcm_frames, taken, busy_returns, item_polls;
    uint64_t opened_at, last_stats_at;
};

// The condition variable is shared by the handle threads, adec_close and adec_wait_idle, so wakers
// use notify_all; notify_one could wake a waiter whose condition is still false.
struct AdecTable {
    std::mutex lock;
    std::condition_variable wake;
    AdecHandle handle[ADEC_HANDLES];
};

// Never destroyed: the handles' threads wait on its condition variable for the life of the process,
// and destroying it at exit would wait for them.
AdecTable& table() {
    static AdecTable* t = new AdecTable(); // value-initialised: the handles start zeroed
    return *t;
}

std::atomic<int> g_no_ats, g_silent, g_fail, g_busy;

// A steady clock, so that a change of the system time can't disturb the rates and intervals.
uint64_t now_ms() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// The sum is taken in 64 bits: 0xFFFFFFF0 + 0x20 gives 0x100000010 and fails the test, where 32
// bits would wrap to 0x10 and pass.
bool in_guest(uint64_t a, uint64_t n) {
    return a != 0 && a + n <= vm_guest_top();
}

bool is_atrac(uint32_t codec) {
    return adec_codec_info(codec).atrac;
}

// Call with the table lock held. Null covers a number out of range, a slot not opened yet and a
// closed one, which callers report as ADEC_E_ARG.
AdecHandle* open_handle(uint32_t h) {
    if (h >= ADEC_HANDLES) return nullptr;
    AdecHandle& a = table().handle[h];
    return a.open && !a.closed ? &a : nullptr;
}

// Call with the lock held. On a full ring nothing is stored and the caller still owns c.au. The
// slot wraps: head 66 with 3 waiting writes to 69 % 68 = 1.
bool push(AdecHandle& h, const Command& c) {
    if (h.count >= ADEC_COMMANDS) return false;
    h.commands[(h.head + h.count) % ADEC_COMMANDS] = c;
    h.count++;
    return true;
}

void print_stats(AdecHandle& h) {
    std::fprintf(
        stderr, "[cellAdec] handle %u: %u AUs, %u PCM frames, %u taken, %d ready, %u BUSY, %u item polls\n",
        h.index, h.aus, h.pcm_frames, h.taken, static_cast<int>(h.ready_count), h.busy_returns, h.item_polls);
}

// Driven by guest calls and not by a timer, so an idle handle prints nothing.
void stats_if_due(AdecHandle& h) {
    uint64_t t = now_ms();
    if (t - h.last_stats_at < kStatsMs) return;
    h.last_stats_at = t;
    print_stats(h);
}

// Frame bytes an AU's ATS header names, 0 without one.
uint32_t ats_frame_bytes(const uint8_t* au, uint32_t size) {
    if (size < kAtsHeader || au[0] != kAtsMagic0 || au[1] != kAtsMagic1) return 0;
    // The low two bits of byte 2 and all of byte 3 form a ten-bit count of 8-byte units, less one:
    // 0 and 0x2F give 47 * 8 + 8 = 384. The range is 8 to 8192.
    return ((au[2] & 3u) * 256 + au[3]) * 8 + 8;
}

// ---- The handle's thread ----

struct DecodeResult {
    uint32_t size;
    uint32_t attr[3];
    bool atrac_attr;
};

// True while the opening the thread works for is the handle's current one: checked under the lock
// before every write into work memory and every callback.
bool still_ours(const AdecHandle& h, uint32_t opening) {
    return h.opening == opening && h.open && !h.closed;
}

void dump_frame(const float* p0, const float* p1, uint32_t n) {
    // Opened once, on the first dumped frame, and shared by all handles. An unset or empty
    // variable or a failed open leaves it null, which turns dumping off for the rest of the run.
    static std::FILE* dump = [] {
        const char* name = env_get("PS3_ADEC_DUMP");
        return name && *name ? std::fopen(name, "ab") : nullptr;
    }();
    if (!dump) return;
    auto s = [](float x) -> int16_t {
        return x >= 1.0f ? 32767 : x <= -1.0f ? -32767 : static_cast<int16_t>(x * 32767.0f);
    };
    std::vector<uint8_t> out(size_t{n} * 4);
    for (uint32_t i = 0; i < n; i++) {
        // Raw little-endian 16-bit stereo; a mono stream repeats its one channel on both sides.
        int16_t l = s(p0[i]), r = s(p1 ? p1[i] : p0[i]);
        out[4 * i] = static_cast<uint8_t>(l);
        out[4 * i + 1] = static_cast<uint8_t>(l >> 8);
        out[4 * i + 2] = static_cast<uint8_t>(r);
        out[4 * i + 3] = static_cast<uint8_t>(r >> 8);
    }
    std::fwrite(out.data(), 1, out.size(), dump);
    std::fflush(dump);
}

// Decodes one access unit into pcm without the lock. p is the caller's copy, and changes made to
// it here reach the handle when run_decode writes them back. A result of size 0 still becomes a
// ready item, so each access unit keeps its own item.
DecodeResult decode_atrac(AdecHandle& h, StreamParams& p, const uint8_t* au, uint32_t len,
                          std::vector<uint8_t>& pcm) {
    DecodeResult r{};
    r.atrac_attr = true;
    if (p.ats_header) {
        if (len < kAtsHeader || au[0] != kAtsMagic0 || au[1] != kAtsMagic1) {
            if (report_turn(g_no_ats, kNoAtsSaid))
                std::fprintf(stderr, "[cellAdec] ATRACX AU without ATS header (%02X%02X)\n",
                             len > 0 ? au[0] : 0, len > 1 ? au[1] : 0);
            // No attributes are valid here, so run_decode leaves the item's attribute words as
            // they were.
            r.atrac_attr = false;
            return r;
        }
        // Only the opening frame of a sequence sets the stream layout; later headers are just
        // skipped. Bytes 0x28 0x5C mean rate code 1 (44100 Hz), channel config 2 and 92 * 8 + 8 =
        // 744 bytes. Other rate codes keep the rate already set.
        if (h.first_frame) {
            uint32_t b2 = au[2], b3 = au[3];
            p.channel_config = (b2 >> 2) & 7;
            p.frame_bytes = ((b2 & 3) * 256 + b3) * 8 + 8;
            if (b2 >> 5 == 1) p.sample_rate = 44100;
            if (b2 >> 5 == 2) p.sample_rate = 48000;
        }
        au += kAtsHeader;
        len -= kAtsHeader;
    }
    // Configs below 5 equal the channel count; from 5 up the count is one more, so config 5 means
    // 6 channels.
    const uint32_t dec_ch = p.channel_config < 5 ? p.channel_config : p.channel_config + 1;
    const uint32_t out_ch = p.output_channels ? p.output_channels : dec_ch;
    const uint32_t bps = p.bit_width == 2 ? 2 : 4;
    // Computed in 64 bits because the output channel count comes from the guest and could
    // overflow. Two float channels need 2 * 2048 * 4 = 0x4000 bytes, exactly an ATRAC item's
    // capacity.
    uint64_t size = uint64_t(out_ch) * ATRAC3P_FRAME_SAMPLES * bps;
    r.attr[0] = p.sample_rate;
    r.attr[1] = p.channel_config;
    r.attr[2] = p.frame_bytes;
    // This test also keeps the later conversion inside both pcm and the guest item.
    if ((dec_ch != 1 && dec_ch != 2) || size > h.capacity) {
        if (report_turn(g_silent, kSilentSaid))
            std::fprintf(stderr, "[cellAdec] ATRACX %u-channel streams are not decoded (silence)\n", dec_ch);
        // Three 16-bit channels give 12288 bytes of silence; six give 24576, more than the item
        // holds, so the size becomes 0.
        r.size = size > h.capacity ? 0 : static_cast<uint32_t>(size);
        std::memset(pcm.data(), 0, r.size);
        return r;
    }
    const Atrac3pOps* ops = atrac3p_ops();
    // The decoder is kept across sequences and openings, and rebuilt only when the channel count
    // or frame size differs from what it was created with.
    if (!h.decoder || h.decoder_channels != dec_ch || h.decoder_frame_bytes != p.frame_bytes) {
        if (h.decoder) ops->release(h.decoder);
        // A separate copy is passed by pointer, so the size recorded for the next comparison is
        // the one the stream asked for.
        uint32_t align = p.frame_bytes;
        h.decoder = ops->create(dec_ch, &align);
        h.decoder_channels = dec_ch;
        h.decoder_frame_bytes = p.frame_bytes;
        if (!h.decoder) {
            std::fprintf(stderr, "[cellAdec] ATRAC3plus decoder init failed (%u ch, %u bytes)\n", dec_ch,
                         p.frame_bytes);
            // The decoder stays null and first_frame stays set, so the next access unit tries
            // again and still counts as the first.
            return r;
        }
    }
    uint32_t samples = 0;
    int d = ops->decode(h.decoder, h.plane0, h.plane1, &samples, au, std::min(len, p.frame_bytes));
    // Read before the flag is cleared. A failed first frame clears it too, so the frame after a
    // failure is output and not treated as priming.
    const bool priming = h.first_frame != 0;
    h.first_frame = 0;
    if (d < 0 || samples == 0) {
        if (report_turn(g_fail, kFailSaid))
            std::fprintf(stderr, "[cellAdec] ATRAC3plus frame decode failed (%d)\n", d);
        // A failed frame becomes a full frame of silence, which keeps the length of the output in
        // step with the input.
        r.size = static_cast<uint32_t>(size);
        std::memset(pcm.data(), 0, r.size);
        return r;
    }
    if (priming) return r; // the first frame of a sequence primes the decoder
    // The planes have room for two frames, but size was checked against the item for one, so the
    // count is capped.
    const uint32_t n = std::min(samples, ATRAC3P_FRAME_SAMPLES);
    const float* p1 = dec_ch == 1 ? nullptr : h.plane1;
    r.size = adec_convert(h.plane0, p1, n, out_ch, p.bit_width, pcm.data());
    dump_frame(h.plane0, p1, n);
    return r;
}

void callback(const AdecHandle& h, uint32_t type, uint32_t data) {
    // The table lock must be released before this: the guest may call back into this library, and
    // the mutex is not recursive.
    if (h.callback) guest_call(h.callback, h.index, type, data, h.callback_arg, 0, 0, 0, 0);
}

// Runs one decode command; the lock is not held on entry or exit.
void run_decode(AdecHandle& h, const Command& c, uint32_t opening, StreamParams p,
                std::vector<uint8_t>& pcm) {
    AdecTable& t = table();
    const uint32_t item = c.item;
    DecodeResult r{};
    if (!is_atrac(h.codec)) {
        // Nothing is decoded for other codecs; c.au is null here, and the free below accepts that.
        r.size = kSilentBytes;
        std::memset(pcm.data(), 0, kSilentBytes);
    } else {
        r = decode_atrac(h, p, c.au, c.size, pcm);
    }
    // The queue's copy ends its life here, whether or not the handle is still open.
    std::free(c.au);
    std::unique_lock<std::mutex> lk(t.lock);
    // The next command starts from h.params, so the layout read from the first header must be
    // stored for the frames after it. adec_decode_au also uses the frame size to decide how much
    // to copy.
    if (is_atrac(h.codec) && p.ats_header) {
        h.params.channel_config = p.channel_config;
        h.params.frame_bytes = p.frame_bytes;
        h.params.sample_rate = p.sample_rate;
    }
    // Layout of an item: five header words at 0, the access unit info at 24, attributes at 64 and
    // PCM at 256.
    const uint32_t j = h.work_base + item * h.stride;
    if (still_ours(h, opening)) {
        if (!is_atrac(h.codec)) {
            std::memset(vm_base + j + ADEC_ITEM_ATTR, 0, kSilentAttrBytes);
            hle_store_be32(j + ADEC_ITEM_ATTR + kSilentAttrWord, kSilentBytes);
        } else if (r.atrac_attr) {
            for (uint32_t k = 0; k < 3; k++)
                hle_store_be32(j + ADEC_ITEM_ATTR + 4 * k, r.attr[k]);
        }
        std::memcpy(vm_base + j + ADEC_ITEM_HEADER, pcm.data(), r.size);
        // Item number, zero, PCM address, PCM size and attribute address. They fill 20 bytes and
        // so stop short of the access unit info at 24.
        const uint32_t header[5] = {item, 0, j + ADEC_ITEM_HEADER, r.size, j + ADEC_ITEM_ATTR};
        for (uint32_t k = 0; k < 5; k++)
            hle_store_be32(j + 4 * k, header[k]);
        // Kept on the host as well, because the guest can overwrite the header in its own memory.
        h.item_size[item] = r.size;
    }
    bool call = still_ours(h, opening);
    lk.unlock();
    // Sent before the item is listed as ready, so a guest that asks for PCM inside this callback
    // doesn't find this frame yet.
    if (call) callback(h, ADEC_MSG_AU_DONE, j + ADEC_ITEM_AU_INFO);
    lk.lock();
    call = false;
    uint32_t frames = 0;
    // Checked again because the guest may have closed the handle while the lock was released.
    if (still_ours(h, opening) && h.item_state[item] == ITEM_DECODING) {
        h.item_state[item] = ITEM_READY;
        h.item_handed_out[item] = 0;
        h.ready[(h.ready_head + h.ready_count) % ADEC_ITEMS] = item;
        h.ready_count++;
        // frames stays 0 when the item wasn't listed, which suppresses the progress line below.
        frames = ++h.pcm_frames;
    }
    call = still_ours(h, opening);
    const uint64_t ms = now_ms() - h.opened_at;
    const uint32_t rate = h.params.sample_rate, cc = h.params.channel_config;
    lk.unlock();
    if (frames == 1 || (frames && frames % kFrameLineEvery == 0))
        std::fprintf(stderr,
                     "[cellAdec] handle %u: PCM frame #%u (%u bytes, %u Hz, ch cfg %u)%s%.1f frames/s\n",
                     h.index, frames, r.size, rate, cc, ms ? ", " : "", ms ? frames * 1000.0 / ms : 0.0);
    // Sent after the item is in the ready ring, so the guest can fetch it from within the
    // callback. Items of size 0 are announced as well.
    if (call) callback(h, ADEC_MSG_PCM_OUT, 0);
}

// One detached thread per slot that loops for the life of the process and serves each later
// opening of that slot. It takes one command at a time, so messages follow the order in which
// commands were queued.
void adec_thread(void* arg) {
    const uint32_t index = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
    sched_apply_thread_policy(SCHED_ROLE_DECODER, 0, "adec");
    AdecTable& t = table();
    AdecHandle& h = t.handle[index];
    // Sized for the largest item capacity, 0x4000 bytes; the 8192 bytes of silence fit too.
    std::vector<uint8_t> pcm(0x4000);
    std::unique_lock<std::mutex> lk(t.lock);
    // Lets adec_close recognise a call made from one of this thread's own callbacks.
    h.thread_id = std::this_thread::get_id();
    for (;;) {
        t.wake.wait(lk, [&] { return h.open && h.count > 0; });
        Command c = h.commands[h.head];
        h.head = (h.head + 1) % ADEC_COMMANDS;
        h.count--;
        // Stays set through the callbacks. adec_open skips a busy slot, which is what lets this
        // thread use the decoder, planes and callback fields without the lock.
        h.busy = 1;
        const uint32_t opening = h.opening;
        // A snapshot taken under the lock, so a StartSeq during the decode can't change the layout
        // halfway through a frame.
        const StreamParams p = h.params;
        lk.unlock();
        switch (c.type) {
        case CMD_START:
            // Clears what the decoder carries over from the previous sequence. With no decoder
            // yet, the first frame creates one.
            if (h.decoder) atrac3p_ops()->reset(h.decoder);
            h.first_frame = 1;
            break;
        // Queued behind the sequence's access units, so this message comes after their PCM
        // messages.
        case CMD_END: {
            lk.lock();
            bool call = still_ours(h, opening);
            uint32_t aus = h.aus, frames = h.pcm_frames, taken = h.taken;
            lk.unlock();
            std::fprintf(stderr, "[cellAdec] handle %u: sequence done, %u AUs -> %u PCM frames, %u taken\n",
                         index, aus, frames, taken);
            if (call) callback(h, ADEC_MSG_SEQ_DONE, 0);
            break;
        }
        case CMD_DECODE:
            run_decode(h, c, opening, p, pcm);
            break;
        // CMD_CLOSE ends up here: it has no work of its own, and taking it off the ring is what
        // adec_close waits for.
        default:
            break;
        }
        lk.lock();
        h.busy = 0;
        t.wake.notify_all();
    }
}

// Frees the copies held by pending commands. Their items stay in the decoding state, which is fine
// because adec_close ends the handle and adec_open zeroes it.
void discard_commands(AdecHandle& h) {
    for (uint32_t k = 0; k < h.count; k++)
        std::free(h.commands[(h.head + k) % ADEC_COMMANDS].au);
    h.head = h.count = 0;
}

} // namespace

AdecCodecInfo adec_codec_info(uint32_t codec) {
    // The work size is 64 items plus 128 bytes for alignment: 64 * 0x4100 + 0x80 = 0x104080, and
    // 64 * 0x2100 + 0x80 = 0x84080. Each stride is the capacity plus the 256-byte header.
    const bool big = codec == ADEC_CODEC_ATRAC3P || (codec >= 13 && codec <= 15);
    return big ? AdecCodecInfo{0x104080, 0x4000, 0x4100, true}
               : AdecCodecInfo{0x84080, 0x2000, 0x2100, false};
}

uint32_t adec_query_attr(uint32_t type, uint32_t attr) {
    if (!in_guest(type, 4) || !in_guest(attr, 12)) return ADEC_E_ARG;
    // The same figure adec_open demands as a minimum, so a guest that allocates what it is told
    // here passes that check.
    hle_store_be32(attr, adec_codec_info(vm_read32(type)).work);
    hle_store_be32(attr + 4, kQueryMemory);
    hle_store_be32(attr + 8, 0);
    return 0;
}

uint32_t adec_open(uint32_t type, uint32_t resource, uint32_t cb, uint32_t handle_out) {
    if (!in_guest(type, 4) || !in_guest(resource, 8) || !in_guest(handle_out, 4)) return ADEC_E_ARG;
    const uint32_t codec = vm_read32(type);
    const uint32_t total = vm_read32(resource), start = vm_read32(resource + 4);
    const AdecCodecInfo info = adec_codec_info(codec);
    if (!start || total < info.work || !in_guest(start, total)) {
        std::fprintf(stderr, "[cellAdec] Open(codec %u): work memory 0x%08X+0x%X < 0x%X\n", codec, start,
                     total, info.work);
        return ADEC_E_ARG;
    }
    uint32_t cb_fn = 0, cb_arg = 0;
    if (cb) {
        if (!in_guest(cb, 8)) return ADEC_E_ARG;
        cb_fn = vm_read32(cb);
        cb_arg = vm_read32(cb + 4);
    }
    AdecTable& t = table();
    std::unique_lock<std::mutex> lk(t.lock);
    uint32_t n = ADEC_HANDLES;
    for (uint32_t i = 0; i < ADEC_HANDLES; i++)
        if (!t.handle[i].open && !t.handle[i].busy) {
            n = i;
            break;
        }
    if (n == ADEC_HANDLES) return ADEC_E_BUSY;
    AdecHandle& h = t.handle[n];
    // The thread, its planes and its decoder outlive a close; everything else starts afresh.
    const bool thread = h.thread;
    const std::thread::id id = h.thread_id;
    Atrac3pDecoder* decoder = h.decoder;
    const uint32_t dch = h.decoder_channels, dfb = h.decoder_frame_bytes, opening = h.opening;
    float* p0 = h.plane0;
    float* p1 = h.plane1;
    // Must come before the memset, which would lose the pointers to any queued copies. A CMD_CLOSE
    // left unread is dropped here too.
    discard_commands(h);
    std::memset(static_cast<void*>(&h), 0, sizeof h);
    h.thread = thread;
    h.thread_id = id;
    h.decoder = decoder;
    h.decoder_channels = dch;
    h.decoder_frame_bytes = dfb;
    h.plane0 = p0 ? p0 : new float[2 * ATRAC3P_FRAME_SAMPLES]();
    h.plane1 = p1 ? p1 : new float[2 * ATRAC3P_FRAME_SAMPLES]();
    // A new number makes still_ours false for work begun under an earlier opening of this slot.
    h.opening = opening + 1;
    h.open = 1;
    h.index = n;
    h.codec = codec;
    h.callback = cb_fn;
    h.callback_arg = cb_arg;
    // Rounds up to 128 bytes: 0x30000010 becomes 0x30000080. The loss of up to 127 bytes is
    // covered by the 0x80 spare bytes in the required work size.
    h.work_base = (start + ADEC_WORK_ALIGN - 1) & ~(ADEC_WORK_ALIGN - 1);
    h.capacity = info.capacity;
    h.stride = info.stride;
    h.params = kDefaults;
    h.opened_at = h.last_stats_at = now_ms();
    if (!h.thread) {
        // Started with the lock held, so the new thread blocks on it until the handle is fully set
        // up.
        if (!host_thread_start_detached(adec_thread, reinterpret_cast<void*>(uintptr_t{n}), kThreadStack,
                                        "adec")) {
            // The slot is free again and thread is still false, so a later open retries the start.
            h.open = 0;
            return ADEC_E_RESOURCE;
        }
        h.thread = true;
    }
    lk.unlock();
    hle_store_be32(handle_out, n);
    std::fprintf(stderr, "[cellAdec] Open(codec %u, work 0x%08X+0x%X, cb 0x%08X) -> handle %d\n", codec,
                 start, total, cb_fn, static_cast<int>(n));
    return 0;
}

uint32_t adec_close(uint32_t handle) {
    AdecTable& t = table();
    std::unique_lock<std::mutex> lk(t.lock);
    AdecHandle* h = open_handle(handle);
    if (!h) return ADEC_E_ARG;
    // Access units not yet begun are dropped without callbacks. The ring is then empty, so the
    // push can't fail.
    discard_commands(*h);
    push(*h, {CMD_CLOSE, 0, nullptr, 0});
    t.wake.notify_all();
    // When called from a callback on the handle's own thread, waiting would be pointless: busy
    // can't clear until that callback returns.
    if (std::this_thread::get_id() != h->thread_id)
        for (int k = 0; k < kCloseWaits && (h->busy || h->count); k++)
            t.wake.wait_for(lk, std::chrono::milliseconds(kCloseWaitMs));
    // Reached after a timeout as well. A thread still decoding then finds still_ours false, and
    // writes nothing to work memory and makes no callback.
    h->open = 0;
    h->closed = 1;
    std::fprintf(stderr, "[cellAdec] Close(%u): %u AUs, %u PCM frames, %u taken\n", handle, h->aus,
                 h->pcm_frames, h->taken);
    return 0;
}

uint32_t adec_start_seq(uint32_t handle, uint32_t param) {
    AdecTable& t = table();
    std::lock_guard<std::mutex> hold(t.lock);
    AdecHandle* h = open_handle(handle);
    if (!h) return ADEC_E_ARG;
    // Without a parameter block the values in force stay: the defaults, or those of the previous
    // sequence.
    if (is_atrac(h->codec) && param) {
        if (!in_guest(param, kParamBytes)) return ADEC_E_ARG;
        h->params.sample_rate = vm_read32(param);
        h->params.channel_config = vm_read32(param + 4);
        h->params.output_channels = vm_read32(param + 8);
        h->params.frame_bytes = vm_read32(param + 12);
        h->params.bit_width = vm_read32(param + 20);
        h->params.ats_header = vm_base[param + 25];
    }
    // PCM left untaken from the last sequence is dropped. Items in the decoding state are left
    // alone because the thread is still filling them; freeing one would let a new access unit
    // claim it too.
    for (uint32_t i = 0; i < ADEC_ITEMS; i++)
        if (h->item_state[i] == ITEM_READY) {
            h->item_state[i] = ITEM_FREE;
            h->item_handed_out[i] = 0;
        }
    h->ready_head = h->ready_count = 0;
    h->sequence = 1;
    if (push(*h, {CMD_START, 0, nullptr, 0})) t.wake.notify_all();
    const StreamParams& p = h->params;
    std::fprintf(
        stderr,
        "[cellAdec] StartSeq(%u): codec %u, fs %u, ch cfg %u, nch_out %u, nbytes %u, bw 0x%X, ats %d\n",
        handle, h->codec, p.sample_rate, p.channel_config, p.output_channels, p.frame_bytes, p.bit_width,
        static_cast<int>(p.ats_header));
    return 0;
}

uint32_t adec_end_seq(uint32_t handle) {
    AdecTable& t = table();
    std::lock_guard<std::mutex> hold(t.lock);
    AdecHandle* h = open_handle(handle);
    if (!h) return ADEC_E_ARG;
    if (!h->sequence) return ADEC_E_SEQUENCE;
    if (!push(*h, {CMD_END, 0, nullptr, 0})) return ADEC_E_BUSY;
    // Cleared only once the command is queued, so a caller told BUSY can try again.
    h->sequence = 0;
    t.wake.notify_all();
    return 0;
}

uint32_t adec_decode_au(uint32_t handle, uint32_t au) {
    if (!in_guest(au, ADEC_ITEM_AU_INFO)) return ADEC_E_ARG;
    const uint32_t start = vm_read32(au), size = vm_read32(au + 4);
    if (!start || !size || !in_guest(start, size)) return ADEC_E_ARG;
    AdecTable& t = table();
    std::lock_guard<std::mutex> hold(t.lock);
    AdecHandle* h = open_handle(handle);
    if (!h) return ADEC_E_ARG;
    if (!h->sequence) return ADEC_E_SEQUENCE;
    stats_if_due(*h);
    uint32_t item = ADEC_ITEMS;
    for (uint32_t i = 0; i < ADEC_ITEMS; i++)
        if (h->item_state[i] == ITEM_FREE) {
            item = i;
            break;
        }
    // Both shortages are ruled out before anything is claimed, so the push below can't fail and
    // leak the copy.
    if (item == ADEC_ITEMS || h->count >= ADEC_COMMANDS) {
        h->busy_returns++;
        if (report_turn(g_busy, kBusySaid))
            std::fprintf(stderr, "[cellAdec] DecodeAu(%u): no free PCM frame -> BUSY\n", handle);
        return ADEC_E_BUSY;
    }
    // Only what the decode will read is copied: a frame and its ATS header for ATRAC, nothing else.
    uint32_t copy = 0;
    if (is_atrac(h->codec)) {
        const uint8_t* bytes = vm_base + start;
        // The first access unit may name a larger frame than the parameters do. With 384 in force
        // and 744 in the header, up to 744 + 8 = 752 bytes are copied.
        uint32_t frame = std::max(h->params.frame_bytes, ats_frame_bytes(bytes, size));
        // Widened because frame_bytes comes from the guest and adding 8 could wrap in 32 bits.
        copy = static_cast<uint32_t>(std::min<uint64_t>(size, uint64_t(frame) + kAtsHeader));
    }
    uint8_t* bytes = nullptr;
    if (copy) {
        bytes = static_cast<uint8_t*>(std::malloc(copy));
        // Returns before the item is claimed, so there is nothing to undo.
        if (!bytes) return ADEC_E_RESOURCE;
        std::memcpy(bytes, vm_base + start, copy);
    }
    h->item_state[item] = ITEM_DECODING;
    // The 24 bytes of access unit info (four words and a 64-bit value) are saved in the item. The
    // AU_DONE message passes the address of this copy, so the guest's original need not survive.
    const uint32_t j = h->work_base + item * h->stride + ADEC_ITEM_AU_INFO;
    for (uint32_t k = 0; k < 4; k++)
        hle_store_be32(j + 4 * k, vm_read32(au + 4 * k));
    hle_store_be64(j + 16, vm_read64(au + 16));
    push(*h, {CMD_DECODE, item, bytes, copy});
    h->aus++;
    t.wake.notify_all();
    return 0;
}

uint32_t adec_get_pcm(uint32_t handle, uint32_t out) {
    AdecTable& t = table();
    std::lock_guard<std::mutex> hold(t.lock);
    AdecHandle* h = open_handle(handle);
    if (!h) return ADEC_E_ARG;
    if (!h->ready_count) return ADEC_E_EMPTY;
    const uint32_t item = h->ready[h->ready_head];
    // The size the thread recorded, never the guest's copy of it.
    const uint32_t size = h->item_size[item];
    // A bad address leaves the frame in the ring for another try. An address of 0 is allowed and
    // discards the frame.
    if (out && !in_guest(out, size)) return ADEC_E_ARG;
    h->ready_head = (h->ready_head + 1) % ADEC_ITEMS;
    h->ready_count--;
    if (out) std::memcpy(vm_base + out, vm_base + h->work_base + item * h->stride + ADEC_ITEM_HEADER, size);
    // From here a new access unit may overwrite the item, so an address obtained from
    // adec_get_pcm_item is good only until this call.
    h->item_state[item] = ITEM_FREE;
    h->item_handed_out[item] = 0;
    h->taken++;
    t.wake.notify_all();
    return 0;
}

uint32_t adec_get_pcm_item(uint32_t handle, uint32_t out) {
    if (!in_guest(out, 4)) return ADEC_E_RESOURCE;
    AdecTable& t = table();
    std::lock_guard<std::mutex> hold(t.lock);
    AdecHandle* h = open_handle(handle);
    if (!h) return ADEC_E_ARG;
    h->item_polls++;
    stats_if_due(*h);
    for (uint32_t k = 0; k < h->ready_count; k++) {
        uint32_t item = h->ready[(h->ready_head + k) % ADEC_ITEMS];
        // Doesn't remove the item: each ready frame is handed out once, oldest first, and stays in
        // the ring until adec_get_pcm takes it.
        if (h->item_handed_out[item]) continue;
        h->item_handed_out[item] = 1;
        hle_store_be32(out, h->work_base + item * h->stride);
        return 0;
    }
    return ADEC_E_EMPTY;
}

bool adec_wait_idle(uint32_t handle, int timeout_ms) {
    if (handle >= ADEC_HANDLES) return false;
    AdecTable& t = table();
    std::unique_lock<std::mutex> lk(t.lock);
    AdecHandle& h = t.handle[handle];
    // A closed handle may still hold an unread CMD_CLOSE that its thread won't take, so the count
    // matters only while the handle is open.
    return t.wake.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                           [&] { return !h.busy && (h.count == 0 || !h.open); });
}
