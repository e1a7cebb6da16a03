/*
 * Reads two pads into rings of button words on a thread of its own, paced by a semaphore that the
 * frame loop posts. The loop keeps a recursive ticket lock at a fixed depth, and a pad step on the
 * thread runs under the same lock, so it gets in only when the loop lets go completely. Steps are
 * counted apart for the main thread and for others, which lets the per-frame check notice when the
 * main thread takes over the reading. keyread_begin must come first and keyread_end last, as the
 * latter joins the thread and turns the gathered flags into results. A per-thread random generator
 * is here too.
 */
#include "title/game/keyread.h"

#include <cstdio>
#include <cstring>

#include "src/core/memory/ppu_resv.h"
#include "title/game/functions.h"
#include "title/game/press_line.h"
#include "title/game/system.h"
#include "title/game/title_practice.h"

namespace title {

namespace {

constexpr uint32_t kLockPollUs = 200;
constexpr uint32_t kNotOwner = 0x80010008; // a release by a thread that does not hold the lock
constexpr uint32_t kThreadStack = 0x10000;
constexpr int32_t kThreadPriority = 1000;
constexpr uint32_t kKeyreadSemMax = 1; // posts that find one waiting are turned away
constexpr uint32_t kPadPorts = 2;
constexpr uint32_t kPadRecordStride = 0x100;
constexpr uint32_t kPadLen = 0, kDigital1 = 8, kDigital2 = 10, kLeftStickX = 16;
constexpr uint32_t kHeldSeen = 0x10000; // beside the buttons: a record with data was read
constexpr uint32_t kInfoMaxConnect = 0;
constexpr uint32_t kOpeningFrame = 2;
// The generator: a linear congruential step, a warm-up and a shuffle table.
constexpr uint32_t kLcgMul = 1664525, kLcgAdd = 1013904223;
constexpr uint32_t kRandWarmUp = 8, kRandTableSize = 32, kRandOutMask = 0x3FFFFFFF;

uint32_t kb(KeyBlockSlot s) {
    return kKeyBlock + s;
}
uint32_t kb_word(KeyBlockSlot s) {
    return vm_read32(kb(s));
}
void set_kb(KeyBlockSlot s, uint32_t v) {
    vm_write32(kb(s), v);
}
void bump(uint32_t at) {
    vm_write32(at, vm_read32(at) + 1);
}

// Owner 0 means the lock is free, so a thread whose id is 0 takes a substitute.
uint32_t lock_id(const PpuContext* ctx) {
    uint32_t tid = low(ctx->tid);
    return tid ? tid : kFrameLockNoId;
}

// lwarx / stwcx. until the increment holds; answers the word before it.
uint32_t take_ticket(PpuContext* ctx, uint32_t at) {
    uint32_t before;
    do {
        // The reservation is set before the word is read, as lwarx does, and a failed store starts
        // over with a new reservation and a new value.
        ctx->reservation = at;
        ppu_resv_line_note(at);
        before = vm_read32(at);
    } while (!ppu_stwcx32(at, before, before + 1));
    return before;
}

void frame_lock(PpuContext* ctx, GuestFunction fn, uint32_t times) {
    for (uint32_t i = 0; i < times; i++) {
        // Set again on each pass because the lock functions put their answer in r3.
        ctx->gpr[3] = kFrameLock;
        fn(ctx);
    }
}

bool lock_is_the_loops(const PpuContext* ctx) {
    return vm_read32(kFrameLock + FL_OWNER) == lock_id(ctx) &&
           vm_read32(kFrameLock + FL_COUNT) == kFrameLockHeld;
}

uint32_t pad_word(PpuContext* ctx, uint32_t port) {
    ctx->gpr[3] = port;
    f_pad_word(ctx);
    return low(ctx->gpr[3]) & 0xFFFF;
}

void store_ring(uint32_t ring, uint32_t entry, uint32_t word) {
    vm_write16(ring + 2 * entry, static_cast<uint16_t>(word));
}

// The pad step in the order the hooks run it too.
void pad_step(PpuContext* ctx) {
    // Once the request word is set a step does nothing, even if its thread was already waiting for
    // the lock.
    if (vm_read32(kKeyreadRequest) != 0) return;
    f_pad_poll_begin(ctx);
    // f_pad_poll_end counts a poll as cleared only if it finds this flag at 0, so the clear
    // belongs between the two calls.
    set_kb(KB_POLL_PENDING, 0);
    f_pad_poll_end(ctx);
    if (vm_read32(kPadSceneWord) != 0) f_pad_scene(ctx);
    // Both ports store in the same entry, and the position moves on only after both are written.
    // It counts up freely; the remainder picks the entry.
    uint32_t entry = vm_read32(kPadRingPosition) % kPadRingEntries;
    store_ring(kPadRings, entry, pad_word(ctx, 0));
    store_ring(kPadRings + kPadRingP2, entry, pad_word(ctx, 1));
    f_pad_ring_advance(ctx);
    f_pad_step_count(ctx);
}

void keyread_tick(PpuContext* ctx) {
    frame_lock(ctx, f_frame_lock_take, 1);
    pad_step(ctx);
    frame_lock(ctx, f_frame_lock_release, 1);
}

uint32_t lcg(uint32_t x) {
    return x * kLcgMul + kLcgAdd;
}

void print(PpuContext* ctx, const char* format, uint32_t value) {
    char line[96];
    std::snprintf(line, sizeof line, format, value);
    console_print(ctx, line);
}

} // namespace

void keyread_options(const char* arg) {
    if (std::strcmp(arg, "keyread=stuck") == 0) set_kb(KB_STUCK, 1);
}

void keyread_begin(PpuContext* ctx) {
    // f_pad_step_count compares against this id, so it is set before there is a second thread to
    // count.
    set_kb(KB_MAIN_TID, low(ctx->tid));
    set_kb(KB_STEPS_OK, 1);
    set_kb(KB_LOCK_OK, 1);
    // Taken before the thread exists, so the thread's first read waits until the loop lets go.
    frame_lock(ctx, f_frame_lock_take, kFrameLockHeld);
    vm_write32(kPadSceneWord, 1); // the match's scene begins: the first step sees it
    create(ctx, SC_SEMAPHORE_CREATE, kKeyreadSemWord, {0, 0, kKeyreadSemMax});
    uint32_t params = kb(KB_THREAD_PARAMS), name = kb(KB_NAME);
    vm_write32(params, kOpdKeyreadThread);
    vm_write32(params + 4, 0);
    write_guest_bytes(name, "keyread", sizeof "keyread");
    system_call(ctx, SC_PPU_THREAD_CREATE,
                {kb(KB_THREAD_ID), params, 0, 0, kThreadPriority, kThreadStack, 1, name});
    system_call(ctx, SC_PPU_THREAD_START, {vm_read64(kb(KB_THREAD_ID))});
}

bool keyread_pads_ready(PpuContext* ctx) {
    uint32_t info = kb(KB_PAD_INFO);
    return kernel_result(library_call(ctx, nid_of("cellPadGetInfo"), {info})) == 0 &&
           vm_read32(info + kInfoMaxConnect) == kPadPorts;
}

void keyread_beat(PpuContext* ctx) {
    // A zero id means there is no semaphore. The post's result is dropped: a thread that falls
    // behind misses beats instead of catching up on them.
    if (uint32_t id = vm_read32(kKeyreadSemWord)) system_call(ctx, SC_SEMAPHORE_POST, {id, 1});
}

void keyread_frame(PpuContext* ctx, uint32_t frame) {
    set_kb(KB_FRAME, frame);
    if (!lock_is_the_loops(ctx)) set_kb(KB_LOCK_OK, 0);
    uint32_t steps = kb_word(KB_MAIN_STEPS);
    // The first frame that finds steps by the main thread is kept as the takeover, with the other
    // threads' count at that moment, so that keyread_end can tell whether they stepped again.
    if (!kb_word(KB_MAIN_FROM) && steps) {
        set_kb(KB_MAIN_FROM, frame);
        set_kb(KB_OTHER_AT_FROM, kb_word(KB_OTHER_STEPS));
    }
    // From the takeover on, each frame must add exactly one main-thread step. Going from 4 to 5
    // passes; staying at 4 or reaching 6 clears the flag for good.
    if (kb_word(KB_MAIN_FROM) && steps - kb_word(KB_STEPS_SEEN) != 1) set_kb(KB_STEPS_OK, 0);
    set_kb(KB_STEPS_SEEN, steps);
    // A draw is made on each frame to keep the sequence moving, though only the opening frame's
    // value is kept.
    ctx->gpr[3] = tls_draw_from(ctx, kKeyreadDrawSite);
    if (frame == kOpeningFrame) {
        set_kb(KB_DRAW, low(ctx->gpr[3]));
        set_kb(KB_DRAWN, 1);
    }
}

void keyread_let_go(PpuContext* ctx) {
    // The whole depth has to go, since the lock passes on only at count 0. If the pad thread
    // already holds a ticket, the retake gets a later one and waits until that thread's step is
    // done.
    frame_lock(ctx, f_frame_lock_release, kFrameLockHeld);
    frame_lock(ctx, f_frame_lock_take, kFrameLockHeld);
}

void keyread_end(PpuContext* ctx) {
    if (!lock_is_the_loops(ctx)) set_kb(KB_LOCK_OK, 0);
    // The thread may be waiting for this lock inside a step, and the join below would then never
    // return.
    frame_lock(ctx, f_frame_lock_release, kFrameLockHeld);
    uint32_t id = vm_read32(kKeyreadSemWord);
    // Set before the post so that the woken thread sees it and leaves. It is cleared only after
    // the join, and the semaphore is destroyed only then too.
    vm_write32(kKeyreadRequest, 1);
    system_call(ctx, SC_SEMAPHORE_POST, {id, 1});
    uint32_t joined = kernel_result(
        system_call(ctx, SC_PPU_THREAD_JOIN, {vm_read64(kb(KB_THREAD_ID)), kb(KB_JOIN_STATUS)}));
    set_kb(KB_EXIT, static_cast<uint32_t>(vm_read64(kb(KB_JOIN_STATUS))));
    vm_write32(kKeyreadSemWord, 0);
    system_call(ctx, SC_SEMAPHORE_DESTROY, {id});
    vm_write32(kKeyreadRequest, 0);
    uint32_t from = kb_word(KB_MAIN_FROM);
    // After a takeover no other thread may have stepped again. Without one, another thread must
    // have stepped at least once, unless the last frame noted is 0.
    bool steps_ok = from ? kb_word(KB_STEPS_OK) && kb_word(KB_OTHER_STEPS) == kb_word(KB_OTHER_AT_FROM)
                         : kb_word(KB_OTHER_STEPS) > 0 || kb_word(KB_FRAME) == 0;
    set_result(RES_KEYREAD_STEPS_OK, steps_ok);
    set_result(RES_FRAME_LOCK_OK, kb_word(KB_LOCK_OK));
    set_result(RES_KEYREAD_ENDED, joined == 0 && kb_word(KB_EXIT) == kKeyreadExit);
    if (from)
        print(ctx, "Lantern Clash: pads read by the main thread from frame %u\n", from);
    else
        console_print(ctx, "Lantern Clash: pads read by the keyread thread\n");
    if (kb_word(KB_DRAWN)) print(ctx, "Lantern Clash: opening draw 0x%08X\n", kb_word(KB_DRAW));
    press_line_end(ctx);
}

bool keyread_held(uint32_t n, uint32_t* buttons, uint32_t* stick_x) {
    // Both outputs are written even when the answer is false, which means the port has not yet
    // given a record with data.
    uint32_t held = vm_read32(kb(KB_HELD) + 4 * n);
    *buttons = held & 0xFFFF;
    *stick_x = vm_read32(kb(KB_STICK) + 4 * n);
    return held & kHeldSeen;
}

// Reads the pads once at its start, then once per post; ends on the request word. Stuck, it never
// waits on its semaphore: it reads on at its own pace.
void f_keyread_thread(PpuContext* ctx) {
    keyread_tick(ctx);
    bool stuck = kb_word(KB_STUCK) != 0;
    for (;;) {
        if (stuck)
            system_call(ctx, SC_TIMER_USLEEP, {kFramePeriodUs});
        else if (kernel_result(system_call(ctx, SC_SEMAPHORE_WAIT, {vm_read32(kKeyreadSemWord), 0})) != 0)
            break;
        // Checked after each wake, so the closing post ends the loop without another read.
        if (vm_read32(kKeyreadRequest) != 0) break;
        keyread_tick(ctx);
    }
    system_call(ctx, SC_PPU_THREAD_EXIT, {kKeyreadExit});
}

void f_pad_poll_begin(PpuContext*) {
    bump(kb(KB_POLLS));
    set_kb(KB_POLL_PENDING, 1);
}

void f_pad_poll_end(PpuContext*) {
    if (kb_word(KB_POLL_PENDING) == 0) bump(kb(KB_POLLS_CLEARED));
}

void f_pad_scene(PpuContext*) {
    bump(kb(KB_SCENES));
    vm_write32(kPadSceneWord, 0);
}

// r3 = port: reads its record; a record with data becomes what the port holds. Answers digital1 << 8
// | digital2 of what it holds.
void f_pad_word(PpuContext* ctx) {
    // A port number out of range wraps: 3 reads port 1.
    uint32_t port = low(ctx->gpr[3]) % kPadPorts;
    uint32_t record = kb(KB_PAD_DATA) + kPadRecordStride * port;
    if (kernel_result(library_call(ctx, nid_of("cellPadGetData"), {port, record})) == 0 &&
        vm_read32(record + kPadLen) != 0) {
        uint32_t d1 = vm_read16(record + kDigital1) & 0xFF, d2 = vm_read16(record + kDigital2) & 0xFF;
        // An empty record skips this, so the port keeps its last buttons. With digital1 0x08 and
        // digital2 0x40 the held word is 0x14008, and if the script leaves it alone the answer is
        // 0x0840.
        vm_write32(kb(KB_HELD) + 4 * port, kHeldSeen | d1 | d2 << 8);
        vm_write32(kb(KB_STICK) + 4 * port, vm_read16(record + kLeftStickX));
    }
    press_line_note(ctx, port, vm_read32(kb(KB_HELD) + 4 * port) & 0xFFFF, kb_word(KB_FRAME));
    // The press line above gets the pad's own buttons; the script's version goes into the answer
    // and is not stored back here.
    uint32_t held = practice_script_held(port, vm_read32(kb(KB_HELD) + 4 * port));
    ctx->gpr[3] = (held & 0xFF) << 8 | (held >> 8 & 0xFF);
}

void f_pad_ring_advance(PpuContext*) {
    bump(kPadRingPosition);
}

void f_pad_step_count(PpuContext* ctx) {
    bump(kPadSteps);
    bump(kb(low(ctx->tid) == kb_word(KB_MAIN_TID) ? KB_MAIN_STEPS : KB_OTHER_STEPS));
}

// r3 = the lock. Recursive for its owner; other takers wait their turn by ticket.
void f_frame_lock_take(PpuContext* ctx) {
    uint32_t lock = low(ctx->gpr[3]), me = lock_id(ctx);
    // No ticket is needed for this test: a thread writes only its own id as owner, so a match
    // means the caller already holds the lock.
    if (vm_read32(lock + FL_OWNER) == me) {
        bump(lock + FL_COUNT);
        ctx->gpr[3] = 0;
        return;
    }
    uint32_t ticket = take_ticket(ctx, lock + FL_TICKET);
    // Tickets are compared for equality, so the order survives both counters wrapping past 32
    // bits.
    while (vm_read32(lock + FL_SERVING) != ticket)
        system_call(ctx, SC_TIMER_USLEEP, {kLockPollUs});
    vm_write32(lock + FL_OWNER, me);
    vm_write32(lock + FL_COUNT, 1);
    ctx->gpr[3] = 0;
}

void f_frame_lock_release(PpuContext* ctx) {
    uint32_t lock = low(ctx->gpr[3]);
    uint32_t count = vm_read32(lock + FL_COUNT);
    // A caller that does not own the lock changes nothing and gets the error code.
    if (vm_read32(lock + FL_OWNER) != lock_id(ctx) || count == 0) {
        ctx->gpr[3] = kNotOwner;
        return;
    }
    vm_write32(lock + FL_COUNT, count - 1);
    if (count == 1) {
        // Cleared before the serving number moves; done afterwards, it could wipe out the id of
        // the next owner.
        vm_write32(lock + FL_OWNER, 0);
        bump(lock + FL_SERVING); // last: the next ticket's holder may take it from here
    }
    ctx->gpr[3] = 0;
}

// A draw from the calling thread's record: its table filled on the first draw after a reseed.
void f_tls_rand(PpuContext* ctx) {
    // The record lies below the thread pointer in r13, so each thread draws from its own sequence
    // and needs no lock.
    uint32_t record = low(ctx->gpr[13]) - kRandRecordBelow;
    uint32_t state = vm_read32(record + RR_STATE), source;
    if (!vm_read8(record + RR_TABLE_SET)) {
        for (uint32_t i = 0; i < kRandWarmUp; i++)
            state = lcg(state);
        for (uint32_t i = 0; i < kRandTableSize; i++)
            vm_write32(record + RR_TABLE + 4 * i, state = lcg(state));
        vm_write8(record + RR_TABLE_SET, 1);
        // The first draw picks its slot by the last value put in the table; later draws use the
        // previous output.
        source = state;
    } else {
        source = vm_read32(record + RR_LAST);
    }
    state = lcg(state);
    // The slot's old value is the draw and the new state replaces it. A source of 37 picks slot 5.
    uint32_t slot = record + RR_TABLE + 4 * (source % kRandTableSize);
    uint32_t out = vm_read32(slot);
    vm_write32(slot, state);
    vm_write32(record + RR_STATE, state);
    // Kept with all its bits, because the next slot is chosen from it; only the returned value is
    // cut to 30 bits.
    vm_write32(record + RR_LAST, out);
    ctx->gpr[3] = out & kRandOutMask;
}

} // namespace title
