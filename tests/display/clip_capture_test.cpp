// The renderers' clip capture on a fake clock, fake pads and keys and a fake GPU: the 30 Hz grid,
// the hotkeys, the three slots, the size rule and the hand-over.
#include <gtest/gtest.h>

#include <array>
#include <new>

#include "display/clip_capture.h"
#include "display/input_slots.h"
#include "display/media_slots.h"
#include "display/window_host.h"
#include "tests/media/stderr_capture.h"

namespace {

// Lets a test set what the capture sees and count what it does. The function tables below are
// lambdas without captures, so they reach this state through the global g, which the fixture sets
// and clears. A frame runs clip_capture_frame, then clip_capture_submitted, and only then is the
// signalled fence value marked complete; a copy made in one frame is therefore handed over in a
// later one. Time is in units of 100 ns and moves only when a test moves it.
struct Fake {
    int64_t now = 1'000'000'000;
    int saves = 0;
    int submits = 0, taken = 0;
    bool take = true;
    bool focused = true;
    std::array<bool, 256> keys{};
    uint32_t buttons[CLIP_CAPTURE_PORTS] = {};
    // What a port with buttons down answers: 1 for a good read, -1 for a busy port.
    int peek_answer = 1;
    // GPU
    uint64_t completed = 0;
    // The last value the capture signalled; frame() copies it to completed to let the GPU catch
    // up.
    uint64_t signalled = 0;
    int copies = 0, buffers = 0;
    bool fence_ok = true, buffer_ok = true, signal_ok = true;
    uint8_t pixels[16] = {};
    ClipReadbackSlot* last_taken = nullptr;
};
Fake* g = nullptr;

const DisplayMediaSlots kMedia = {
    [] { return true; },
    [] { return g->now; },
    [](const uint8_t*, uint32_t, uint32_t, uint32_t, bool, int64_t, void (*)(void*), void* ctx) -> int32_t {
        g->submits++;
        // Answering 0 refuses the frame and the capture frees the slot itself. Answering 1 keeps
        // the slot, passed as ctx, busy until the test calls readback_slot_release.
        if (!g->take) return 0;
        g->taken++;
        g->last_taken = static_cast<ClipReadbackSlot*>(ctx);
        return 1;
    },
    [] { g->saves++; },
};
const DisplayInputSlots kInput = {[](uint32_t port, uint32_t* buttons, bool* connected) {
    *buttons = g->buttons[port];
    *connected = true;
    // Ports without buttons answer 0, so only the ports a test sets take part.
    return g->buttons[port] ? g->peek_answer : 0;
}};
const ClipCaptureOps kOps = {
    [](void*) { return g->completed; },
    [](void*, uint32_t* code) {
        *code = 0x887A0005;
        // The code is written even on success; it matters only when the answer is false.
        return g->fence_ok;
    },
    [](void*, ClipReadbackSlot* s, uint64_t, uint32_t* code) {
        *code = 0x8007000E;
        if (!g->buffer_ok) return false;
        g->buffers++;
        // All slots share the same 16 bytes. That is enough because the fake copy only counts and
        // the fake recorder never reads the pixels.
        s->buffer = g->pixels;
        s->mapped = g->pixels;
        return true;
    },
    [](void*, ClipReadbackSlot*, uint32_t) { g->copies++; },
    [](void*, uint64_t v) {
        g->signalled = v;
        return g->signal_ok;
    },
};

class ClipCaptureTest : public testing::Test {
  protected:
    void SetUp() override {
        g = &fake;
        // The window functions are global, so they are saved here and put back in TearDown for
        // later tests.
        saved = display_window_ops;
        display_window_ops.focused = [] { return g->focused; };
        display_window_ops.key_held = [](uint32_t vk) { return g->keys[vk & 255]; };
        cap.media = &kMedia;
        cap.input = &kInput;
        // -1 means that no slot was recorded this frame; 0 and up is an index into slots.
        cap.recorded = -1;
    }
    void TearDown() override {
        display_window_ops = saved;
        g = nullptr;
    }
    // One presented frame: the fences of earlier copies done, this one's signalled.
    void frame(uint32_t w = 1280, uint32_t h = 720, bool present = true) {
        clip_capture_frame(&cap, kOps, nullptr, w, h, false, present);
        clip_capture_submitted(&cap, kOps, nullptr);
        fake.completed = fake.signalled;
    }
    // Rebuilt in place because the slots hold atomics, which rules out plain assignment. The
    // fake's counters and switches are left as they are.
    void fresh() {
        cap.~ClipCapture();
        new (&cap) ClipCapture{};
        cap.media = &kMedia;
        cap.input = &kInput;
        cap.recorded = -1;
    }
    Fake fake;
    ClipCapture cap{};
    DisplayWindowOps saved{};
};

// Integer division cuts this to 166,666, a little under a true sixtieth.
constexpr int64_t kSixtieth = 10'000'000 / 60;

TEST_F(ClipCaptureTest, SixtyPresentsASecondCopyEverySecondFrame) {
    for (int i = 0; i < 60; i++) {
        frame();
        // The recorder releases what it took at once.
        if (fake.last_taken) readback_slot_release(fake.last_taken), fake.last_taken = nullptr;
        // Adding 0 and 1 in turn makes each pair of frames 333,333 units long, one thirtieth of a
        // second, so the cut-off fraction does not delay the copies.
        fake.now += kSixtieth + (i % 2);
    }
    EXPECT_EQ(fake.copies, 30);
    // The last copy may still be waiting for its hand-over when the loop ends.
    EXPECT_GE(fake.taken, 29);
    // Each slot is released before the next copy is due, so one buffer serves all 30.
    EXPECT_EQ(fake.buffers, 1);
}

TEST_F(ClipCaptureTest, At5994PresentsCopiesKeepA30HzGrid) {
    // 10^7 x 1001 / 60000 units a present: copies every second or third frame, never two within
    // the interval, and about 30 a second over a minute.
    int64_t previous = 0;
    // Carries the remainder from present to present: the exact step is 166,833.33 units, so the
    // clock moves by 166,833 twice and then by 166,834, without drift.
    uint64_t numerator = 0;
    for (int i = 0; i < 3600; i++) {
        clip_capture_frame(&cap, kOps, nullptr, 1280, 720, false, true);
        // Looked at between the two calls, while recorded still names this frame's copy.
        if (cap.recorded >= 0) {
            int64_t t = cap.slots[cap.recorded].time;
            if (previous) {
                EXPECT_GE(t - previous, CLIP_CAPTURE_INTERVAL);
                EXPECT_LE(t - previous, 3 * 166'834);
            }
            previous = t;
        }
        clip_capture_submitted(&cap, kOps, nullptr);
        fake.completed = fake.signalled;
        if (fake.last_taken) readback_slot_release(fake.last_taken), fake.last_taken = nullptr;
        numerator += 10'000'000ull * 1001;
        fake.now += static_cast<int64_t>(numerator / 60000);
        numerator %= 60000;
    }
    EXPECT_GE(fake.copies, 1795);
    // One present is shorter than the interval, so two neighbours can never both copy: 3600
    // presents give 1800 copies at most.
    EXPECT_LE(fake.copies, 1800);
}

TEST_F(ClipCaptureTest, AStallSkipsAheadInsteadOfCatchingUp) {
    frame();
    fake.now += 10 * CLIP_CAPTURE_INTERVAL;
    frame();
    // The grid restarts at the present time, so the ten missed intervals are not made up.
    EXPECT_EQ(cap.last_time, fake.now);
    // One unit short of the interval: this frame must not copy, and the next, one unit later,
    // must.
    fake.now += CLIP_CAPTURE_INTERVAL - 1;
    frame();
    EXPECT_EQ(fake.copies, 2);
    fake.now += 1;
    frame();
    EXPECT_EQ(fake.copies, 3);
}

TEST_F(ClipCaptureTest, CtrlF10SavesOncePerPressAndNeedsCtrlAndFocus) {
    fake.keys[CLIP_VK_F10] = true;
    // The clock stands still in this test, so no new copy falls due; the keys are read on every
    // frame all the same.
    for (int i = 0; i < 5; i++)
        frame();
    EXPECT_EQ(fake.saves, 0) << "F10 without Ctrl";
    // F10 is already down here. Completing the pair counts as a press, whichever key came last.
    fake.keys[CLIP_VK_CONTROL] = true;
    for (int i = 0; i < 5; i++)
        frame();
    EXPECT_EQ(fake.saves, 1) << "held for many frames";
    fake.keys[CLIP_VK_F10] = false;
    // A frame must see the key up, or the next press would look like the same one.
    frame();
    fake.keys[CLIP_VK_F10] = true;
    frame();
    EXPECT_EQ(fake.saves, 2);
    fake.keys[CLIP_VK_F10] = false;
    frame();
    fake.focused = false;
    fake.keys[CLIP_VK_F10] = true;
    frame();
    EXPECT_EQ(fake.saves, 2) << "without focus";
}

TEST_F(ClipCaptureTest, SelectR3HeldASecondSavesOncePerHold) {
    fake.buttons[3] = CLIP_PAD_SELECT | CLIP_PAD_R3;
    // 180 frames last about 3 s, three times the hold, yet save only once. The slots are never
    // released either, so saving does not depend on a free one.
    for (int i = 0; i < 180; i++, fake.now += kSixtieth)
        frame();
    EXPECT_EQ(fake.saves, 1) << "3 s held";
    // Letting go of R3 alone ends the hold.
    fake.buttons[3] = CLIP_PAD_SELECT;
    frame();
    fake.buttons[3] = CLIP_PAD_SELECT | CLIP_PAD_R3;
    // The first frame starts the hold at 0. After 60 steps of 166,666 only 9,999,960 units have
    // passed, 40 short of a second, so it takes the 61st step and with it a 62nd frame.
    for (int i = 0; i < 62; i++, fake.now += kSixtieth)
        frame();
    EXPECT_EQ(fake.saves, 2);
    // A busy port changes nothing: the hold goes on.
    fake.buttons[5] = CLIP_PAD_SELECT | CLIP_PAD_R3;
    // Starts a new hold on port 5; port 3 is still held but has already saved.
    frame();
    fake.peek_answer = -1;
    fake.now += CLIP_CAPTURE_HOLD;
    frame();
    fake.peek_answer = 1;
    frame();
    EXPECT_EQ(fake.saves, 3);
}

TEST_F(ClipCaptureTest, ThreeBusySlotsNeitherCopyNorWait) {
    fake.take = true;
    // Copies fall in frames 1 to 3 and their hand-overs in frames 2 to 4. The last step of the
    // loop leaves the clock one interval further, so the frame after the release is due.
    for (int i = 0; i < 4; i++, fake.now += CLIP_CAPTURE_INTERVAL)
        frame();
    // Three handed over and never released: the fourth frame finds no slot.
    EXPECT_EQ(fake.taken, 3);
    EXPECT_EQ(fake.copies, 3);
    EXPECT_EQ(fake.buffers, 3);
    for (ClipReadbackSlot& s : cap.slots)
        readback_slot_release(&s);
    frame();
    EXPECT_EQ(fake.copies, 4);
}

TEST_F(ClipCaptureTest, ARefusedFrameFreesItsSlot) {
    fake.take = false;
    for (int i = 0; i < 6; i++, fake.now += CLIP_CAPTURE_INTERVAL)
        frame();
    EXPECT_EQ(fake.copies, 6);
    // Each refusal frees the slot before the next copy, and the buffer stays with the slot for
    // reuse.
    EXPECT_EQ(fake.buffers, 1);
    for (ClipReadbackSlot& s : cap.slots)
        EXPECT_EQ(s.in_use.load(), 0u);
}

TEST_F(ClipCaptureTest, AResizeDisablesWithItsLine) {
    frame();
    fake.now += CLIP_CAPTURE_INTERVAL;
    CaptureStderr err;
    frame(1920, 1080);
    EXPECT_EQ(err.text(), "[clips] GPU readback disabled: swapchain size changed\n");
    fake.now += CLIP_CAPTURE_INTERVAL;
    // Going back to the first size does not switch the capture on again.
    frame();
    EXPECT_EQ(fake.copies, 1);
}

TEST_F(ClipCaptureTest, SizeRuleAndPresentFlag) {
    // Each side is tested alone, one pixel over 3840x2160. The refused frames neither use up the
    // time on the grid nor fix the size, so the 3840x2160 frame copies with the clock unmoved.
    frame(3841, 2160);
    EXPECT_EQ(fake.copies, 0);
    frame(3840, 2161);
    EXPECT_EQ(fake.copies, 0);
    frame(1280, 720, false);
    EXPECT_EQ(fake.copies, 0);
    frame(3840, 2160);
    EXPECT_EQ(fake.copies, 1);
    // 3840 x 4 is 15,360, already a multiple of 256, so no padding is added.
    EXPECT_EQ(cap.pitch, 3840u * 4);
    fake.now += CLIP_CAPTURE_INTERVAL;
    frame(3840, 2160, false);
    EXPECT_EQ(fake.submits, 0) << "present flag 0: no hand-over";
}

TEST_F(ClipCaptureTest, FailuresPrintTheirLineAndDisable) {
    const struct {
        bool fence, buffer, signal;
        const char* line;
    } cases[] = {
        {false, true, true, "[clips] GPU fence failed 0x887A0005\n"},
        {true, false, true, "[clips] GPU readback allocation failed 0x8007000E\n"},
        {true, true, false, "[clips] GPU capture signal failed\n"},
    };
    for (const auto& c : cases) {
        // A failure disables the capture for good, so each case needs a new one.
        fresh();
        fake.fence_ok = c.fence, fake.buffer_ok = c.buffer, fake.signal_ok = c.signal;
        CaptureStderr err;
        frame();
        EXPECT_EQ(err.text(), c.line);
        EXPECT_TRUE(cap.disabled);
    }
    // The last case left only the signal failing.
    fake.signal_ok = true;
    fresh();
    frame();
    // A D3D12 fence reports the highest 64-bit value once its device is removed.
    fake.completed = ~uint64_t{0};
    CaptureStderr err;
    clip_capture_frame(&cap, kOps, nullptr, 1280, 720, false, true);
    // The second call checks that the line is printed only once.
    clip_capture_frame(&cap, kOps, nullptr, 1280, 720, false, true);
    EXPECT_EQ(err.text(), "[clips] GPU readback disabled: device removed\n");
}

TEST_F(ClipCaptureTest, PitchRoundsUpTo256) {
    // 100 x 4 is 400 bytes, rounded up to 512.
    frame(100, 100);
    EXPECT_EQ(cap.pitch, 512u);
}

} // namespace
