// The mixing thread's passes on a fake clock and a fake device: pace, grace wait, priming, the
// clock correction, the full-device loss and the block arithmetic.
#include <cmath>
#include <cstring>
#include <regex>
#include <string>

#include "fake_audio.h"
#include "kernel/kernel_test_support.h"
#include "src/core/memory/vm.h"
#include "src/kernel/lv2_event_queue.h"

namespace {

constexpr int64_t kBlockNs = 16000000 / 3; // 256 frames at 48 kHz

void put_be_float(uint8_t* at, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    bits = __builtin_bswap32(bits);
    std::memcpy(at, &bits, 4);
}

// Port `p` open (and running) with its ring tagged, as cellAudioPortOpen leaves it.
AudioPort& test_port(uint32_t p, uint64_t channels, uint64_t blocks, bool running = true) {
    std::lock_guard hold(audio_port_lock);
    audio_port_prepare(p, channels, blocks);
    audio_ports[p].running = running ? 1 : 0;
    return audio_ports[p];
}

// Fills block `b` of port `p` with `v` in every sample (the tag goes with it).
void fill_block(uint32_t p, uint64_t b, float v) {
    std::lock_guard hold(audio_port_lock);
    AudioPort& port = audio_ports[p];
    uint32_t bytes = audio_block_bytes(port.channels);
    for (uint32_t i = 0; i < bytes; i += 4)
        put_be_float(port.ring + b * bytes + i, v);
}

uint64_t consumed(uint32_t p) {
    std::lock_guard hold(audio_port_lock);
    return audio_ports[p].consumed;
}

// Iterations until `blocks` blocks are mixed (bounded).
void mix_blocks(AudioMixer* m, uint64_t blocks) {
    for (int i = 0; i < 100000 && m->blocks < blocks; i++)
        audio_mix_iteration(m);
    ASSERT_EQ(m->blocks, blocks);
}

struct MixCase : testing::Test {
    FakeAudioScope fakes;
    AudioMixer m{};
    void SetUp() override { audio_mixer_init(&m, fake_mix_settings()); }
};

TEST_F(MixCase, WrittenBlocksGoAtTheRealTimePaceAndAdvanceTheReadIndex) {
    test_port(0, 2, 8);
    for (uint64_t b = 0; b < 8; b++)
        fill_block(0, b, 0.25f);
    m.wait_ticks = 0;
    int64_t t0 = fake_now_ns.load();
    mix_blocks(&m, 10);
    // Block n is due n block times after the start; the tenth is mixed at once when due.
    EXPECT_GE(fake_now_ns.load() - t0, 9 * kBlockNs);
    EXPECT_LT(fake_now_ns.load() - t0, 9 * kBlockNs + 1000000);
    EXPECT_EQ(consumed(0), 10u);
    EXPECT_EQ(vm_read64(audio_read_index_addr(0)), 10u % 8);
    EXPECT_EQ(m.not_written_total, 0u);
}

TEST_F(MixCase, AnUnwrittenBlockWaitsItsGraceAndCountsAsNotWritten) {
    test_port(0, 2, 8);
    int64_t t0 = fake_now_ns.load();
    mix_blocks(&m, 1);
    int64_t waited = fake_now_ns.load() - t0;
    EXPECT_GE(waited, 4000000);
    EXPECT_LT(waited, 4000000 + 300000);
    EXPECT_EQ(m.not_written_total, 1u);
    // With the check off the block goes exactly when due.
    m.wait_ticks = 0;
    t0 = fake_now_ns.load();
    int64_t due = m.start + kBlockNs;
    mix_blocks(&m, 2);
    EXPECT_LE(fake_now_ns.load(), due + 1000);
    EXPECT_EQ(m.not_written_total, 1u);
}

TEST_F(MixCase, AStereoAndAnEightChannelBlockAddUp) {
    test_port(0, 2, 8);
    test_port(1, 8, 8);
    fill_block(0, 0, 0.125f);
    {
        std::lock_guard hold(audio_port_lock);
        uint8_t* b = audio_ports[1].ring;
        for (uint32_t f = 0; f < AUDIO_BLOCK_FRAMES; f++)
            put_be_float(b + 32 * f + 8, 1.0f); // centre only
    }
    m.wait_ticks = 0;
    mix_blocks(&m, 1);
    EXPECT_FLOAT_EQ(audio_mix_block[0], 0.125f + 0.707f);
    EXPECT_FLOAT_EQ(audio_mix_block[1], 0.125f + 0.707f);
    // Both blocks were zeroed and tagged again.
    std::lock_guard hold(audio_port_lock);
    EXPECT_EQ(audio_block_tag(audio_ports[0], 0), AUDIO_BLOCK_TAG);
    EXPECT_EQ(audio_block_tag(audio_ports[1], 0), AUDIO_BLOCK_TAG);
    EXPECT_EQ(audio_ports[1].ring[8], 0);
}

TEST_F(MixCase, AllEightChannelsAtOneAreClamped) {
    test_port(0, 8, 8);
    fill_block(0, 0, 1.0f);
    m.wait_ticks = 0;
    mix_blocks(&m, 1);
    EXPECT_EQ(audio_mix_block[0], 1.0f);
    EXPECT_EQ(audio_mix_block[511], 1.0f);
}

TEST(MixBlock, TheVectorPathEqualsTheScalarOneBitForBit) {
    test_guest_memory();
    for (uint64_t channels : {2u, 8u}) {
        uint32_t bytes = audio_block_bytes(channels);
        std::vector<uint8_t> a(bytes), b(bytes);
        for (uint32_t i = 0; i < bytes / 4; i++)
            put_be_float(a.data() + 4 * i, std::sin(static_cast<float>(i) * 0.37f) * 0.9f);
        b = a;
        float out_a[AUDIO_MIX_SAMPLES], out_b[AUDIO_MIX_SAMPLES];
        for (uint32_t i = 0; i < AUDIO_MIX_SAMPLES; i++)
            out_a[i] = out_b[i] = static_cast<float>(i) / 1024;
        audio_mix_add_block(out_a, a.data(), channels);
        audio_mix_add_block_scalar(out_b, b.data(), channels);
        EXPECT_EQ(std::memcmp(out_a, out_b, sizeof out_a), 0) << channels;
        EXPECT_EQ(a, b);
    }
}

TEST_F(MixCase, AKeyRegisteredTwiceGetsTwoEventsABlock) {
    TestGuest g;
    uint32_t q = lv2_event_queue_create_direct(0x5AD10001, 32);
    ASSERT_NE(q, 0u);
    {
        std::lock_guard hold(audio_port_lock);
        audio_notify_slots[0] = {1, 0x5AD10001};
        audio_notify_slots[3] = {1, 0x5AD10001};
    }
    test_port(0, 2, 8);
    m.wait_ticks = 0;
    mix_blocks(&m, 3);
    Lv2Event ev{};
    int events = 0;
    while (lv2_event_queue_pop_within(q, 0, &ev) == 0) {
        EXPECT_EQ(ev.source, 0x5AD10001u);
        events++;
    }
    EXPECT_EQ(events, 6);
    EXPECT_EQ(g.sc(SYS_EVENT_QUEUE_DESTROY, {q}), 0);
}

TEST_F(MixCase, ANewDeviceIsPrimedWithTheLeadAndAgainWhenItRunsDry) {
    fake_install_client();
    m.wait_ticks = 0;
    mix_blocks(&m, 1);
    EXPECT_EQ(fake_audio().writes, 3 + 1); // the lead of silence, then the block
    mix_blocks(&m, 20);
    int before = fake_audio().writes;
    EXPECT_EQ(before, 3 + 20);
    // The device ran dry (a pause of the fake device's reader): the next block re-primes with lead - 1.
    fake_advance_us(200000);
    fake_audio().written_frames = 0;
    {
        std::lock_guard hold(audio_device_lock);
        audio_device.last_padding = 0;
    }
    m.start = fake_now_ns.load() - static_cast<int64_t>(m.blocks) * kBlockNs;
    mix_blocks(&m, 21);
    EXPECT_EQ(fake_audio().writes, before + 2 + 1);
    // A device opened since gets the whole lead again.
    fake_install_client();
    before = fake_audio().writes;
    mix_blocks(&m, 22);
    EXPECT_EQ(fake_audio().writes, before + 3 + 1);
}

TEST_F(MixCase, TheClockCorrectionMovesAtMostTwoPercentOfABlockPerBlock) {
    fake_install_client();
    fake_audio().consuming = false; // the queue grows: blocks become due later
    m.wait_ticks = 0;
    mix_blocks(&m, 1); // the device write saw the lead queued: no step
    int64_t start = m.start;
    mix_blocks(&m, 2);
    // The lead and a block queued: the average moves 1/32 of the way, 8 frames over the lead.
    EXPECT_EQ(m.start - start, static_cast<int64_t>(8 * 1e9 / 48000 / 64));
    start = m.start;
    m.avg_padding = 5000;
    mix_blocks(&m, 3);
    EXPECT_EQ(m.start - start, m.max_step);
    EXPECT_EQ(m.max_step, kBlockNs / 50);
}

TEST_F(MixCase, AFullDeviceFor200MsIsReportedLost) {
    fake_install_client(256 * 4);
    fake_audio().consuming = false;
    m.wait_ticks = 0;
    mix_blocks(&m, 1); // the lead and one block fill it
    for (int i = 0; i < 1000; i++) {
        audio_mix_iteration(&m);
        std::lock_guard hold(audio_device_lock);
        if (audio_device.loss.client) break;
    }
    std::lock_guard hold(audio_device_lock);
    ASSERT_NE(audio_device.loss.client, nullptr);
    EXPECT_EQ(audio_device.loss.hr, 0x800705B4u);
    EXPECT_STREQ(audio_device.loss.call, "the device queue (full for 200 ms)");
    EXPECT_EQ(audio_device.client, nullptr);
}

TEST_F(MixCase, APauseOf100MsResetsTheClockInsteadOfABurst) {
    test_port(0, 2, 8);
    m.wait_ticks = 0;
    mix_blocks(&m, 2);
    fake_advance_us(100000);
    mix_blocks(&m, 3);
    int64_t now = fake_now_ns.load();
    audio_mix_iteration(&m);
    EXPECT_EQ(m.blocks, 3u) << "the next block is due a block later, not at once";
    EXPECT_GT(fake_now_ns.load(), now);
}

TEST_F(MixCase, AnOpenPortNotStartedIsNotMixedAndSaysHasDataOnce) {
    test_port(5, 2, 8, false);
    fill_block(5, 2, 0.5f);
    m.wait_ticks = 0;
    testing::internal::CaptureStderr();
    mix_blocks(&m, 3);
    std::string err = testing::internal::GetCapturedStderr();
    // Once per process: a repeat of this case has nothing more to say.
    EXPECT_LE(count_lines_with(err, "[cellAudio] port 5 HAS DATA but never started"), 1);
    EXPECT_EQ(consumed(5), 0u);
    EXPECT_EQ(audio_mix_block[0], 0.0f);
}

TEST_F(MixCase, AHiddenWindowMutesTheDeviceOnly) {
    test_port(0, 2, 8);
    fake_install_client();
    m.set.mute_hidden = true;
    m.wait_ticks = 0;
    audio_window_shown = [] { return false; };
    fill_block(0, 0, 0.5f);
    mix_blocks(&m, 1);
    EXPECT_EQ(fake_audio().played.size(), 4u * 512); // the lead and the block, all silent
    for (float v : fake_audio().played)
        EXPECT_EQ(v, 0.0f);
    audio_window_shown = [] { return true; };
    fill_block(0, 1, 0.5f);
    mix_blocks(&m, 2);
    EXPECT_EQ(fake_audio().played.back(), 0.5f);
}

TEST_F(MixCase, ADumpThatCannotBeOpenedIsSaidOnceAndNotWritten) {
    std::filesystem::path missing = test_temp_dir("audio_no_such_folder") / "mix.f32";
    std::string path = missing.string();
    m.set.wav = path.c_str();
    m.wait_ticks = 0;
    testing::internal::CaptureStderr();
    mix_blocks(&m, 3);
    std::string err = testing::internal::GetCapturedStderr();
    // Once per process: a repeat of this case has nothing more to say.
    EXPECT_LE(count_lines_with(err, "[cellAudio] AUDIO_WAV: cannot open"), 1);
    EXPECT_FALSE(std::filesystem::exists(missing));
}

// Lines of `text` that match `pattern` whole.
int count_matching(const std::string& text, const char* pattern) {
    std::regex re(pattern);
    int n = 0;
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
        end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (std::regex_match(text.substr(at, end - at), re)) n++;
    }
    return n;
}

TEST_F(MixCase, PeakLinesComeEarlyWhenLoudAndEveryTwoHundredBlocks) {
    test_port(0, 2, 8);
    fake_install_client();
    m.set.peak = true;
    m.wait_ticks = 0;
    fill_block(0, 0, 0.5f);
    testing::internal::CaptureStderr();
    mix_blocks(&m, 400);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_matching(err, R"(\[audio-peak\] block#1 peak=0\.5000)"), 1) << err;
    EXPECT_EQ(count_matching(err, R"(\[audio-peak\] block#(200|400) peak=0\.0000)"), 2) << err;
    EXPECT_EQ(count_matching(err, R"(\[audio-peak\] .*)"), 3) << err;
    // 400 blocks of one running port: one ring map, a character a block.
    EXPECT_EQ(count_matching(err, R"(\[audio-ring\] port 0 ridx=399 blk=7 ring=\[[#.]{8}\])"), 1) << err;
}

TEST_F(MixCase, TheRateLineComesOnceEveryFiveSeconds) {
    fake_install_client();
    m.set.rate = true;
    m.wait_ticks = 0;
    testing::internal::CaptureStderr();
    mix_blocks(&m, 1100); // 5.9 s of blocks at 187.5 a second
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(
        count_matching(err, R"(\[audio-rate\] 18[78]\.[0-9] blocks/s \(real time 187\.5\), silent 100\.0%, )"
                            R"(dropped [0-9]+ frames/s, device buf 2400, queue min [0-9]+, starved [0-9]+, )"
                            R"(waited for [0-9]+ \(max [0-9]+\.[0-9] ms\), not written [0-9]+, no device 0)"),
        1)
        << err;
    EXPECT_EQ(count_matching(err, R"(\[audio-rate\] .*)"), 1) << err;
}

} // namespace
