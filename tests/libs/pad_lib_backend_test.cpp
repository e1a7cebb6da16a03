// cellPad over the real pad back end: a press latched between reads reaches each of the three
// consumers (the game's read, the local sample and the local peek) once.
#include "input/pad_test_support.h"
#include "kernel/kernel_test_support.h"
#include "libs/cellPad.h"

namespace {

TEST(CellPadOverTheBackEnd, ATapReachesEachConsumerOnce) {
    test_guest_memory();
    pad_test_reset();
    pad_settings.min_interval_us = 0; // every read samples: no read returns the consumer's cached record
    PadInjector injector(pad_inject_process_source());
    PadLib lib({pad_backend_calls(), &injector, [](uint32_t, uint16_t) -> int32_t { return 0; }});
    ASSERT_EQ(lib.init(1), 0u);
    FakePad fake;
    pad_test_device(&fake, PAD_KIND_XINPUT, 0, {{12, PAD_CROSS}});
    uint32_t at = test_scratch(PAD_DATA_BYTES);
    PadData local, peek;
    ASSERT_EQ(lib.get_data(0, at), 0u); // each consumer's first read, before the press
    lib.sample_local(0, &local);
    lib.peek_local(0, &peek);

    fake.input.down[0] = 1u << 12;
    {
        std::unique_lock lock(pad_ports[0].lock); // the sampler thread's sampling
        pad_sample_port(0, &pad_ports[0], pad_now());
    }
    fake.input.down[0] = 0;

    int game = 0, sampled = 0, peeked = 0;
    for (int read = 0; read < 3; read++) {
        ASSERT_EQ(lib.get_data(0, at), 0u);
        game += be32_at(at) != 0 && (vm_read16(at + 4 + 2 * PW_DIGITAL2) & (PAD_CROSS >> 8));
        ASSERT_EQ(lib.sample_local(0, &local), 0);
        sampled += (local.button[PW_DIGITAL2] & (PAD_CROSS >> 8)) != 0;
        ASSERT_EQ(lib.peek_local(0, &peek), 0);
        peeked += (peek.button[PW_DIGITAL2] & (PAD_CROSS >> 8)) != 0;
    }
    EXPECT_EQ(game, 1);
    EXPECT_EQ(sampled, 1);
    EXPECT_EQ(peeked, 1);
    lib.end();
    pad_test_reset();
}

} // namespace
