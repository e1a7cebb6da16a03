#pragma once
// Two runs of one fight side by side, each in its own write-watched memory with its own store: the
// straight run commits frame by frame; the forced run, after each commit, restores 1 to 8 frames
// back (seeded) and simulates them again with the same inputs, committing each. Their state hashes
// must agree at every frame.
#include <cstdio>
#include <functional>
#include <string>

#include "rollback_test_support.h"

struct RbDetSide {
    uint8_t* mem;
    RbStore* store;
    std::function<void(uint32_t frame)> simulate; // one frame of the fight into `mem`
};

struct RbDetPlan {
    uint32_t frames;
    uint32_t max_depth;
    uint32_t line_every;
    std::function<std::string()> progress; // the tail of the line printed every line_every frames
};

inline uint32_t rb_det_word(const uint8_t* mem, uint32_t a) {
    return uint32_t{mem[a]} << 24 | uint32_t{mem[a + 1]} << 16 | uint32_t{mem[a + 2]} << 8 | mem[a + 3];
}

// The first difference between the two runs' states, as its failure line; empty when they agree.
inline std::string rb_det_difference(uint32_t frame, const RbDetSide& run, const RbDetSide& straight) {
    uint64_t got = run.store->state_hash, want = straight.store->state_hash;
    if (got == want) return "";
    char line[256];
    for (uint32_t ri = 0; ri < RB_REGION_COUNT; ri++) {
        const RbRegion& r = RB_STATE_REGIONS[ri];
        for (uint32_t p = r.address; p - r.address < r.length; p += RB_PAGE) {
            if (run.store->page_hash[p >> 12] == straight.store->page_hash[p >> 12]) continue;
            for (uint32_t k = 0; k < RB_PAGE; k += 4) {
                uint32_t a = rb_det_word(run.mem, p + k), b = rb_det_word(straight.mem, p + k);
                if (a == b) continue;
                std::snprintf(line, sizeof line,
                              "frame %u: state hash %016llx, straight run %016llx: page %08X (region %u) "
                              "differs at +%03X: %08X/%08X",
                              frame, static_cast<unsigned long long>(got),
                              static_cast<unsigned long long>(want), p, ri, k, a, b);
                return line;
            }
        }
    }
    std::snprintf(line, sizeof line, "frame %u: state hash %016llx, straight run %016llx", frame,
                  static_cast<unsigned long long>(got), static_cast<unsigned long long>(want));
    return line;
}

// Answers the first failure line, or the closing line; `rollbacks` takes the count.
inline std::string rb_det_run_both(RbDetSide& straight, RbDetSide& forced, const RbDetPlan& plan,
                                   uint32_t* rollbacks) {
    auto frame = [](RbDetSide& side, uint32_t f) {
        side.simulate(f);
        rb_store_commit(*side.store, f, nullptr, nullptr);
    };
    uint32_t choice = 0x9E3779B9, count = 0;
    for (uint32_t f = 1; f <= plan.frames; f++) {
        frame(straight, f);
        frame(forced, f);
        if (std::string d = rb_det_difference(f, forced, straight); !d.empty()) return d;
        choice ^= choice << 13, choice ^= choice >> 17, choice ^= choice << 5;
        uint32_t k = 1 + choice % plan.max_depth;
        if (f > k && rb_store_can_restore(*forced.store, f - k)) {
            if (!rb_store_restore(*forced.store, f - k, nullptr, nullptr, false)) return "restore failed";
            for (uint32_t g = f - k + 1; g <= f; g++)
                frame(forced, g);
            count++;
            if (std::string d = rb_det_difference(f, forced, straight); !d.empty()) return d;
        }
        if (f % plan.line_every == 0)
            std::printf("[test] frame %u: %u rollbacks, state hash %016llx%s\n", f, count,
                        static_cast<unsigned long long>(straight.store->state_hash), plan.progress().c_str());
    }
    *rollbacks = count;
    char line[128];
    std::snprintf(line, sizeof line,
                  "determinism: %u frames, %u rollbacks (depth 1-%u), every state hash equal to the "
                  "straight run's",
                  plan.frames, count, plan.max_depth);
    return line;
}
