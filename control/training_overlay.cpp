/*
 * Runs the training overlay once a frame: reads the game's state, feeds the tracker and histories,
 * and draws or hides the result. training_overlay_frame deals with the boot cover first, then
 * settings, keys and the display mode, and lets live fights through to live_frame. That function
 * tracks the frame, writes diagnostics and decides what show draws. Everything lives in the one
 * global `training`, including the settings, the fight's state, the log and the key states. Fight
 * state is thrown away outside a live fight, while settings and mode last until training_reset.
 */
#include "control/training_overlay.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "control/practice_driver.h"
#include "control/practice_guest.h"
#include "control/practice_menu.h"
#include "control/sessions.h"
#include "control/training_trace.h"
#include "display/live_draw_state.h"
#include "display/overlay.h"
#include "display/overlay_pass.h"
#include "display/window_host.h"
#include "host/fs.h"
#include "host/process.h"
#include "host/thread.h"
#include "host/tick_clock.h"
#include "input/pad_ini.h"
#include "src/platform/control_slots.h"
#include "src/platform/qv_addr.h"
#include "src/platform/session_glue.h"

TrainingOverlay training;

namespace {

constexpr uint32_t kGameTypeVersus = 4, kGameTypeNone = 2;
constexpr float kHistoryTop = 190, kResultsTop = 176, kStatusTop = 244, kStatusBottom = 602,
                kBottomEdge = 692;
constexpr float kOverlayRowH = 18, kLeftX = 16, kRightX = 1264, kCentreX = 640, kValueGap = 12;
constexpr uint32_t kOverlayBackdrop = 0x00000096, kNewest = 0xF0F0F0FF, kOlder = 0xF0F0F096, kCover = 0x000000FF;
// The alpha byte is zero here because draw_results ORs it in by the row's age.
constexpr uint32_t kValueRgb[5] = {0xF0F0F000, 0x96969600, 0x60E86000, 0xFF606000, 0xFFD64800};
constexpr uint32_t kOlderAlpha = 0x96;
const char* const kModeNames[3] = {"off", "inputs", "inputs and frame data"};

// Both strings are printed as they are; `fmt` is not used as a format, so a percent sign in either
// does no harm. The log is not tested here, so callers must do that first.
void tlog(const char* fmt, const char* text) {
    std::fprintf(training.config.log, "%llu %s%s\n", static_cast<unsigned long long>(training.tick), fmt,
                 text);
    std::fflush(training.config.log);
}

void compare_reset(const char* reason) {
    if (training.config.adv_compare) adv_reset(training.compare, training.config.log, training.tick, reason);
}

// Forgets the fight's data but leaves the picture alone; taking that down is the caller's part,
// through hide or the cover.
void clear_fight(const char* reason) {
    compare_reset(reason);
    training.tracker = TrainingTracker{};
    training.history[0] = training.history[1] = TrainingHistory{};
    training.result_count = 0;
}

void hide(uint32_t phase) {
    // The flag lets callers ask every frame while the clear and the log line happen once for each
    // time the overlay was up.
    if (!training.shown) return;
    overlay_clear();
    training.shown = false;
    if (training.config.log) {
        std::fprintf(training.config.log, "%llu hide phase %u\n",
                     static_cast<unsigned long long>(training.tick), phase);
        std::fflush(training.config.log);
    }
}

void log_input(int p, const TrainingHistoryEntry& e) {
    if (!training.config.log) return;
    char buttons[16];
    training_buttons_text(e.buttons & 0x0F, nullptr, buttons, sizeof buttons);
    char line[64];
    std::snprintf(line, sizeof line, "input P%d %d%s%s", p + 1, e.direction, e.buttons ? "+" : "", buttons);
    tlog("", line);
}

void log_result(const TrainingResult& r) {
    if (!training.config.log) return;
    char label[TRAINING_LABEL_BYTES], value[TRAINING_VALUE_BYTES], line[256];
    int colour;
    training_result_label(r, training.config.german, label, value, &colour);
    std::snprintf(line, sizeof line, "result P%u startup %u %s adv %+d total %u active %u-%u%s%s | %s %s",
                  r.player + 1, r.startup, training_kind_names[r.kind % 5], static_cast<int>(r.adv), r.total,
                  r.startup, r.active_end, r.counter ? " counter" : "", r.noadv ? " noadv" : "", label,
                  value);
    tlog("", line);
}

// The counter names the next slot to be written, so the newest word is one before it. A counter of
// 0x25 gives slot 4, which is 8 bytes into player 1's ring and 40 from the start for player 2. A
// counter of 0 wraps to slot 15, which is right because 16 divides the 32-bit range.
uint16_t pad_ring_word(int player) {
    uint32_t index = (game_peek32(training.rings_index) - 1) % TRAINING_PAD_RING_WORDS;
    return practice_peek16(training.rings + static_cast<uint32_t>(player) * TRAINING_PAD_RING_P2 + 2 * index);
}

// Fills the caller's array with pointers into training.labels. No text is copied, so the array is
// good for as long as those labels stay unchanged.
const char* const* labels_of(int player, const char* (&out)[TRAINING_LABELS]) {
    for (int i = 0; i < TRAINING_LABELS; i++)
        out[i] = training.labels.text[player][i];
    return out;
}

void log_drawn(int p, const TrainingHistoryEntry& e) {
    if (!training.config.log || !e.buttons) return;
    const char* labels[TRAINING_LABELS];
    char text[TRAINING_BUTTONS_TEXT], line[TRAINING_BUTTONS_TEXT + 32];
    training_buttons_text(e.buttons, labels_of(p, labels), text, sizeof text);
    std::snprintf(line, sizeof line, "drawn P%d %d %s", p + 1, e.direction, text);
    tlog("", line);
}

void push_history(int p, const TrainingFighterView& v, bool names) {
    uint8_t dir = static_cast<uint8_t>(practice_direction(v.input, v.on_right));
    uint16_t buttons = training_buttons(v.input);
    if (names) {
        // Pad buttons without a label from the file are masked out before the push. Otherwise
        // pressing one would start a new history row that looks the same as the row before it.
        uint16_t pad = training_pad_buttons(pad_ring_word(p));
        // Only buttons whose label came from controls.ini.
        for (int i = 4; i < TRAINING_LABELS; i++)
            if (!training.labels.from_file[p][i]) pad &= static_cast<uint16_t>(~(1u << i));
        buttons |= pad;
    }
    if (training_history_push(training.history[p], dir, buttons)) {
        log_input(p, training.history[p].entries[0]);
        if (names) log_drawn(p, training.history[p].entries[0]);
    }
}

// The second model's poll, before the tracker's results of the frame are set beside it.
void compare_poll() {
    const uint32_t* records = practice.addrs.fighter;
    AdvSample s[2] = {adv_read_sample(records[0], records), adv_read_sample(records[1], records)};
    adv_poll(training.compare, training.config.log, training.tick, s);
}

// The order matters: the second model polls before the tracker runs, so that each tracker result
// can then be set beside a poll of the same frame. The histories are kept whether or not anything
// will be drawn.
void track(const TrainingFighterView v[2], bool compare) {
    for (int p = 0; p < 2; p++)
        push_history(p, v[p], training.names);
    if (compare) compare_poll();
    int n = training_track(training.tracker, v[0], v[1]);
    for (int i = 0; i < n; i++) {
        const TrainingResult& r = training.tracker.results[i];
        // Shifts from the back so that no entry is overwritten before it has moved. When one frame
        // gives two results, the later one ends up on top; a fourth result pushes out the oldest
        // of the three.
        for (int k = TRAINING_RESULTS_SHOWN - 1; k > 0; k--)
            training.results[k] = training.results[k - 1];
        TrainingOverlay::Shown& s = training.results[0];
        s.r = r;
        training_result_label(r, training.config.german, s.label, s.value, &s.colour);
        s.label_width = overlay_text_width(s.label, 2);
        // The width includes the gap before the value, and an empty value takes neither. The
        // measuring is done here so that drawing need not repeat it every frame.
        s.value_width = s.value[0] ? overlay_text_width(s.value, 2) + kValueGap : 0;
        if (training.result_count < TRAINING_RESULTS_SHOWN) training.result_count++;
        log_result(r);
        if (compare) adv_result(training.compare, training.config.log, training.tick, r);
    }
}

void draw_results(float y) {
    int n = training.result_count;
    overlay_add_rect(410, y - 4, 460, kOverlayRowH * static_cast<float>(n) + 8, kOverlayBackdrop);
    for (int i = 0; i < n; i++) {
        const TrainingOverlay::Shown& s = training.results[i];
        // Centres label, gap and value as one piece. A label of 100 and a value of 38 make 150
        // with the gap, so the label starts at 565 and the value runs from 677 to 715.
        float x = kCentreX - (s.label_width + s.value_width) / 2, ly = y + kOverlayRowH * static_cast<float>(i);
        overlay_add_text(x, ly, 2, i == 0 ? kNewest : kOlder, OVERLAY_SHADOW, s.label);
        if (s.value[0])
            overlay_add_text(x + s.label_width + kValueGap, ly, 2,
                             kValueRgb[s.colour % 5] | (i == 0 ? 0xFFu : kOlderAlpha), OVERLAY_SHADOW,
                             s.value);
    }
}

// `histories`: bit 0 player 1's, bit 1 player 2's; `names`: with the labels of controls.ini.
void show(uint32_t game_type, uint32_t histories, bool results, bool practice_fight, bool names) {
    const TrainingConfig& c = training.config;
    // Logged on the change from hidden to shown, since this function runs every frame.
    if (!training.shown && c.log) {
        std::fprintf(c.log, "%llu show game type %u%s%s%s%s\n",
                     static_cast<unsigned long long>(training.tick), game_type, (histories & 1) ? " P1" : "",
                     (histories & 2) ? " P2" : "", results ? " frames" : "", c.bottom ? " bottom" : "");
        std::fflush(c.log);
    }
    training.shown = true;
    // At the bottom the top edge comes from the configured rows, not from the entries held, so the
    // column does not move as it fills: 10 rows start at 692 - 180 = 512. The results do move up
    // with their count, and three start at 638.
    float history_y = c.bottom ? kBottomEdge - kOverlayRowH * static_cast<float>(c.rows) : kHistoryTop;
    float results_y =
        c.bottom ? kBottomEdge - kOverlayRowH * static_cast<float>(training.result_count) : kResultsTop;
    // The whole picture is built again on each call, so everything drawn must come between
    // overlay_begin and overlay_end.
    overlay_begin();
    const char* labels[2][TRAINING_LABELS];
    for (int p = 0; p < 2; p++)
        if (histories & (1u << p))
            training_history_draw(training.history[p], p, p ? kRightX : kLeftX, history_y, c.rows,
                                  names ? labels_of(p, labels[p]) : nullptr);
    if (results && training.result_count) draw_results(results_y);
    if (practice_fight) {
        practice_status_draw(c.bottom ? kStatusBottom : kStatusTop, c.german);
        practice_menu_draw();
    }
    overlay_end();
}

} // namespace

void training_configure() {
    TrainingOverlay& t = training;
    // Callers on the frame path come here every frame; the settings, files and labels are taken up
    // once.
    if (t.config.read) return;
    t.config = training_config_from_env();
    const char* log = host_getenv("QV_TRAINING_LOG");
    if (log && *log) t.config.log = host_fs_open(log, "w");
    const char* diag = host_getenv("QV_TRAINING_DIAG");
    if (diag && *diag) training_diag_open(t.diag, diag);
    // Must follow the opening of the log, because a named file that failed to open also turns the
    // comparison off. compare_reset relies on this and passes the log on untested.
    if (t.config.adv_compare && !t.config.log) {
        std::fprintf(stderr, "[training] advantage comparison requires a working QV_TRAINING_LOG file\n");
        t.config.adv_compare = false;
    }
    const TrainingConfig& c = t.config;
    if (c.mode)
        std::fprintf(stderr, "[training] overlay: %s, %s%s %s of the screen (F2 switches it)\n",
                     c.mode == 2 ? "inputs and frame data" : "inputs",
                     c.all ? "every offline fight" : "Practice", c.online ? ", online: own inputs," : ",",
                     c.bottom ? "bottom" : "top");
    if (c.versus)
        std::fprintf(stderr, "[training] input display in offline Versus (QV_VS_OVERLAY; F2 switches it)\n");
    t.rings = game_addr(TRAINING_PAD_RINGS_US, 1);
    t.rings_index = game_addr(TRAINING_PAD_RING_INDEX_US, 1);
    training_labels_read(pad_ini, &t.labels);
    training_report_labels();
    // Prepared now only if something may be drawn from the start. The keys and
    // training_set_display_mode prepare it themselves when they switch a display on.
    if (c.mode || c.versus || practice_tools_apply()) overlay_prepare();
}

void training_report_labels() {
    TrainingOverlay& t = training;
    const TrainingLabels& l = t.labels;
    if (l.toggle_unknown)
        std::fprintf(
            stderr,
            "[training] controls.ini [overlay] toggle: unknown button name, no pad button switches the "
            "overlay\n");
    else if (l.toggle != TRAINING_TOGGLE_DEFAULT)
        std::fprintf(stderr, "[training] overlay button (controls.ini [overlay] toggle): pad mask 0x%04X%s\n",
                     l.toggle, l.toggle ? "" : " (off)");
    // More than a report: this sets the flag that adds pad buttons to the histories, so it has to
    // run after the labels are read. One player's label is enough to set it for both, and
    // push_history still filters by player.
    t.names = training_labels_any(l, 0) || training_labels_any(l, 1);
    for (int p = 0; p < 2; p++) {
        if (!training_labels_any(l, p)) continue;
        std::string list;
        for (int i = 0; i < TRAINING_LABELS; i++)
            if (l.from_file[p][i]) list += std::string(" ") + training_label_keys[i] + "=" + l.text[p][i];
        std::fprintf(stderr, "[training] player %d's button names (controls.ini):%s\n", p + 1, list.c_str());
        if (t.config.log) {
            std::fprintf(t.config.log, "0 names P%d%s\n", p + 1, list.c_str());
            std::fflush(t.config.log);
        }
    }
}

int32_t training_display_mode() {
    training_configure();
    // An override of -1 means none was chosen. An override of 0 is a real choice and beats a mode
    // set in the configuration.
    return training.mode_override >= 0 ? training.mode_override : training.config.mode;
}

void training_set_display_mode(int32_t mode) {
    // A mode outside 0 to 2 is ignored, which also keeps the index into kModeNames in range.
    if (mode < 0 || mode > 2) return;
    training_configure();
    training.mode_override = mode;
    std::fprintf(stderr, "[training] practice menu: %s\n", kModeNames[mode]);
    if (mode) overlay_prepare();
}

namespace {

void live_frame(uint32_t phase, uint32_t game_type, int32_t mode);

void stats_add(int64_t cpu_from, std::chrono::steady_clock::time_point wall_from) {
    TrainingOverlay& t = training;
    double cpu = static_cast<double>(host_thread_cpu_time_us(t.cpu_clock) - cpu_from);
    double wall =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - wall_from).count();
    t.cpu_sum_us += cpu;
    t.wall_sum_us += wall;
    t.cpu_max_us = std::max(t.cpu_max_us, cpu);
    t.wall_max_us = std::max(t.wall_max_us, wall);
    // Sums build up over 600 frames, then one line is printed and all of them start again from
    // zero. The 600 in the text is written out, so it must change along with
    // TRAINING_STATS_FRAMES.
    if (++t.stats_frames < TRAINING_STATS_FRAMES) return;
    std::fprintf(stderr,
                 "[training] 600 fight frames: hook CPU %.1f us mean, %.1f us max (wall %.1f / %.1f us)\n",
                 t.cpu_sum_us / t.stats_frames, t.cpu_max_us, t.wall_sum_us / t.stats_frames, t.wall_max_us);
    t.stats_frames = 0;
    t.cpu_sum_us = t.cpu_max_us = t.wall_sum_us = t.wall_max_us = 0;
}

// F2 while a window of this process has the focus, and the overlay button (all of its buttons on
// either pad in a live offline fight): a new press steps the display mode, or in offline Versus
// switches the input display.
void hotkeys(uint32_t phase, uint32_t game_type) {
    TrainingOverlay& t = training;
    const DisplayWindowOps& w = display_window_ops;
    bool f2 = w.focused && w.key_held && w.focused() && w.key_held(TRAINING_VK_F2);
    bool live_offline = phase == PR_PHASE_FIGHT && !training_online() && !t.config.replay;
    uint16_t mask = t.labels.toggle_unknown ? 0 : t.labels.toggle;
    // The test for a nonzero mask is needed because an empty mask would match every pad word and
    // count as held. With several buttons in the mask, one player has to hold all of them; the two
    // pads are not combined.
    bool button = live_offline && game_type != kGameTypeNone && mask &&
                  ((pad_ring_word(0) & mask) == mask || (pad_ring_word(1) & mask) == mask);
    // A press counts on its first frame. Both held states are stored before the early return, so a
    // release is noticed too, and F2 and the button arriving together make one step.
    bool f2_new = f2 && !t.f2_held, button_new = button && !t.toggle_held;
    t.f2_held = f2;
    t.toggle_held = button;
    if (!f2_new && !button_new) return;
    const char* key = f2_new ? "F2" : "overlay button";
    int32_t mode = training_display_mode();
    // In Versus the press flips the separate input display, unless the display mode already covers
    // every offline fight and is on. In that case it steps the mode as elsewhere: 0, 1, 2, then 0
    // again.
    if (live_offline && game_type == kGameTypeVersus && !(t.config.all && mode)) {
        t.config.versus = !t.config.versus;
        std::fprintf(stderr, "[training] %s: input display in Versus %s\n", key,
                     t.config.versus ? "on" : "off");
    } else {
        t.mode_override = (mode + 1) % 3;
        std::fprintf(stderr, "[training] %s: %s\n", key, kModeNames[t.mode_override]);
    }
    if (t.config.versus || t.mode_override) overlay_prepare();
}

} // namespace

bool training_cover_frame() {
    TrainingOverlay& t = training;
    if (fight_df_boot_cover()) {
        if (!t.cover_drawn) {
            overlay_begin();
            overlay_add_rect(0, 0, OVERLAY_CANVAS_W, OVERLAY_CANVAS_H, kCover);
            overlay_add_text(kCentreX, 352, 2, kNewest, OVERLAY_CENTRE, "Connecting...");
            overlay_end();
            t.cover_drawn = true;
            // The cover has replaced whatever the overlay held, so the overlay no longer counts as
            // shown and the next show logs its return.
            t.shown = false;
        }
        clear_fight("boot-cover");
        return true;
    }
    if (t.cover_drawn) {
        display_sync_render_thread();
        overlay_clear();
        t.cover_drawn = false;
    }
    return false;
}

void training_overlay_frame(PpuContext*) {
    TrainingOverlay& t = training;
    if (training_cover_frame()) return;
    training_configure();
    training_trace_frame();
    const PracticeAddrs& a = practice.addrs;
    uint32_t phase = game_peek32(a.phase), game_type = game_peek32(a.game_type);
    hotkeys(phase, game_type);
    int32_t mode = training_display_mode();
    if (!mode && !t.config.versus && !t.diag.file && !practice_tools_apply())
        return compare_reset("disabled-or-ineligible");
    bool live = phase == PR_PHASE_FIGHT && game_type != kGameTypeNone;
    if (!live || t.config.replay) {
        clear_fight("outside-fight");
        hide(phase);
        return;
    }
    if (!t.config.stats) return live_frame(phase, game_type, mode);
    // Taken on the first measured frame, for the thread running this hook, and kept until
    // training_reset releases it.
    if (!t.cpu_clock) t.cpu_clock = host_thread_cpu_clock_self();
    int64_t cpu_from = host_thread_cpu_time_us(t.cpu_clock);
    auto wall_from = std::chrono::steady_clock::now();
    live_frame(phase, game_type, mode);
    stats_add(cpu_from, wall_from);
}

namespace {

// QV_TRAINING_AB: true in the blocks the overlay stays hidden.
bool ab_gap(uint32_t phase) {
    TrainingOverlay& t = training;
    uint32_t n = t.config.ab;
    if (!n) return false;
    // live_frame has already raised the tick, so it is at least 1 here. With n = 300, ticks 1 to
    // 300 are block 0 and shown, 301 to 600 are block 1 and hidden. Hidden frames are not tracked
    // either, because live_frame returns at once.
    uint64_t block = (t.tick - 1) / n;
    bool off = block % 2 == 1;
    if ((t.tick - 1) % n == 0)
        std::fprintf(stderr, "[training] ab %s qpc %lld\n", off ? "off" : "on",
                     static_cast<long long>(host_ticks_read()));
    if (off) {
        hide(phase);
        compare_reset("ab-gap");
    }
    return off;
}

// Online only the local player's own inputs are kept, without names or the tracker.
void online_frame(uint32_t phase, uint32_t game_type, int32_t mode) {
    TrainingOverlay& t = training;
    compare_reset("disabled-or-ineligible");
    // The mask keeps the player at 0 or 1, and only that fighter's record is read. The history
    // grows even while the display is off, so switching it on shows recent inputs straight away.
    int p = static_cast<int>(hook_local_player() & 1);
    push_history(p, training_read_fighter(practice.addrs.fighter[p]), false);
    if (t.config.online && mode)
        show(game_type, 1u << p, false, false, false);
    else
        hide(phase);
}

void live_frame(uint32_t phase, uint32_t game_type, int32_t mode) {
    TrainingOverlay& t = training;
    t.tick++;
    if (ab_gap(phase)) return;
    if (training_online()) return online_frame(phase, game_type, mode);
    const PracticeAddrs& a = practice.addrs;
    TrainingFighterView v[2] = {training_read_fighter(a.fighter[0]), training_read_fighter(a.fighter[1])};
    bool practice_fight = game_type == PR_GAME_TYPE_PRACTICE;
    bool compare = t.config.adv_compare && practice_fight && mode == 2;
    // Any frame that does not qualify resets the comparison, so it never joins samples from both
    // sides of a gap.
    if (!compare) compare_reset("disabled-or-ineligible");
    track(v, compare);
    // Comes after track, since it prints the results and tick that the tracker has just produced.
    training_diag_frame(t.diag, t.tick, t.tracker, v, a.fighter);
    uint32_t histories = 0;
    bool results = false;
    // Versus without an active all-fights mode obeys its own switch and never shows results.
    // Otherwise the mode applies to Practice, and to other fights when `all` is set; with `all`
    // and mode 2, Versus shows both histories and the results.
    if (game_type == kGameTypeVersus && !(t.config.all && mode)) {
        histories = t.config.versus ? 3 : 0;
    } else {
        int32_t effective = (practice_fight || t.config.all) ? mode : 0;
        histories = effective != 0 ? 3 : 0;
        results = effective == 2;
    }
    // The practice status line can bring the overlay up alone, even in mode 0.
    bool status = practice_fight && practice_tools_apply();
    if (histories || results || status)
        show(game_type, histories, results, status, t.names);
    else
        hide(phase);
}

} // namespace

bool training_online() {
    const TrainingConfig& c = training.config;
    // Local play settles the answer first, then offline Practice; a network setting or live
    // session counts only after both.
    return !c.local && !fight_practice_active() && (c.networked || hook_net_active());
}

void training_reset() {
    // The clock and both files are released before the struct is overwritten, because their
    // handles are kept nowhere else.
    if (training.cpu_clock) host_thread_cpu_clock_release(training.cpu_clock);
    if (training.config.log) std::fclose(training.config.log);
    if (training.diag.file) std::fclose(training.diag.file);
    training = TrainingOverlay{};
}
