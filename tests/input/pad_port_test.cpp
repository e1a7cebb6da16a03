// The port interface: consumers and the tap latch, SOCD of delivered taps, expiry, peek, connection
// and rumble.
#include <thread>

#include "pad_test_support.h"

namespace {

// Hand-made port records go straight to pad_deliver with the time given as plain numbers; whole
// reads go through pad_backend_sample and a FakePad, whose inputs and read count the test can see.
// A sampling stores the port's newest sample and latches presses for the consumers. A delivery
// joins that sample with one consumer's latch, resolves opposite directions and empties the latch.
// Where a sampling must look old, its stored times are moved back instead of sleeping.
constexpr int64_t kAge = 1000; // ticks a latched press lives in the delivery cases

struct PadPorts : testing::Test {
    void SetUp() override { pad_test_reset(); }
};

// A port record whose latest sample holds `held` and whose consumer 0 latched `latched` at time t.
void latch(PadBackendPort* p, PadButtons held, PadButtons latched, int64_t t, PadButtons mirrored = 0) {
    p->has_sample = 1;
    p->sample.buttons = held;
    // A new sequence marks a fresh sampling. Without it pad_deliver would hand out the consumer's
    // earlier record again.
    p->sample.sequence++;
    p->latch[0] |= latched;
    p->latch_mirrored[0] |= mirrored;
    for (int bit = 0; bit < 16; bit++)
        if (latched & (1u << bit)) p->latch_time[0][bit] = t;
}

struct DeliverCase {
    const char* what;
    int32_t socd;
    PadButtons held, latched;
    PadButtons buttons, taps;
};

TEST_F(PadPorts, DeliveryResolvesLatchedPressesByTheSocdMode) {
    // A latched press that is no longer held counts as later than a held direction: under last a
    // tapped left beats a held right, while under neutral the two cancel and no tap is reported.
    // Two taps have no order between them, so last gives neither.
    const DeliverCase cases[] = {
        {"tap alone", PAD_SOCD_NEUTRAL, 0, PAD_CROSS, PAD_CROSS, PAD_CROSS},
        {"held, not a tap", PAD_SOCD_NEUTRAL, PAD_CROSS, PAD_CROSS, PAD_CROSS, 0},
        {"last: held right, tapped left", PAD_SOCD_LAST, PAD_RIGHT, PAD_LEFT, PAD_LEFT, PAD_LEFT},
        {"neutral: held right, tapped left", PAD_SOCD_NEUTRAL, PAD_RIGHT, PAD_LEFT, 0, 0},
        {"up: held down, tapped up", PAD_SOCD_UP, PAD_DOWN, PAD_UP, PAD_UP, PAD_UP},
        {"up: held up, tapped down", PAD_SOCD_UP, PAD_UP, PAD_DOWN, PAD_UP, 0},
        {"off keeps both", PAD_SOCD_OFF, PAD_RIGHT, PAD_LEFT, PAD_RIGHT | PAD_LEFT, PAD_LEFT},
        {"last: both tapped", PAD_SOCD_LAST, 0, PAD_RIGHT | PAD_LEFT, 0, 0},
        {"last: held down, tapped up", PAD_SOCD_LAST, PAD_DOWN, PAD_UP, PAD_UP, PAD_UP},
    };
    for (const DeliverCase& c : cases) {
        PadBackendPort& p = pad_ports[0];
        pad_port_clear(&p);
        latch(&p, c.held, c.latched, 100);
        PadSample out;
        pad_deliver(&p, 0, 200, kAge, c.socd, &out);
        EXPECT_EQ(out.buttons, c.buttons) << c.what;
        EXPECT_EQ(out.taps, c.taps) << c.what;
        // The latch is emptied even when SOCD swallowed the tap, so a beaten press cannot turn up
        // in a later read.
        EXPECT_EQ(p.latch[0], 0) << c.what;
    }
}

TEST_F(PadPorts, ATapReachesEachConsumerOnceAndARepeatedReadIsIdentical) {
    PadBackendPort& p = pad_ports[0];
    latch(&p, 0, PAD_CROSS, 100);
    // latch() filled consumer 0 alone; this gives the same press to the others too. CROSS is bit
    // 14, hence that time slot.
    for (int c = 0; c < PAD_CONSUMERS; c++)
        p.latch[c] = PAD_CROSS, p.latch_time[c][14] = 100;
    for (uint32_t c = 0; c < PAD_CONSUMERS; c++) {
        PadSample first, again;
        pad_deliver(&p, c, 200, kAge, PAD_SOCD_NEUTRAL, &first);
        // The first delivery has emptied the latch. The unchanged sequence makes this one repeat
        // the stored record, tap included, although its time differs.
        pad_deliver(&p, c, 300, kAge, PAD_SOCD_NEUTRAL, &again);
        EXPECT_EQ(first.taps, PAD_CROSS) << c;
        EXPECT_EQ(std::memcmp(&first, &again, sizeof first), 0) << "no sampling between: the same record";
    }
    p.sample.sequence++;
    PadSample next;
    pad_deliver(&p, 0, 400, kAge, PAD_SOCD_NEUTRAL, &next);
    EXPECT_EQ(next.buttons, 0);
    EXPECT_EQ(next.taps, 0);
}

TEST_F(PadPorts, OldPressesExpireAndCountOnlyWhenNoLongerHeld) {
    PadBackendPort& p = pad_ports[0];
    latch(&p, PAD_SQUARE, PAD_CROSS | PAD_SQUARE, 100);
    PadSample out;
    // Read at 1101, the press from tick 100 is 1001 ticks old, one more than kAge, and expires.
    // The later read at 1100 finds a press exactly 1000 old and delivers it.
    pad_deliver(&p, 0, 100 + kAge + 1, kAge, PAD_SOCD_NEUTRAL, &out);
    EXPECT_EQ(out.buttons, PAD_SQUARE);
    EXPECT_EQ(out.taps, 0);
    EXPECT_EQ(p.taps_expired[0], 1u) << "CROSS dropped; SQUARE still held is not counted";
    latch(&p, 0, PAD_CROSS, 100);
    pad_deliver(&p, 0, 100 + kAge, kAge, PAD_SOCD_NEUTRAL, &out);
    EXPECT_EQ(out.taps, PAD_CROSS) << "exactly the age is still alive";
    EXPECT_EQ(p.taps_delivered[0], 1u);
}

TEST_F(PadPorts, ATappedTriggerGetsFullPressureAndMirroredDirectionsMoveACentredStick) {
    PadBackendPort& p = pad_ports[0];
    // The last argument marks which latched directions also move the stick: LEFT takes lx to 0 and
    // DOWN takes ly to 255.
    latch(&p, 0, PAD_L2 | PAD_LEFT | PAD_DOWN, 100, PAD_LEFT | PAD_DOWN);
    PadSample out;
    pad_deliver(&p, 0, 200, kAge, PAD_SOCD_NEUTRAL, &out);
    EXPECT_EQ(out.l2, 255);
    EXPECT_EQ(out.r2, 0);
    EXPECT_EQ(out.lx, 0);
    EXPECT_EQ(out.ly, 255);
    latch(&p, 0, PAD_RIGHT, 100);
    pad_deliver(&p, 0, 200, kAge, PAD_SOCD_NEUTRAL, &out);
    EXPECT_EQ(out.lx, 128) << "not mirrored: the stick stays";
}

TEST_F(PadPorts, ConsumerReadsSampleOnlyWhenTheIntervalHasPassed) {
    FakePad fake;
    pad_test_device(&fake, PAD_KIND_XINPUT, 0, {{12, PAD_CROSS}});
    PadSample out;
    EXPECT_EQ(pad_backend_sample(0, 0, &out, 0), 1);
    EXPECT_EQ(pad_backend_sample(0, 0, &out, 60u * 1000 * 1000), 0) << "a minute has not passed";
    EXPECT_EQ(fake.reads, 1);
    fake.input.down[0] = 1u << 12;
    EXPECT_EQ(pad_sample_nolatch(0, &out, 0), 1);
    EXPECT_EQ(out.buttons, PAD_CROSS);
    EXPECT_EQ(out.connected, 1u);
    // One sampling came from the first read and one from pad_sample_nolatch; the read that was not
    // due left the sequence alone.
    EXPECT_EQ(out.sequence, 2u);
    // Port index 7 is refused, yet out is rewritten: the CROSS from the read above gives way to no
    // buttons and centred sticks.
    EXPECT_EQ(pad_backend_sample(7, 0, &out, 0), 0);
    EXPECT_EQ(out.lx, 128);
    EXPECT_EQ(out.buttons, 0);
}

// A read may decide "not due" on the coarse clock alone; it must then decide as the counter does.
// The port's last sampling is made age_ms old on the counter and coarse_ms old on the coarse clock,
// less its lag where the coarse clock trails.
struct DueCase {
    const char* what;
    int64_t age_ms, coarse_ms;
    bool trailing;
    uint32_t interval_ms;
    int sampled;
};

TEST_F(PadPorts, AReadSamplesExactlyWhenTheCounterSaysTheIntervalHasPassed) {
    // In the third case the coarse age of 2001 ms, less the lag, does not settle whether 2000 ms
    // have passed, and the counter's 1000 ms says no. In the sixth the lag can make 2002 ms look
    // like less than 2000 while the counter has 2001, so a test that left the lag out would skip a
    // sampling that is due.
    const DueCase cases[] = {
        {"fresh, long interval", 0, 0, false, 60000, 0},
        {"well within", 1000, 1000, false, 2000, 0},
        {"the coarse clock cannot tell: the counter decides", 1000, 2001, true, 2000, 0},
        {"exactly the interval", 2000, 2000, false, 2000, 1},
        {"past it", 2500, 2500, false, 2000, 1},
        {"past it while the coarse clock trails", 2001, 2002, true, 2000, 1},
        {"interval 0 always samples", 0, 0, false, 0, 1},
    };
    FakePad fake;
    pad_test_device(&fake, PAD_KIND_XINPUT, 0, {{12, PAD_CROSS}});
    for (const DueCase& c : cases) {
        for (uint32_t consumer : {0u, 3u}) { // with the tap latch, and the read without it
            PadSample out;
            pad_backend_sample(0, consumer, &out, 0); // sampled now, the consumer's record current
            PadBackendPort& p = pad_ports[0];
            p.sample_end -= pad_us_to_ticks(c.age_ms * 1000);
            p.sample_end_ms -= c.coarse_ms - (c.trailing ? pad_coarse_lag_ms : 0);
            // The read that set up this case has already raised the count, so the difference is
            // what gets checked.
            int reads = fake.reads;
            EXPECT_EQ(pad_backend_sample(0, consumer, &out, c.interval_ms * 1000), c.sampled)
                << c.what << ", consumer " << consumer;
            EXPECT_EQ(fake.reads - reads, c.sampled) << c.what << ", consumer " << consumer;
        }
    }
}

TEST_F(PadPorts, APressBetweenTwoReadsIsDeliveredOnce) {
    FakePad fake;
    pad_test_device(&fake, PAD_KIND_XINPUT, 0, {{12, PAD_CROSS}});
    PadSample out;
    pad_backend_sample(0, 0, &out, 0);
    fake.input.down[0] = 1u << 12;
    {
        std::unique_lock lock(pad_ports[0].lock); // as the sampler thread does
        pad_sample_port(0, &pad_ports[0], pad_now());
    }
    // With the button up again the next sampling holds no CROSS, so the press can reach the read
    // through the latch alone.
    fake.input.down[0] = 0;
    pad_backend_sample(0, 0, &out, 0);
    EXPECT_EQ(out.buttons, PAD_CROSS);
    EXPECT_EQ(out.taps, PAD_CROSS);
    pad_backend_sample(0, 0, &out, 0);
    EXPECT_EQ(out.buttons, 0);
    EXPECT_EQ(out.taps, 0);
    pad_backend_sample(0, 1, &out, 0);
    EXPECT_EQ(out.taps, PAD_CROSS) << "consumer 1 has its own latch";
}

TEST_F(PadPorts, PeekSeesRecentSamplesOnlyAndNeverWaits) {
    PadSample out;
    EXPECT_EQ(pad_peek_recent(0, &out), 0) << "no sample yet";
    pad_sample_nolatch(0, &out, 0);
    EXPECT_EQ(pad_peek_recent(0, &out), 1);
    EXPECT_EQ(out.lx, 128);
    EXPECT_EQ(pad_peek_recent(7, &out), 0);
    pad_ports[0].sample_end_ms -= 100;
    EXPECT_EQ(pad_peek_recent(0, &out), 0) << "100 ms old";
    std::unique_lock held(pad_ports[0].lock);
    int result = 0;
    // The peek runs on a second thread because this one holds the lock. The sample is also too old
    // by now, yet the answer is -1 and not 0: a busy port is reported before the age matters.
    std::thread([&] { result = pad_peek_recent(0, &out); }).join();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(out.lx, 0) << "a busy port leaves out zeroed";
}

TEST_F(PadPorts, ConnectionState) {
    EXPECT_EQ(pad_connected(0), 1);
    EXPECT_EQ(pad_connected(7), 0);
    EXPECT_EQ(pad_connected(-1), 0);
    EXPECT_EQ(pad_connected(3), 0);
    pad_settings.min_ports = 4;
    EXPECT_EQ(pad_connected(3), 1);
    pad_settings.min_ports = 1;
    pad_settings.keyboard2_port = 5;
    EXPECT_EQ(pad_connected(5), 1);
    // The configured name is enough to connect the port; this test creates no such file.
    std::strcpy(pad_settings.pad_file[1], "script.txt");
    EXPECT_EQ(pad_connected(1), 1);
    FakePad fake;
    PadDevice* d = pad_test_device(&fake, PAD_KIND_DINPUT, 6);
    EXPECT_EQ(pad_connected(6), 1);
    d->lost.store(1);
    EXPECT_EQ(pad_connected(6), 0);
}

TEST_F(PadPorts, RumbleIsSentOncePerChange) {
    FakePad fake, other;
    pad_test_device(&fake, PAD_KIND_XINPUT, 2);
    pad_test_device(&other, PAD_KIND_XINPUT, 3);
    // The second argument is on or off and drives the second motor value, 1 giving 65535; the
    // third scales from 0..255 to the first value, 255 giving 65535. The repeated call sends
    // nothing, port 9 is ignored, and stopping sends zeros to the pad that was rumbling but
    // nothing to the idle one on port 3.
    pad_rumble(2, 1, 0);
    pad_rumble(2, 1, 0);
    pad_rumble(2, 0, 255);
    pad_rumble(9, 1, 1);
    pad_rumble_stop_all();
    ASSERT_EQ(fake.rumbles.size(), 3u);
    EXPECT_EQ(fake.rumbles[0], (std::pair<uint16_t, uint16_t>{0, 65535}));
    EXPECT_EQ(fake.rumbles[1], (std::pair<uint16_t, uint16_t>{65535, 0}));
    EXPECT_EQ(fake.rumbles[2], (std::pair<uint16_t, uint16_t>{0, 0}));
    EXPECT_TRUE(other.rumbles.empty());
}

} // namespace
