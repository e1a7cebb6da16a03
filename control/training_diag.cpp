/*
 * Writes one block of text for each frame it is given, once the file has been opened. Each block
 * sets the raw record words beside the view and window the tracker worked from, then adds the
 * contact, the open exchange and the frame's results. It must run after the tracker has taken the
 * same frame, because it reads the tracker's state as it stands after that frame. TrainingDiag
 * carries both fighters' health from one call to the next, which is how damage is found. The flush
 * after each block keeps the file current while the game runs.
 */
#include "control/training_diag.h"

#include "control/practice_guest.h"
#include "host/fs.h"

namespace {

using ull = unsigned long long;

// Raw words of the fighter record beside the view, as the game's own state shows them.
constexpr uint32_t kNewMoveWord = 0x20C, kActiveWord = 0x214, kActWordA = 0x21C, kActWordB = 0x220;

// The advantage number means something only after a block, hit or counter hit, and only when the
// tracker has not set noadv. The result line prints adv either way, so adv_valid tells the reader
// whether to trust it.
bool advantage_valid(const TrainingResult& r) {
    return !r.noadv && (r.kind == TRK_BLOCK || r.kind == TRK_HIT || r.kind == TRK_COUNTER);
}

} // namespace

void training_diag_open(TrainingDiag& d, const char* path) {
    d.file = host_fs_open(path, "w");
    if (!d.file) {
        std::fprintf(stderr, "[training] cannot open QV_TRAINING_DIAG file\n");
        return;
    }
    std::fprintf(d.file,
                 "# training diagnostics: offline live frames only; tick is the tracker frame\n"
                 "# timestamps 0 = not recorded; contact flags indexed by attacker; state is after frame\n");
    std::fflush(d.file);
}

void training_diag_frame(TrainingDiag& d, uint64_t tick, const TrainingTracker& t,
                         const TrainingFighterView v[2], const uint32_t records[2]) {
    // Without an open file the call does nothing, so live_frame can make it every frame without a
    // test.
    if (!d.file) return;
    std::FILE* f = d.file;
    // The tracker's tick is one past the frame it has just taken, so the frame is tick - 1. At 0
    // the subtraction would wrap, so 0 stays 0.
    uint64_t now = t.tick ? t.tick - 1 : 0;
    std::fprintf(f, "%llu tick %llu frame P1.move=%08X P2.move=%08X\n", static_cast<ull>(tick),
                 static_cast<ull>(now), game_peek32(records[0] + PRF_MOVE),
                 game_peek32(records[1] + PRF_MOVE));
    for (int p = 0; p < 2; p++) {
        const TrainingFighterView& x = v[p];
        const TrainingWindow& w = t.window[p];
        uint32_t r = records[p];
        std::fprintf(
            f,
            "  P%d cls=%08X hp=%d input=%04X new=%d active=%d can_act=%d end_window=%d acts=%d down=%d "
            "y=%.1f 20c=%08X 214=%08X 21c=%08X 220=%08X live=%d start=%llu window=%llu-%llu\n",
            p + 1, x.klass, x.health, x.input, x.new_move, x.active, x.can_act, x.end_window,
            training_free(x), x.down, static_cast<double>(x.y), game_peek32(r + kNewMoveWord),
            game_peek32(r + kActiveWord), game_peek32(r + kActWordA), game_peek32(r + kActWordB), w.open,
            static_cast<ull>(w.start), static_cast<ull>(w.first), static_cast<ull>(w.last));
    }
    const TrainingExchange& e = t.exchange;
    // Holds on the contact frame alone. Damage is the defender's health in the previous call less
    // the health now, so 170 then 150 gives 20. The first call has no earlier health, which is
    // what d.started rules out.
    if (e.open && e.contact == now && d.started) {
        uint32_t a = e.attacker & 1, def = 1 - a;
        std::fprintf(f, "  contact P%u->P%u reaction=%d damage=%d\n", a + 1, def + 1,
                     training_reaction(v[def]), d.health[def] - v[def].health);
    }
    std::fprintf(
        f,
        "  exchange open=%d settled=%d attacker=P%u contact=%llu att_act=%llu def_act=%llu def_flag=%llu\n",
        e.open, e.settled, (e.attacker & 1) + 1, static_cast<ull>(e.contact),
        static_cast<ull>(e.attacker_can_act), static_cast<ull>(e.defender_can_act),
        static_cast<ull>(e.defender_free_after_press));
    for (int i = 0; i < t.count; i++) {
        const TrainingResult& r = t.results[i];
        std::fprintf(f,
                     "  result P%u kind=%s startup=%u active_end=%u adv=%+d adv_valid=%d noadv=%d total=%u\n",
                     r.player + 1, training_kind_names[r.kind % 5], r.startup, r.active_end,
                     static_cast<int>(r.adv), advantage_valid(r), r.noadv, r.total);
    }
    std::fflush(f);
    // Saved last, because the contact line above still needs the previous frame's values.
    for (int p = 0; p < 2; p++)
        d.health[p] = v[p].health;
    d.started = true;
}
