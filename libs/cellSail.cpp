// cellSail: four players and sixteen descriptors whose state changes reach the game's callback in
// the order the console's player sends them, without anything ever played.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "libs/guest_text.h"
#include "libs/hle_args.h"
#include "libs/media_stubs.h"
#include "src/core/calls/guest_call.h"
#include "src/core/hle/hle_registry.h"
#include "src/core/memory/hle_store.h"
#include "src/core/process/env.h"

void media_stubs_music_reset();
void media_stubs_photo_reset();

namespace {

// A slot handed out by PlayerCreate, known to the game by index. It is separate from Player, which
// is found by its guest address.
struct Created {
    bool in_use;
    uint32_t a, b;
};
// A player set up by PlayerInitialize2. Its guest address is its identity, and a cb_fn of 0 means
// that events are not sent.
struct Player {
    bool in_use;
    uint32_t addr, allocator, cb_fn, cb_arg, state;
};
// The slot index is the id the game gets. The extra character in uri holds the terminating zero.
struct Descriptor {
    bool in_use;
    int32_t type;
    uint32_t player;
    char uri[SAIL_URI_CHARS + 1];
};

// All state sits behind one lock that is not recursive, so it must not be held while guest code
// runs: a callback that called back into the library would block on it.
struct Sail {
    std::mutex lock;
    bool init;
    Created created[SAIL_PLAYERS];
    Player players[SAIL_PLAYERS];
    Descriptor desc[SAIL_DESCRIPTORS];
};
Sail& sail() {
    static Sail s{};
    return s;
}

// One event: (major, minor) in the event word and its argument.
struct Event {
    uint32_t major, minor, arg;
};

// The caller must hold the lock, and the pointer is good only while it is held, as another thread
// may destroy the player. Address 0 matches nothing.
Player* find(uint32_t addr) {
    if (!addr) return nullptr;
    for (Player& p : sail().players)
        if (p.in_use && p.addr == addr) return &p;
    return nullptr;
}

// Sets the state (when asked) and sends the events on the calling thread, without the lock.
uint64_t run(uint32_t addr, int32_t state, std::initializer_list<Event> events) {
    uint32_t fn, arg;
    {
        std::lock_guard<std::mutex> hold(sail().lock);
        Player* p = find(addr);
        if (!p) return SAIL_INVALID;
        // A negative state means "leave it as it is", for calls that only send events. The state
        // is stored before the events go out, so a callback that asks for it sees the new one.
        if (state >= 0) p->state = static_cast<uint32_t>(state);
        // The callback is copied out because the player may be destroyed once the lock is gone,
        // even by the callback itself; the remaining events still go to the copied address.
        fn = p->cb_fn, arg = p->cb_arg;
    }
    // The event word has major in the upper and minor in the lower 32 bits: major 1 with minor 10
    // would be 0x000000010000000A.
    if (fn)
        for (const Event& e : events)
            guest_call(fn, arg, uint64_t{e.major} << 32 | e.minor, e.arg, 0, 0, 0, 0, 0);
    return 0;
}

// A state event carries its number as the argument and leaves minor 0.
Event state(uint32_t s) {
    return {SAIL_EVENT_STATE, 0, s};
}
// A call event carries its number as minor and leaves the argument 0, the other way round from
// state().
Event call(uint32_t c) {
    return {SAIL_EVENT_CALL, c, 0};
}

// Needs the lock held, like find(); gives null for an index out of range or a free slot.
Descriptor* descriptor(uint32_t index) {
    if (index >= SAIL_DESCRIPTORS) return nullptr;
    Descriptor& d = sail().desc[index];
    return d.in_use ? &d : nullptr;
}

// Takes the lock itself, so it must not be called with the lock held. Calls that have nothing to
// do for a descriptor use it to answer 0 or SAIL_INVALID.
uint64_t descriptor_check(uint32_t index) {
    std::lock_guard<std::mutex> hold(sail().lock);
    return descriptor(index) ? 0 : SAIL_INVALID;
}

} // namespace

void media_stubs_reset() {
    // The music and photo resets run before the lock is taken, so it covers only this library's
    // own state.
    media_stubs_music_reset();
    media_stubs_photo_reset();
    Sail& s = sail();
    std::lock_guard<std::mutex> hold(s.lock);
    s.init = false;
    std::memset(s.created, 0, sizeof s.created);
    std::memset(s.players, 0, sizeof s.players);
    std::memset(static_cast<void*>(s.desc), 0, sizeof s.desc);
}

uint64_t cellSailInit(HLE_ARGS) {
    std::printf("[cellSail] Init()\n");
    Sail& s = sail();
    std::lock_guard<std::mutex> hold(s.lock);
    if (s.init) return SAIL_ALREADY;
    // Only the slots from PlayerCreate are cleared; players and descriptors stay as they are.
    std::memset(s.created, 0, sizeof s.created);
    s.init = true;
    return 0;
}

uint64_t cellSailTerm(HLE_ARGS) {
    std::printf("[cellSail] Term()\n");
    std::lock_guard<std::mutex> hold(sail().lock);
    sail().init = false;
    return 0;
}

// (attributes, value, value, slot out)
uint64_t cellSailPlayerCreate(HLE_ARGS) {
    std::printf("[cellSail] PlayerCreate()\n");
    Sail& s = sail();
    std::lock_guard<std::mutex> hold(s.lock);
    if (!s.init) return SAIL_NOT_INIT;
    const uint32_t out = hle_u32(r6);
    // Tested before a slot is claimed, so a bad address costs none.
    if (!hle_record_ok(out, 4)) return SAIL_INVALID;
    // A slot taken here stays taken until the next Init after a Term, or a full reset;
    // PlayerDestroy frees entries of the other table.
    for (uint32_t i = 0; i < SAIL_PLAYERS; i++)
        if (!s.created[i].in_use) {
            s.created[i] = {true, hle_u32(r4), hle_u32(r5)};
            hle_store_be32(out, i);
            return 0;
        }
    return SAIL_FULL;
}

uint64_t cellSailPlayerInitialize2(HLE_ARGS) {
    const uint32_t player = hle_u32(r3);
    std::printf("[cellSail] PlayerInitialize2(self=0x%08X alloc=0x%08X cb=0x%08X)\n", player, hle_u32(r4),
                hle_u32(r5));
    // The whole record must be writable, since it is cleared below.
    if (!hle_record_ok(player, SAIL_PLAYER_BYTES)) return SAIL_INVALID;
    // With PS3_NO_SAIL set, creation fails before any slot or guest memory is touched, which lets
    // a game take its own path for missing playback.
    if (env_get("PS3_NO_SAIL")) {
        std::printf("[cellSail] PS3_NO_SAIL -- reporting player creation failure\n");
        return SAIL_INVALID;
    }
    Sail& s = sail();
    std::lock_guard<std::mutex> hold(s.lock);
    for (Player& p : s.players)
        if (!p.in_use) {
            // The guest record is only zeroed; what the library knows about the player lives in
            // the host slot, whose state starts at 0.
            std::memset(vm_base + player, 0, SAIL_PLAYER_BYTES);
            p = {true, player, hle_u32(r4), hle_u32(r5), hle_u32(r6), 0};
            return 0;
        }
    // A fifth player would be one the other calls never find: refused as PlayerCreate refuses.
    return SAIL_FULL;
}

uint64_t cellSailPlayerDestroy(HLE_ARGS) {
    std::printf("[cellSail] PlayerDestroy(%u)\n", hle_u32(r3));
    std::lock_guard<std::mutex> hold(sail().lock);
    Player* p = find(hle_u32(r3));
    if (!p) return SAIL_INVALID;
    *p = Player{};
    return 0;
}

uint64_t cellSailPlayerBoot(HLE_ARGS) {
    std::printf("[cellSail] PlayerBoot(%u)\n", hle_u32(r3));
    // The callback sees state 1, the end of call 1, then state 2, all before Boot returns.
    return run(hle_u32(r3), SAIL_STATE_BOOTED, {state(1), call(1), state(2)});
}

uint64_t cellSailPlayerOpenStream(HLE_ARGS) {
    char uri[SAIL_URI_CHARS + 1];
    guest_read_text(hle_u32(r4), uri, sizeof uri);
    std::printf("[cellSail] PlayerOpenStream(%u, \"%s\") - stub\n", hle_u32(r3), hle_u32(r4) ? uri : "null");
    // The URI goes to the log only and the stored state stays unchanged; the game just gets the
    // events of a successful open, ending in state 4.
    return run(hle_u32(r3), -1, {state(3), call(2), state(4)});
}

uint64_t cellSailPlayerCloseStream(HLE_ARGS) {
    // Ends in state 2, where Boot also ends, so the stream can be opened again.
    return run(hle_u32(r3), -1, {state(8), call(3), state(2)});
}

uint64_t cellSailPlayerStart(HLE_ARGS) {
    std::printf("[cellSail] PlayerStart(%u)\n", hle_u32(r3));
    // With nothing to play, the start and the finish are announced in one call: after states 5 and
    // 6 come 7 and 4, the same two states that Stop sends.
    return run(hle_u32(r3), SAIL_STATE_RUNNING, {state(5), call(10), state(6), state(7), state(4)});
}

uint64_t cellSailPlayerStop(HLE_ARGS) {
    std::printf("[cellSail] PlayerStop(%u)\n", hle_u32(r3));
    return run(hle_u32(r3), SAIL_STATE_RUNNING, {state(7), call(11), state(4)});
}

uint64_t cellSailPlayerPause(HLE_ARGS) {
    // The empty list changes the state silently; the callback hears nothing of a pause.
    return run(hle_u32(r3), SAIL_STATE_PAUSED, {});
}

uint64_t cellSailPlayerCancel(HLE_ARGS) {
    // Replaces a paused state, so PlayerIsPaused answers 0 afterwards; no event is sent.
    return run(hle_u32(r3), SAIL_STATE_RUNNING, {});
}

uint64_t cellSailPlayerIsPaused(HLE_ARGS) {
    std::lock_guard<std::mutex> hold(sail().lock);
    Player* p = find(hle_u32(r3));
    // An unknown player counts as not paused, since the return value is the answer itself and
    // leaves no room for an error.
    return p && p->state == SAIL_STATE_PAUSED ? 1 : 0;
}

uint64_t cellSailPlayerGetState(HLE_ARGS) {
    std::lock_guard<std::mutex> hold(sail().lock);
    Player* p = find(hle_u32(r3));
    if (!p || !hle_record_ok(hle_u32(r4), 4)) return SAIL_INVALID;
    hle_store_be32(hle_u32(r4), p->state);
    return 0;
}

uint64_t cellSailPlayerGetStreamNum(HLE_ARGS) {
    std::lock_guard<std::mutex> hold(sail().lock);
    if (!find(hle_u32(r3)) || !hle_record_ok(hle_u32(r4), 4)) return SAIL_INVALID;
    // A player has no streams here, even after OpenStream reported success.
    hle_store_be32(hle_u32(r4), 0);
    return 0;
}

// (player, stream index, info)
uint64_t cellSailPlayerGetStreamInfo(HLE_ARGS) {
    std::lock_guard<std::mutex> hold(sail().lock);
    if (!find(hle_u32(r3))) return SAIL_INVALID;
    // A known player with an info address gets SAIL_NO_INFO, in line with the stream count of 0; a
    // null address is an argument error.
    return hle_u32(r5) ? SAIL_NO_INFO : SAIL_INVALID;
}

uint64_t cellSailPlayerSetSoundAdapter(HLE_ARGS) {
    std::lock_guard<std::mutex> hold(sail().lock);
    return find(hle_u32(r3)) ? 0 : SAIL_INVALID;
}

uint64_t cellSailPlayerSetGraphicsAdapter(HLE_ARGS) {
    std::lock_guard<std::mutex> hold(sail().lock);
    return find(hle_u32(r3)) ? 0 : SAIL_INVALID;
}

uint64_t cellSailPlayerSetRepeatMode(HLE_ARGS) {
    std::printf("[cellSail] SetRepeatMode(%u, %d)\n", hle_u32(r3), static_cast<int32_t>(r4));
    std::lock_guard<std::mutex> hold(sail().lock);
    // A known player gets its requested mode back as the result, sign-extended: mode -1 returns
    // all 64 bits set.
    return find(hle_u32(r3)) ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(r4)))
                             : SAIL_INVALID;
}

// (player, stream type, media information, URI, index out)
uint64_t cellSailPlayerCreateDescriptor(HLE_ARGS) {
    char uri[SAIL_URI_CHARS + 1];
    // The guest text is copied to a local buffer before the lock is taken, which keeps the locked
    // part short.
    guest_read_text(hle_u32(r6), uri, sizeof uri);
    std::printf("[cellSail] CreateDescriptor(player=%u, type=%d, uri=\"%s\")\n", hle_u32(r3),
                static_cast<int32_t>(r4), uri);
    const uint32_t out = hle_u32(r7);
    if (!hle_record_ok(out, 4)) return SAIL_INVALID;
    Sail& s = sail();
    std::lock_guard<std::mutex> hold(s.lock);
    for (uint32_t i = 0; i < SAIL_DESCRIPTORS; i++) {
        Descriptor& d = s.desc[i];
        if (d.in_use) continue;
        d.in_use = true;
        d.type = static_cast<int32_t>(r4);
        d.player = hle_u32(r3);
        // The local buffer and the slot's field have the same size, so the whole buffer can be
        // copied with its terminator.
        std::memcpy(d.uri, uri, sizeof uri);
        hle_store_be32(out, i);
        return 0;
    }
    return SAIL_FULL;
}

// (player, index)
uint64_t cellSailPlayerDestroyDescriptor(HLE_ARGS) {
    std::lock_guard<std::mutex> hold(sail().lock);
    Descriptor* d = descriptor(hle_u32(r4));
    if (!d) return SAIL_INVALID;
    *d = Descriptor{};
    return 0;
}

uint64_t cellSailPlayerAddDescriptor(HLE_ARGS) {
    std::printf("[cellSail] AddDescriptor(player=%u, desc=%u)\n", hle_u32(r3), hle_u32(r4));
    // The player is in r3 here, so the descriptor index is in r4; the cellSailDescriptor calls
    // have it in r3.
    return descriptor_check(hle_u32(r4));
}

uint64_t cellSailPlayerRemoveDescriptor(HLE_ARGS) {
    return descriptor_check(hle_u32(r4));
}

uint64_t cellSailDescriptorCreateDatabase(HLE_ARGS) {
    std::printf("[cellSail] DescriptorCreateDatabase(desc=%u)\n", hle_u32(r3));
    return descriptor_check(hle_u32(r3));
}

uint64_t cellSailDescriptorDestroyDatabase(HLE_ARGS) {
    return descriptor_check(hle_u32(r3));
}

uint64_t cellSailDescriptorSetAutoSelection(HLE_ARGS) {
    return descriptor_check(hle_u32(r3));
}

uint64_t cellSailDescriptorGetStreamType(HLE_ARGS) {
    std::lock_guard<std::mutex> hold(sail().lock);
    Descriptor* d = descriptor(hle_u32(r3));
    if (!d || !hle_record_ok(hle_u32(r4), 4)) return SAIL_INVALID;
    // Gives back the type exactly as CreateDescriptor received it; the cast keeps the bits of a
    // negative type.
    hle_store_be32(hle_u32(r4), static_cast<uint32_t>(d->type));
    return 0;
}

uint64_t cellSailDescriptorGetUri(HLE_ARGS) {
    const uint32_t buffer = hle_u32(r4), length = hle_u32(r5);
    std::lock_guard<std::mutex> hold(sail().lock);
    Descriptor* d = descriptor(hle_u32(r3));
    // A length of 0 leaves no room even for the terminating zero.
    if (!d || !length || !hle_record_ok(buffer, length)) return SAIL_INVALID;
    // One byte is held back for the terminator: an 8-character URI with length 5 yields 4
    // characters and a zero.
    const size_t n = std::min<size_t>(std::strlen(d->uri), length - 1);
    // Clearing the whole buffer first supplies the terminator and leaves no old bytes after a
    // short URI.
    std::memset(vm_base + buffer, 0, length);
    std::memcpy(vm_base + buffer, d->uri, n);
    return 0;
}

uint64_t cellSailSoundAdapterInitialize(HLE_ARGS) {
    std::printf("[cellSail] SoundAdapterInitialize(self=0x%08X funcs=0x%08X)\n", hle_u32(r3), hle_u32(r4));
    if (!hle_record_ok(hle_u32(r3), SAIL_ADAPTER_BYTES)) return SAIL_INVALID;
    // Only the adapter block is cleared; the function table in r4 goes to the log and is not read.
    std::memset(vm_base + hle_u32(r3), 0, SAIL_ADAPTER_BYTES);
    return 0;
}

uint64_t cellSailGraphicsAdapterInitialize(HLE_ARGS) {
    std::printf("[cellSail] GraphicsAdapterInitialize(self=0x%08X funcs=0x%08X)\n", hle_u32(r3), hle_u32(r4));
    if (!hle_record_ok(hle_u32(r3), SAIL_ADAPTER_BYTES)) return SAIL_INVALID;
    std::memset(vm_base + hle_u32(r3), 0, SAIL_ADAPTER_BYTES);
    return 0;
}

uint64_t cellSailGraphicsAdapterSetPreferredFormat(HLE_ARGS) {
    std::printf("[cellSail] GraphicsAdapterSetPreferredFormat(self=0x%08X fmt=0x%08X)\n", hle_u32(r3),
                hle_u32(r4));
    // The format is logged and not kept, so the only test is that the adapter address is not 0.
    return hle_u32(r3) ? 0 : SAIL_INVALID;
}

uint64_t cellSailMemAllocatorInitialize(HLE_ARGS) {
    const uint32_t allocator = hle_u32(r3), funcs = hle_u32(r4);
    std::printf("[cellSail] MemAllocatorInitialize(allocator=0x%08X funcs=0x%08X)\n", allocator, funcs);
    if (!hle_record_ok(allocator, 8)) return SAIL_INVALID;
    // The function table is optional: when it is null or fails the check, the allocator record is
    // left untouched and the call still succeeds.
    if (funcs && hle_record_ok(funcs, 8)) {
        // The two words of the table are copied into the guest's allocator record, so the game
        // finds its functions there afterwards.
        hle_store_be32(allocator, vm_read32(funcs));
        hle_store_be32(allocator + 4, vm_read32(funcs + 4));
    }
    return 0;
}
