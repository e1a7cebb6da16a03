// The hand-over of frames to a presenter thread: the newest frame wins, an overtaken slot is free
// again, the renderer always finds a slot, and a presenter waiting for a frame is woken by one.
#include <thread>

#include <gtest/gtest.h>

#include "gpu/present_mailbox.h"

namespace {

TEST(PresentMailbox, TheNewestFrameIsTakenAndOvertakenSlotsAreFree) {
    struct Case {
        const char* name;
        int published; // frames published before the presenter takes one
    };
    for (Case c : {Case{"one frame", 1}, Case{"two frames", 2}, Case{"five frames", 5}}) {
        SCOPED_TRACE(c.name);
        GpuPresentMailbox m;
        int last = -1;
        for (int i = 0; i < c.published; i++) {
            int slot = m.free_slot();
            ASSERT_GE(slot, 0);
            m.publish(slot);
            last = slot;
        }
        EXPECT_EQ(m.take(), last);
        int free = 0;
        for (GpuPresentMailbox::Use u : m.use)
            free += u == GpuPresentMailbox::FREE;
        EXPECT_EQ(free, GpuPresentMailbox::SLOTS - 1); // only the slot being read is held
        m.release(last);
    }
}

TEST(PresentMailbox, TheRendererFindsASlotWhileOneIsReadAndOneWaits) {
    GpuPresentMailbox m;
    int read = m.free_slot();
    m.publish(read);
    ASSERT_EQ(m.take(), read);
    for (int frame = 0; frame < 4; frame++) {
        int slot = m.free_slot();
        ASSERT_GE(slot, 0);
        EXPECT_NE(slot, read);
        m.publish(slot);
    }
    m.mark_lost();
    EXPECT_EQ(m.free_slot(), -1);
}

TEST(PresentMailbox, AWaitingPresenterTakesThePublishedFrameOrStops) {
    GpuPresentMailbox m;
    int taken = -2, after = -2;
    std::thread presenter([&] {
        taken = m.take();
        if (taken >= 0) m.release(taken);
        after = m.take(); // blocks until told to stop
    });
    int slot = m.free_slot();
    m.publish(slot);
    m.close();
    presenter.join();
    // Stopping may overtake the frame; either way the presenter ends.
    EXPECT_TRUE(taken == slot || taken == -1);
    EXPECT_EQ(after, -1);
}

TEST(PresentMailbox, TheLatencyWaitEndsOnceThePresenterTookTheFrame) {
    GpuPresentMailbox m;
    EXPECT_TRUE(m.wait_taken(0)); // nothing handed yet
    int slot = m.free_slot();
    m.publish(slot);
    EXPECT_FALSE(m.wait_taken(1)); // the frame still waits: the wait times out
    int taken = -2;
    std::thread presenter([&] { taken = m.take(); });
    EXPECT_TRUE(m.wait_taken(60000)); // bounded; the presenter's take ends it
    presenter.join();
    EXPECT_EQ(taken, slot);
    m.release(slot);
    m.publish(m.free_slot());
    m.mark_lost();
    EXPECT_TRUE(m.wait_taken(0)); // a lost presenter never takes it: no wait
}

} // namespace
