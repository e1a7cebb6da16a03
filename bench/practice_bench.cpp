// The practice tools in a live frame: practice_frame and training_overlay_frame with 24-row
// histories, three results and the status line, against a plain loop that writes the same overlay
// items. The round-start keep and restore of a state against the capsule save and load it wraps.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "control/practice_driver.h"
#include "control/practice_guest.h"
#include "control/practice_round_state.h"
#include "control/training_overlay.h"
#include "display/overlay.h"
#include "host/fault.h"
#include "host/vm.h"
#include "rollback/capsule.h"
#include "rollback/state_store.h"
#include "src/core/memory/vm.h"
#include "src/platform/game_build.h"

namespace {

// Two pairs of benchmarks share one practice fight, built once in guest memory and in the global
// practice and training state. The frame pair drives that fight with changing inputs, then replays
// the overlay items it produced as plain adds. The capsule pair saves and loads guest memory
// through a store, once by way of the practice round-start calls and once directly. The
// reservation below must come first: it keeps a vm_base that already exists, and adds the
// commit-on-touch handler before the fixtures store anything.
bool reserve() {
    static const bool ok = [] {
        host_fault_add(vm_commit_on_touch, true);
        vm_base = vm_base ? vm_base : host_vm_reserve(VM_RESERVATION_SIZE, HOST_WATCH_NONE);
        return vm_base != nullptr;
    }();
    return ok;
}

// Writes one fighter's record into guest memory in the guest's byte order. The two stand 600
// apart, with headings a quarter turn (about 1.57 radians) to either side of zero. The busy flag
// picks both the action byte and the move word, so these two stay in step.
void fighter(int i, bool busy, bool active, uint16_t input, uint16_t health) {
    uint32_t r = practice.addrs.fighter[i];
    practice_poke_float(r + PRF_X, i ? 300.0f : -300.0f);
    practice_poke_float(r + PRF_HEADING, i ? -1.57f : 1.57f);
    hle_store_u8(r + PRF_ACT_A, busy ? 0 : 1);
    hle_store_u8(r + PRF_ACT_READY, 1);
    hle_store_be32(r + PRF_MOVE, busy ? 0x80020000 : 0x80010000);
    hle_store_u8(r + PRF_ACTIVE, active ? 1 : 0);
    hle_store_be16(r + PRF_INPUT, input);
    hle_store_be16(r + PRF_HEALTH, health);
    hle_store_u8(r + PRF_SIDE, static_cast<uint8_t>(i));
}

// A practice fight whose histories hold 24 rows, whose tracker has three results and whose status
// line shows: the words change every frame so that every frame pushes a history row.
bool live_fixture() {
    static const bool ok = [] {
        if (!reserve()) return false;
        practice.config.read = practice.config.on = true;
        practice.config.folder.clear();
        training.config.read = true;
        training.config.mode = 2;
        training.config.rows = TRAINING_ROWS_MAX;
        const PracticeAddrs& a = practice.addrs;
        hle_store_be32(a.game_type, PR_GAME_TYPE_PRACTICE);
        hle_store_be32(a.phase, PR_PHASE_FIGHT);
        hle_store_u8(a.fight_runs, 1);
        fighter(0, false, false, 0, 100);
        fighter(1, false, false, 0, 100);
        // The results are put in by hand, as kinds 0 to 2 with the same timings. The widths are
        // measured at scale 2 and only after training_result_label has written the texts; the
        // value's width gets 12 more.
        for (int i = 0; i < 3; i++) {
            TrainingResult r;
            r.kind = static_cast<uint8_t>(i);
            r.startup = 10;
            r.active_end = 11;
            r.adv = -2;
            training.results[i].r = r;
            training_result_label(r, false, training.results[i].label, training.results[i].value,
                                  &training.results[i].colour);
            training.results[i].label_width = overlay_text_width(training.results[i].label, 2);
            training.results[i].value_width = overlay_text_width(training.results[i].value, 2) + 12;
        }
        training.result_count = 3;
        return true;
    }();
    return ok;
}

// Neighbouring words differ, also where the cycle wraps from the last to the first, so no two
// frames in a row give the same word. Frame 7 takes entry 1, right with square.
uint16_t word_of(uint32_t frame) {
    static const uint16_t kWords[] = {PR_RIGHT, PR_RIGHT | PR_SQUARE, PR_DOWN, PR_LEFT | PR_CROSS, 0, PR_UP};
    return kWords[frame % 6];
}

// Runs one frame in the order the tools depend on: fighter records, practice_frame, message
// deadline, overlay. The second fighter is three words ahead of the first, so at frame 0 one holds
// right and the other left with cross. The deadline is set after practice_frame so that it counts
// from the tick the overlay will see.
void one_frame(uint32_t frame) {
    uint16_t w = word_of(frame);
    fighter(0, false, false, w, 100);
    fighter(1, false, false, word_of(frame + 3), 100);
    uint16_t p1 = w, p2 = 0;
    practice_frame(&p1, &p2);
    // The status line shows its slot line: a command's deadline is always ahead.
    practice.fight.message_deadline = practice.tick + PR_MESSAGE_TICKS;
    training_overlay_frame(nullptr);
    benchmark::DoNotOptimize(p1);
}

void BM_PracticeAndOverlayFrame(benchmark::State& state) {
    if (!live_fixture()) return state.SkipWithError("no guest memory");
    uint32_t frame = 0;
    // Forty-eight untimed frames are twice the 24 history rows, so the timed frames start with
    // full histories.
    for (int i = 0; i < 48; i++)
        one_frame(frame++);
    for (auto _ : state)
        one_frame(frame++);
    OverlayLists& o = overlay_lists();
    // The lists are shared, so the count is read under their lock. It tells how many items the
    // last frame drew.
    std::lock_guard<std::mutex> hold(o.lock);
    state.counters["items"] = o.layers[0].count;
}
BENCHMARK(BM_PracticeAndOverlayFrame);

// The floor: the same items written straight into the overlay's list.
void BM_PlainOverlayItems(benchmark::State& state) {
    if (!live_fixture()) return state.SkipWithError("no guest memory");
    uint32_t frame = 0;
    for (int i = 0; i < 48; i++)
        one_frame(frame++);
    std::vector<OverlayItem> items;
    std::vector<std::string> texts;
    {
        OverlayLists& o = overlay_lists();
        std::lock_guard<std::mutex> hold(o.lock);
        const OverlayLayer& l = o.layers[0];
        // The items are copied out before the timed loop begins the list again. The lock is held
        // for the copy only, and the enclosing block releases it before that loop.
        items.assign(l.items, l.items + l.count);
        // A text item holds an offset into the layer's text buffer, so its string is copied too.
        // Rectangles get an empty string, which keeps texts[i] matched to items[i].
        for (const OverlayItem& it : items)
            texts.push_back(it.is_text ? std::string(l.text + it.text) : std::string());
    }
    for (auto _ : state) {
        overlay_begin();
        for (size_t i = 0; i < items.size(); i++) {
            const OverlayItem& it = items[i];
            if (it.is_text)
                overlay_add_text(it.x, it.y, it.scale, it.colour, it.flags, texts[i].c_str());
            else
                overlay_add_rect(it.x, it.y, it.w, it.h, it.colour);
        }
        overlay_end();
    }
    state.counters["items"] = static_cast<double>(items.size());
}
BENCHMARK(BM_PlainOverlayItems);

// A store that is not running, over guest memory: what the practice keep and restore see between
// frames.
RbStore& store() {
    // Built on the first call and kept. It takes vm_base as it is at that moment, so guest memory
    // must be reserved by then; both callers run live_fixture first.
    static RbStore s = [] {
        rb_tiers_build(GAME_BUILD_US);
        RbStore st;
        st.mem = vm_base;
        return st;
    }();
    return s;
}

PpuContext bench_main{};
bool bench_allowed(PpuContext** main) {
    *main = &bench_main;
    return true;
}
bool bench_quiet() {
    return practice_loaders_quiet();
}
void bench_sleep() {}
// The generators are sixteen zero bytes that bench_load ignores, so the work lies in the capsule.
bool bench_save(std::vector<uint8_t>* capsule, std::vector<uint8_t>* generators) {
    generators->assign(16, 0);
    return rb_store_capsule_save(store(), capsule);
}
bool bench_fit(const std::vector<uint8_t>&) {
    return true;
}
bool bench_load(const std::vector<uint8_t>& capsule, const std::vector<uint8_t>&) {
    return rb_store_capsule_load(store(), capsule.data(), capsule.size());
}

void BM_RoundStartKeepAndRestore(benchmark::State& state) {
    if (!live_fixture()) return state.SkipWithError("no guest memory");
    practice_round_ops = {bench_allowed, bench_quiet, bench_sleep, bench_save, bench_fit, bench_load};
    for (auto _ : state) {
        // The keep runs first, and the restore only if the keep returned 1, since it needs what
        // was kept.
        if (practice_round_state(PRO_KEEP) != 1 || practice_round_state(PRO_RESTORE) != 1)
            return state.SkipWithError("keep or restore refused");
    }
    // The capsule's size is counted once an iteration, though it is both saved and loaded. The
    // plain benchmark below counts the same way, so the two rates compare.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(practice_round.capsule.size()));
    practice_round_ops_default();
}
BENCHMARK(BM_RoundStartKeepAndRestore)->Unit(benchmark::kMillisecond);

void BM_CapsuleSaveAndLoad(benchmark::State& state) {
    if (!live_fixture()) return state.SkipWithError("no guest memory");
    std::vector<uint8_t> c;
    for (auto _ : state) {
        // The load takes the capsule saved just before it, and is skipped if that save fails.
        if (!rb_store_capsule_save(store(), &c) || !rb_store_capsule_load(store(), c.data(), c.size()))
            return state.SkipWithError("capsule refused");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(c.size()));
}
BENCHMARK(BM_CapsuleSaveAndLoad)->Unit(benchmark::kMillisecond);

} // namespace
