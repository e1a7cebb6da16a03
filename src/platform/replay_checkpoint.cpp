/*
 * Saves the whole state of a match at a frame boundary as one block of bytes and puts it back, so
 * that a replay can begin at a later match or jump to an earlier point. hook_replay_record_step
 * drives it frame by frame: it asks replay_boundary_ready whether the guest is settled, then
 * captures or restores start capsules, marks rounds and fills the checkpoint cache that
 * replay_checkpoint_seek reads. A restore first parses the block and tries its parts, and only
 * then replaces guest state. The parts are saved and loaded through the replaceable table
 * replay_checkpoint_parts, while g_rec keeps what must last from one step to the next.
 */
#include "src/platform/replay_checkpoint.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "host/process.h"
#include "src/core/loader/elf_loader.h"
#include "src/core/memory/vm.h"
#include "src/core/pending.h"
#include "src/core/process/boot.h"
#include "src/core/replay_playback_slots.h"
#include "src/kernel/lv2_semaphore.h"
#include "src/platform/control_slots.h"
#include "src/platform/guest_diag.h"
#include "src/platform/late_input.h"
#include "src/platform/match_rules.h"
#include "src/platform/mode_manager.h"
#include "src/platform/qv_addr.h"
#include "src/platform/rb_mode.h"
#include "src/platform/replay_command.h"
#include "src/platform/replay_controls.h"
#include "src/platform/resim_cuts.h"
#include "src/platform/rollback_slots.h"
#include "src/platform/start_health.h"
#include "src/platform/zlib_codec.h"

namespace {

constexpr uint32_t kSemIds = 256;

// An unset slot counts as a failure, so a capture without a rollback engine gives no block instead
// of one with an empty capsule.
bool capsule_save_slot(std::vector<uint8_t>* out) {
    return platform_rollback_slots.capsule_save && platform_rollback_slots.capsule_save(out);
}
bool capsule_load_slot(const std::vector<uint8_t>* c) {
    return platform_rollback_slots.capsule_load && platform_rollback_slots.capsule_load(c);
}
bool rand_load_slot(const uint8_t* b, size_t n, bool apply) {
    return hook_rb_rand_load(std::vector<uint8_t>(b, b + n), apply);
}

// cached_match is the match the checkpoint cache belongs to, and capsule_tried limits the start
// capsule to one attempt. marked_sums holds the round totals already marked in the recording,
// pending_sums those seen under replay commands, and pending_rounds the sorted recorded frames of
// the marks.
struct RecordState {
    uint32_t cached_match = 0;
    bool capsule_tried = false;
    uint32_t last_capsule_match = 0, capsule_session = 0;
    // All ones, so the first real session and match pair differs from it and starts with an empty
    // list.
    uint64_t round_key = ~0ull;
    std::vector<uint32_t> marked_sums, pending_rounds, pending_sums;
    uint32_t stack_top = 0;
};
RecordState g_rec;

// Copies bytes because fields and parts may sit at unaligned offsets; the value is in the host's
// byte order.
void put32(uint8_t* at, uint32_t v) {
    std::memcpy(at, &v, 4);
}
uint32_t get32(const uint8_t* at) {
    uint32_t v;
    std::memcpy(&v, at, 4);
    return v;
}
void put_input(uint8_t* at, const NetInput& in) {
    std::memcpy(at, &in, sizeof in);
}
NetInput get_input(const uint8_t* at) {
    NetInput in;
    std::memcpy(&in, at, sizeof in);
    return in;
}
// An empty part still writes its zero length, so replay_checkpoint_parse finds four lengths in
// each block.
void append_part(std::vector<uint8_t>* out, const std::vector<uint8_t>& part) {
    uint8_t n[4];
    put32(n, static_cast<uint32_t>(part.size()));
    out->insert(out->end(), n, n + 4);
    out->insert(out->end(), part.begin(), part.end());
}

uint64_t now_ms() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

uint32_t stack_top() {
    return g_rec.stack_top ? g_rec.stack_top : boot_main_stack_top();
}

// Ids count from 1 and the table from 0, so id 5 is entry 4. An id out of range or an inactive
// semaphore gives -1, which replay_checkpoint_restore takes as no token count to put back.
int32_t reader_tokens(uint32_t id) {
    if (id < 1 || id > kSemIds) return -1;
    Lv2Semaphore& s = lv2_semaphore_table[id - 1];
    std::lock_guard<std::mutex> hold(s.lock);
    return s.active.load() ? s.value.load() : -1;
}

void write_result(uint8_t* at, const HookPendingResult& r) {
    // Clearing all 40 bytes first gives the gaps between the fields a fixed value.
    std::memset(at, 0, 40);
    at[0] = r.pending;
    put32(at + 4, r.end_frame);
    at[8] = r.p1_score;
    at[9] = r.p2_score;
    std::memcpy(at + 16, &r.hash, 8);
    at[24] = r.hash_known;
    std::memcpy(at + 32, &r.seen_ms, 8);
}
HookPendingResult read_result(const uint8_t* at) {
    HookPendingResult r;
    r.pending = at[0] != 0;
    r.end_frame = get32(at + 4);
    r.p1_score = at[8];
    r.p2_score = at[9];
    std::memcpy(&r.hash, at + 16, 8);
    r.hash_known = at[24] != 0;
    // The stored time is not read back: it came from the steady clock of the run that wrote it, so
    // the age of the result starts again from now.
    r.seen_ms = now_ms();
    return r;
}

uint32_t g_reader_word = 0;
uint32_t reader_word() {
    // The address is mapped once and kept, but the word behind it is read afresh on each call.
    if (g_reader_word == 0) g_reader_word = game_addr(RCP_READER_US, 4);
    return game_peek32(g_reader_word);
}

// Keeps the list ascending and without duplicates: 200 goes between 100 and 300, and a second 300
// changes nothing.
void insert_sorted(std::vector<uint32_t>* list, uint32_t v) {
    auto it = std::lower_bound(list->begin(), list->end(), v);
    if (it == list->end() || *it != v) list->insert(it, v);
}
bool contains(const std::vector<uint32_t>& list, uint32_t v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}
bool round_mark_state() {
    uint32_t r = game_peek32(hook_addrs.round_state);
    return r == RCP_ROUND_MARK_STATES[0] || r == RCP_ROUND_MARK_STATES[1];
}
// hook_replay_record_step uses this total to tell the rounds of a match apart: 1 and 0 give 1,
// then 1 and 1 give 2.
uint32_t round_sum() {
    return uint32_t{vm_base[hook_addrs.rounds_p1]} + vm_base[hook_addrs.rounds_p2];
}

constexpr uint64_t kReservationBytes = 128;

bool in_executable(uint64_t address) {
    return address < VM_GUEST_SPACE && ppu_elf_loaded_overlap(address, sizeof(uint32_t));
}

// A ring's tag table: one u32 per slot, frame + 1 of the entry there, 0 for none.
bool ring_tags_agree(const uint8_t* ring, uint32_t frame) {
    for (uint32_t slot = 0; slot < HOOK_RING_FRAMES; ++slot) {
        uint32_t tag = get32(ring + slot * sizeof(uint32_t));
        // With a ring of 8 slots, say, tag 14 stands for frame 13 and is accepted only in slot 5,
        // and only if the stored frame is 13 or later.
        if (tag != 0 && ((tag - 1) % HOOK_RING_FRAMES != slot || tag - 1 > frame)) return false;
    }
    return true;
}

} // namespace

ReplayCheckpointParts replay_checkpoint_parts;

void replay_checkpoint_parts_default() {
    replay_checkpoint_parts = {capsule_save_slot,          capsule_load_slot,    fight_driver_state_save,
                               fight_driver_state_restore, hook_rb_rand_save,    rand_load_slot,
                               replay_cursor_save,         replay_cursor_restore};
}

namespace {
// Fills the table during static initialisation. The table is defined above this object in the same
// file, so it already exists by then.
struct PartsInit {
    PartsInit() { replay_checkpoint_parts_default(); }
} g_parts_init;
} // namespace

// The view gets pointers into the blob, not copies, so the blob must outlive it. On failure the
// view may be partly filled and must not be used.
bool replay_checkpoint_parse(const uint8_t* blob, size_t size, const PpuContext& live,
                             ReplayCheckpointView* out) {
    // The size test has to come first, as the header reads after it depend on it.
    if (size < RCP_MIN || get32(blob) != RCP_TAG || get32(blob + 4) != RCP_VERSION ||
        (blob[RCP_OFF_LOADING] & 1))
        return false;
    size_t at = RCP_FIXED;
    for (int i = 0; i < 4; i++) {
        if (size - at < 4) return false;
        uint32_t n = get32(blob + at);
        at += 4;
        // Compares with the bytes left instead of adding to the offset, so a huge length can't
        // wrap: with 10 bytes left, a length of 11 is refused.
        if (n > size - at) return false;
        out->part[i] = blob + at;
        out->size[i] = n;
        at += n;
    }
    // The four parts must fill the block exactly; trailing bytes are refused too.
    if (at != size) return false;
    // Replays are untrusted: the context must be the main thread's, on its own stack, running the
    // executable's code, with its TOC and reservation in guest memory.
    PpuContext c;
    std::memcpy(&c, blob + RCP_OFF_CONTEXT, sizeof c);
    uint32_t top = stack_top();
    // r13 is the thread pointer, so a context saved with another thread area than the live one
    // doesn't fit. The stack pointer must lie within the main stack's size below its top.
    if (c.gpr[1] > top || c.gpr[1] < top - RCP_MAIN_STACK_BYTES || c.gpr[13] != live.gpr[13]) return false;
    if (!in_executable(c.cia) || !in_executable(c.lr) || !vm_in_guest_space(c.gpr[2], sizeof(uint64_t)) ||
        (c.reservation != PPU_NO_RESERVATION && !vm_in_guest_space(c.reservation, kReservationBytes)))
        return false;
    // The policy rings' entries must be of frames up to the stored one, each in its own slot.
    uint32_t frame = get32(blob + RCP_OFF_FRAME);
    return ring_tags_agree(blob + RCP_OFF_START_RING, frame) &&
           ring_tags_agree(blob + RCP_OFF_HEALTH_RING, frame);
}

// Builds the block only after every needed part was saved, so on failure the caller's vector keeps
// its old content. Fast replay is switched off for the capture and put back at the end, whether it
// worked or not.
bool replay_checkpoint_capture(PpuContext* ctx, std::vector<uint8_t>* out) {
    bool was_fast = replay_fast_on();
    if (was_fast) replay_set_fast(false);
    const ReplayCheckpointParts& p = replay_checkpoint_parts;
    std::vector<uint8_t> capsule, driver, rng, cursor;
    bool ok = p.rand_save(&rng) && p.driver_save(&driver) && p.capsule_save(&capsule);
    // Outside a replay there is no cursor to save; the part stays empty and is stored with length
    // zero.
    if (ok && net_replay_mode()) ok = p.cursor_save(&cursor);
    if (ok) {
        const FrameBoundaryContext& f = hook_fbc;
        out->assign(RCP_FIXED, 0);
        uint8_t* b = out->data();
        put32(b, RCP_TAG);
        put32(b + 4, RCP_VERSION);
        put32(b + RCP_OFF_FRAME, f.frame);
        put32(b + RCP_OFF_SCENE, f.scene_counter);
        put32(b + RCP_OFF_BARRIERS, net_scene_change_count());
        put32(b + RCP_OFF_MATCH_START, hook_match.match_start_frame);
        put32(b + RCP_OFF_MATCH_ENDS, hook_match.matches);
        put32(b + RCP_OFF_MATCH_INDEX, fight_match_index());
        uint32_t reader = reader_word();
        put32(b + RCP_OFF_READER, reader);
        // A count of -1 is stored as 0xFFFFFFFF and reads back as -1 after the signed cast in the
        // restore.
        put32(b + RCP_OFF_TOKENS, static_cast<uint32_t>(reader_tokens(reader)));
        b[RCP_OFF_OVER_SEEN] = hook_match.match_over_seen;
        b[RCP_OFF_BEGUN] = hook_match.match_begun;
        b[RCP_OFF_LOADING] = f.loading;
        put_input(b + RCP_OFF_INPUT1, hook_input_of(f.applied[0].load()));
        put_input(b + RCP_OFF_INPUT2, hook_input_of(f.applied[1].load()));
        std::memcpy(b + RCP_OFF_START_RING, hook_start_ring, HOOK_START_RING_BYTES);
        std::memcpy(b + RCP_OFF_HEALTH_RING, hook_health_ring, HOOK_HEALTH_RING_BYTES);
        write_result(b + RCP_OFF_RESULT, hook_match.result);
        // This is a raw memory image, so a change to the layout of PpuContext also changes the
        // format of the block.
        std::memcpy(b + RCP_OFF_CONTEXT, ctx, sizeof *ctx);
        // The order gives part[0] to part[3] their meaning in replay_checkpoint_restore. Appending
        // may move the vector's storage, so b must not be used from here on.
        for (const std::vector<uint8_t>* part : {&capsule, &driver, &rng, &cursor})
            append_part(out, *part);
    }
    if (was_fast) replay_restore_fast(true);
    return ok;
}

// A start_match of 0 means a seek inside the replay, which also moves the replay cursor; another
// value begins playback at that match. The checks that can refuse the block come before the guest
// state is replaced, and after that point problems are only logged.
bool replay_checkpoint_restore(PpuContext* ctx, const std::vector<uint8_t>& blob, uint32_t start_match) {
    const ReplayCheckpointParts& p = replay_checkpoint_parts;
    ReplayCheckpointView v{};
    if (!replay_checkpoint_parse(blob.data(), blob.size(), *ctx, &v)) {
        net_log("replay checkpoint: malformed hook state");
        return false;
    }
    // The false asks for a trial run without applying; the same call with true follows once the
    // capsule is loaded. The random state below is handled alike.
    if (!p.driver_restore(v.part[1], v.size[1], false)) {
        net_log("replay checkpoint: driver state rejected");
        return false;
    }
    if (!p.rand_load(v.part[2], v.size[2], false)) {
        net_log("replay checkpoint: RNG state rejected");
        return false;
    }
    const uint8_t* b = blob.data();
    uint32_t reader = get32(b + RCP_OFF_READER);
    int32_t tokens = static_cast<int32_t>(get32(b + RCP_OFF_TOKENS));
    // The token count can only be put back into the semaphore it was taken from, so the guest's
    // current reader id must equal the stored one. A negative count skips this test.
    if (tokens >= 0 && (reader_word() != reader || practice_sem_get_value(reader) < 0)) {
        net_log("replay checkpoint: reader identity rejected");
        return false;
    }
    std::vector<uint8_t> saved_cursor;
    if (start_match == 0) {
        // Unlike the trial runs above, this really moves the cursor, so the old position is kept
        // and put back if the capsule is refused.
        p.cursor_save(&saved_cursor);
        if (!p.cursor_restore(v.part[3], v.size[3])) {
            net_log("replay checkpoint: replay cursor rejected");
            return false;
        }
    }
    replay_set_fast(false);
    hook_practice_exclude_atrac_rings();
    std::vector<uint8_t> capsule(v.part[0], v.part[0] + v.size[0]);
    if (!p.capsule_load(&capsule)) {
        net_log("replay checkpoint: guest state rejected");
        if (start_match == 0) p.cursor_restore(saved_cursor.data(), saved_cursor.size());
        return false;
    }
    // Applied only now, so that a refused capsule leaves the driver and random state as they were.
    p.driver_restore(v.part[1], v.size[1], true);
    p.rand_load(v.part[2], v.size[2], true);
    FrameBoundaryContext& f = hook_fbc;
    f.frame = get32(b + RCP_OFF_FRAME);
    f.scene_counter = get32(b + RCP_OFF_SCENE);
    hook_match.match_start_frame = get32(b + RCP_OFF_MATCH_START);
    hook_match.matches = get32(b + RCP_OFF_MATCH_ENDS);
    hook_match.match_over_seen = b[RCP_OFF_OVER_SEEN] != 0;
    hook_match.match_begun = b[RCP_OFF_BEGUN] != 0;
    f.loading = 0;
    f.applied[0].store(hook_input_word(get_input(b + RCP_OFF_INPUT1)));
    f.applied[1].store(hook_input_word(get_input(b + RCP_OFF_INPUT2)));
    std::memcpy(hook_start_ring, b + RCP_OFF_START_RING, HOOK_START_RING_BYTES);
    std::memcpy(hook_health_ring, b + RCP_OFF_HEALTH_RING, HOOK_HEALTH_RING_BYTES);
    hook_match.result = read_result(b + RCP_OFF_RESULT);
    hook_start_allowance_reset();
    // Start and pause requests still open belong to the point that was just left, so they are
    // dropped.
    f.start_request.store(0);
    f.pause_request.store(0);
    // The thread's identity and the game library's own area stay this process's.
    uint64_t tid = ctx->tid;
    uint8_t game_area[sizeof ctx->game_area];
    std::memcpy(game_area, ctx->game_area, sizeof game_area);
    std::memcpy(ctx, b + RCP_OFF_CONTEXT, sizeof *ctx);
    ctx->tid = tid;
    std::memcpy(ctx->game_area, game_area, sizeof game_area);
    // The guest state is already replaced here, so a failure can no longer undo the restore and is
    // only logged.
    if (tokens >= 0 && practice_sem_set_value(reader, tokens) != 1)
        net_log("replay: could not restore reader token count");
    // This and the resets below take the restored frame number, so they must follow the assignment
    // of f.frame.
    if (start_match != 0) replay_restart_at(start_match, f.frame);
    net_replay_seek_reset(f.frame, get32(b + RCP_OFF_BARRIERS));
    hook_rb_net_reset_to(f.frame);
    if (platform_rollback_slots.sound_reset) platform_rollback_slots.sound_reset();
    net_log("replay: restored boundary %u (match %u)", f.frame, get32(b + RCP_OFF_MATCH_INDEX));
    return true;
}

// Entries stay sorted by frame, and a second one for the same frame replaces the first. When the
// cache is full the lowest frames go: with room for 3, adding 240 to 60, 120 and 180 leaves 120,
// 180 and 240. A capacity of 0 means the default one.
void replay_checkpoint_cache_put(HookCheckpointCache* cache, uint32_t frame, std::vector<uint8_t> bytes) {
    std::vector<HookCheckpoint>& e = cache->entries;
    auto it = std::lower_bound(e.begin(), e.end(), frame,
                               [](const HookCheckpoint& c, uint32_t f) { return c.frame < f; });
    if (it != e.end() && it->frame == frame)
        it->bytes = std::move(bytes);
    else
        e.insert(it, HookCheckpoint{frame, std::move(bytes)});
    uint32_t capacity = cache->capacity ? cache->capacity : HOOK_CHECKPOINT_CAPACITY;
    while (e.size() > capacity)
        e.erase(e.begin());
}

// An entry is the unpacked size in 4 bytes followed by the deflated data; the inflater needs that
// size to demand an exact length.
bool replay_checkpoint_pack(const std::vector<uint8_t>& blob, std::vector<uint8_t>* entry) {
    std::vector<uint8_t> z;
    if (!zlib_deflate(blob.data(), blob.size(), &z) || z.empty()) return false;
    entry->resize(4);
    put32(entry->data(), static_cast<uint32_t>(blob.size()));
    entry->insert(entry->end(), z.begin(), z.end());
    return true;
}

bool replay_checkpoint_unpack(const std::vector<uint8_t>& entry, std::vector<uint8_t>* blob) {
    if (entry.size() < 4) return false;
    uint32_t raw = get32(entry.data());
    // The size is checked before inflating, so a damaged entry can't ask for an output of up to 4
    // GB.
    if (raw > RCP_RAW_MAX) return false;
    if (!zlib_inflate_exact(entry.data() + 4, entry.size() - 4, raw, blob)) {
        net_log("replay checkpoint: inflate rejected (%u bytes -> %u)",
                static_cast<uint32_t>(entry.size() - 4), raw);
        return false;
    }
    return true;
}

// Takes the latest entry that lies before the target: with entries at 60, 120 and 180, a seek to
// 180 restores 120 and a seek to 60 finds none. Target 0 is kept out of the search because target
// - 1 would wrap to the highest frame number.
bool replay_checkpoint_seek(PpuContext* ctx, uint32_t target, bool ready) {
    const std::vector<HookCheckpoint>& e = replay_checkpoint_cache.entries;
    const HookCheckpoint* entry = nullptr;
    if (target != 0)
        for (const HookCheckpoint& c : e)
            if (c.frame <= target - 1) entry = &c;
    // These values only explain in the log what was unsettled; the refusal itself comes further
    // down, after a missing entry has been reported as well.
    if (!ready) {
        uint32_t loader = game_peek32(hook_addrs.loader + HOOK_LOADER_SEM_OFFSET);
        bool geometry = loader < 1 || loader > kSemIds || !lv2_semaphore_table[loader - 1].active.load() ||
                        hook_sem_parked(loader);
        bool draw = game_peek64(hook_addrs.draw + HOOK_DRAW_PENDING_OFFSET) == 0;
        net_log("replay checkpoint: current boundary not ready (phase %u, geometry %d, draw %d)",
                game_peek32(hook_addrs.phase), geometry ? 1 : 0, draw ? 1 : 0);
    }
    if (!entry) {
        net_log("replay checkpoint: no cached boundary at or before %u", target);
        return false;
    }
    if (!ready) return false;
    std::vector<uint8_t> blob;
    if (!replay_checkpoint_unpack(entry->bytes, &blob)) return false;
    return replay_checkpoint_restore(ctx, blob, 0);
}

// True when the guest is in a fight and no loader or draw work is open. It isn't a plain query:
// the two drains may take time before the state is tested, and a wait for the loader is reported
// to the net side.
bool replay_boundary_ready(uint32_t frame) {
    const FrameBoundaryContext& f = hook_fbc;
    if (f.loading || !fight_in_battle_mode() || game_peek32(hook_addrs.phase) != CUT_PHASE_FIGHT)
        return false;
    double waited = hook_loader_drain(frame);
    if (waited > 0) hook_rb_net_loader_busy(frame, waited);
    hook_side_drain(frame);
    uint32_t loader = game_peek32(hook_addrs.loader + HOOK_LOADER_SEM_OFFSET);
    if (loader >= 1 && loader <= kSemIds) {
        hook_fbc.loader_sem = loader;
        Lv2Semaphore& s = lv2_semaphore_table[loader - 1];
        std::lock_guard<std::mutex> hold(s.lock);
        // Settled means no token left and at least one thread waiting: value 0 with one waiter
        // passes, while value 1, or 0 with no waiter, means work is still to be taken or under
        // way.
        if (s.active.load() && (s.value.load() != 0 || s.waiters < 1)) return false;
    }
    return game_peek64(hook_addrs.draw + HOOK_DRAW_PENDING_OFFSET) == 0;
}

const std::vector<uint32_t>& replay_pending_rounds() {
    return g_rec.pending_rounds;
}

void hook_replay_record_step(PpuContext* ctx, uint32_t frame) {
    RecordState& r = g_rec;
    bool commanded = hook_replay_commanded();
    bool recording = replay_recording_active();
    bool resim = hook_rb_resim();
    bool replay = net_replay_mode();
    // Leaves early when there is nothing to record, command or restore, which also spares ordinary
    // frames the drains in replay_boundary_ready.
    if (!((recording && !resim) || commanded || (replay && replay_start_match() != 1))) return;
    bool ready = replay_boundary_ready(frame);
    uint32_t m = replay ? replay_current_match() : fight_match_index();
    // Checkpoints of the previous match must not be offered for this one, and its round totals
    // would hide equal totals of the new match.
    if (commanded && m != r.cached_match) {
        replay_checkpoint_cache.entries.clear();
        r.pending_sums.clear();
        r.cached_match = m;
    }
    if (replay && ready && !r.capsule_tried && replay_start_match() >= RCP_START_MATCH_MIN) {
        // Set before the attempt, so the start capsule is loaded at most once until
        // replay_checkpoint_reset.
        r.capsule_tried = true;
        uint32_t start = replay_start_match();
        std::vector<uint8_t> blob;
        if (replay_load_start_capsule(start, &blob) && replay_checkpoint_restore(ctx, blob, start)) {
            r.cached_match = start;
        } else {
            // Without the capsule the replay can't begin at the chosen match, so the error is
            // written, the output flushed and the process ended.
            replay_error_result(net_getenv("QV_REPLAY_FILE").text.c_str(),
                                "match start capsule could not be restored");
            net_log("replay: start capsule restore failed; closing without an identical verdict");
            std::fflush(stdout);
            std::fflush(stderr);
            host_exit(RCP_EXIT_CAPSULE);
        }
    }
    uint32_t session = net_session_number();
    // Match numbers can repeat in a new session, so the last captured match is forgotten and its
    // first match gets a capsule again.
    if (session != r.capsule_session) {
        r.capsule_session = session;
        r.last_capsule_match = 0;
    }
    bool decided = vm_base[hook_addrs.match_decided] != 0;
    // One capsule per match, taken at the first settled, undecided frame that the net side
    // accepts. If the capture fails, last_capsule_match stays and the next suitable frame tries
    // again.
    if (recording && !resim && ready && m != r.last_capsule_match && !decided &&
        hook_rb_net_predictions_ok(frame)) {
        std::vector<uint8_t> blob;
        if (replay_checkpoint_capture(ctx, &blob)) {
            replay_attach_start_capsule(frame, blob);
            r.last_capsule_match = m;
        }
    }
    if (recording && !resim && hook_rb_net_predictions_ok(frame)) {
        // Session in the upper half, match in the lower: session 2 with match 3 gives 0x200000003.
        // A change in either starts a new list of marked totals.
        uint64_t key = uint64_t{session} << 32 | m;
        if (key != r.round_key) {
            r.round_key = key;
            r.marked_sums.clear();
        }
        // The guest can stay in a marking state for many frames; remembering the round total lets
        // only the first of them set a mark.
        if (round_mark_state() && !decided && !contains(r.marked_sums, round_sum())) {
            replay_mark_round(frame);
            r.marked_sums.push_back(round_sum());
        }
    }
    if (!commanded) return;
    // The recording's marks are merged again at each step, which does no harm because
    // insert_sorted drops duplicates.
    for (uint32_t mark : replay_round_marks())
        insert_sorted(&r.pending_rounds, mark);
    uint32_t rf = replay_to_recorded_frame(frame);
    if (ready && round_mark_state() && !decided && !contains(r.pending_sums, round_sum())) {
        insert_sorted(&r.pending_rounds, rf);
        r.pending_sums.push_back(round_sum());
    }
    const std::vector<HookCheckpoint>& e = replay_checkpoint_cache.entries;
    // Measured from the newest entry: with an interval of 60 and a last entry at 120, the next is
    // due at 180. After a jump back nothing is added until playback has passed the newest entry by
    // that much.
    if (ready && !decided && replay_cmd.state.verified &&
        (e.empty() || rf >= e.back().frame + HOOK_CHECKPOINT_INTERVAL)) {
        std::vector<uint8_t> blob, entry;
        if (replay_checkpoint_capture(ctx, &blob) && replay_checkpoint_pack(blob, &entry))
            replay_checkpoint_cache_put(&replay_checkpoint_cache, rf, std::move(entry));
    }
    // Comes last, so a command handled in this step already sees the round marks and checkpoints
    // added above.
    hook_replay_command_step(ctx, frame, ready);
}

// Also clears a stack top set through replay_checkpoint_set_stack_top, so that call has to come
// after this one.
void replay_checkpoint_reset() {
    g_rec = RecordState{};
    replay_checkpoint_cache.entries.clear();
}

// A top of 0 falls back to the main stack's top from the boot.
void replay_checkpoint_set_stack_top(uint32_t top) {
    g_rec.stack_top = top;
}
