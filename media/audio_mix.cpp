/*
 * Mixes the ring blocks of the running ports into one stereo block of 256 frames at a time and
 * plays it, paced by a clock. One iteration polls the device and then either waits and returns or
 * mixes a single block, so the thread calls it in a loop and the pacing state lives in
 * `AudioMixer`. Block n is due n block times after `start`, and `start` is nudged to hold the
 * device queue at the wanted depth. Without a device the clock still moves the ports on. The port
 * lock and the device lock are taken in turn, not nested.
 */
#include "media/audio_mix.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "display/window_shown.h"
#include "host/kick_wait.h"
#include "host/thread.h"
#include "media/audio_device.h"
#include "media/audio_settings.h"
#include "src/core/memory/hle_store.h"
#include "media/clips.h"
#include "src/core/process/env.h"
#include "src/core/sched/sched.h"
#include "src/kernel/lv2_event_queue.h"

namespace {

constexpr int64_t kFreq = static_cast<int64_t>(AUDIO_CLOCK_HZ);
constexpr int64_t kWaitUsDefault = 4000, kWaitUsMax = 1000000;
constexpr int64_t kLeadDefault = 3, kLeadMax = 64;
constexpr uint64_t kSleepMaxUs = 6000;
constexpr uint64_t kLateStepUs = 250;
constexpr uint32_t kDeviceWaitMs = 10;
constexpr uint32_t kTimerWaitMs = 8;
constexpr int64_t kReportWindowMs = 5000, kGlitchQuietMs = 60000;
constexpr uint64_t kGlitchMin = 5;
constexpr uint32_t kGlitchLoudReports = 3;
constexpr uint32_t kPeakEvery = 200, kPeakEarly = 40, kRingMapEvery = 400, kRingMapMax = 32;
constexpr uint32_t kHasDataStride = 64, kRingMapStride = 16;
constexpr float kCentre = 0.707f, kHalf = 0.5f, kBack = 0.3f;

bool g_has_data_warned[AUDIO_PORTS];
// Kept outside the mixer, so a mixing thread started again goes on with the same dump files.
FILE* g_wav;
FILE* g_device_wav;
bool g_wav_tried, g_device_wav_tried;

// Gives milliseconds only if the clock ticks 1000000000 times a second; the sleep in
// `audio_mix_iteration` relies on the same unit.
int64_t ms_now() {
    return audio_clock_now() / 1000000;
}

void real_sleep_us(uint64_t us) {
    if (host_timer_wait(us, nullptr, kTimerWaitMs) == HOST_WAKE_FAILED) host_timer_wait(1000, nullptr, 1);
}
void real_device_wait(uint32_t ms) {
    host_event_wait(audio_device_event, ms);
}
void real_pause() {
    real_sleep_us(1000);
}

// Presence alone counts: PS3_AUDIO_MUTE=0 mutes as well.
bool is_set(const char* name) {
    return env_get(name) != nullptr;
}
const char* path_of(const char* name) {
    const char* v = env_get(name);
    return v && v[0] ? v : nullptr;
}

AudioMixSettings read_settings() {
    AudioMixSettings s{};
    s.wait_us = audio_setting_number(env_get("PS3_AUDIO_WAIT_US"), 0, kWaitUsMax, kWaitUsDefault);
    // A lead of 0 is raised to 1, which keeps the refill's `lead - 1` from going negative.
    s.lead = std::max<int64_t>(1, audio_setting_number(env_get("PS3_AUDIO_LEAD"), 0, kLeadMax, kLeadDefault));
    s.device_pace = is_set("PS3_AUDIO_DEVICE_PACE");
    s.mute = is_set("PS3_AUDIO_MUTE");
    s.mute_hidden = env_rule_holds(env_get("PS3_AUDIO_MUTE_HIDDEN"), ENV_FIRST_1);
    s.wav = path_of("AUDIO_WAV");
    s.device_wav = path_of("PS3_AUDIO_DEVICE_WAV");
    s.peak = is_set("AUDIO_PEAK");
    s.rate = is_set("AUDIO_RATE");
    return s;
}

float load_be(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    v = __builtin_bswap32(v);
    float f;
    std::memcpy(&f, &v, 4);
    return f;
}

// SSE2 has no byte shuffle, so two rounds of shifts reverse each word: 0xAABBCCDD becomes
// 0xCCDDAABB and then 0xDDCCBBAA.
__m128 load_be4(const uint8_t* p) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    v = _mm_or_si128(_mm_slli_epi32(v, 16), _mm_srli_epi32(v, 16));
    v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
    return _mm_castsi128_ps(v);
}

// The down-mix term of one side, summed left to right: front + 0.707 C + 0.5 LFE + 0.5 S + 0.3 B.
float term(float front, float centre, float lfe, float surround, float back) {
    // Float sums depend on their order, so `audio_mix_add_block` adds its terms in this same
    // order. With all five inputs at 0.5 the result is 1.5035, which the clamp in `mix_and_play`
    // cuts to 1.
    float t = front + kCentre * centre;
    t = t + kHalf * lfe;
    t = t + kHalf * surround;
    return t + kBack * back;
}

// The tag goes in after the memset, which would wipe it. `ports_ready` takes a block that still
// carries it as not yet written again by the game.
void retire_block(uint8_t* block, uint64_t channels) {
    uint32_t bytes = audio_block_bytes(channels);
    std::memset(block, 0, bytes);
    audio_block_set_tag(block, bytes);
}

FILE* open_dump(const char* name, const char* path, bool* tried) {
    // One attempt per process: a path that cannot be opened gives one message instead of one for
    // each block.
    if (*tried) return nullptr;
    *tried = true;
    FILE* f = std::fopen(path, "wb");
    if (!f) std::fprintf(stderr, "[cellAudio] %s: cannot open %s -- not written\n", name, path);
    return f;
}

void append(FILE* f, const float* samples, size_t count) {
    std::fwrite(samples, sizeof(float), count, f);
    // Flushed per block, so the samples appended so far reach the file even if the process ends
    // abruptly.
    std::fflush(f);
}

void warn_has_data(uint32_t p, const AudioPort& port) {
    if (g_has_data_warned[p] || !port.ring) return;
    uint32_t samples = port.ring_bytes / 4;
    // Probes one sample in 64, so 8 reads per stereo block. The scan runs again with each mixed
    // block until it finds something, and then stops for that port.
    for (uint32_t i = 0; i < samples; i += kHasDataStride) {
        float v = load_be(port.ring + 4 * i);
        if (!(v == 0.0f)) {
            g_has_data_warned[p] = true;
            std::fprintf(stderr,
                         "[cellAudio] port %d HAS DATA but never started -- game withheld PortStart\n",
                         static_cast<int>(p));
            return;
        }
    }
}

void ring_map(AudioMixer* m, uint32_t p, const AudioPort& port, uint64_t blk) {
    // The count is shared by the ports, and one call in 400 prints. In the map `#` stands for a
    // block with a non-zero probe, so `#..#` means sound in blocks 0 and 3.
    if (++m->ring_maps % kRingMapEvery) return;
    char map[kRingMapMax + 1];
    uint32_t bytes = audio_block_bytes(port.channels);
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(port.blocks, kRingMapMax));
    for (uint32_t b = 0; b < n; b++) {
        map[b] = '.';
        for (uint32_t i = 0; i < bytes / 4; i += kRingMapStride)
            if (load_be(port.ring + b * bytes + 4 * i) != 0.0f) map[b] = '#';
    }
    map[n] = 0;
    std::fprintf(stderr, "[audio-ring] port %d ridx=%llu blk=%u ring=[%s]\n", static_cast<int>(p),
                 static_cast<unsigned long long>(port.consumed), static_cast<uint32_t>(blk), map);
}

// Step 1: the device's free frames (-1: none), with the loss and stall hooks.
int64_t poll_device(uint32_t* open_count, bool* event_driven) {
    std::lock_guard hold(audio_device_lock);
    *open_count = audio_device.open_count.load();
    *event_driven = audio_device.event_driven;
    if (!audio_device.client) return -1;
    uint32_t padding = 0;
    if (uint32_t hr = host_audio_ops.padding(audio_device.client, &padding); hr & 0x80000000u) {
        audio_device_record_loss(hr, "GetCurrentPadding", false);
        return -1;
    }
    double v = audio_seconds_since_start();
    if (audio_time_due(&audio_hooks.loss, v)) {
        audio_device_record_loss(HOST_AUDIO_E_DEVICE_INVALIDATED, "GetCurrentPadding", true);
        return -1;
    }
    // The stall hook makes the queue look full, so `audio_mix_iteration` sees no free frames and
    // gives the device up after 200 ms. The reopen changes `open_count`, and that ends the stall.
    if (audio_hooks.stall.count) {
        if (!audio_hooks.stall_active && audio_time_due(&audio_hooks.stall, v)) {
            audio_hooks.stall_active = true;
            audio_hooks.stall_open_count = *open_count;
        }
        if (audio_hooks.stall_active) {
            if (*open_count == audio_hooks.stall_open_count)
                padding = audio_device.buffer_frames;
            else
                audio_hooks.stall_active = false;
        }
    }
    return padding < audio_device.buffer_frames ? int64_t{audio_device.buffer_frames} - padding : 0;
}

bool ports_ready() {
    std::lock_guard hold(audio_port_lock);
    for (const AudioPort& p : audio_ports) {
        // Ports that are closed, stopped or without a ring do not hold the mixer up; with no
        // running port the answer is true.
        if (!p.open || !p.running || !p.ring || !p.blocks) continue;
        if (audio_block_tag(p, p.consumed % p.blocks) == AUDIO_BLOCK_TAG) return false;
    }
    return true;
}

void prime(AudioMixer* m, int64_t count) {
    // `audio_device_write` takes its samples from this block, so clearing it once queues `count`
    // blocks of silence. A count of 0, as in a refill with a lead of 1, writes nothing.
    std::memset(audio_mix_block, 0, sizeof audio_mix_block);
    for (int64_t i = 0; i < count; i++)
        audio_device_write();
    // -1 marks the average as unset, so the depth from before the jump does not steer the clock.
    m->avg_padding = -1;
    m->primed = true;
}

// Step 8: every running port's block into the mix; the notify keys copied for the pushes after.
uint32_t mix_ports(AudioMixer* m, uint64_t* keys) {
    std::memset(audio_mix_block, 0, sizeof audio_mix_block);
    std::lock_guard hold(audio_port_lock);
    for (uint32_t p = 0; p < AUDIO_PORTS; p++) {
        AudioPort& port = audio_ports[p];
        if (!port.open) continue;
        if (!port.running) {
            warn_has_data(p, port);
            continue;
        }
        if (!port.ring || !port.blocks) continue;
        uint64_t blk = port.consumed % port.blocks;
        if (m->set.peak) ring_map(m, p, port, blk);
        audio_mix_add_block(audio_mix_block, port.ring + blk * audio_block_bytes(port.channels),
                            port.channels);
        // The game is shown the block that comes next: with 8 blocks and `consumed` at 7, block 7
        // is mixed and index 0 is stored.
        port.consumed++;
        hle_store_be64(port.read_index_addr, port.consumed % port.blocks);
    }
    // Keys are copied under the lock and pushed by the caller after its release, so the event
    // queue code does not run with the port lock held.
    uint32_t n = 0;
    for (const AudioNotifySlot& s : audio_notify_slots)
        if (s.in_use) keys[n++] = s.key;
    return n;
}

void peak_line(AudioMixer* m) {
    float peak = 0;
    for (float v : audio_mix_block)
        peak = std::max(peak, std::fabs(v));
    uint32_t n = ++m->peak_blocks;
    // One line per 200 blocks, plus the audible ones among the first 39, which shows when sound
    // begins.
    if (n % kPeakEvery == 0 || (peak > 0.001f && n < kPeakEarly))
        std::fprintf(stderr, "[audio-peak] block#%u peak=%.4f\n", n, static_cast<double>(peak));
}

void rate_report(AudioMixer* m, bool silent) {
    AudioMixReport& r = m->rate;
    int64_t now = ms_now();
    if (!r.window_start) r.window_start = now;
    r.blocks++;
    if (silent) r.silent++;
    int64_t elapsed = now - r.window_start;
    if (elapsed < kReportWindowMs) return;
    uint32_t buffer, queue_min, starved;
    uint64_t dropped;
    {
        std::lock_guard hold(audio_device_lock);
        buffer = audio_device.buffer_frames;
        queue_min = audio_device.queue_min == AUDIO_QUEUE_MIN_UNSET ? 0 : audio_device.queue_min;
        starved = audio_device.starved;
        dropped = audio_device.dropped_frames_total;
        // The low mark starts afresh for each window. The dropped count is a running total, shown
        // as its growth since the mark saved below; `starved` is printed as the total itself.
        audio_device.queue_min = AUDIO_QUEUE_MIN_UNSET;
    }
    double ms = static_cast<double>(elapsed);
    std::fprintf(
        stderr,
        "[audio-rate] %.1f blocks/s (real time 187.5), silent %.1f%%, dropped %.0f frames/s, device buf "
        "%u, queue min %u, starved %u, waited for %u (max %.1f ms), not written %u, no device %u%c",
        r.blocks * 1000.0 / ms, r.silent * 100.0 / static_cast<double>(r.blocks),
        static_cast<double>(dropped - r.dropped_mark) * 1000.0 / ms, buffer, queue_min, starved,
        static_cast<uint32_t>(r.waited), r.max_wait_ms, static_cast<uint32_t>(r.not_written),
        static_cast<uint32_t>(r.no_device), '\n');
    r = {now, 0, 0, 0, 0, 0, 0, dropped};
}

void glitch_report(AudioMixer* m) {
    AudioGlitchReport& g = m->glitch;
    uint64_t underruns;
    {
        std::lock_guard hold(audio_device_lock);
        underruns = audio_device.underruns_total;
    }
    int64_t now = ms_now();
    g.blocks++;
    if (!g.window_start) {
        // 0 means that no window is open, so a clock reading of 0 is stored as 1.
        g.window_start = now ? now : 1;
        g.nw_start = m->not_written_total;
        g.ur_start = underruns;
        return;
    }
    if (now - g.window_start < kReportWindowMs) return;
    uint64_t d_nw = m->not_written_total - g.nw_start, d_ur = underruns - g.ur_start;
    // Windows with fewer than 5 glitches are left out of the sums.
    if (d_nw + d_ur >= kGlitchMin) {
        g.nw_acc += d_nw;
        g.ur_acc += d_ur;
        g.windows++;
        // Three reports print at once; later ones keep 60 s apart while the sums carry on. Under
        // steady glitches such a line covers about 12 windows of 5 s.
        if (g.printed < kGlitchLoudReports || now - g.last_print >= kGlitchQuietMs) {
            std::fprintf(
                stderr,
                "[cellAudio] sound glitches: %llu audio block(s) not written by the game in time, %llu "
                "device underrun(s) in %llu window(s) of 5 s (%llu blocks in the last one) [t=%.1fs]\n",
                static_cast<unsigned long long>(g.nw_acc), static_cast<unsigned long long>(g.ur_acc),
                static_cast<unsigned long long>(g.windows), static_cast<unsigned long long>(g.blocks),
                audio_seconds_since_start());
            g.printed++;
            g.last_print = now;
            g.nw_acc = g.ur_acc = g.windows = 0;
        }
    }
    g.window_start = now;
    g.nw_start = m->not_written_total;
    g.ur_start = underruns;
    g.blocks = 0;
}

bool shown_by_display() {
    return display_window_shown();
}

// Steps 8 to 20: one block mixed, played, dumped and announced.
void mix_and_play(AudioMixer* m, int64_t free, bool correct) {
    uint64_t keys[AUDIO_NOTIFY_SLOTS];
    uint32_t key_count = mix_ports(m, keys);
    for (float& v : audio_mix_block)
        v = std::clamp(v, -1.0f, 1.0f);
    if (m->set.peak) peak_line(m);
    if (clip_enabled()) clip_push_audio(audio_mix_block, AUDIO_BLOCK_FRAMES, clip_clock_100ns());
    m->blocks++;
    bool silent = std::all_of(std::begin(audio_mix_block), std::end(audio_mix_block),
                              [](float v) { return v == 0.0f; });
    if (m->set.wav && (g_wav || (g_wav = open_dump("AUDIO_WAV", m->set.wav, &g_wav_tried))))
        append(g_wav, audio_mix_block, AUDIO_MIX_SAMPLES);
    // Comes after the clip and AUDIO_WAV have taken the block, so both keep the sound. The silence
    // is still written to the device, which keeps its queue filled.
    if (m->set.mute || (m->set.mute_hidden && !audio_window_shown()))
        std::memset(audio_mix_block, 0, sizeof audio_mix_block);
    int32_t written = audio_device_write();
    if (written < 0) m->rate.no_device++;
    if (m->set.device_wav &&
        (g_device_wav ||
         (g_device_wav = open_dump("PS3_AUDIO_DEVICE_WAV", m->set.device_wav, &g_device_wav_tried)))) {
        // Frames the device refused were not played: they are silence in the dump.
        size_t played = written > 0 ? size_t{static_cast<uint32_t>(written)} * 2 : 0;
        // A frame is two floats: after 100 frames written, the first 200 floats stay and the other
        // 312 become 0.
        std::fill(audio_mix_block + played, audio_mix_block + AUDIO_MIX_SAMPLES, 0.0f);
        append(g_device_wav, audio_mix_block, AUDIO_MIX_SAMPLES);
    }
    if (m->set.rate) rate_report(m, silent);
    glitch_report(m);
    // Pushed after the read index has moved and the port lock is free, so a woken game thread
    // finds the retired block ready to fill.
    for (uint32_t i = 0; i < key_count; i++)
        if (uint32_t id = lv2_event_queue_find_by_key(keys[i])) lv2_event_queue_push(id, keys[i], 0, 0, 0);
    // With no device, or with the device itself setting the pace, there is no queue depth to steer
    // by.
    if (!correct || free < 0) return;
    uint32_t p;
    {
        std::lock_guard hold(audio_device_lock);
        p = audio_device.last_padding;
    }
    // Each block moves the average by 1/32 of the difference, so one odd reading hardly shifts the
    // clock.
    m->avg_padding = m->avg_padding < 0 ? p : m->avg_padding + (p - m->avg_padding) / 32;
    double target = static_cast<double>(m->set.lead * AUDIO_BLOCK_FRAMES);
    // Turns the excess depth into time and corrects 1/64 of it. With a lead of 3 the target is 768
    // frames; an average of 864 is 96 too many, or 2 ms at 48000 Hz, so `start` moves 31.25 us
    // later and the queue drains a little.
    auto step =
        static_cast<int64_t>((m->avg_padding - target) * static_cast<double>(kFreq) / AUDIO_RATE / 64);
    m->start += std::clamp(step, -m->max_step, m->max_step);
}

int64_t due_offset(uint64_t blocks) {
    // Worked out from the total block count and not by adding up a rounded block time, so rounding
    // errors do not pile up. At 48000 Hz, 3 blocks give 16 ms.
    return static_cast<int64_t>(audio_mul_div(kFreq, blocks * AUDIO_BLOCK_FRAMES, AUDIO_RATE));
}

} // namespace

// The iteration reaches its waits through this table, and the mute test its window check through
// the pointer below, so either can be replaced without touching the pacing code.
AudioMixWaits audio_mix_waits = {real_sleep_us, real_device_wait, real_pause};
bool (*audio_window_shown)() = shown_by_display;

const AudioMixSettings& audio_mix_settings() {
    return env_cached<AudioMixSettings, read_settings>();
}

void audio_mix_add_block_scalar(float* out, uint8_t* block, uint64_t channels) {
    if (channels == 2) {
        for (uint32_t i = 0; i < AUDIO_MIX_SAMPLES; i++)
            out[i] += load_be(block + 4 * i);
    } else {
        for (uint32_t f = 0; f < AUDIO_BLOCK_FRAMES; f++) {
            // Any channel count but 2 is read as 8 big-endian floats a frame: front left and
            // right, centre, LFE, surround left and right, back left and right.
            const uint8_t* s = block + f * 32;
            float c = load_be(s + 8), lfe = load_be(s + 12);
            out[2 * f] += term(load_be(s), c, lfe, load_be(s + 16), load_be(s + 24));
            out[2 * f + 1] += term(load_be(s + 4), c, lfe, load_be(s + 20), load_be(s + 28));
        }
    }
    retire_block(block, channels);
}

void audio_mix_add_block(float* out, uint8_t* block, uint64_t channels) {
    if (channels == 2) {
        for (uint32_t i = 0; i < AUDIO_MIX_SAMPLES; i += 4)
            _mm_storeu_ps(out + i, _mm_add_ps(_mm_loadu_ps(out + i), load_be4(block + 4 * i)));
    } else {
        const __m128 centre = _mm_set1_ps(kCentre), half = _mm_set1_ps(kHalf), back = _mm_set1_ps(kBack);
        for (uint32_t f = 0; f < AUDIO_BLOCK_FRAMES; f += 2) {
            const uint8_t* s = block + f * 32;
            // Two frames per pass: a0 and b0 hold the front, centre and LFE of each, a1 and b1 the
            // surrounds and backs. The shuffles put left and right of the first frame in the low
            // half and those of the second in the high half; centre and LFE are doubled to feed
            // both sides.
            __m128 a0 = load_be4(s), a1 = load_be4(s + 16), b0 = load_be4(s + 32), b1 = load_be4(s + 48);
            __m128 t = _mm_shuffle_ps(a0, b0, _MM_SHUFFLE(1, 0, 1, 0));
            t = _mm_add_ps(t, _mm_mul_ps(centre, _mm_shuffle_ps(a0, b0, _MM_SHUFFLE(2, 2, 2, 2))));
            t = _mm_add_ps(t, _mm_mul_ps(half, _mm_shuffle_ps(a0, b0, _MM_SHUFFLE(3, 3, 3, 3))));
            t = _mm_add_ps(t, _mm_mul_ps(half, _mm_shuffle_ps(a1, b1, _MM_SHUFFLE(1, 0, 1, 0))));
            t = _mm_add_ps(t, _mm_mul_ps(back, _mm_shuffle_ps(a1, b1, _MM_SHUFFLE(3, 2, 3, 2))));
            _mm_storeu_ps(out + 2 * f, _mm_add_ps(_mm_loadu_ps(out + 2 * f), t));
        }
    }
    retire_block(block, channels);
}

void audio_mixer_init(AudioMixer* m, const AudioMixSettings& set) {
    *m = {};
    m->set = set;
    m->start = audio_clock_now();
    m->avg_padding = -1;
    // The default of 4000 us gives 4000000 ticks of a nanosecond clock.
    m->wait_ticks = set.wait_us * (kFreq / 1000000);
    m->full_limit = kFreq * 200 / 1000;
    // About 106666 ns per block, which is 2% of the 5.33 ms that 256 frames last at 48000 Hz, so a
    // correction changes the pace only slightly.
    m->max_step = kFreq * AUDIO_BLOCK_FRAMES / 2400000;
    m->last_open_count = audio_device.open_count.load();
}

void audio_mix_iteration(AudioMixer* m) {
    uint32_t open_count;
    bool event_driven;
    int64_t free = poll_device(&open_count, &event_driven);
    // A newly opened device has none of the silence queued before, so it must be primed again and
    // its depth averaged from scratch.
    if (open_count != m->last_open_count) {
        m->primed = false;
        m->avg_padding = -1;
        m->last_open_count = open_count;
    }
    // There is no room for a whole block, so nothing is mixed and the ports stay where they are;
    // mixing now would drop frames.
    if (free >= 0 && free < AUDIO_BLOCK_FRAMES) {
        int64_t now = audio_clock_now();
        if (!m->full_since) m->full_since = now;
        // `full_since` is 0 while the queue has room and is cleared by each played block, so only
        // an unbroken 200 ms counts. The recorded loss makes the device thread close and reopen
        // the device, and later passes run on the clock alone.
        if (now - m->full_since > m->full_limit) {
            {
                std::lock_guard hold(audio_device_lock);
                audio_device_record_loss(HOST_AUDIO_E_STOPPED_CONSUMING, "the device queue (full for 200 ms)",
                                         false);
            }
            m->full_since = 0;
            return;
        }
        if (event_driven)
            audio_mix_waits.device_wait(kDeviceWaitMs);
        else
            audio_mix_waits.pause();
        return;
    }
    // Here free space is the only trigger: neither the clock nor unwritten blocks hold the mix
    // back. Without a device `free` is -1 and the clock below takes over.
    if (free >= AUDIO_BLOCK_FRAMES && m->set.device_pace) {
        mix_and_play(m, free, false);
        m->full_since = 0;
        return;
    }
    int64_t due = m->start + due_offset(m->blocks);
    int64_t now = audio_clock_now();
    // The order spares the port lock: the ports are looked at only once the block is due and
    // waiting for the game is allowed.
    bool ready = now < due || m->wait_ticks == 0 || ports_ready();
    if (now < due) {
        uint64_t us = static_cast<uint64_t>(due - now) / 1000;
        // The cap brings the loop back within about 6 ms to poll the device again; the lower bound
        // avoids a sleep of 0.
        audio_mix_waits.sleep_us(std::clamp<uint64_t>(us, 1, kSleepMaxUs));
        return;
    }
    int64_t late = now - due;
    // Gives the game up to `wait_us` past the due time to fill its blocks, looking again about
    // every 250 us. After that the block is mixed as it stands and counted as not written.
    if (late < m->wait_ticks && !ready) {
        audio_mix_waits.sleep_us(kLateStepUs);
        return;
    }
    // More than 50 ms behind, the clock restarts so that this block is due now. Otherwise a pause
    // of one second would be followed by a burst of some 187 blocks.
    if (late > kFreq / 20) m->start = now - due_offset(m->blocks);
    double late_ms = static_cast<double>(late) * 1000 / kFreq;
    if (ready && late_ms > 0.5) {
        m->rate.waited++;
        m->rate.max_wait_ms = std::max(m->rate.max_wait_ms, late_ms);
    }
    if (!ready) {
        m->rate.not_written++;
        m->not_written_total++;
    }
    if (free >= 0 && !m->set.device_pace) {
        uint32_t last_padding;
        {
            std::lock_guard hold(audio_device_lock);
            last_padding = audio_device.last_padding;
        }
        // A fresh device first gets `lead` blocks of silence as a cushion. If the last write later
        // found the queue empty, `lead - 1` blocks are added, and the block mixed next makes up
        // the full lead. The first 4 * `lead` blocks are exempt, so the start-up is not refilled
        // twice.
        if (!m->primed)
            prime(m, m->set.lead);
        else if (m->blocks > static_cast<uint64_t>(4 * m->set.lead) && last_padding == 0)
            prime(m, m->set.lead - 1);
    }
    mix_and_play(m, free, !m->set.device_pace);
    m->full_since = 0;
}

void audio_mix_thread() {
    sched_apply_thread_policy(SCHED_ROLE_AUDIO, 0, "audio-mix");
    std::printf("[cellAudio] Mixing thread started\n");
    host_thread_precise_timers();
    AudioMixer m;
    audio_mixer_init(&m, audio_mix_settings());
    // The flag is read between iterations, so a stop takes effect after the current wait or block.
    // The mixer is local, so the next thread starts with a new clock and an unprimed device.
    while (audio_library.mixer_running.load())
        audio_mix_iteration(&m);
    std::printf("[cellAudio] Mixing thread stopped\n");
}
