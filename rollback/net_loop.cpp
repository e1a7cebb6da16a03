/*
 * Runs the start, stop and bookkeeping of a rollback netplay loop whose state lives in the single
 * global rb_net. Environment settings decide whether rollback is wanted; rb_net_offer then
 * announces it to the session if guest memory can be write-watched, and rb_net_config reports when
 * the loop may take over. rb_net_start and rb_net_stop bracket a session, and between them the
 * frame rings, the rollback floor and the hash and lockstep bounds say which frames may be
 * trusted. Addresses must be mapped before a start, because an address of zero makes the code skip
 * that guest word.
 */
#include "rollback/net_loop.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <new>

#include "host/vm.h"
#include "rollback/kernel_trace.h"
#include "rollback/net_session.h"
#include "rollback/net_stats.h"
#include "rollback/profiler.h"
#include "rollback/sound_heap.h"
#include "rollback/sound_resim.h"
#include "rollback/state_store.h"
#include "rollback/sync_state.h"
#include "rollback/write_fault_tracer.h"
#include "src/core/memory/hle_store.h"
#include "src/core/memory/vm.h"
#include "src/core/pending.h"
#include "src/core/process/boot.h"
#include "src/core/process/env.h"
#include "src/core/replay_playback_slots.h"
#include "src/core/replay_slots.h"
#include "src/platform/guest_diag.h"
#include "src/platform/mode_manager.h"
#include "src/platform/qv_addr.h"
#include "src/platform/rb_log.h"
#include "src/platform/rb_mode.h"
#include "src/platform/resim_cuts.h"

RbNetLoop rb_net;

namespace {

constexpr uint32_t kHeldUs = 0x106D4D98, kPhaseUs = 0x1008F070, kFightByteUs = 0x1008EBD5,
                   kReaderSemUs = 0x1009FE2C;
constexpr uint32_t kSoundSlotsUs[4] = {0x10088F0C, 0x10088F10, 0x10088F88, 0x10088F8C};
constexpr uint32_t kProbeAddress = 0x10000000, kProbeBytes = 0x1000, kProbePages = 4;
// The last start frame that is searched is 0xFFFFFFBF, since adding the 64-frame window to it
// gives 0xFFFFFFFF, the largest value 32 bits hold.
constexpr uint32_t kPeerSearchFrames = 64, kStartSearchLast = 0xFFFFFFBF;
constexpr uint32_t kPredictionCheckFrames = 64;
constexpr uint32_t kNetModeHost = 2, kNetModeJoin = 3;
constexpr size_t kSoundHeapLine = 256;

// While null, rb_net_session() hands out the real session slots; a non-null pointer replaces them
// for every caller here. The pointer is only borrowed, so the replacement must outlive its use.
const RbNetSessionSlots* g_fake_session = nullptr;
bool g_offered = false;

bool set_and_not_empty(const char* v) {
    return v && v[0];
}

// The loop ends at the shorter string, so the final comparison is what rejects a prefix: "rep"
// against "replay" ends with a terminator against 'l'. The casts matter because tolower is
// undefined for negative char values.
bool equal_any_case(const char* a, const char* b) {
    for (; *a && *b; a++, b++)
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b)))
            return false;
    return *a == *b;
}

bool intro_default() {
    for (const char* name : {"QV_FIGHT", "QV_FIGHT_FILE", "QV_CTL_DIR"})
        if (set_and_not_empty(env_get(name))) return true;
    return rb_net_session().replay_mode();
}

// Allocates the rings on first use and afterwards reuses them. Clearing the tags is enough to
// invalidate the entries, because readers compare a tag with frame + 1: frame 0 is stored as 1, so
// a zero tag never passes for frame 0. The stale payload stays in place.
void empty_rings() {
    if (!rb_net.rings) rb_net.rings = new RbNetFrameRings();
    RbNetFrameRings& r = *rb_net.rings;
    std::memset(r.hash_tag, 0, sizeof r.hash_tag);
    std::memset(r.input_tag, 0, sizeof r.input_tag);
    std::memset(r.frame_tag, 0, sizeof r.frame_tag);
    std::memset(r.rule_tag, 0, sizeof r.rule_tag);
}

uint32_t be32(uint32_t address) {
    return address ? game_peek32(address) : 0;
}

} // namespace

const RbNetSessionSlots& rb_net_session() {
    return g_fake_session ? *g_fake_session : rb_net_session_slots;
}
void rb_net_use_session(const RbNetSessionSlots* fake) {
    g_fake_session = fake;
}

// The steady clock doesn't jump when the system time is changed, but its starting point is
// arbitrary, so only differences between two results mean anything.
int64_t rb_net_now_us() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

void rb_net_log(const char* format, ...) {
    char line[RB_LOG_LINE_MAX];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // The finished text goes through "%s" so that a percent sign inside it isn't formatted a
    // second time. Text longer than the buffer has already been cut by vsnprintf.
    rb_log("rbnet: %s", line);
}

uint32_t rb_net_phase() {
    return be32(rb_net.phase_addr);
}

// All conditions must hold: the fight phase, a zero fight byte where that address is mapped, and,
// when the intro setting is on, battle mode as well. With the phase address unmapped the phase
// reads as 0.
bool rb_net_fighting() {
    if (rb_net_phase() != RB_NET_PHASE_FIGHT) return false;
    if (rb_net.fight_byte_addr && vm_base[rb_net.fight_byte_addr] != 0) return false;
    return !rb_net.set.intro || fight_in_battle_mode();
}

void rb_net_map_addresses() {
    rb_net.held_addr = game_addr(kHeldUs, 1);
    rb_net.phase_addr = game_addr(kPhaseUs, 1);
    rb_net.fight_byte_addr = game_addr(kFightByteUs, 1);
    rb_net.reader_sem_addr = game_addr(kReaderSemUs, 1);
    for (uint32_t i = 0; i < 4; i++)
        rb_net.sound_slot_addr[i] = game_addr(kSoundSlotsUs[i], 1);
    rb_net_cost_window_reset();
}

// The checks run in order of priority. Replay mode follows the recording and ignores QV_RB_MODE;
// next a control directory wants rollback unless QV_RB_MODE names something other than "net"; then
// a network mode is required. With a network mode and no QV_RB_MODE, only QV_NET_START=external
// turns rollback on.
bool rb_net_wanted() {
    const char* mode = env_get("QV_RB_MODE");
    NetEnvText net_mode_env = net_getenv("QV_NET_MODE");
    const char* net = net_mode_env.c_str();
    const char* ctl = env_get("QV_CTL_DIR");
    if (net && equal_any_case(net, "replay")) {
        if (rb_net_session().replay_mode()) return replay_recorded_rollback();
        return replay_peek_rollback(env_get("QV_REPLAY_FILE"));
    }
    if (set_and_not_empty(ctl)) return !set_and_not_empty(mode) || std::strcmp(mode, "net") == 0;
    if (!set_and_not_empty(net)) return false;
    if (set_and_not_empty(mode)) return std::strcmp(mode, "net") == 0;
    NetEnvText start = net_getenv("QV_NET_START");
    return start && std::strcmp(start.c_str(), "external") == 0;
}

void rb_net_offer() {
    rb_ktrace_init();
    if (g_offered) return;
    // Latched before the outcome is known, so an unwanted or failed offer isn't retried on later
    // calls; rb_net_forget clears it.
    g_offered = true;
    if (!rb_net_wanted()) return;
    void* pages[kProbePages];
    size_t count = kProbePages;
    // vm_base is tested first so that the probe never works on an offset from a null base.
    bool watched = vm_base && host_vm_watch_fetch(vm_base + kProbeAddress, kProbeBytes, false, pages, &count);
    if (watched) {
        rb_net_session().set_rollback_offered(true);
        rb_net_log("rollback offered to the peer (QV_RB_MODE=off keeps the delay-based lockstep)");
    } else {
        rb_net_log("guest memory has no write watch (PS3_VM_WRITE_WATCH) -- rollback not offered, the match "
                   "runs in lockstep");
    }
}

// The environment is evaluated once and the answer kept in settings_state, where a negative value
// means not yet decided. The return value can still change between calls: it turns true when the
// peer agrees, and stays true while the loop runs even if the session no longer reports agreement.
bool rb_net_config() {
    if (rb_net.settings_state < 0) {
        rb_net.settings_state = rb_net_wanted() ? 1 : 0;
        if (rb_net.settings_state == 0) {
            rb_net.settings_ready = false;
            return false;
        }
        rb_net.set = rb_net_parse_settings(env_get, intro_default());
        if (rb_net.set.force_every)
            rb_net_log("TEST: a %u-frame rollback every %u fight frames (QV_RB_NET_FORCE)",
                       rb_net.set.force_length, rb_net.set.force_every);
        rb_net.sample_left = rb_net.set.sample;
        rb_wft_setup();
        if (rb_net.set.desync_dump || rb_net.set.dump_at) {
            // The dump buffers are sized here, once, and only when a dump setting asks for them.
            rb_net.dumps.assign(RB_NET_DUMP_SLOTS, {});
            for (RbNetDumpSlot& d : rb_net.dumps)
                d.bytes.assign(RB_SYNC_BUFFER, 0);
        }
        rb_net.settings_ready = rb_net.settings_state == 1;
    }
    if (!rb_net.settings_ready) return false;
    return rb_net.running || rb_net_session().rollback_agreed();
}

bool rb_net_running() {
    return rb_net.running;
}
uint32_t rb_net_start_frame() {
    return rb_net.set.start_frame;
}
const RbNetSettings& rb_net_settings() {
    return rb_net.set;
}
int32_t rb_net_delay() {
    return rb_net.delay;
}

// Does nothing if the loop already runs. It guarantees that rings is non-null whenever running is
// true, which rb_net_predictions_ok relies on when it reads them unchecked.
void rb_net_start(uint32_t frame) {
    RbNetLoop& L = rb_net;
    if (L.running) return;
    const RbNetSessionSlots& ns = rb_net_session();
    if (!L.rings) empty_rings();
    rb_sound_init();
    hook_dcut_install();
    L.delay = static_cast<int32_t>(ns.agree_rollback_delay());
    replay_record_rollback_delay(L.delay);
    ns.rollback_mode_start(frame);
    if (L.set.skip_sound && hook_sound_enable_addr()) rb_hash_zero_range(hook_sound_enable_addr(), 4);
    const char* pagehash = env_get("QV_RB_NET_PAGEHASH");
    // Only a value beginning with '1' turns this on; unset, empty or "yes" leaves it off.
    rb_state_set_commit_hash(pagehash && pagehash[0] == '1');
    rb_state_init();
    if (L.held_addr) {
        // Both words are saved before being zeroed, because rb_net_stop writes them back to the
        // guest.
        L.held[0] = game_peek32(L.held_addr);
        L.held[1] = game_peek32(L.held_addr + 4);
        hle_store_be32(L.held_addr, 0);
        hle_store_be32(L.held_addr + 4, 0);
    }
    uint32_t mode = ns.mode();
    if (mode == kNetModeHost || mode == kNetModeJoin) boot_set_display_margin_ms(L.set.display_margin);
    L.running = true;
    L.early_target = RB_NET_NONE;
    L.early_done = false;
    L.tick_seen.store(0);
    L.loop_start = L.next_boundary = frame;
    L.last_phase = rb_net_phase();
    L.last_peer_input = NET_INPUT_NEUTRAL;
    // All three bounds begin at the takeover frame, so rb_net_frame_hash refuses every frame until
    // hash_next moves past it.
    L.rollback_floor = L.hash_next = L.checked_through = frame;
    if (frame >= 1 && frame <= kStartSearchLast) {
        // Walks backwards to find the newest known peer input before the start. Frame 100 tries 99
        // down to 36; frame 3 tries 2, 1 and 0, where back <= frame keeps the subtraction from
        // wrapping. If none is found, the neutral input stays.
        for (uint32_t back = 1; back <= kPeerSearchFrames && back <= frame; back++) {
            NetInput in;
            if (ns.peer_input_at(frame - back, &in)) {
                L.last_peer_input = in;
                break;
            }
        }
    }
    rb_net_stats_start();
    rb_ktrace_note("session: the rollback loop starts at frame %u", frame);
    if (rb_ktrace_active())
        for (uint32_t slot : L.sound_slot_addr) {
            uint32_t opd = slot ? game_peek32(slot) : 0;
            rb_ktrace_note("sound allocator slot %08X -> OPD %08X -> code %08X", slot, opd,
                           opd ? game_peek32(opd) : 0);
        }
    rb_net_log("rollback loop takes over at frame %u (delay %d, max prediction %u frames, peer inputs known "
               "for < %u)",
               frame, L.delay, L.set.max_pred, ns.peer_input_count());
}

// Order matters: hooks and guest words are released first, the totals are reported next, and only
// then are the counters, rings and bounds cleared for another session.
void rb_net_stop() {
    RbNetLoop& L = rb_net;
    if (!L.running) return;
    // A stop can arrive in the middle of a resimulation, and without this the hooks would stay in
    // their resimulation state after the session.
    if (L.resim_active) {
        hook_rb_set_resim(0);
        hook_sound_enable_hold(false);
        hook_cut_arm(0);
        L.resim_active = false;
    }
    // A sampler left running would stop the main thread after the session; its report says so.
    if (L.prof_armed) rb_prof_report("netresim");
    L.prof_armed = false;
    L.lazy_refresh_at = 0;
    if (L.held_addr) {
        hle_store_be32(L.held_addr, L.held[0]);
        hle_store_be32(L.held_addr + 4, L.held[1]);
    }
    boot_set_display_margin_ms(-1);
    rb_sound_reset();
    rb_net_stats();
    rb_net_cost_window(true);
    L.line_rollbacks = L.line_depth = 0;
    rb_net_log(
        "session over: the loop stops (whole session: %u frames, %u rollbacks, %u stalls; reader tokens "
        "given back %u)",
        L.total.frames, L.total.rollbacks, L.total.stalls, L.total.tokens_back);
    char heap[kSoundHeapLine];
    rb_sound_heap_stats(heap, sizeof heap);
    rb_net_log("sound heap: %s", heap);
    L.running = false;
    rb_ktrace_note("session over");
    empty_rings();
    L.lockstep_until = L.loop_start = L.rollback_floor = L.hash_next = L.checked_through = 0;
    L.delay = 0;
    L.next_boundary = 0;
    L.ts_samples = L.ts_last_correction = L.ts_resume_frame = 0;
    L.last_present_commit = 0;
    L.last_phase = RB_NET_NONE;
    L.early_target = RB_NET_NONE;
    L.early_done = false;
    L.tick_seen.store(0);
    L.last_peer_input = NET_INPUT_NEUTRAL;
    L.win = {};
    L.total = {};
    L.window_live_frames = 0;
    L.desync_dumps = 0;
    rb_state_reset();
}

// A hash is given only if the slot still belongs to this frame and the frame lies below hash_next.
// With hash_next at 500, frame 499 can be answered but 500 is refused even when its slot is
// filled. On false, out is left untouched.
bool rb_net_frame_hash(uint32_t frame, uint64_t* out) {
    const RbNetLoop& L = rb_net;
    if (!L.running || !L.rings) return false;
    uint32_t slot = frame & RB_NET_RING_MASK;
    if (L.rings->hash_tag[slot] != frame + 1 || frame >= L.hash_next) return false;
    *out = L.rings->sync_hash[slot];
    return true;
}

void rb_net_loader_busy(uint32_t frame, double waited_ms) {
    RbNetLoop& L = rb_net;
    if (!L.running) return;
    L.win.loads++;
    uint32_t slot = frame & RB_NET_RING_MASK;
    if (L.set.intro && L.rings->frame_tag[slot] == frame + 1 && L.rings->intro[slot]) {
        if (L.set.log)
            rb_net_log("frame %u: a load in the intro (%.1f ms waited): no lockstep needed", frame,
                       waited_ms);
        return;
    }
    // The maximum means a load can extend the lockstep but not shorten it: at frame 200 with a
    // load_lock of 30 the end becomes 230, while an earlier end of 250 stands.
    L.lockstep_until = std::max(L.lockstep_until, frame + L.set.load_lock);
    if (L.set.log)
        rb_net_log("frame %u: the loaders were busy (%.1f ms waited): lockstep until %u", frame, waited_ms,
                   L.lockstep_until);
}

// Raises the floor to the barrier frame and moves the hash bound past it. A barrier at 300 leaves
// hash_next at 301 or higher, and a bound already further on isn't pulled back.
void rb_net_scene_barrier(uint32_t frame) {
    RbNetLoop& L = rb_net;
    L.lockstep_until = std::max(L.lockstep_until, frame + L.set.warmup);
    L.rollback_floor = frame;
    L.checked_through = std::max(L.checked_through, frame);
    L.hash_next = std::max(L.hash_next, frame + 1);
    rb_state_barrier();
    if (L.set.log) rb_net_log("scene barrier at %u: rollback floor raised", frame);
}

// Acts only in replay mode when the replay isn't playing live. Unlike rb_net_stop it leaves
// running and the totals alone.
void rb_net_reset_to(uint32_t frame) {
    RbNetLoop& L = rb_net;
    if (!rb_net_session().replay_mode() || replay_playing_live()) return;
    L.resim_active = false;
    L.lazy_refresh_at = 0;
    // After a jump backwards the same frame numbers come round again, and old tags would match
    // them.
    empty_rings();
    // Assigned without a maximum, since the target frame may lie before the current bounds.
    L.rollback_floor = L.hash_next = L.checked_through = L.next_boundary = frame;
    L.early_target = RB_NET_NONE;
    L.last_present_commit = 0;
    L.early_done = false;
    L.tick_seen.store(0);
    L.last_phase = rb_net_phase();
    L.last_peer_input = NET_INPUT_NEUTRAL;
    L.boundary_ended = L.live_ready = L.live_cycles_known = false;
}

// Checks up to 64 frames before the given one, which is itself excluded: frame 100 covers 36 to
// 99, frame 10 covers 0 to 9. Frames without a ring entry or without a prediction are skipped. A
// prediction whose real input hasn't arrived counts as not ok, just like a wrong one.
bool rb_net_predictions_ok(uint32_t frame) {
    const RbNetLoop& L = rb_net;
    if (!L.running) return true;
    uint32_t first = frame > kPredictionCheckFrames ? frame - kPredictionCheckFrames : 0;
    for (uint32_t i = first; i < frame; i++) {
        uint32_t slot = i & RB_NET_RING_MASK;
        if (L.rings->input_tag[slot] != i + 1 || !L.rings->input[slot].predicted) continue;
        NetInput peer;
        if (!rb_net_session().peer_input_at(i, &peer)) return false;
        if (std::memcmp(&peer, &L.rings->input[slot].applied, sizeof peer) != 0) return false;
    }
    return true;
}

void rb_net_set_wait_hook(void (*wait)(bool tick_seen)) {
    rb_net.wait_hook = wait;
}

// Stops first, while the saved guest words can still be written back, then rebuilds rb_net in
// place with its initial values. The four mapped addresses and the rings are carried across;
// reusing the rings requires that the destructor doesn't free them.
void rb_net_forget() {
    if (rb_net.running) rb_net_stop();
    RbNetLoop& L = rb_net;
    RbNetFrameRings* rings = L.rings;
    uint32_t mapped[4] = {L.held_addr, L.phase_addr, L.fight_byte_addr, L.reader_sem_addr};
    L.~RbNetLoop();
    new (&L) RbNetLoop();
    L.rings = rings;
    L.held_addr = mapped[0];
    L.phase_addr = mapped[1];
    L.fight_byte_addr = mapped[2];
    L.reader_sem_addr = mapped[3];
    if (rings) empty_rings();
    g_offered = false;
}
