/*
 * Turns two fighter views per frame into attack results. Each call updates the active-frame
 * windows, looks for contacts, which open or renew the one shared exchange, then handles newly
 * started moves, settles the exchange and closes the windows of fighters who have recovered. Times
 * are values of the tracker's own tick, and 0 stands for none. The previous views are replaced at
 * the end, because the steps before compare against them.
 */
#include "control/training_tracker.h"

#include <cstdio>

#include "control/practice_guest.h"

const char* const training_kind_names[5] = {"block", "hit", "counter", "whiff", "down"};

namespace {

constexpr uint32_t kClassMove = 0x10000;
// Adding the bias wraps 0x80040000 to 0, so one unsigned comparison tests both ends: 0x80FFFFFF
// becomes 0xFBFFFF and passes, 0x81000000 becomes 0xFC0000 and fails.
constexpr uint32_t kDownBias = 0x7FFC0000, kDownSpan = 0xFC0000;
constexpr uint16_t kFace = 0x00F0;

bool reacts_class(uint32_t c) {
    return c == 0 || c >= kClassMove;
}

// A full list drops its oldest entry. The count restarts each frame, while t.last keeps the newest
// result across frames.
void push(TrainingTracker& t, const TrainingResult& r) {
    if (t.count == TRAINING_FRAME_RESULTS) {
        for (int i = 1; i < TRAINING_FRAME_RESULTS; i++)
            t.results[i - 1] = t.results[i];
        t.count--;
    }
    t.results[t.count++] = r;
    t.last = r;
}

uint8_t kind_by_hit(const TrainingExchange& e) {
    if (e.hit && e.first && e.counter) return TRK_COUNTER;
    return e.hit ? TRK_HIT : TRK_BLOCK;
}

TrainingResult from_exchange(const TrainingExchange& e, uint64_t now) {
    TrainingResult r;
    r.player = e.attacker;
    r.startup = e.startup;
    r.active_end = e.active_end;
    r.tick = now;
    r.anchor = e.run_start;
    return r;
}

// With start 100, run_start 109 and last 111, startup is 10 and active_end 12, both counted from
// 1. A total is given only when the fighter recovered; a move cut short by another or by a
// knockdown gets noadv instead.
void whiff(TrainingTracker& t, uint32_t player, const TrainingWindow& w, uint64_t now, bool with_total) {
    TrainingResult r;
    r.player = player;
    r.kind = TRK_WHIFF;
    r.startup = w.run_start ? static_cast<uint32_t>(w.run_start - w.start + 1) : 0;
    r.active_end = w.last ? static_cast<uint32_t>(w.last - w.start + 1) : 0;
    r.noadv = with_total ? 0 : 1;
    r.total = with_total ? static_cast<uint32_t>(now - w.start) : 0;
    r.tick = now;
    r.anchor = w.run_start;
    push(t, r);
}

void take_window(TrainingExchange& e, const TrainingWindow& w, bool valid) {
    e.start = valid ? w.start : 0;
    e.run_start = valid ? w.run_start : 0;
    e.startup = valid ? static_cast<uint32_t>(w.run_start - w.start + 1) : 0;
    e.active_end = valid && w.last ? static_cast<uint32_t>(w.last - w.start + 1) : 0;
}

// Records that fighter a's attack has reached the other. A further contact by the same attacker
// stays in the open exchange; otherwise a fresh exchange replaces whatever was there.
void contact(TrainingTracker& t, int a, const TrainingFighterView v[2], uint64_t now) {
    int d = 1 - a;
    TrainingExchange& e = t.exchange;
    TrainingWindow& w = t.window[a];
    bool valid = w.open && w.run_start && w.start;
    if (e.open && !e.settled && e.attacker == static_cast<uint32_t>(a)) {
        // Another window or a new run of active frames means a further hit of a series: the
        // earlier hit is reported without advantage before the exchange takes over the new
        // numbers.
        if (!valid || w.start != e.start || w.run_start != e.run_start) {
            TrainingResult r = from_exchange(e, now);
            r.kind = e.down ? static_cast<uint8_t>(TRK_DOWN) : kind_by_hit(e);
            r.counter = e.down && e.first ? e.counter : 0;
            r.noadv = 1;
            push(t, r);
            e.first = e.down = e.hit = false;
            take_window(e, w, valid);
        }
        // Recovery is measured from the latest contact, so both fighters' times start over.
        e.defender_pressed = false;
        e.attacker_can_act = e.defender_can_act = e.defender_free_after_press = 0;
        e.contact = now;
    } else {
        e = TrainingExchange{};
        e.open = e.first = true;
        e.attacker = static_cast<uint32_t>(a);
        e.contact = now;
        take_window(e, w, valid);
        const TrainingFighterView& pd = t.previous[d];
        // A counter needs the defender busy in a move of class 1 to 0xFFFF on the frame before;
        // the current view may already show the reaction.
        e.counter = !training_free(pd) && pd.klass >= 1 && pd.klass <= 0xFFFF;
    }
    if (v[d].klass > 0xFFFF) e.hit = true;
    w.consumed = true;
}

void settle(TrainingTracker& t, const TrainingFighterView v[2], const bool started_move[2], uint64_t now) {
    TrainingExchange& e = t.exchange;
    if (!e.open || e.settled) return;
    int a = static_cast<int>(e.attacker), d = 1 - a;
    const TrainingFighterView& A = v[a];
    const TrainingFighterView& D = v[d];
    if (D.health < t.previous[d].health) e.hit = true;
    float sh = t.standing[d];
    // With a standing height of 100, a defender below 50 or above 140 is off height. Until a
    // standing height has been seen, this test is off.
    bool off_height = sh > 0 && D.y > 0 && (D.y < TRAINING_LOW * sh || D.y > TRAINING_HIGH * sh);
    if (!training_free(D) && (D.down || off_height)) e.down = true;
    if (A.down && !training_free(A)) e.attacker_down = true;
    if (now > e.contact) {
        if (D.input & kFace) e.defender_pressed = true;
        if (!e.attacker_can_act && training_free(A)) e.attacker_can_act = now;
        // There are three ways to find the defender's first free tick. A move started on 60 after
        // a press gives 59; being free without a press gives the current tick; being free after a
        // press waits for a move to start and, after more than 20 ticks, falls back to the tick it
        // first became free.
        if (!e.defender_can_act) {
            if (started_move[d] && e.defender_pressed) {
                e.defender_can_act = now - 1;
            } else if (training_free(D) && !e.defender_pressed) {
                e.defender_can_act = now;
            } else if (training_free(D)) {
                if (!e.defender_free_after_press) e.defender_free_after_press = now;
                if (now - e.defender_free_after_press > TRAINING_PRESS_WAIT)
                    e.defender_can_act = e.defender_free_after_press;
            }
        }
    }
    TrainingResult r = from_exchange(e, now);
    auto down_result = [&] {
        r.kind = TRK_DOWN;
        r.counter = e.first ? e.counter : 0;
        push(t, r);
        e.settled = true;
    };
    if (e.down) {
        down_result();
    } else if (!e.attacker_can_act) {
        if (e.defender_can_act && e.attacker_down) {
            r.kind = kind_by_hit(e);
            r.noadv = 1;
            push(t, r);
            e.settled = true;
        }
    } else if (!e.defender_can_act) {
        // A defender still unable to act more than 90 ticks after the attacker could is reported
        // as a knockdown.
        if (now - e.attacker_can_act > TRAINING_DEFENDER_WAIT) down_result();
    } else {
        r.kind = kind_by_hit(e);
        // Defender free on 58 and attacker on 60 gives -2: the unsigned difference wraps and the
        // cast makes it negative again.
        r.adv = static_cast<int32_t>(static_cast<uint32_t>(e.defender_can_act) -
                                     static_cast<uint32_t>(e.attacker_can_act));
        push(t, r);
        e.settled = true;
    }
}

} // namespace

TrainingFighterView training_read_fighter(uint32_t record) {
    PracticeRecordCopy r;
    practice_record_copy(record, &r);
    TrainingFighterView v;
    static_cast<PracticeFighterView&>(v) = practice_view_of(r);
    uint32_t move = r.u32(PRF_MOVE);
    v.down = move + kDownBias < kDownSpan;
    float y = r.f32(PRF_HIPS);
    v.y = (y > 0 && y < TRAINING_Y_MAX) ? y : 0;
    return v;
}

bool training_reaction(const TrainingFighterView& d) {
    return d.new_move && !training_free(d) && reacts_class(d.klass);
}

int training_track(TrainingTracker& t, const TrainingFighterView& p1, const TrainingFighterView& p2) {
    const TrainingFighterView v[2] = {p1, p2};
    uint64_t now = t.tick++;
    t.count = 0;
    for (int i = 0; i < 2; i++)
        if (v[i].neutral_move && v[i].y > 0 && training_free(v[i])) t.standing[i] = v[i].y;
    // The first frame has nothing to compare with. Returning here also keeps tick 0 out of the
    // windows, where 0 means none.
    if (!t.started) {
        t.previous[0] = p1;
        t.previous[1] = p2;
        t.started = true;
        return 0;
    }
    for (int i = 0; i < 2; i++) {
        if (v[i].new_move) t.last_new_move[i] = now;
        // Cleared before adding, so a press made on a free frame still counts. Only newly set bits
        // are counted: input 0x30 after 0x10 is one press.
        if (training_free(v[i])) t.acts[i] = 0;
        t.acts[i] += static_cast<uint32_t>(
            __builtin_popcount(static_cast<unsigned>(v[i].input & kFace & ~t.previous[i].input)));
    }
    for (int i = 0; i < 2; i++) {
        if (!v[i].active) continue;
        TrainingWindow& w = t.window[i];
        if (!w.open) {
            w = TrainingWindow{};
            // A window also opens here when no start was accepted below, for instance for a move
            // that is active on its very first frame. Its start is then the last new move seen.
            w.start = t.last_new_move[i] ? t.last_new_move[i] : now;
            w.open = true;
            w.first = now;
        } else if (!w.first) {
            w.first = now;
        }
        // A gap of even one frame begins a new run, which contact() treats as a separate hit.
        if (w.last == 0 || w.last != now - 1) w.run_start = now;
        w.last = now;
    }
    bool contacted[2] = {};
    for (int a = 0; a < 2; a++) {
        int d = 1 - a;
        const TrainingFighterView& D = v[d];
        bool reacts = training_reaction(D);
        bool damage = D.health < t.previous[d].health;
        bool was_active = t.previous[a].active;
        // A reaction counts only if the other fighter was active on the frame before; on the first
        // active frame it takes lost health.
        if ((was_active && (damage || reacts)) || (v[a].active && !was_active && damage)) {
            contacted[d] = true;
            contact(t, a, v, now);
        }
    }
    // Closed after both passes, so that when both attacks land in one frame each contact still
    // finds its own window.
    for (int i = 0; i < 2; i++)
        if (contacted[i]) t.window[i].open = false;
    TrainingExchange& e = t.exchange;
    if (e.open && !e.settled) {
        const TrainingWindow& w = t.window[e.attacker];
        if (w.open && w.start == e.start && w.run_start == e.run_start && w.run_start <= w.last)
            e.active_end = static_cast<uint32_t>(w.last - w.start + 1);
    }
    bool started_move[2] = {};
    for (int f = 0; f < 2; f++) {
        int o = 1 - f;
        const TrainingFighterView& F = v[f];
        TrainingWindow& w = t.window[f];
        bool hit_by_other = t.previous[o].active && reacts_class(F.klass);
        if (F.down && w.open) {
            if (w.first && !w.consumed) whiff(t, static_cast<uint32_t>(f), w, now, false);
            w.open = false;
        }
        bool new_move =
            F.new_move && !F.can_act && !hit_by_other && !F.down && F.klass < kClassMove && !F.active;
        if (!new_move) continue;
        if (w.open) {
            // Without a press, a new move from a fighter who was not free is taken as part of the
            // move already running, so the window stays.
            if (t.acts[f] == 0 && !training_free(t.previous[f])) continue;
            if (t.acts[f] > 0) t.acts[f]--;
            if (w.first && !w.consumed) whiff(t, static_cast<uint32_t>(f), w, now, false);
        } else if (t.acts[f] > 0) {
            t.acts[f]--;
        }
        w = TrainingWindow{};
        w.open = true;
        w.start = now;
        started_move[f] = true;
    }
    // Needs the moves started this frame and the views of the frame before, so it has to stand
    // between the two.
    settle(t, v, started_move, now);
    for (int f = 0; f < 2; f++) {
        TrainingWindow& w = t.window[f];
        if (!w.open || !training_free(v[f]) || training_free(t.previous[f])) continue;
        if (w.first && !w.consumed) whiff(t, static_cast<uint32_t>(f), w, now, true);
        w.open = false;
    }
    t.previous[0] = p1;
    t.previous[1] = p2;
    return t.count;
}

// Player 0 with startup 10, active_end 12 and a hit gives "P1  i10~12  HIT"; when both numbers are
// equal, just "i10" is shown. A result with noadv leaves the value text empty and the colour
// neutral.
void training_result_label(const TrainingResult& r, bool german, char (&label)[TRAINING_LABEL_BYTES],
                           char (&value)[TRAINING_VALUE_BYTES], int* colour) {
    const char* word;
    switch (r.kind) {
    case TRK_HIT:
        word = german ? "TREFFER" : "HIT";
        break;
    case TRK_COUNTER:
        word = german ? "KONTER" : "COUNTER HIT";
        break;
    case TRK_WHIFF:
        word = german ? "DANEBEN" : "WHIFF";
        break;
    case TRK_DOWN:
        word = r.counter ? (german ? "KONTER" : "COUNTER HIT") : (german ? "TREFFER" : "HIT");
        break;
    default:
        word = german ? "GEBLOCKT" : "BLOCK";
        break;
    }
    char startup[32] = "";
    if (r.startup && r.startup < r.active_end)
        std::snprintf(startup, sizeof startup, "  i%u~%u", r.startup, r.active_end);
    else if (r.startup)
        std::snprintf(startup, sizeof startup, "  i%u", r.startup);
    std::snprintf(label, sizeof label, "%s%s  %s", r.player ? "P2" : "P1", startup, word);
    value[0] = 0;
    *colour = TC_NEUTRAL;
    if (r.noadv) return;
    if (r.kind == TRK_WHIFF) {
        std::snprintf(value, sizeof value, "%uF", r.total);
        *colour = TC_WHIFF;
    } else if (r.kind == TRK_DOWN) {
        std::snprintf(value, sizeof value, "KND");
        *colour = TC_DOWN;
    } else {
        std::snprintf(value, sizeof value, "%+d", static_cast<int>(r.adv));
        *colour = r.adv >= 1 ? TC_PLUS : r.adv == 0 ? TC_NEUTRAL : TC_MINUS;
    }
}
