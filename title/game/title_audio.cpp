// The title's sound: the output queries, then one or two cellAudio ports fed by an audio thread
// that the system's notify events wake. Every frame the main loop hands the thread the first SPU's
// mix through a FIFO; each block the thread writes takes the next mix, or is silent without one.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "title/audio_reference.h"
#include "title/game/functions.h"
#include "title/game/spu_calls.h"
#include "title/game/system.h"

namespace title {

namespace {

constexpr uint32_t kNotInitialised = 0x80310703;
constexpr uint32_t kStatusRunning = 2, kStatusOpen = 1, kStatusClosed = 0;
constexpr uint32_t kThreadStack = 0x10000;
constexpr uint32_t kThreadPriority = 900;
constexpr uint32_t kGammaBits = 0x3F99999A; // 1.2f
constexpr uint64_t kAudioLatePollUs = 500;
constexpr uint32_t kDrainPolls = 2000;     // 1 s
constexpr uint32_t kMixWords = kMixLength; // samples a mix carries

struct PortShape {
    uint64_t channels, blocks;
};

AudioMode g_mode = AUDIO_MODE_2;
uint32_t g_late_every = 0;
bool g_running = false;

uint32_t word_address(AudioWord w) {
    return kAudioWords + 4 * w;
}
uint32_t word(AudioWord w) {
    return vm_read32(word_address(w));
}
void set_word(AudioWord w, uint32_t v) {
    vm_write32(word_address(w), v);
}
std::atomic_ref<uint32_t> counter(AudioWord w) {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(vm_base + word_address(w)));
}

uint32_t call(PpuContext* ctx, const char* name, std::initializer_list<uint64_t> args) {
    return kernel_result(library_call(ctx, nid_of(name), args));
}

uint32_t port_count() {
    return g_mode == AUDIO_MODE_2_8 ? 2 : 1;
}
PortShape shape_of(uint32_t index) {
    if (g_mode == AUDIO_MODE_8 || index == 1) return {kAudioChannels8, 16};
    return {2, 8};
}
uint32_t port(uint32_t index) {
    return word(static_cast<AudioWord>(AW_PORTS + index));
}
uint32_t config_word(uint32_t index, uint32_t field) {
    return vm_read32(word_address(AW_CONFIG) + 32 * index + 4 * field);
}
uint32_t ring_of(uint32_t index) {
    return config_word(index, 7);
}

void store_float(uint32_t at, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    vm_write32(at, bits);
}

// The tag the system gives block `b` of a port: the count of blocks consumed when it is next read.
// The tag and stamp calls' out word: the audio thread has one of its own, since the main thread's
// calls run beside it.
thread_local bool t_audio_thread = false;
uint32_t out_word() {
    return word_address(t_audio_thread ? AW_THREAD_OUT : AW_OUT);
}

uint64_t block_tag(PpuContext* ctx, uint32_t index, uint64_t block) {
    uint32_t out = out_word();
    if (call(ctx, "cellAudioGetPortBlockTag", {port(index), block, out}) != 0) return ~0ull;
    return vm_read64(out);
}

// Blocks the mix port has consumed: the tag of the block at its read index.
uint64_t consumed(PpuContext* ctx) {
    // Read again when the mixer moved on between the index and the tag.
    for (;;) {
        uint64_t read = vm_read64(config_word(0, 0));
        uint64_t tag = block_tag(ctx, 0, read);
        if (vm_read64(config_word(0, 0)) == read) return tag;
    }
}

// Block `b` (absolute) of port `index`: its samples, the last one last.
void write_samples(uint32_t index, uint64_t b, const int16_t* mix) {
    PortShape s = shape_of(index);
    uint32_t at = ring_of(index) + static_cast<uint32_t>((b % s.blocks) * s.channels * kAudioBlockFrames * 4);
    for (uint32_t f = 0; f < kAudioBlockFrames; f++) {
        int16_t v = mix ? mix[f / 2] : 0;
        uint32_t frame_at = at + static_cast<uint32_t>(f * s.channels * 4);
        if (s.channels == 2) {
            store_float(frame_at, audio_left(v));
            store_float(frame_at + 4, audio_right(v));
            continue;
        }
        for (int c = 0; c < static_cast<int>(kAudioChannels8); c++) {
            float value = index == 1 ? audio_pattern(c) : audio_eight(v, c);
            store_float(frame_at + 4 * c, value);
        }
    }
}

// The FIFO's next mix without taking it; false when it is empty.
bool peek_mix(int16_t* out, uint32_t* number) {
    uint32_t taken = counter(AW_TAKEN).load(std::memory_order_relaxed);
    if (counter(AW_PUSHED).load(std::memory_order_acquire) == taken) return false;
    uint32_t at = kAudioFifo + (taken % kAudioFifoEntries) * kAudioFifoStride;
    *number = vm_read32(at);
    for (uint32_t i = 0; i < kMixWords; i++)
        out[i] = static_cast<int16_t>(vm_read16(at + 4 + 2 * i));
    return true;
}

void take_mix() {
    counter(AW_TAKEN).fetch_add(1, std::memory_order_release);
}

void check_stamp(PpuContext* ctx, uint64_t tag) {
    uint32_t out = out_word();
    if (call(ctx, "cellAudioGetPortTimestamp", {port(0), tag, out}) != 0) {
        set_word(AW_BAD, word(AW_BAD) + 1);
        return;
    }
    uint64_t stamp = vm_read64(out);
    if (stamp < vm_read64(word_address(AW_STAMP_LAST))) set_word(AW_BAD, word(AW_BAD) + 1);
    vm_write64(word_address(AW_STAMP_LAST), stamp);
}

// Writes the mix port's block `b` with the next mix; the other port's block with its pattern.
void write_block(PpuContext* ctx, uint64_t b) {
    int16_t mix[kMixWords];
    uint32_t number = 0;
    bool have = peek_mix(mix, &number);
    uint64_t tag = block_tag(ctx, 0, b % shape_of(0).blocks);
    if (tag != b) {
        // Taken by the mixer since the thread looked: late, and its mix goes into the next block.
        set_word(tag > b ? AW_LATE : AW_BAD, word(tag > b ? AW_LATE : AW_BAD) + 1);
        return;
    }
    // The mixer takes a block once the mix port's last sample is in: the other port's goes first.
    if (port_count() == 2) write_samples(1, b, nullptr);
    write_samples(0, b, have ? mix : nullptr);
    if (block_tag(ctx, 0, b % shape_of(0).blocks) != b) {
        // Taken while it was written, after the mixer's wait ran out: it may have gone out half
        // written, and its mix goes into the next block.
        set_word(AW_TORN, word(AW_TORN) + 1);
        return;
    }
    if (have) {
        take_mix();
        if (number != word(AW_PLAYED) + 1) set_word(AW_BAD, word(AW_BAD) + 1);
        set_word(AW_PLAYED, number);
    }
}

bool late_block(uint64_t b) {
    return g_late_every && b && b % g_late_every == 0;
}

// From the cursor up to the read index plus four; the first events start the writing where the
// mixer is. A late block comes 8 ms after its due time, when the mixer has taken it as silence; its
// mix goes into the next block instead.
void write_ahead(PpuContext* ctx, bool first) {
    uint64_t c = consumed(ctx);
    check_stamp(ctx, c);
    uint64_t cursor = first ? c : vm_read64(word_address(AW_CURSOR));
    while (cursor < c + kAudioBlocksAhead) {
        if (late_block(cursor)) {
            if (cursor > c) break; // not due yet: held back until the mixer reaches it
            system_call(ctx, SC_TIMER_USLEEP, {kAudioBlockFrames * 1000000ull / 48000 + kAudioLateUs});
            // A write past the mixer's grace races its taking of the block: it is left to the mixer.
            while ((c = consumed(ctx)) <= cursor && !word(AW_STOP))
                system_call(ctx, SC_TIMER_USLEEP, {kAudioLatePollUs});
        }
        // Blocks the mixer took before their write: their mixes go into the next ones. The block it
        // waits for now is left too: a write racing the end of its grace could be taken half done.
        if (cursor < c) {
            set_word(AW_LATE, word(AW_LATE) + static_cast<uint32_t>(c + 1 - cursor));
            cursor = c + 1;
            continue;
        }
        write_block(ctx, cursor++);
    }
    vm_write64(word_address(AW_CURSOR), cursor);
}

bool output_queries(PpuContext* ctx) {
    uint32_t records = word_address(AW_OUT_RECORDS);
    bool ok = call(ctx, "cellAudioOutGetSoundAvailability", {0, 0, 4, 0}) == 6;
    ok = call(ctx, "cellAudioOutGetSoundAvailability2", {0, 0, 4, 2, 0}) == 1 && ok;
    ok = call(ctx, "cellAudioOutGetSoundAvailability2", {0, 0, 4, 8, 0}) == 1 && ok;
    ok = call(ctx, "cellAudioOutGetState", {0, 0, records}) == 0 && vm_read8(records + 9) == 2 &&
         vm_read8(records + 10) == 4 && ok;
    ok = call(ctx, "cellAudioOutConfigure", {0, records, 0, 0}) == 0 && ok;
    set_float_argument(ctx, 1, 1.2);
    ok = call(ctx, "cellVideoOutSetGamma", {0}) == 0 && ok;
    ok = call(ctx, "cellVideoOutGetGamma", {0, records}) == 0 && vm_read32(records) == kGammaBits && ok;
    return ok;
}

bool open_port(PpuContext* ctx, uint32_t index) {
    PortShape s = shape_of(index);
    uint32_t param = word_address(AW_PARAM);
    vm_write64(param, s.channels);
    vm_write64(param + 8, s.blocks);
    vm_write64(param + 16, 0);
    store_float(param + 24, 1.0f);
    uint32_t number_at = word_address(static_cast<AudioWord>(AW_PORTS + index));
    uint32_t config = word_address(AW_CONFIG) + 32 * index;
    return call(ctx, "cellAudioPortOpen", {param, number_at}) == 0 &&
           call(ctx, "cellAudioGetPortConfig", {port(index), config}) == 0 &&
           vm_read32(config + 4) == kStatusOpen && vm_read64(config + 8) == s.channels &&
           vm_read64(config + 16) == s.blocks;
}

uint32_t status_of(PpuContext* ctx, uint32_t index) {
    call(ctx, "cellAudioPortGetStatus", {port(index), word_address(AW_STATUS)});
    return word(AW_STATUS);
}

void start_thread(PpuContext* ctx) {
    uint32_t params = word_address(AW_THREAD_PARAMS), id_out = word_address(AW_THREAD_ID);
    uint32_t name = word_address(AW_EVENT);
    vm_write32(params, kOpdAudioThread);
    vm_write32(params + 4, 0);
    write_guest_bytes(name, "audio", 6);
    system_call(ctx, SC_PPU_THREAD_CREATE, {id_out, params, 0, 0, kThreadPriority, kThreadStack, 1, name});
    system_call(ctx, SC_PPU_THREAD_START, {vm_read64(id_out)});
}

// Event queue try-receives until it is empty: how many there were. The system's queue holds
// kAudioNotifyDepth: when that many came since the last look (with the `received` just taken),
// events may have been lost.
uint32_t take_pending(PpuContext* ctx, uint32_t received) {
    uint32_t total = 0, count = word_address(AW_STATUS);
    for (;;) {
        system_call(ctx, SC_EVENT_QUEUE_TRY_RECEIVE, {word(AW_QUEUE), word_address(AW_EVENT), 1, count});
        if (!vm_read32(count)) break;
        total++;
    }
    if (total + received >= kAudioNotifyDepth) set_word(AW_FULL, word(AW_FULL) + 1);
    return total;
}

// Blocks consumed around a call, for the bracket the events must fall in.
struct Bracket {
    uint64_t before, after;
};

Bracket g_made;

} // namespace

void audio_options(const char* arg) {
    if (std::strncmp(arg, "audio_late=", 11) == 0) {
        g_late_every = static_cast<uint32_t>(std::atoi(arg + 11));
        return;
    }
    if (std::strncmp(arg, "audio=", 6) != 0) return;
    const char* m = arg + 6;
    g_mode = std::strcmp(m, "off") == 0   ? AUDIO_MODE_OFF
             : std::strcmp(m, "8") == 0   ? AUDIO_MODE_8
             : std::strcmp(m, "2+8") == 0 ? AUDIO_MODE_2_8
                                          : AUDIO_MODE_2;
}

bool audio_output_queries(PpuContext* ctx) {
    return output_queries(ctx);
}

void audio_begin(PpuContext* ctx) {
    g_running = false;
    std::memset(vm_base + kAudioWords, 0, 0x1000);
    if (g_mode == AUDIO_MODE_OFF) return;
    uint32_t r = call(ctx, "cellAudioInit", {});
    if (r == kNotInitialised) {
        char line[64];
        std::snprintf(line, sizeof line, "Lantern Clash: audio unavailable (0x%08X)\n", r);
        console_print(ctx, line);
        return;
    }
    bool ok = r == 0;
    for (uint32_t i = 0; i < port_count() && ok; i++)
        ok = open_port(ctx, i);
    for (uint32_t i = 0; i < port_count() && ok; i++)
        ok = call(ctx, "cellAudioPortStart", {port(i)}) == 0;
    // The queue after the start, so that every event it gets follows a block consumed.
    g_made.before = ok ? consumed(ctx) : 0;
    ok = ok &&
         call(ctx, "cellAudioCreateNotifyEventQueue", {word_address(AW_QUEUE), word_address(AW_KEY)}) == 0;
    g_made.after = ok ? consumed(ctx) : 0;
    if (!ok) set_word(AW_BAD, word(AW_BAD) + 1);
    g_running = ok;
    if (ok) start_thread(ctx);
}

void audio_frame(PpuContext* ctx, uint32_t frame) {
    ctx->gpr[3] = frame;
    f_audio_frame(ctx);
}

// r3 = frame. A frame simulated again after a restore finds its number at or below the last one
// handed over (those words are never rewound) and pushes nothing: its mix was played the first time.
void f_audio_frame(PpuContext* ctx) {
    uint32_t frame = low(ctx->gpr[3]);
    if (frame <= word(AW_FRAME)) return;
    set_word(AW_FRAME, frame);
    if (!g_running) return;
    uint32_t pushed = counter(AW_PUSHED).load(std::memory_order_relaxed);
    if (pushed - counter(AW_TAKEN).load(std::memory_order_acquire) >= kAudioFifoEntries) {
        set_word(AW_DROPPED, word(AW_DROPPED) + 1);
        return;
    }
    uint32_t at = kAudioFifo + (pushed % kAudioFifoEntries) * kAudioFifoStride;
    uint32_t slot = mix_ring_slot(0, frame);
    vm_write32(at, frame);
    for (uint32_t i = 0; i < kMixWords; i++)
        vm_write16(at + 4 + 2 * i, vm_read16(slot + 2 * i));
    counter(AW_PUSHED).store(pushed + 1, std::memory_order_release);
}

bool audio_end(PpuContext* ctx) {
    if (g_mode == AUDIO_MODE_OFF) return true;
    if (!g_running) return word(AW_BAD) == 0;
    bool ok = status_of(ctx, 0) == kStatusRunning;
    // The events end with the key's removal; the thread ends before the ports stop, so that every
    // block it wrote is played.
    Bracket removed{consumed(ctx), 0};
    ok = call(ctx, "cellAudioRemoveNotifyEventQueue", {vm_read64(word_address(AW_KEY))}) == 0 && ok;
    removed.after = consumed(ctx);
    set_word(AW_STOP, 1);
    system_call(ctx, SC_PPU_THREAD_JOIN, {vm_read64(word_address(AW_THREAD_ID)), word_address(AW_OUT)});
    // Every block written is played before the ports stop, and two blocks more than when the key
    // went: the mixer pushes a block's events before it takes the next, so ours are all queued then
    // (a fixed wait was too short on a loaded machine).
    uint64_t until = std::max<uint64_t>(vm_read64(word_address(AW_CURSOR)), removed.after + 2);
    for (uint32_t waited = 0; consumed(ctx) < until && waited < kDrainPolls; waited++)
        system_call(ctx, SC_TIMER_USLEEP, {kAudioLatePollUs});
    for (uint32_t i = 0; i < port_count(); i++)
        ok = call(ctx, "cellAudioPortStop", {port(i)}) == 0 && ok;
    uint32_t events = word(AW_EVENTS) + take_pending(ctx, 0);
    uint64_t blocks = consumed(ctx);
    // One event per block consumed while the key was registered, all of them unless the queue
    // was found full. The mixer pushes a block's event before it counts the block, so a removal
    // between the two sees one event more than blocks.
    bool events_ok = (word(AW_FULL) || events + g_made.after >= removed.before) &&
                     events + g_made.before <= removed.after + 1;
    ok = status_of(ctx, 0) == kStatusOpen && events_ok && ok;
    char line[192];
    std::snprintf(line, sizeof line, "Lantern Clash: audio %u blocks, mixes 1..%u played, %u late, %u torn\n",
                  static_cast<uint32_t>(blocks), word(AW_PLAYED), word(AW_LATE), word(AW_TORN));
    console_print(ctx, line);
    if (!ok || word(AW_BAD) || word(AW_DROPPED)) {
        std::snprintf(line, sizeof line,
                      "Lantern Clash: audio check: %u events for blocks %u..%u to %u..%u, queue full %u "
                      "times, %u bad, %u dropped\n",
                      events, static_cast<uint32_t>(g_made.before), static_cast<uint32_t>(g_made.after),
                      static_cast<uint32_t>(removed.before), static_cast<uint32_t>(removed.after),
                      word(AW_FULL), word(AW_BAD), word(AW_DROPPED));
        console_print(ctx, line);
    }
    system_call(ctx, SC_EVENT_QUEUE_DESTROY, {word(AW_QUEUE), 0});
    for (uint32_t i = 0; i < port_count(); i++)
        ok = call(ctx, "cellAudioPortClose", {port(i)}) == 0 && ok;
    ok = status_of(ctx, 0) == kStatusClosed && ok;
    ok = call(ctx, "cellAudioQuit", {}) == 0 && ok;
    g_running = false;
    return ok && word(AW_BAD) == 0 && word(AW_DROPPED) == 0;
}

// Takes each event and writes ahead of the mixer until it is told to stop.
void f_audio_thread(PpuContext* ctx) {
    t_audio_thread = true;
    while (!word(AW_STOP)) {
        system_call(ctx, SC_EVENT_QUEUE_RECEIVE, {word(AW_QUEUE), 0, kAudioEventWaitUs});
        if (kernel_result(ctx->gpr[3]) != 0) continue;
        bool first = word(AW_EVENTS) == 0;
        set_word(AW_EVENTS, word(AW_EVENTS) + 1 + take_pending(ctx, 1));
        write_ahead(ctx, first);
    }
    system_call(ctx, SC_PPU_THREAD_EXIT, {0});
}

} // namespace title
