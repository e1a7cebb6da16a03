// The device thread's iterations on a fake device: waiting without a device, loss and reopen with
// the back-off, default changes (the same device, a forced change), the polled fallback, an end
// of the library during an open, and the device write.
#include <string>

#include "fake_audio.h"
#include "test_support.h"

namespace {

// Runs the device thread's loop body by hand, one iteration at a time, against a scripted fake
// device. A case sets the fake's next results, moves the clock through step, and checks the text
// printed, the thread's state and the fake's open and close counts. The generation ties the thread
// to one life of the library: step passes the same value SetUp stored, and a mismatch makes the
// thread quit.
constexpr uint32_t kGeneration = 0x51;

struct DeviceCase : testing::Test {
    FakeAudioScope fakes;
    AudioDeviceThread t{};
    void SetUp() override {
        audio_device_thread_init(&t);
        audio_library.generation = kGeneration;
    }
    // One iteration at `v` s (the fake clock moved there); its standard error.
    std::string step(double v) {
        // The clock and the `v` argument must agree: 2.5 puts the clock 2500000000 ns after the
        // library's start. Captures cannot nest in googletest, so a case must not hold one of its
        // own around step.
        fake_now_ns = audio_library.clock_start + static_cast<int64_t>(v * 1e9);
        testing::internal::CaptureStderr();
        audio_device_step(&t, kGeneration, v);
        return testing::internal::GetCapturedStderr();
    }
};

TEST_F(DeviceCase, NoDeviceAtFirstWaitsOnceThenOpens) {
    // With 3 here the steps at 0 and 2.0 find no device and the one at 4.0 opens it; the repeated
    // failure at 2.0 prints nothing.
    audio_hooks.no_device_until = 3;
    std::string first = step(0);
    EXPECT_EQ(
        first.find(
            "[cellAudio] audio device waiting: no audio device (E_NOTFOUND) (0x80070490); the game runs "
            "silent, retrying every 2 s [t=0.00s]"),
        0u)
        << first;
    EXPECT_FALSE(t.open);
    EXPECT_EQ(step(2.0), "");
    std::string opened = step(4.0);
    EXPECT_NE(
        opened.find("audio device opened \"Fake Speakers\" at 48000 Hz (device mix 44100 Hz, 2400 frames, "
                    "event driven)"),
        std::string::npos)
        << opened;
    EXPECT_TRUE(t.open);
    EXPECT_EQ(audio_device.open_count.load() > 0, true);
}

TEST_F(DeviceCase, ALossIsSaidAndTheDeviceReopensWithTheBackOff) {
    step(0);
    ASSERT_TRUE(t.open);
    {
        std::lock_guard hold(audio_device_lock);
        // 240000 frames at 48000 Hz are the "5.0 s of sound" in the message expected below.
        audio_device.frames_written = 48000 * 5;
        audio_device_record_loss(0x88890004, "GetCurrentPadding", true);
    }
    // Set before the step because the same iteration reports the loss and already tries to reopen;
    // both lines are expected from it.
    fake_audio().open_hr = 0x8889000A;
    std::string lost = step(5.0);
    EXPECT_NE(lost.find("[cellAudio] audio device lost: AUDCLNT_E_DEVICE_INVALIDATED (0x88890004) in "
                        "GetCurrentPadding after 5.0 s of sound (simulated) [t=5.00s]"),
              std::string::npos)
        << lost;
    EXPECT_NE(lost.find("audio device waiting: AUDCLNT_E_DEVICE_IN_USE"), std::string::npos) << lost;
    // Two retries half a second apart, then one every 2 s; the same error is said once.
    struct Retry {
        double v;
        bool attempts;
    };
    int opens_failed_before = fake_audio().opens;
    for (Retry r : {Retry{5.4, false}, Retry{5.5, true}, Retry{5.9, false}, Retry{6.0, true},
                    Retry{7.9, false}, Retry{8.0, true}})
        EXPECT_EQ(step(r.v), "") << r.v;
    // Failed attempts leave the fake's open count alone, so it still equals the value taken before
    // the retries.
    EXPECT_EQ(fake_audio().opens, opens_failed_before);
    fake_audio().open_hr = 0;
    EXPECT_NE(step(10.0).find("audio device opened"), std::string::npos);
    // The one close belongs to the lost client; the failed opens have nothing to close.
    EXPECT_EQ(fake_audio().closes, 1);
}

TEST_F(DeviceCase, AChangeToTheSameDeviceChangesNothingAndAForcedOneReopens) {
    step(0);
    int opens = fake_audio().opens;
    // The request only causes a look at the default device; its id is unchanged, so the client
    // stays and nothing is printed.
    audio_device_request_change();
    EXPECT_EQ(step(0.2), "");
    EXPECT_EQ(fake_audio().opens, opens);
    // The forced change is due at 0.5, so the step at 0.6 takes it and reopens even though the id
    // is the same.
    audio_parse_times("0.5", &audio_hooks.change);
    std::string switched = step(0.6);
    EXPECT_NE(switched.find("[cellAudio] default audio device changed, switching [t=0.60s]"),
              std::string::npos)
        << switched;
    EXPECT_EQ(fake_audio().opens, opens + 1);
    EXPECT_EQ(fake_audio().closes, 1);
}

TEST_F(DeviceCase, AnotherDefaultDeviceIsSwitchedTo) {
    step(0);
    fake_audio().id = "fake-2";
    std::string periodic = step(1.0); // the once-a-second look finds it without a notification
    EXPECT_NE(periodic.find("switching"), std::string::npos) << periodic;
}

TEST_F(DeviceCase, AnEventDrivenFailureOpensPolled) {
    // The fallback happens within one iteration: the event driven open fails and the polled one
    // succeeds in the same step.
    fake_audio().event_open_fails = true;
    std::string opened = step(0);
    EXPECT_NE(opened.find(", polled) [t="), std::string::npos) << opened;
}

TEST_F(DeviceCase, TheLibraryEndingDuringAnOpenInstallsNothing) {
    // Raising the generation from inside the open makes it differ from the kGeneration that step
    // passed, as if the library had ended meanwhile.
    fake_audio().on_open = [] { audio_library.generation.fetch_add(1); };
    step(0);
    EXPECT_TRUE(t.quit);
    // The client just opened is closed by the thread itself, since it is never installed for
    // anyone else to close.
    EXPECT_EQ(fake_audio().closes, 1);
    std::lock_guard hold(audio_device_lock);
    EXPECT_EQ(audio_device.client, nullptr);
}

TEST_F(DeviceCase, TheWriteDropsWhatDoesNotFitAndCountsUnderruns) {
    EXPECT_EQ(audio_device_write(), -1);
    // A 300-frame buffer takes one whole block of 256, then 300 - 256 = 44 frames of the second,
    // then none, which leaves the padding at 300.
    fake_install_client(300);
    EXPECT_EQ(audio_device_write(), 256);
    EXPECT_EQ(audio_device_write(), 44);
    EXPECT_EQ(audio_device_write(), 0);
    std::lock_guard hold(audio_device_lock);
    EXPECT_EQ(audio_device.underruns_total > 0, true);
    EXPECT_EQ(audio_device.last_padding, 300u);
}

// Covers a code given by its symbol, one given a plain description, and the general text for an
// unknown code.
TEST(AudioHresult, NamesAndTheRest) {
    EXPECT_STREQ(audio_hresult_text(0x88890004), "AUDCLNT_E_DEVICE_INVALIDATED");
    EXPECT_STREQ(audio_hresult_text(0x800705B4), "device stopped consuming audio");
    EXPECT_STREQ(audio_hresult_text(0x12345678), "audio error");
}

} // namespace
