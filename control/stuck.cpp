/*
 * Watches a persistent game for progress that has stopped and ends the process when it has.
 * fight_stuck_check first runs the select-screen detector, which looks at the async reader and
 * loader semaphores, and then times the driver's current state. Both log a warning with a guest
 * dump at half their limit and end the game at the full limit, provided enough frames have passed
 * too. What they remember between frames lives in fight_stuck, and a limit of zero in df_config
 * switches the matching check off.
 */
#include "control/stuck.h"

#include <cstdio>

#include "control/boot_state.h"
#include "control/ctl_channel.h"
#include "control/ctl_commands.h"
#include "control/df_addrs.h"
#include "control/df_unit.h"
#include "control/driver.h"
#include "control/driver_state.h"
#include "control/game_probes.h"
#include "control/select_drive.h"
#include "src/core/process/boot.h"
#include "src/kernel/lv2_handler.h"
#include "src/kernel/lv2_ppu_thread.h"
#include "src/kernel/lv2_semaphore.h"
#include "src/platform/control_slots.h"
#include "src/platform/guest_diag.h"
#include "src/platform/mode_manager.h"

StuckState fight_stuck;

namespace {

constexpr uint32_t kManagerWordsFrom = 0x40, kManagerWords = 13, kModeObject = 108, kModeObjectWords = 24;
// Offsets of the low halves of two 64-bit stack words: in the big-endian 64-bit PowerPC layout the
// back chain is at 0 and the saved link register at 16.
constexpr uint32_t kBackChain = 4, kSavedLr = 20;
constexpr uint32_t kReaderSemaphore = 0, kBusyWaiting = 1;
constexpr uint32_t kHalf = 2, kMsPerSecond = 1000;

uint32_t mode_u() {
    return static_cast<uint32_t>(fight_mode());
}

void append(std::string* out, const char* format, uint32_t a, int32_t b = 0, int32_t c = 0) {
    char text[48];
    std::snprintf(text, sizeof text, format, a, b, c);
    *out += text;
}

std::string words(uint32_t from, uint32_t count) {
    std::string out;
    for (uint32_t i = 0; i < count; i++)
        append(&out, " %08X", game_peek32(from + 4 * i));
    return out;
}

// The exit does not return; a test's recorder does, and the detector then stops for the frame.
void end_stuck(uint32_t frame) {
    ctl_write_state("error", frame, fight_spec.match, "stuck", fight_driver.session_number);
    fight_exit_process(BOOT_EXIT_STUCK);
}

bool general_watches(uint64_t* ref_time, uint32_t* ref_frame) {
    const FightDriverState& d = fight_driver;
    *ref_time = d.state_time;
    *ref_frame = d.state_frame;
    switch (d.state) {
    case FS_RESET:
    case FS_LEAVE:
    case FS_PRACTICE_LOADING:
        return true;
    case FS_TITLE:
        return fight_boot_state.kept;
    case FS_NEUTRAL:
        // Neutral is timed only while a fight is pending, from the later of state entry and last
        // command: entry at 10000 ms and a command at 50000 ms are timed from 50000.
        if (!d.fight_pending) return false;
        if (d.command_time > *ref_time) {
            *ref_time = d.command_time;
            *ref_frame = d.command_frame;
        }
        return true;
    default:
        return false;
    }
}

// True while the driver is in a state that waits for the select screen to go live; otherwise the
// caller drops its running observation.
bool select_armed() {
    const FightDriverState& d = fight_driver;
    bool live = fight_mode() == MODE_SELECT && fight_phase() >= DF_SELECT_PHASE_LIVE;
    if (d.state == FS_SELECT) return !live;
    if (d.state == FS_PRACTICE_LOADING) return fight_mode() == MODE_SELECT && fight_phase() < DF_SELECT_PHASE_LIVE;
    if (d.state == FS_PICK) return !fight_pick.screen_live;
    return false;
}

} // namespace

std::string fight_stack_callers(uint32_t sp) {
    std::string out;
    if (sp < STUCK_STACK_FROM || sp > STUCK_STACK_TO) return out;
    uint32_t frame = sp;
    for (uint32_t n = 0; n < STUCK_CALLERS_MAX; n++) {
        uint32_t next = game_peek32(frame + kBackChain);
        // Each frame must lie above the one before, so a corrupt or circular chain still ends.
        if (next == 0 || next <= frame || next > STUCK_STACK_TO) break;
        frame = next;
        // The link register is read from the frame just climbed to, because a function saves it in
        // its caller's frame; the starting frame's own slot is not used.
        append(&out, " %X", game_peek32(frame + kSavedLr));
    }
    return out;
}

void fight_stuck_dump(uint32_t frame) {
    uint32_t m = fight_mode_manager_address();
    if (m)
        fight_log("frame %u: mode manager +0x40..0x70:%s (object %s)", frame, words(m + kManagerWordsFrom, kManagerWords).c_str(),
                  fight_guest_class_name(game_peek32(m + kModeObject)).c_str());
    std::string sems;
    for (uint32_t id = 1; id <= PROBE_SEM_IDS; id++) {
        const Lv2Semaphore& s = lv2_semaphore_table[id - 1];
        if (!s.active.load()) continue;
        append(&sems, " %d:%d/%dw", id, s.value.load(), lv2_waiters_of(lv2_semaphore_table, id));
    }
    fight_log("frame %u: semaphores (id:value/waiters):%s", frame, sems.c_str());
    uint32_t object = m ? game_peek32(m + kModeObject) : 0;
    if (object) fight_log("frame %u: mode object 0x%08X:%s", frame, object, words(object, kModeObjectWords).c_str());
    for (int slot = 0; slot < LV2_THREAD_SLOTS; slot++) {
        const Lv2PpuThread& t = lv2_thread_table[slot];
        int32_t s = t.state.load();
        if (s != LV2_THREAD_JOINABLE && s != LV2_THREAD_DETACHED) continue;
        // One byte longer than the field and zeroed, so a name that fills the field still ends in
        // a null.
        char name[sizeof t.name + 1] = {};
        for (size_t i = 0; i < sizeof t.name && t.name[i]; i++)
            name[i] = t.name[i];
        const PpuContext& c = t.context;
        fight_log("frame %u: thread %d \"%s\": last kernel call at 0x%08X, lr 0x%08X, r3 0x%08X; callers%s", frame,
                  slot + 1, name, static_cast<uint32_t>(c.cia), static_cast<uint32_t>(c.lr),
                  static_cast<uint32_t>(c.gpr[3]), fight_stack_callers(static_cast<uint32_t>(c.gpr[1])).c_str());
    }
}

bool fight_select_stuck_check(uint32_t frame) {
    StuckState& st = fight_stuck;
    if (!df_unit.persistent) return false;
    if (!select_armed()) {
        st.kind = 0;
        return false;
    }
    ReaderStatus r = fight_reader_probe();
    uint32_t reader_sem = game_peek32(df_addrs.reader + kReaderSemaphore);
    uint32_t kind = 0, limit = 0;
    const char* reason = nullptr;
    // Kind 1: the reader is marked busy, has no tokens, and a thread sleeps on the semaphore whose
    // id is the first word at the reader address.
    if (r.busy == kBusyWaiting && r.tokens <= 0 && fight_sem_has_waiters(reader_sem)) {
        kind = 1;
        reason = "the async reader waits for a read nobody does";
        limit = df_config.select_stuck_seconds;
    } else if (r.busy == 0 && r.head == 0 && fight_sem_has_waiters(reader_sem) &&
               fight_sem_has_waiters(game_peek32(df_addrs.loader_sem[0])) &&
               fight_sem_has_waiters(game_peek32(df_addrs.loader_sem[1]))) {
        // Kind 2 needs an idle reader with a head of zero and waiters on the reader's and both
        // loaders' semaphores; one loader without a waiter rules it out.
        kind = 2;
        reason = "nothing loads (every loader parked)";
        limit = df_config.stuck_seconds;
    }
    if (kind == 0 || limit == 0) {
        st.kind = 0;
        return false;
    }
    // A change in phase, mode, next or reader head counts as progress and restarts the clock.
    // Phase 3 and mode 2 with next and head at 0 give 0x203.
    uint64_t signature = uint64_t{fight_phase()} | (uint64_t{mode_u()} << 8) |
                         (uint64_t{static_cast<uint32_t>(fight_next())} << 16) | (uint64_t{r.head} << 24);
    uint64_t now = fight_now_ms();
    if (kind != st.kind || signature != st.signature) {
        st.kind = kind;
        st.signature = signature;
        st.since_ms = now;
        st.since_frame = frame;
        st.warned = false;
        return false;
    }
    uint64_t elapsed = now - st.since_ms;
    if (!st.warned && elapsed >= uint64_t{limit} * kMsPerSecond / kHalf) {
        st.warned = true;
        fight_log("frame %u: the select screen's loading is stuck for %u s, %s (mode %u, next %u, phase word %u; %s):",
                  frame, static_cast<uint32_t>(elapsed / kMsPerSecond), reason, mode_u(),
                  static_cast<uint32_t>(fight_next()), fight_phase(), fight_reader_status().c_str());
        fight_stuck_dump(frame);
    }
    // Both measures must run out: a limit of 30 needs 30000 ms and 600 frames, so a game advancing
    // 10 frames a second is ended after about 60 s.
    if (elapsed >= uint64_t{limit} * kMsPerSecond && frame - st.since_frame >= limit * STUCK_FRAMES_PER_SECOND) {
        fight_log("frame %u: STUCK: the select screen's loading for %u s, %s (mode %u, phase word %u; %s) -- the game "
                  "ends, the launcher starts a fresh one",
                  frame, limit, reason, mode_u(), fight_phase(), fight_reader_status().c_str());
        end_stuck(frame);
        return true;
    }
    return false;
}

void fight_stuck_check(uint32_t frame) {
    // If the exit came back, the general detector must not report a second time in the same frame.
    if (fight_select_stuck_check(frame)) return;
    uint32_t limit = df_config.stuck_seconds;
    if (!df_unit.persistent || limit == 0) return;
    uint64_t ref_time;
    uint32_t ref_frame;
    if (!general_watches(&ref_time, &ref_frame)) return;
    StuckState& st = fight_stuck;
    uint64_t now = fight_now_ms();
    // A reference later than now counts as no time passed instead of wrapping to a huge unsigned
    // value.
    uint64_t elapsed = now > ref_time ? now - ref_time : 0;
    const char* name = fight_driver.state_name.c_str();
    // The reference time identifies the wait, so each wait warns once and a new reference arms the
    // warning again.
    if (elapsed >= uint64_t{limit} * kMsPerSecond / kHalf && st.warned_reference != ref_time) {
        st.warned_reference = ref_time;
        fight_log("frame %u: %s for %u s (mode %u, next %u, phase word %u):", frame, name,
                  static_cast<uint32_t>(elapsed / kMsPerSecond), mode_u(), static_cast<uint32_t>(fight_next()),
                  fight_phase());
        fight_stuck_dump(frame);
    }
    if (elapsed >= uint64_t{limit} * kMsPerSecond && frame - ref_frame >= limit * STUCK_FRAMES_PER_SECOND) {
        fight_log("frame %u: STUCK: %s for %u s (mode %u, next %u, phase word %u) -- the game ends, the launcher "
                  "starts a fresh one",
                  frame, name, limit, mode_u(), static_cast<uint32_t>(fight_next()), fight_phase());
        end_stuck(frame);
    }
}
