/*
 * Keeps sounds from starting twice when frames are simulated again after a rollback.
 * rb_sound_frame announces each frame before its sound calls; live frames run the calls and record
 * them in per-frame rings, and re-simulated frames answer matching calls from those records. This
 * applies only in resim mode and on the main guest thread; other calls go through to the game.
 * rb_sound_commands_static_init has to run before rb_sound_init, which detours the addresses it
 * maps.
 */
#include "rollback/sound_resim.h"

#include <array>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <utility>

#include "rollback/shadow_pose.h"
#include "rollback/sound_heap.h"
#include "src/core/process/env.h"
#include "src/platform/call_trace.h"
#include "src/platform/detour.h"
#include "src/platform/guest_diag.h"
#include "src/platform/qv_addr.h"
#include "src/platform/rb_log.h"

// Each row gives the reference address, how many argument registers identify a call, its kind and
// its trace name; the mapped address and the game's function are filled in at startup. A row's
// index is stored in the records and selects its entry function, so the count and both tables must
// stay in step.
SoundCommand rb_sound_commands[RB_SOUND_COMMAND_COUNT] = {
    {0x328CC4, 1, RB_SOUND_STOP, "stop group", 0, nullptr},
    {0x328D68, 1, RB_SOUND_STOP, "stop handle", 0, nullptr},
    {0x326C34, 1, RB_SOUND_STATUS, "status of handle", 0, nullptr},
    {0x3349B0, 2, RB_SOUND_EVENT, "stream event", 0, nullptr},
    {0x334628, 2, RB_SOUND_EVENT, "stream event", 0, nullptr},
    {0x33465C, 1, RB_SOUND_EVENT, "stream event", 0, nullptr},
    {0x3271DC, 2, RB_SOUND_EVENT, "bank event", 0, nullptr},
    {0x329158, 1, RB_SOUND_EVENT, "bank event", 0, nullptr},
    {0x331E20, 1, RB_SOUND_EVENT, "bank event", 0, nullptr},
    {0x3270E0, 1, RB_SOUND_EVENT, "bank event", 0, nullptr},
};

namespace {

SoundResim g_sound;

// Tells only whether the call is on the main guest thread; whether the frame is a re-simulated one
// is tested separately.
bool resim_on_main(const PpuContext* ctx) {
    return ctx->tid == hook_main_tid();
}

[[gnu::format(printf, 1, 2)]] void trace(const char* format, ...) {
    if (!g_sound.log) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(g_sound.log, format, args);
    va_end(args);
}

bool in_window(int64_t f) {
    return f >= g_sound.window_start && f <= g_sound.window_end;
}

// Visits the window's frames nearest the current one first (c, c-1, c+1, c-2, ...) until `visit`
// returns true; false when none did.
template <typename Visit> bool search_window(Visit visit) {
    const SoundResim& s = g_sound;
    // The window's length is the farthest any of its frames can be from a current frame inside it.
    // With window 10 to 13 and current 12 the order is 12, 11, 13, 10. Signed 64-bit values let c
    // - j pass below frame 0 without wrapping.
    int64_t span = s.window_end >= s.window_start ? int64_t{s.window_end} - s.window_start : 0;
    int64_t c = s.current;
    for (int64_t j = 0; j <= span; ++j) {
        if (in_window(c - j) && visit(static_cast<uint32_t>(c - j))) return true;
        if (j > 0 && in_window(c + j) && visit(static_cast<uint32_t>(c + j))) return true;
    }
    return false;
}

SoundStartSlot& start_slot(uint32_t frame) {
    // Frames RB_SOUND_RING apart share a slot, so readers must compare the tag before trusting its
    // records.
    return g_sound.starts[frame % RB_SOUND_RING];
}
SoundCommandSlot& command_slot(uint32_t frame) {
    return g_sound.commands[frame % RB_SOUND_RING];
}
// The current frame's slot, emptied when it still holds another frame.
template <typename Slot> Slot& current_slot(Slot& slot) {
    // Tags hold frame + 1, so 0 means empty even for frame 0. During a re-run the slot normally
    // still carries this frame's tag, so the first run's records stay and new ones are appended.
    if (slot.tag != g_sound.current + 1) {
        slot.tag = g_sound.current + 1;
        slot.count = 0;
    }
    return slot;
}

// Counts the starts that the re-run never asked for again. Their sounds are not stopped here, only
// counted and traced, and played_on keeps a later rollback over the same frame from counting them
// twice.
void mark_played_on() {
    SoundResim& s = g_sound;
    for (uint32_t f = s.window_start; f <= s.window_end && f >= s.window_start; ++f) {
        SoundStartSlot& slot = start_slot(f);
        if (slot.tag != f + 1) continue;
        for (uint32_t i = 0; i < slot.count; ++i) {
            SoundStartRecord& r = slot.records[i];
            if (r.consumed || r.played_on) continue;
            r.played_on = 1;
            ++s.counters[RB_SND_PLAYED_ON];
            trace("O %u grp=%d id=%d ch=%d f=%x\n", f, r.group, r.id, r.channel, r.flags);
        }
        // Without this break f would wrap to 0, and a window starting at 0 would never end.
        if (f == UINT32_MAX) break;
    }
}

bool env_first(const char* name, char c) {
    const char* v = env_get(name);
    return v && v[0] == c;
}

// The host function type receives only the context, so each table row gets its own instantiation
// with the index built in.
template <size_t I> void command_entry(PpuContext* ctx) {
    rb_sound_command(I, ctx);
}
template <size_t... I> constexpr auto command_table(std::index_sequence<I...>) {
    return std::array<PpuHostFunction, sizeof...(I)>{command_entry<I>...};
}
constexpr auto kCommandTable = command_table(std::make_index_sequence<RB_SOUND_COMMAND_COUNT>{});

} // namespace

const PpuHostFunction rb_sound_command_entry[RB_SOUND_COMMAND_COUNT] = {
    kCommandTable[0], kCommandTable[1], kCommandTable[2], kCommandTable[3], kCommandTable[4],
    kCommandTable[5], kCommandTable[6], kCommandTable[7], kCommandTable[8], kCommandTable[9],
};

SoundResim& rb_sound() {
    return g_sound;
}

int32_t rb_sound_mode_from_env() {
    // QV_RB_SOUND takes precedence when set, and any value other than "skip" or "raw" means resim.
    // The two other settings matter only without it, and only when they begin with 0.
    if (const char* v = env_get("QV_RB_SOUND"))
        return std::strcmp(v, "skip") == 0  ? RB_SOUND_SKIP
               : std::strcmp(v, "raw") == 0 ? RB_SOUND_RAW
                                            : RB_SOUND_RESIM;
    if (env_first("QV_RB_SKIPSOUND", '0')) return RB_SOUND_RAW;
    if (env_first("QV_RB_NET_SKIPSOUND", '0')) return RB_SOUND_RAW;
    return RB_SOUND_RESIM;
}

const char* rb_sound_mode_text(int32_t mode) {
    switch (mode) {
    case RB_SOUND_SKIP:
        return "skip (sound update off)";
    case RB_SOUND_RAW:
        return "raw (everything runs again)";
    default:
        return "resim (update runs, starts deduplicated, library tick once per displayed frame)";
    }
}

void rb_sound_commands_static_init() {
    g_sound.play_address = game_addr(RB_SOUND_PLAY_US, 1);
    g_sound.tick_address = game_addr(RB_SOUND_TICK_US, 1);
    for (SoundCommand& c : rb_sound_commands)
        c.address = game_addr(c.us, 1);
}

void rb_sound_init() {
    SoundResim& s = g_sound;
    if (s.init_done) return;
    // init_done is still false here, so the call can be repeated once the code is loaded.
    if (!hook_detours_ready()) {
        rb_log("sound: lifted code not loaded yet -- the sound hooks go in when the rollback loop starts");
        return;
    }
    s.init_done = true;
    rb_shadow_init();
    s.mode = rb_sound_mode_from_env();
    s.no_voice = env_first("QV_RB_SND_NOVOICE", '1');
    s.trace = env_first("QV_RB_SNDTRACE", '1');
    if (s.trace) s.log = std::fopen(RB_SOUND_LOG, "w");
    // Tracing alone also installs the detours, so starts can be logged in the other modes.
    if (s.mode == RB_SOUND_RESIM || s.trace) {
        bool ok = hook_detour(s.play_address, rb_sound_play, &s.game_play) &&
                  hook_detour(s.tick_address, rb_sound_tick, &s.game_tick);
        for (uint32_t i = 0; ok && i < RB_SOUND_COMMAND_COUNT; ++i) {
            SoundCommand& c = rb_sound_commands[i];
            // An event that cannot be detoured is tolerated: it simply runs again in re-simulated
            // frames. Play, tick, stop and status are required.
            if (!hook_detour(c.address, rb_sound_command_entry[i], &c.game) && c.kind != RB_SOUND_EVENT)
                ok = false;
        }
        if (!ok && s.mode == RB_SOUND_RESIM) {
            // Skipping is chosen over a partly hooked resim mode, which could repeat sounds.
            // Detours already in place then pass their calls on.
            s.mode = RB_SOUND_SKIP;
            rb_log("sound: the play/tick detours could not be installed -- falling back to skipping the "
                   "sound update "
                   "in re-simulated frames");
        }
    }
    rb_sound_heap_init();
    hook_calltrace_init();
    rb_log("sound in re-simulated frames: %s", rb_sound_mode_text(s.mode));
}

int32_t rb_sound_mode() {
    return g_sound.mode;
}

void rb_sound_play(PpuContext* ctx) {
    SoundResim& s = g_sound;
    if (!resim_on_main(ctx)) {
        s.game_play(ctx);
        return;
    }
    // The arguments are copied first because the game's function returns its result in r3.
    int32_t group = static_cast<int32_t>(ctx->gpr[3]), id = static_cast<int32_t>(ctx->gpr[4]),
            channel = static_cast<int32_t>(ctx->gpr[5]);
    uint32_t flags = static_cast<uint32_t>(ctx->gpr[6]), out = static_cast<uint32_t>(ctx->gpr[8]);
    // Only whether r7 is zero is compared between runs, not its value.
    uint8_t position = ctx->gpr[7] != 0;
    if (s.no_voice && ((group == RB_SOUND_VOICE_A_GROUP && channel == RB_SOUND_VOICE_A_CHANNEL) ||
                       (group == RB_SOUND_VOICE_B_GROUP && channel == RB_SOUND_VOICE_B_CHANNEL))) {
        ctx->gpr[3] = 0;
        return;
    }
    SoundStartSlot& slot = current_slot(start_slot(s.current));
    if (s.mode == RB_SOUND_RESIM && s.resimulated) {
        SoundStartRecord* match = nullptr;
        uint32_t match_frame = 0;
        search_window([&](uint32_t f) {
            SoundStartSlot& at = start_slot(f);
            if (at.tag != f + 1) return false;
            for (uint32_t i = 0; i < at.count; ++i) {
                SoundStartRecord& r = at.records[i];
                // With a channel of 0 or more the id may differ: if the first run started id 7 on
                // channel 2 and the re-run asks for id 9 with the same group, flags and position,
                // the sound already started is kept. A negative channel requires the id to match
                // too.
                if (r.consumed || r.group != group || r.channel != channel || r.flags != flags ||
                    r.position != position || (channel < 0 && r.id != id))
                    continue;
                match = &r;
                match_frame = f;
                return true;
            }
            return false;
        });
        if (match) {
            // One record answers one start, so two equal starts in a re-run need two records.
            match->consumed = 1;
            // The game's function is skipped, so its output word has to be written here, and only
            // if the caller passed the same address as in the first run.
            if (out && match->out_address == out) game_poke32(out, match->out_value);
            ctx->gpr[3] = match->result;
            ++s.counters[RB_SND_KEPT];
            if (match_frame != s.current) ++s.counters[RB_SND_KEPT_OTHER_FRAME];
            trace("D %u grp=%d id=%d (first run: %d at %u) ch=%d f=%x pos=%d out=%x\n", s.current, group, id,
                  match->id, match_frame, channel, flags, position, out);
            return;
        }
    }
    // Reached by live frames, by the other modes and by re-run starts without a match, which begin
    // now although their frame has passed.
    s.game_play(ctx);
    ++s.counters[s.resimulated ? RB_SND_NEW_RESIM : RB_SND_STARTED_LIVE];
    uint32_t out_value = out ? game_peek32(out) : 0;
    // Recorded as already consumed, so a second equal start in the same pass is not taken for this
    // one; rb_sound_frame clears the mark for the next pass. With the slot full the sound still
    // plays, but a re-run cannot recognise it.
    if (slot.count < RB_SOUND_STARTS)
        slot.records[slot.count++] = {group, channel, id, flags, position, out, out_value, ctx->gpr[3], 1, 0};
    else
        ++s.counters[RB_SND_RING_FULL];
    trace("%c %u grp=%d id=%d ch=%d f=%x pos=%d out=%x -> %x late=%u\n", s.resimulated ? 'N' : 'G', s.current,
          group, id, channel, flags, position, out, out_value,
          s.resimulated ? s.last_live - s.current + 1 : 0);
}

void rb_sound_tick(PpuContext* ctx) {
    SoundResim& s = g_sound;
    bool main = resim_on_main(ctx);
    // Re-running frames 103 to 105 would otherwise advance the library three extra times for one
    // displayed frame. The caller gets 0.
    if (s.mode == RB_SOUND_RESIM && s.resimulated && main) {
        ++s.counters[RB_SND_TICKS_SKIPPED];
        ctx->gpr[3] = 0;
        return;
    }
    if (main) trace("U %u %d\n", s.current, s.resimulated ? 1 : 0);
    s.game_tick(ctx);
}

void rb_sound_command(uint32_t index, PpuContext* ctx) {
    SoundResim& s = g_sound;
    const SoundCommand& c = rb_sound_commands[index];
    if (!resim_on_main(ctx) || s.mode != RB_SOUND_RESIM) {
        c.game(ctx);
        return;
    }
    // One-key commands store 0 as the second key, so whatever is left in r4 cannot spoil a match.
    uint64_t first = ctx->gpr[3], second = c.keys == 2 ? ctx->gpr[4] : 0;
    SoundCommandSlot& slot = current_slot(command_slot(s.current));
    if (s.resimulated) {
        SoundCommandRecord* match = nullptr;
        auto find_in = [&](uint32_t f) {
            SoundCommandSlot& at = command_slot(f);
            if (at.tag != f + 1) return false;
            for (uint32_t i = 0; i < at.count; ++i) {
                SoundCommandRecord& r = at.records[i];
                if (r.used || r.index != index || r.first != first || r.second != second) continue;
                match = &r;
                return true;
            }
            return false;
        };
        // A status answer holds for one moment, so only the same frame's record will do; stops and
        // events may have shifted by some frames and are sought across the window.
        if (c.kind == RB_SOUND_STATUS)
            find_in(s.current);
        else
            search_window(find_in);
        if (match) {
            match->used = 1;
            ctx->gpr[3] = match->result;
            ++s.counters[c.kind == RB_SOUND_STATUS ? RB_SND_STATUS_REPLAYED
                         : c.kind == RB_SOUND_STOP ? RB_SND_STOPS_SKIPPED
                                                   : RB_SND_EVENTS_SKIPPED];
            trace("R %u %s %06X %" PRIx64 " %" PRIx64 " -> %" PRIx64 " (an earlier run's)\n", s.current,
                  c.name, c.address, first, second, match->result);
            return;
        }
        // A stop the first run did not make is neither run nor recorded. The caller gets 0, and
        // the sound plays on.
        if (c.kind == RB_SOUND_STOP) {
            ++s.counters[RB_SND_STOPS_NOT_APPLIED];
            ctx->gpr[3] = 0;
            trace("S %u %s %06X %" PRIx64 " not applied (re-simulated frame)\n", s.current, c.name, c.address,
                  first);
            return;
        }
        // New events, and status queries without a record, go on to the game's function below.
        if (c.kind == RB_SOUND_EVENT) ++s.counters[RB_SND_NEW_EVENTS];
    }
    c.game(ctx);
    if (slot.count < RB_SOUND_COMMANDS)
        slot.records[slot.count++] = {static_cast<uint8_t>(index), 1, first, second, ctx->gpr[3]};
    else
        ++s.counters[RB_SND_RING_FULL];
    trace("%c %u %s %06X %" PRIx64 " %" PRIx64 " -> %" PRIx64 "\n", s.resimulated ? 'n' : 'g', s.current,
          c.name, c.address, first, second, ctx->gpr[3]);
}

void rb_sound_frame(uint32_t n, bool resimulated) {
    SoundResim& s = g_sound;
    // Going back to the same or an earlier frame while still re-simulating means a second rollback
    // with no live frame between. After 10, 11, 12 a call with 10 qualifies, while the 11 that
    // follows only advances the frame.
    bool back_to_back = resimulated && s.resimulated && n <= s.current;
    if (back_to_back) {
        ++s.counters[RB_SND_BACK_TO_BACK];
        mark_played_on();
    }
    if (!resimulated) {
        // The finished window is settled before the slots of frame n are emptied below, while its
        // records can still be read.
        if (s.resimulated) mark_played_on();
        s.current = n;
        s.resimulated = false;
        s.last_live = n;
        start_slot(n).tag = command_slot(n).tag = n + 1;
        start_slot(n).count = command_slot(n).count = 0;
        return;
    }
    // A later frame of the same re-run keeps the window and the consumed marks; only the current
    // frame moves on.
    if (!back_to_back && s.resimulated) {
        s.current = n;
        return;
    }
    // A new pass covers the frame gone back to through the last live one: with last_live 105 and n
    // 103, frames 103 to 105. Their records become claimable again.
    s.window_start = n;
    s.window_end = s.last_live;
    for (uint32_t f = n; f <= s.last_live && f >= n; ++f) {
        SoundStartSlot& starts = start_slot(f);
        if (starts.tag == f + 1)
            for (uint32_t i = 0; i < starts.count; ++i)
                starts.records[i].consumed = 0;
        SoundCommandSlot& commands = command_slot(f);
        if (commands.tag == f + 1)
            for (uint32_t i = 0; i < commands.count; ++i)
                commands.records[i].used = 0;
        if (f == UINT32_MAX) break;
    }
    s.current = n;
    s.resimulated = true;
}

// Forgets frames and records only; mode, detours, log and counters stay. Tag 0 matches no ordinary
// frame, so old records cannot answer a new session.
void rb_sound_reset() {
    SoundResim& s = g_sound;
    s.resimulated = false;
    s.window_start = s.window_end = s.last_live = s.current = 0;
    for (SoundStartSlot& slot : s.starts)
        slot.tag = slot.count = 0;
    for (SoundCommandSlot& slot : s.commands)
        slot.tag = slot.count = 0;
}

void rb_sound_take_stats(uint32_t out[RB_SND_COUNTERS], bool clear) {
    // The copy takes the size of the counters array, so out must have room for all RB_SND_COUNTERS
    // entries.
    std::memcpy(out, g_sound.counters, sizeof g_sound.counters);
    if (clear) std::memset(g_sound.counters, 0, sizeof g_sound.counters);
}
