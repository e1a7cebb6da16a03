// cellAudio's guest functions on a fake device: opening and closing ports, tags, timestamps, the
// notify table, status and config, Init and Quit, and the fixed cellAudioOut answers.
#include <cstring>

#include "../media/fake_audio.h"
#include "kernel/kernel_test_support.h"
#include "libs/cellAudio.h"
#include "libs/cellAudioOut.h"
#include "src/core/calls/game_library.h"
#include "src/core/hle/hle_nid.h"
#include "src/core/memory/vm.h"
#include "src/kernel/lv2_event_queue.h"

namespace {

// The library up for the case (real clock, fake device), and down after it.
struct AudioLib : testing::Test {
    // Members are built before SetUp and destroyed after TearDown, so the fake device is in place
    // before cell_audio_init and outlasts cell_audio_quit.
    FakeAudioScope fakes{false};
    TestGuest g;
    void SetUp() override { ASSERT_EQ(cell_audio_init(), 0u); }
    // Quit has to succeed here, so a case that quits the library itself must initialise it again
    // before it ends.
    void TearDown() override { EXPECT_EQ(cell_audio_quit(), 0u); }
    // Opens a port of that shape: its number, or the error in `*result`.
    uint32_t open(uint64_t channels, uint64_t blocks, uint32_t* result = nullptr) {
        // The parameter block starts with two 64-bit words, the channels at 0 and the blocks at 8.
        uint32_t param = test_scratch(32), out = test_scratch(4);
        vm_write64(param, channels);
        vm_write64(param + 8, blocks);
        uint32_t r = cell_audio_port_open(param, out);
        if (result)
            *result = r;
        else
            EXPECT_EQ(r, 0u);
        // Only meaningful after a successful open; callers that pass `result` look at the error
        // alone.
        return be32_at(out);
    }
    void set_consumed(uint32_t port, uint64_t c) {
        // The port table is shared library state, so even a test changes the count under the port
        // lock.
        std::lock_guard hold(audio_port_lock);
        audio_ports[port].consumed = c;
    }
};

TEST_F(AudioLib, BadShapesOpenNothingAndANinthOpenIsRefused) {
    struct Shape {
        uint64_t channels, blocks;
    };
    // The last two shapes need the full 64 bits checked: cut to 32 bits, 0x100000002 channels
    // would pass as 2, and 1 << 40 blocks would become 0.
    for (Shape s : {Shape{6, 8}, Shape{2, 12}, Shape{0, 8}, Shape{8, 0}, Shape{0x100000002ull, 8},
                    Shape{2, 1ull << 40}}) {
        uint32_t r;
        open(s.channels, s.blocks, &r);
        EXPECT_EQ(r, AUDIO_E_PARAM) << s.channels << " " << s.blocks;
    }
    EXPECT_EQ(cell_audio_port_open(0, test_scratch(4)), AUDIO_E_PARAM);
    EXPECT_EQ(cell_audio_port_open(test_scratch(32), 0), AUDIO_E_PARAM);
    // Only two bytes remain below the end of the 32-bit address space, too few for the port
    // number's four.
    EXPECT_EQ(cell_audio_port_open(test_scratch(32), 0xFFFFFFFE), AUDIO_E_PARAM);
    // Numbering from 0 also shows that none of the refused opens above kept a port. All eight stay
    // open, so TearDown covers quitting with open ports.
    for (uint32_t p = 0; p < 8; p++)
        EXPECT_EQ(open(2, 8), p);
    uint32_t r;
    open(2, 8, &r);
    EXPECT_EQ(r, AUDIO_E_PORT_FULL);
}

TEST_F(AudioLib, AnOpenRingIsZeroAndTaggedWithItsReadIndexAtZero) {
    uint32_t p = open(8, 16);
    uint32_t block = audio_block_bytes(8);
    std::vector<uint8_t> want(block * 16, 0);
    // Guest words are big-endian, so 0x80 in the first byte of a block's last word makes it
    // 0x80000000, which is negative zero as a float: still silence, yet different from the plain
    // zeros around it.
    for (uint32_t b = 0; b < 16; b++)
        want[b * block + block - 4] = 0x80;
    EXPECT_EQ(std::memcmp(vm_base + audio_ring_addr(p), want.data(), want.size()), 0);
    EXPECT_EQ(be64_at(audio_read_index_addr(p)), 0u);
}

TEST_F(AudioLib, ARegionHandedOutToTheGameIsRefused) {
    auto saved = audio_region_in_use;
    audio_region_in_use = [](uint32_t base, uint32_t) { return base == audio_ring_addr(0); };
    testing::internal::CaptureStdout();
    uint32_t r;
    open(2, 8, &r);
    std::string out = testing::internal::GetCapturedStdout();
    // Put back before the checks, because the open at the end of the case needs the real answer
    // and later cases share the hook.
    audio_region_in_use = saved;
    EXPECT_EQ(r, AUDIO_E_REGION);
    EXPECT_NE(out.find("[cellAudio] PortOpen: guest 0x58000000..0x581FFFFF is in use -- refused"),
              std::string::npos);
    EXPECT_EQ(open(2, 8), 0u) << "the port was left closed";
}

// A block's tag is the first count, from the blocks consumed upwards, that falls on that block of
// the ring. With 10 consumed and 8 blocks, block 2 is current and gets 10, block 5 gets 13, and
// block 1 has just been passed and gets 10 + 7 = 17. The case relies on the count staying at 10
// and never starts the port.
TEST_F(AudioLib, BlockTagsCountFromTheBlocksConsumed) {
    uint32_t p = open(2, 8);
    set_consumed(p, 10);
    uint32_t out = test_scratch(8);
    struct Case {
        uint64_t block;
        uint32_t result;
        uint64_t tag;
    };
    // Block 8 is one past the end of the ring; 1 << 63 would look like block 0 if only its low 32
    // bits were checked.
    for (Case c : {Case{5, 0, 13}, Case{1, 0, 17}, Case{2, 0, 10}, Case{8, AUDIO_E_PARAM, 0},
                   Case{1ull << 63, AUDIO_E_PARAM, 0}}) {
        EXPECT_EQ(cell_audio_get_port_block_tag(p, c.block, out), c.result) << c.block;
        if (!c.result) {
            EXPECT_EQ(be64_at(out), c.tag) << c.block;
        }
    }
    // Port 8 is outside the table and is a bad parameter, while port 3 is a valid number that is
    // simply not open.
    EXPECT_EQ(cell_audio_get_port_block_tag(8, 0, out), AUDIO_E_PARAM);
    EXPECT_EQ(cell_audio_get_port_block_tag(3, 0, out), AUDIO_E_PORT_NOT_OPEN);
    EXPECT_EQ(cell_audio_get_port_block_tag(p, 0, 0), AUDIO_E_PARAM);
}

TEST_F(AudioLib, TimestampsAreSyntheticAndBoundedByTheBlocksConsumed) {
    uint32_t p = open(2, 8);
    set_consumed(p, 10);
    uint32_t out = test_scratch(8);
    // A tag equal to the blocks consumed is the newest one that has a time; 11 is still to come.
    EXPECT_EQ(cell_audio_get_port_timestamp(p, 10, out), 0u);
    EXPECT_EQ(cell_audio_get_port_timestamp(p, 11, out), AUDIO_E_TAG);
    EXPECT_EQ(cell_audio_get_port_timestamp(p, ~0ull, out), AUDIO_E_TAG);
    EXPECT_EQ(cell_audio_get_port_timestamp(p, 3, out), 0u);
    // A block is 256 samples at 48 kHz, or 5333.33 microseconds, so three blocks are exactly
    // 16000. Multiplying a rounded 5333 by 3 would give 15999 and fail.
    EXPECT_EQ(be64_at(out), audio_library.init_us + 16000);
}

TEST_F(AudioLib, StartStopCloseAndStatus) {
    uint32_t p = open(2, 8);
    uint32_t status = test_scratch(4), config = test_scratch(32);
    // An open port does not run until it is started, and both a stop before that and a second
    // start are errors, not silently accepted.
    EXPECT_EQ(cell_audio_port_stop(p), AUDIO_E_PORT_NOT_RUNNING);
    EXPECT_EQ(cell_audio_port_start(p), 0u);
    EXPECT_EQ(cell_audio_port_start(p), AUDIO_E_PORT_RUNNING);
    EXPECT_EQ(cell_audio_port_get_status(p, status), 0u);
    EXPECT_EQ(be32_at(status), 2u);
    EXPECT_EQ(cell_audio_get_port_config(p, config), 0u);
    // The config block holds the read index address at 0, the status at 4, channels and blocks as
    // 64-bit words at 8 and 16, the ring's size at 24 and its address at 28.
    EXPECT_EQ(be32_at(config), audio_read_index_addr(p));
    EXPECT_EQ(be32_at(config + 4), 2u);
    EXPECT_EQ(be64_at(config + 8), 2u);
    EXPECT_EQ(be64_at(config + 16), 8u);
    // Two channels of eight blocks take 16384 bytes, so a block is 2048 bytes: 256 four-byte
    // samples for each channel.
    EXPECT_EQ(be32_at(config + 24), 2u * 8 * 1024);
    EXPECT_EQ(be32_at(config + 28), audio_ring_addr(p));
    EXPECT_EQ(cell_audio_port_close(p), 0u);
    // A closed port still answers a status query, with status 0, although starting it is an error.
    EXPECT_EQ(cell_audio_port_get_status(p, status), 0u);
    EXPECT_EQ(be32_at(status), 0u);
    EXPECT_EQ(cell_audio_port_start(p), AUDIO_E_PORT_NOT_OPEN);
    EXPECT_EQ(open(2, 8), p) << "the lowest free port again";
    struct Bad {
        uint32_t (*fn)(uint32_t);
        uint32_t result;
    };
    for (Bad b : {Bad{cell_audio_port_close, AUDIO_E_PORT_NOT_OPEN},
                  Bad{cell_audio_port_start, AUDIO_E_PORT_NOT_OPEN},
                  Bad{cell_audio_port_stop, AUDIO_E_PORT_NOT_OPEN}})
        EXPECT_EQ(b.fn(8), b.result);
    // The error for a port number past the table depends on the call: config answers as for a
    // closed port, status answers bad parameter.
    EXPECT_EQ(cell_audio_get_port_config(8, config), AUDIO_E_PORT_NOT_OPEN);
    EXPECT_EQ(cell_audio_port_get_status(8, status), AUDIO_E_PARAM);
    EXPECT_EQ(cell_audio_port_get_status(p, 0), AUDIO_E_PARAM);
}

TEST_F(AudioLib, NotifyQueuesTakeSlotsAndKeysRiseAcrossInits) {
    uint32_t id = test_scratch(4), key = test_scratch(8);
    ASSERT_EQ(cell_audio_create_notify_event_queue(id, key), 0u);
    uint64_t first = be64_at(key);
    EXPECT_GE(first, AUDIO_FIRST_KEY);
    EXPECT_EQ(lv2_event_queue_find_by_key(first), be32_at(id));
    // Creating the queue already registered its key, so this call gives the key a second slot.
    // That is why two removals succeed below and the third finds nothing.
    EXPECT_EQ(cell_audio_set_notify_event_queue(first), 0u) << "a key may be registered twice";
    EXPECT_EQ(cell_audio_remove_notify_event_queue(first), 0u);
    EXPECT_EQ(cell_audio_remove_notify_event_queue(first), 0u);
    EXPECT_EQ(cell_audio_remove_notify_event_queue(first), AUDIO_E_PARAM);
    // Removing a key only frees its slot; the event queue lives on until it is destroyed by the
    // system call.
    EXPECT_EQ(g.sc(SYS_EVENT_QUEUE_DESTROY, {be32_at(id)}), 0);
    // A full table refuses before any queue is made.
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(cell_audio_set_notify_event_queue(0x1234), 0u);
    // The counter holds the key that the next queue would get, so looking that key up afterwards
    // shows whether the refused call left a queue behind.
    uint64_t next = audio_key_counter.load();
    EXPECT_EQ(cell_audio_create_notify_event_queue(id, key), AUDIO_E_PARAM);
    EXPECT_EQ(lv2_event_queue_find_by_key(next), 0u);
    EXPECT_EQ(cell_audio_set_notify_event_queue(0x1234), AUDIO_E_PARAM);
    EXPECT_EQ(cell_audio_create_notify_event_queue(0, key), AUDIO_E_PARAM);
    // Quit and Init again: the counter runs on.
    EXPECT_EQ(cell_audio_quit(), 0u);
    EXPECT_EQ(cell_audio_init(), 0u);
    // Success here also shows that quitting emptied the table, which was full with eight entries
    // before it.
    ASSERT_EQ(cell_audio_create_notify_event_queue(id, key), 0u);
    EXPECT_GT(be64_at(key), first);
    // The queue was made in the kernel and not in the library, so it needs its own destroy; the
    // library stays initialised for TearDown.
    EXPECT_EQ(g.sc(SYS_EVENT_QUEUE_DESTROY, {be32_at(id)}), 0);
}

// A plain TEST instead of the fixture, because the case has to begin with the library not
// initialised.
TEST(AudioLibLife, NotInitialisedAndNoAudio) {
    FakeAudioScope fakes{false};
    EXPECT_EQ(cell_audio_quit(), AUDIO_E_NOT_INIT);
    EXPECT_EQ(cell_audio_port_start(0), AUDIO_E_NOT_INIT);
    EXPECT_EQ(cell_audio_set_notify_event_queue(1), AUDIO_E_NOT_INIT);
    {
        // The scope keeps the variable set for this block only, so the init after it succeeds.
        TestEnvScope env({{"PS3_NO_AUDIO", "1"}});
        EXPECT_EQ(cell_audio_init(), AUDIO_E_NOT_INIT);
    }
    EXPECT_EQ(audio_library.initialised.load(), 0u);
    EXPECT_EQ(cell_audio_init(), 0u);
    EXPECT_EQ(cell_audio_init(), AUDIO_E_ALREADY_INIT);
    EXPECT_EQ(cell_audio_quit(), 0u);
}

TEST(AudioLibNids, TheTableServesThePartsNids) {
    struct Row {
        const char* name;
        uint32_t nid;
    };
    for (Row r : {Row{"cellAudioInit", 0x0B168F92},
                  Row{"cellAudioQuit", 0xCA5AC370},
                  Row{"cellAudioPortOpen", 0xCD7BC431},
                  Row{"cellAudioPortClose", 0x4129FE2D},
                  Row{"cellAudioPortStart", 0x89BE28F2},
                  Row{"cellAudioPortStop", 0x5B1E2C73},
                  Row{"cellAudioGetPortBlockTag", 0xE4046AFE},
                  Row{"cellAudioGetPortTimestamp", 0x4109D08C},
                  Row{"cellAudioCreateNotifyEventQueue", 0x04AF134E},
                  Row{"cellAudioSetNotifyEventQueue", 0x377E0CD9},
                  Row{"cellAudioRemoveNotifyEventQueue", 0xFF3626FD},
                  Row{"cellAudioGetPortConfig", 0x74A66AF0},
                  Row{"cellAudioPortGetStatus", 0xB8EF8006},
                  Row{"cellAudioSetPersonalDevice", 0x5676F81C},
                  Row{"cellAudioUnsetPersonalDevice", 0x28BC1409},
                  Row{"cellAudioOutGetSoundAvailability", 0xC01B4E7C},
                  Row{"cellAudioOutGetSoundAvailability2", 0x2BEAC488},
                  Row{"cellAudioOutGetDeviceInfo", 0x7663E368},
                  Row{"cellAudioOutGetConfiguration", 0xED5D96AF},
                  Row{"cellAudioOutGetState", 0xF4E3CAA0},
                  Row{"cellAudioOutConfigure", 0x4692AB35},
                  Row{"cellAudioOutSetCopyControl", 0xC96E89E9},
                  Row{"cellAudioOutGetNumberOfDevice", 0xE5E2B09D},
                  Row{"cellVideoOutGetGamma", 0x655A0364},
                  Row{"cellVideoOutSetGamma", 0xC7020F62}})
        EXPECT_EQ(lv2_nid_from_name(r.name), r.nid) << r.name;
}

// Type 0 is the one that gets answers here: the second form says 1 for 2, 6 or 8 channels when
// rates is 4, and 0 for 4 channels, for another rate or for type 1.
TEST(AudioOut, FixedAnswers) {
    test_guest_memory();
    EXPECT_EQ(audio_out_sound_availability(0, 0x4), 6u);
    EXPECT_EQ(audio_out_sound_availability(0, 0x1), 2u);
    EXPECT_EQ(audio_out_sound_availability(1, 0x4), 0u);
    EXPECT_EQ(audio_out_sound_availability(8, 0), 6u);
    struct Case {
        uint32_t type, rates, channels, want;
    };
    for (Case c : {Case{0, 4, 2, 1}, Case{0, 4, 6, 1}, Case{0, 4, 8, 1}, Case{0, 4, 4, 0}, Case{0, 2, 2, 0},
                   Case{1, 4, 2, 0}})
        EXPECT_EQ(audio_out_sound_availability2(c.type, c.rates, c.channels), c.want) << c.channels;
    uint32_t info = test_scratch(80);
    std::memset(vm_base + info, 0xEE, 80);
    EXPECT_EQ(audio_out_get_device_info(0, 0, 0), AUDIO_OUT_E_PARAM);
    EXPECT_EQ(audio_out_get_device_info(0, 0, info), 0u);
    const uint8_t want[] = {0, 3, 2, 0, 0, 0, 0, 2, 4, 0, 0, 6, 4, 0, 0, 8, 4};
    EXPECT_EQ(std::memcmp(vm_base + info, want, sizeof want), 0);
    // The fill shows the extent of the write: byte 69 is cleared and byte 70 keeps its 0xEE, so
    // the structure takes 70 bytes.
    EXPECT_EQ(vm_base[info + 69], 0);
    EXPECT_EQ(vm_base[info + 70], 0xEE);
    uint32_t state = test_scratch(16);
    EXPECT_EQ(audio_out_get_state(0, state), 0u);
    EXPECT_EQ(vm_base[state + 9], 2);
    EXPECT_EQ(vm_base[state + 10], 4);
}

TEST(AudioOut, GammaIsKeptAndReadBack) {
    test_guest_memory();
    uint32_t at = test_scratch(4);
    EXPECT_EQ(video_out_get_gamma(0), AUDIO_OUT_E_PARAM);
    video_out_set_gamma(1.0f);
    EXPECT_EQ(video_out_get_gamma(at), 0u);
    // Gamma is written as the big-endian bits of a 32-bit float: 1.0 is 0x3F800000, and 1.2 rounds
    // to 0x3F99999A.
    EXPECT_EQ(be32_at(at), 0x3F800000u);
    video_out_set_gamma(1.2f);
    EXPECT_EQ(video_out_get_gamma(at), 0u);
    EXPECT_EQ(be32_at(at), 0x3F99999Au);
    // The value outlives the case, so it is set back to 1.0 for whatever runs next.
    video_out_set_gamma(1.0f);
}

TEST(AudioOut, TheFloatArgumentComesFromTheGameLibrary) {
    PpuContext ctx = test_guest_context();
    PpuContext* saved_ctx = ppu_current_context();
    auto saved = ppu_game.fpr;
    ppu_set_current_context(&ctx);
    float f = 0;
    ppu_game.fpr = nullptr;
    // Without a register reader from the game library there is no argument to fetch, and the call
    // reports that instead of calling through null.
    EXPECT_FALSE(video_out_gamma_argument(&f));
    // Only register 1, where the PowerPC convention passes the first float argument, gives 2.5;
    // reading any other register would yield 0 and fail below.
    ppu_game.fpr = [](const PpuContext*, uint32_t n) { return n == 1 ? 2.5 : 0.0; };
    EXPECT_TRUE(video_out_gamma_argument(&f));
    EXPECT_EQ(f, 2.5f);
    ppu_game.fpr = saved;
    // ctx is a local, so the current context must not keep pointing to it after the case returns.
    ppu_set_current_context(saved_ctx);
}

} // namespace
