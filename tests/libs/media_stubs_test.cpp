// The media stub libraries as tables: each call's code before and after Init, the events of
// cellSail's player in order, descriptors and their URI, and the refusals of the mended cases.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "hle_call.h"
#include "libs/media_stubs.h"
#include "sysutil_support.h"

// These declarations must stay outside the unnamed namespace below, or they would name new
// functions local to this file instead of the library's handlers. A name or parameter list that
// does not match the definition fails at link time.
uint64_t cellMusicDecodeInit(HLE_ARGS);
uint64_t cellMusicDecodeFinish(HLE_ARGS);
uint64_t cellMusicDecodeSetDecodeCommand(HLE_ARGS);
uint64_t cellMusicDecodeGetDecodeStatus(HLE_ARGS);
uint64_t cellMusicDecodeRead(HLE_ARGS);
uint64_t cellMusicDecode2Init(HLE_ARGS);
uint64_t cellMusicDecode2Finalize(HLE_ARGS);
uint64_t cellMusicDecode2GetInfo(HLE_ARGS);
uint64_t cellMusicDecode2Read(HLE_ARGS);
uint64_t cellMusicExportInit(HLE_ARGS);
uint64_t cellMusicExportStart(HLE_ARGS);
uint64_t cellMusicExportGetProgress(HLE_ARGS);
uint64_t cellPhotoExportInit(HLE_ARGS);
uint64_t cellPhotoExportStart(HLE_ARGS);
uint64_t cellPhotoImportInit(HLE_ARGS);
uint64_t cellPhotoImportStart(HLE_ARGS);
uint64_t cellPhotoImportEnd(HLE_ARGS);
uint64_t cellSailInit(HLE_ARGS);
uint64_t cellSailPlayerCreate(HLE_ARGS);
uint64_t cellSailPlayerInitialize2(HLE_ARGS);
uint64_t cellSailPlayerDestroy(HLE_ARGS);
uint64_t cellSailPlayerBoot(HLE_ARGS);
uint64_t cellSailPlayerOpenStream(HLE_ARGS);
uint64_t cellSailPlayerCloseStream(HLE_ARGS);
uint64_t cellSailPlayerStart(HLE_ARGS);
uint64_t cellSailPlayerStop(HLE_ARGS);
uint64_t cellSailPlayerPause(HLE_ARGS);
uint64_t cellSailPlayerIsPaused(HLE_ARGS);
uint64_t cellSailPlayerGetState(HLE_ARGS);
uint64_t cellSailPlayerGetStreamInfo(HLE_ARGS);
uint64_t cellSailPlayerSetRepeatMode(HLE_ARGS);
uint64_t cellSailPlayerCreateDescriptor(HLE_ARGS);
uint64_t cellSailPlayerDestroyDescriptor(HLE_ARGS);
uint64_t cellSailPlayerAddDescriptor(HLE_ARGS);
uint64_t cellSailDescriptorGetStreamType(HLE_ARGS);
uint64_t cellSailDescriptorGetUri(HLE_ARGS);
uint64_t cellSailMemAllocatorInitialize(HLE_ARGS);

namespace {

// One record serves two kinds of callback. A player event fills the fields as they are named, with
// the caller's own value in a. A finish callback has its result code in a, and its user value
// arrives in minor or arg, depending on the library.
struct SeenEvent {
    uint32_t a, major, minor, arg;
};
// Guards g_media_events; take it before any access to the list.
std::mutex g_media_events_lock;
std::vector<SeenEvent> g_media_events;

// Reads the callback's arguments from the guest registers: the first from register 3, the second
// from 4 and the third from 5. Register 4 is split, upper half to major and lower half to minor,
// so a plain 32-bit second argument ends up in minor.
void on_media_event(PpuContext* ctx) {
    std::lock_guard<std::mutex> hold(g_media_events_lock);
    g_media_events.push_back({static_cast<uint32_t>(ctx->gpr[3]), static_cast<uint32_t>(ctx->gpr[4] >> 32),
                              static_cast<uint32_t>(ctx->gpr[4]), static_cast<uint32_t>(ctx->gpr[5])});
}
// Hands over the list and empties it under one lock, so no event is lost or counted twice and the
// next call returns only what came later.
std::vector<SeenEvent> take_seen() {
    std::lock_guard<std::mutex> hold(g_media_events_lock);
    std::vector<SeenEvent> s;
    s.swap(g_media_events);
    return s;
}

// Events recorded by an earlier test are thrown away here, since the list is global and the tests
// check its exact size.
class MediaStubs : public testing::Test {
  protected:
    void SetUp() override {
        test_game_library();
        media_stubs_reset();
        take_seen();
    }
};

// One table is run twice, before and after the Init calls, so each row needs both answers. The
// arguments are the same both times, which shows that the missing Init is reported ahead of a null
// address: "decode status null" changes from MUSIC_DECODE_NOT_INIT to MUSIC_DECODE_NULL.
TEST_F(MediaStubs, MusicAndPhotoCodes) {
    const uint32_t word = test_scratch(8);
    struct Row {
        const char* what;
        HleHandler fn;
        uint64_t a, b;
        uint32_t before, after;
    } const rows[] = {
        {"decode command", cellMusicDecodeSetDecodeCommand, 0, 0, MUSIC_DECODE_NOT_INIT,
         MUSIC_DECODE_NO_DATA},
        {"decode status", cellMusicDecodeGetDecodeStatus, word, 0, MUSIC_DECODE_NOT_INIT, 0},
        {"decode status null", cellMusicDecodeGetDecodeStatus, 0, 0, MUSIC_DECODE_NOT_INIT,
         MUSIC_DECODE_NULL},
        {"decode read", cellMusicDecodeRead, 0, word, MUSIC_DECODE_NOT_INIT, MUSIC_DECODE_NO_DATA},
        {"decode2 info", cellMusicDecode2GetInfo, word, 0, MUSIC_DECODE2_NOT_INIT, MUSIC_DECODE2_NO_DATA},
        {"decode2 read", cellMusicDecode2Read, 0, word, MUSIC_DECODE2_NOT_INIT, MUSIC_DECODE2_NO_DATA},
        {"export progress", cellMusicExportGetProgress, word, 0, MUSIC_EXPORT_NOT_INIT, 0},
    };
    for (const Row& r : rows)
        EXPECT_EQ(call(r.fn, r.a, r.b), r.before) << r.what;
    ASSERT_EQ(call(cellMusicDecodeInit), 0u);
    ASSERT_EQ(call(cellMusicDecode2Init), 0u);
    ASSERT_EQ(call(cellMusicExportInit), 0u);
    EXPECT_EQ(call(cellMusicDecode2Init), MUSIC_DECODE2_ALREADY);
    for (const Row& r : rows) {
        // The word is refilled before each row, so the check after the loop sees what the last row
        // left there. A row placed after it must write zero as well.
        put_be32(word, 0xDEAD);
        EXPECT_EQ(call(r.fn, r.a, r.b), r.after) << r.what;
    }
    EXPECT_EQ(be32_at(word), 0u); // the read zeroed the position word
    // A finished library can be started again, so Init must return 0 here and not an
    // already-initialised code.
    EXPECT_EQ(call(cellMusicDecodeFinish), 0u);
    EXPECT_EQ(call(cellMusicDecodeInit), 0u);
    EXPECT_EQ(call(cellMusicDecode2Finalize), 0u);
    // The finish callbacks run before Start returns.
    const uint32_t cb = guest_fn(980, on_media_event);
    ASSERT_EQ(call(cellPhotoExportInit), 0u);
    ASSERT_EQ(call(cellPhotoImportInit), 0u);
    // Both export calls take the callback as fourth argument and the user value as fifth, while
    // the import call takes them first and second. The answers differ too: 0x11 comes back in the
    // callback's second argument and so in minor, but 0x33 comes back in the third, which is arg.
    EXPECT_EQ(call(cellMusicExportStart, 0, 0, 0, cb, 0x11), MUSIC_EXPORT_UNSUPPORTED);
    EXPECT_EQ(call(cellPhotoExportStart, 0, 0, 0, cb, 0x22), PHOTO_EXPORT_UNSUPPORTED);
    EXPECT_EQ(call(cellPhotoImportStart, cb, 0x33), PHOTO_IMPORT_UNSUPPORTED);
    const std::vector<SeenEvent> s = take_seen();
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].a, MUSIC_EXPORT_UNSUPPORTED);
    EXPECT_EQ(s[0].minor, 0x11u);
    EXPECT_EQ(s[1].a, PHOTO_EXPORT_UNSUPPORTED);
    EXPECT_EQ(s[2].a, PHOTO_IMPORT_UNSUPPORTED);
    EXPECT_EQ(s[2].arg, 0x33u);
    // After End the same Start call is refused for want of Init, not as unsupported.
    EXPECT_EQ(call(cellPhotoImportEnd), 0u);
    EXPECT_EQ(call(cellPhotoImportStart, cb, 0x33), PHOTO_IMPORT_NOT_INIT);
}

// Handles from cellSailPlayerCreate and the records behind cellSailPlayerInitialize2 are counted
// apart: the first loop uses up every handle, and the player below still initialises.
TEST_F(MediaStubs, SailPlayerEvents) {
    const uint32_t out = test_scratch(8), cb = guest_fn(981, on_media_event);
    EXPECT_EQ(call(cellSailPlayerCreate, 0, 1, 2, out), SAIL_NOT_INIT);
    ASSERT_EQ(call(cellSailInit), 0u);
    EXPECT_EQ(call(cellSailInit), SAIL_ALREADY);
    for (uint32_t i = 0; i < SAIL_PLAYERS; i++) {
        ASSERT_EQ(call(cellSailPlayerCreate, 0, 1, 2, out), 0u);
        EXPECT_EQ(be32_at(out), i);
    }
    EXPECT_EQ(call(cellSailPlayerCreate, 0, 1, 2, out), SAIL_FULL);
    const uint32_t player = test_scratch(SAIL_PLAYER_BYTES);
    // A marker inside the object proves that initialisation clears memory past its first bytes.
    vm_base[player + 100] = 0x55;
    ASSERT_EQ(call(cellSailPlayerInitialize2, player, 0, cb, 0xAB), 0u);
    EXPECT_EQ(vm_base[player + 100], 0);
    // The steps act on one player in turn, so each state follows from the steps above it. Opening
    // a stream leaves the player booted, and stopping or closing leaves it running; only Pause
    // changes that, and it sends no event.
    struct Step {
        HleHandler fn;
        std::vector<std::vector<uint32_t>> events; // {major, minor, arg}
        uint32_t state;
    } const steps[] = {
        {cellSailPlayerBoot, {{3, 0, 1}, {2, 1, 0}, {3, 0, 2}}, SAIL_STATE_BOOTED},
        {cellSailPlayerOpenStream, {{3, 0, 3}, {2, 2, 0}, {3, 0, 4}}, SAIL_STATE_BOOTED},
        {cellSailPlayerStart, {{3, 0, 5}, {2, 10, 0}, {3, 0, 6}, {3, 0, 7}, {3, 0, 4}}, SAIL_STATE_RUNNING},
        {cellSailPlayerStop, {{3, 0, 7}, {2, 11, 0}, {3, 0, 4}}, SAIL_STATE_RUNNING},
        {cellSailPlayerCloseStream, {{3, 0, 8}, {2, 3, 0}, {3, 0, 2}}, SAIL_STATE_RUNNING},
        {cellSailPlayerPause, {}, SAIL_STATE_PAUSED},
    };
    for (const Step& st : steps) {
        ASSERT_EQ(call(st.fn, player, 0), 0u);
        // The events are collected straight after the call, so a handler has to deliver all of
        // them before it returns. Emptying the list here also keeps one step's events out of the
        // next step's count.
        const std::vector<SeenEvent> s = take_seen();
        ASSERT_EQ(s.size(), st.events.size());
        for (size_t k = 0; k < s.size(); k++) {
            EXPECT_EQ(s[k].a, 0xABu);
            EXPECT_EQ(s[k].major, st.events[k][0]);
            EXPECT_EQ(s[k].minor, st.events[k][1]);
            EXPECT_EQ(s[k].arg, st.events[k][2]);
        }
        ASSERT_EQ(call(cellSailPlayerGetState, player, out), 0u);
        EXPECT_EQ(be32_at(out), st.state);
    }
    EXPECT_EQ(call(cellSailPlayerIsPaused, player), 1u);
    // A null output is told apart from missing stream information: the same call gives
    // SAIL_INVALID for address 0 and SAIL_NO_INFO for a good one.
    EXPECT_EQ(call(cellSailPlayerGetStreamInfo, player, 0, out), SAIL_NO_INFO);
    EXPECT_EQ(call(cellSailPlayerGetStreamInfo, player, 0, 0), SAIL_INVALID);
    // The answer is the mode that was passed in, so the 2 is not an error code.
    EXPECT_EQ(call(cellSailPlayerSetRepeatMode, player, 2), 2u);
    // Three more players fill the records; a fifth is refused and its object left alone.
    for (int k = 0; k < 3; k++)
        ASSERT_EQ(call(cellSailPlayerInitialize2, test_scratch(SAIL_PLAYER_BYTES), 0, 0, 0), 0u);
    // The marker shows that the refusal comes before the object is cleared. A full table must not
    // wipe memory that belongs to the caller.
    const uint32_t fifth = test_scratch(SAIL_PLAYER_BYTES);
    vm_base[fifth] = 0x77;
    EXPECT_EQ(call(cellSailPlayerInitialize2, fifth, 0, 0, 0), SAIL_FULL);
    EXPECT_EQ(vm_base[fifth], 0x77);
    EXPECT_EQ(call(cellSailPlayerGetState, fifth, out), SAIL_INVALID);
    // Once destroyed, the object is unknown to the library. GetState reports that as an error, but
    // IsPaused has no error answer and returns 0, even though the player was paused.
    EXPECT_EQ(call(cellSailPlayerDestroy, player), 0u);
    EXPECT_EQ(call(cellSailPlayerGetState, player, out), SAIL_INVALID);
    EXPECT_EQ(call(cellSailPlayerIsPaused, player), 0u);
}

// The player address 0x1000 was never initialised, so these calls show that descriptors are
// handled without looking up their player.
TEST_F(MediaStubs, SailDescriptors) {
    ASSERT_EQ(call(cellSailInit), 0u);
    const uint32_t out = test_scratch(8), uri = guest_str("x-cell-fs:/dev_bdvd/movie.pam"),
                   buf = test_scratch(64);
    ASSERT_EQ(call(cellSailPlayerCreateDescriptor, 0x1000, 2, 0, uri, out), 0u);
    const uint32_t d = be32_at(out);
    ASSERT_EQ(call(cellSailDescriptorGetStreamType, d, out), 0u);
    EXPECT_EQ(be32_at(out), 2u);
    // A length of 8 holds seven characters and the terminator, so the text is cut to "x-cell-".
    // The 0xCC at offset 8 shows the copy stopped at the given length.
    std::memset(vm_base + buf, 0xCC, 64);
    ASSERT_EQ(call(cellSailDescriptorGetUri, d, buf, 8), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(vm_base + buf)), "x-cell-");
    EXPECT_EQ(vm_base[buf + 8], 0xCC);
    // A length of 0 writes nothing.
    EXPECT_EQ(call(cellSailDescriptorGetUri, d, buf + 32, 0), SAIL_INVALID);
    // With length 0, a terminator put at length - 1 would land on the byte before the buffer,
    // which is why offset 31 is checked.
    EXPECT_EQ(vm_base[buf + 31], 0xCC);
    EXPECT_EQ(call(cellSailPlayerAddDescriptor, 0x1000, d), 0u);
    EXPECT_EQ(call(cellSailPlayerAddDescriptor, 0x1000, 16), SAIL_INVALID);
    EXPECT_EQ(call(cellSailPlayerDestroyDescriptor, 0x1000, d), 0u);
    EXPECT_EQ(call(cellSailPlayerDestroyDescriptor, 0x1000, d), SAIL_INVALID);
    // The full count can be created only if the destroyed descriptor gave its slot back. A URI
    // address of 0 is accepted here.
    for (uint32_t k = 0; k < SAIL_DESCRIPTORS; k++)
        ASSERT_EQ(call(cellSailPlayerCreateDescriptor, 0x1000, 1, 0, 0, out), 0u);
    EXPECT_EQ(call(cellSailPlayerCreateDescriptor, 0x1000, 1, 0, 0, out), SAIL_FULL);
    // The two function words are copied into the allocator object in order, and the second is
    // checked at offset 4.
    const uint32_t alloc = test_scratch(8), funcs = test_scratch(8);
    put_be32(funcs, 0x1111), put_be32(funcs + 4, 0x2222);
    EXPECT_EQ(call(cellSailMemAllocatorInitialize, alloc, funcs), 0u);
    EXPECT_EQ(be32_at(alloc + 4), 0x2222u);
}

} // namespace
