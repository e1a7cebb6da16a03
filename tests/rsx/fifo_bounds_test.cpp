// The walker runs only what the guest wrote below put, refuses the branches it cannot follow and
// the IO maps that would overlap, and bounds each pass's work: what a budget cuts off runs in the
// next passes, to the same result.
#include <cstring>
#include <functional>
#include <mutex>
#include <string>

#include "display/live_draw_state.h"
#include "gcm_test_support.h"
#include "rsx/fifo_resync.h"
#include "rsx/gcm_2d.h"

namespace {

using Draws = std::vector<uint32_t>;
constexpr uint32_t kStale = 900; // the first vertex of every draw that must not run
constexpr uint32_t kStaleLabel = 0xBAD;
constexpr uint32_t kRing = 0x10000; // bytes of ring filled with stale commands
constexpr uint32_t kLabelA = 0x10, kLabelB = 0x20;
constexpr uint32_t kMainA = 0x40000000, kMainB = 0x40200000, kMainC = 0x40400000;

void draw(FifoWriter& f, uint32_t first) {
    f.method(RSX_DRAW_ARRAYS, {first});
}
void label(FifoWriter& f, uint32_t offset, uint32_t value) {
    f.method(RSX_FIFO_SEMAPHORE_OFFSET, {offset});
    f.method(RSX_FIFO_SEMAPHORE_RELEASE, {value});
}
uint32_t label_at(uint32_t offset) {
    return inject_word(offset);
}

// Old ring contents from `io` on: stale draws and stale label releases, as an earlier lap left them.
void stale_from(uint32_t io, uint32_t bytes = kRing) {
    FifoWriter f;
    f.at = io;
    while (f.at + 24 <= io + bytes) {
        draw(f, kStale);
        label(f, kLabelA, kStaleLabel);
    }
}
// Stale commands in main memory at guest address `ea`.
void stale_at_ea(uint32_t ea) {
    for (uint32_t at = 0; at < 0x400; at += 8) {
        vm_write32(ea + at, fifo_header(RSX_DRAW_ARRAYS, 1));
        vm_write32(ea + at + 4, kStale);
    }
}
// A draw at guest address `ea` that a jump to its IO offset reaches, then a jump to `back`.
void draw_at_ea(uint32_t ea, uint32_t first, uint32_t back) {
    vm_write32(ea, fifo_header(RSX_DRAW_ARRAYS, 1));
    vm_write32(ea + 4, first);
    vm_write32(ea + 8, fifo_jump(back));
}

Draws firsts(const BackendRecorder& rec) {
    Draws out;
    for (const std::string& c : rec.calls) {
        unsigned prim = 0, first = 0, count = 0;
        if (std::sscanf(c.c_str(), "draw %u %u %u", &prim, &first, &count) == 3) out.push_back(first);
    }
    return out;
}

struct StreamCase {
    const char* name;
    uint32_t start;                         // where get begins
    std::function<bool(FifoWriter&)> build; // writes below put, moves put, maps; false: a call failed
    Draws draws;
    uint32_t label_a, label_b;
    const char* line; // appears exactly once; null: none expected
    int passes = 3;
};

const StreamCase kStreams[] = {
    {"count_past_put",
     0,
     [](FifoWriter& f) {
         draw(f, 1);
         label(f, kLabelA, 1);
         uint32_t header = f.at;
         f.method(RSX_DRAW_ARRAYS, {2, 3, 4}, 0, false);
         FifoWriter::put_at(header + 8); // only the first data word is the guest's yet
         return true;
     },
     {1},
     1,
     0,
     nullptr},
    {"misaligned_put",
     0,
     [](FifoWriter& f) {
         draw(f, 1);
         label(f, kLabelB, 2);
         FifoWriter::put_at(f.at + 2);
         return true;
     },
     {1},
     0,
     2,
     "[cellGcmSys] FIFO put 0x0000001A is not word aligned -- walking to 0x00000018\n"},
    {"ret_without_call",
     0x100,
     [](FifoWriter& f) {
         f.at = 0x100;
         draw(f, 1);
         label(f, kLabelA, 1);
         f.word(FIFO_RET);
         f.put();
         return true;
     },
     {1},
     1,
     0,
     "[cellGcmSys] FIFO RET at IO 0x00000118 without a CALL (word 0x00020000) -- not taken, drain stops "
     "here\n"},
    {"nested_call",
     0x100,
     [](FifoWriter& f) {
         FifoWriter sub;
         sub.at = 0x400;
         draw(sub, 2);
         sub.word(fifo_call(0x500));
         sub.word(FIFO_RET);
         f.at = 0x100;
         draw(f, 1);
         label(f, kLabelB, 3);
         f.word(fifo_call(0x400));
         f.put();
         return true;
     },
     {1, 2},
     0,
     3,
     "[cellGcmSys] FIFO CALL to IO 0x00000500 inside a CALL (word 0x00000502) -- not taken, drain stops "
     "here\n"},
    {"jump_ping_pong", 0x100,
     [](FifoWriter& f) {
         f.at = 0x100;
         draw(f, 7);
         f.word(fifo_jump(0x200));
         f.at = 0x200;
         f.word(fifo_jump(0x100));
         gcm_state.walk_budget.set(60);
         gcm_state.pass_draws.set(8);
         FifoWriter::put_at(0x1000);
         return true;
     },
     // Passes of eight draws (22 and then 24 steps) until four budgets of 60 steps are burned: 88
     // laps, where four whole passes without the draw budget would take 80.
     Draws(88, 7), 0, 0,
     "[cellGcmSys] FIFO walker circling (get=0x00000108, put=0x00001000, full budget burned x4) -- following "
     "the "
     "write head\n",
     40},
    {"overlapping_maps",
     0,
     [](FifoWriter& f) {
         if (cellGcmMapEaIoAddress(kMainA, 0x400000, MB) != GCM_OK ||
             cellGcmMapEaIoAddress(kMainB, 0x400000, MB) != GCM_ERROR_ADDRESS_OVERWRAP ||
             cellGcmMapEaIoAddress(kMainA, 0x600000, MB) != GCM_ERROR_ADDRESS_OVERWRAP)
             return false;
         draw_at_ea(kMainA, 5, 0x100);
         stale_at_ea(kMainB);
         f.word(fifo_jump(0x400000));
         f.at = 0x100;
         label(f, kLabelA, 5);
         f.put();
         return true;
     },
     {5},
     5,
     0,
     "[cellGcmSys] MapEaIoAddress REFUSED: ea 0x40200000 / io 0x00400000 + size 0x100000 overlaps a live "
     "mapping\n"},
    {"automap_after_explicit_map",
     0,
     [](FifoWriter& f) {
         uint32_t out = gcm_inject(0x7000);
         if (cellGcmMapEaIoAddress(kMainA, TEST_IO_SIZE, MB) != GCM_OK ||
             cellGcmMapMainMemory(kMainC, MB, out) != GCM_OK || guest_word(out) != TEST_IO_SIZE + MB)
             return false;
         draw_at_ea(kMainA, 5, guest_word(out));
         draw_at_ea(kMainC, 6, 0x100);
         f.word(fifo_jump(TEST_IO_SIZE));
         f.at = 0x100;
         f.put();
         return true;
     },
     {5, 6},
     0,
     0,
     "[cellGcmSys] MapMainMemory(ea=0x40400000, size=0x100000)\n"},
    {"map_over_the_command_buffer",
     0,
     [](FifoWriter& f) {
         GcmMappingSnapshot before = gcm_mapping_snapshot();
         if (cellGcmMapEaIoAddress(kMainA, 0, MB) != GCM_ERROR_ADDRESS_OVERWRAP ||
             !(gcm_mapping_snapshot() == before))
             return false;
         stale_at_ea(kMainA);
         draw(f, 1);
         label(f, kLabelB, 4);
         f.put();
         return true;
     },
     {1},
     0,
     4,
     "[cellGcmSys] MapEaIoAddress REFUSED: ea 0x40000000 / io 0x00000000 + size 0x100000 overlaps a live "
     "mapping\n"},
    {"zero_size_maps",
     0,
     [](FifoWriter& f) {
         uint32_t count = gcm_state.io_slot_count.get();
         if (cellGcm_syscall_iomap(kMainA, 0x400000, 0) != count || gcm_state.io_slot_count.get() != count ||
             gcm_state.io_to_ea[0x4].get() != GCM_PAGE_UNMAPPED ||
             cellGcmMapEaIoAddress(kMainA, 0x400000, MB) != GCM_OK)
             return false;
         draw_at_ea(kMainA, 5, 0x100);
         f.word(fifo_jump(0x400000));
         f.at = 0x100;
         f.put();
         return true;
     },
     {5},
     0,
     0,
     "[cellGcmSys] sys_rsx IO map of ea 0x40000000 io 0x00400000 refused: size 0\n"},
};

// A fresh library and walker with old ring contents everywhere, and a renderer that records.
struct Bench {
    BackendRecorder rec;
    RsxBackendOps ops = rec.table();
    explicit Bench(uint32_t start = 0) {
        gcm_test_fresh();
        fifo_test_reset(start);
        rsx_set_backend_ops(&ops);
        gcm_2d_reset();
        std::memset(vm_base + gcm_inject(GCM_LABELS), 0, GCM_LABEL_COUNT * GCM_LABEL_STRIDE);
        stale_from(0);
    }
    // Guest memory as other tests expect it: zero.
    ~Bench() {
        rsx_set_backend_ops(nullptr);
        gcm_2d_reset();
        std::memset(vm_base + TEST_IO_AREA, 0, TEST_IO_SIZE);
        for (uint32_t ea : {kMainA, kMainB, kMainC})
            std::memset(vm_base + ea, 0, 0x1000);
        std::memset(vm_base + gcm_inject(GCM_LABELS), 0, GCM_LABEL_COUNT * GCM_LABEL_STRIDE);
        fifo_test_reset(); // the budgets too
    }
};

// Every stream in one fresh process: the diagnostic lines count against per-process caps.
TEST(FifoBounds, OnlyTheWordsBelowPutReachTheRenderer) {
    RUN_ISOLATED({}, [] {
        for (const StreamCase& c : kStreams) {
            Bench b(c.start);
            FifoWriter f;
            testing::internal::CaptureStdout();
            bool built = c.build(f);
            for (int pass = 0; pass < c.passes; pass++)
                fifo_pass();
            std::string out = testing::internal::GetCapturedStdout();
            Draws got = firsts(b.rec);
            if (!built || got != c.draws || label_at(kLabelA) != c.label_a ||
                label_at(kLabelB) != c.label_b || (c.line && count_lines_with(out, c.line) != 1)) {
                std::fprintf(stderr, "%s: built %d, %zu draws (first %u), labels 0x%X 0x%X\n%s", c.name,
                             built, got.size(), got.empty() ? 0 : got[0], label_at(kLabelA),
                             label_at(kLabelB), out.c_str());
                return false;
            }
        }
        return true;
    });
}

// Written in two halves: put moves twice, the second header's block straddling the first put.
TEST(FifoBounds, AStreamWrittenInTwoHalvesRunsEveryCommandOnce) {
    Bench b;
    FifoWriter f;
    draw(f, 1);
    uint32_t header = f.at;
    f.word(fifo_header(RSX_DRAW_ARRAYS, 4, 0, false));
    f.words({2, 3});
    f.put();
    fifo_pass();
    fifo_pass();
    EXPECT_EQ(firsts(b.rec), Draws{1});
    EXPECT_EQ(gcm_state.walker_get.get(), header);
    f.words({4, 5});
    draw(f, 6);
    f.put();
    fifo_pass();
    EXPECT_EQ(firsts(b.rec), (Draws{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(gcm_state.walker_get.get(), f.at);
}

constexpr uint32_t kSrcIo = 0x100000, kDstIo = 0x140000, kBlitSide = 256;

// The 2D words of a 1:1 blit of w x h pixels from kSrcIo to kDstIo, run `times` times by one
// non-incrementing header of input points.
void blit_words(FifoWriter& f, uint32_t w, uint32_t h, uint32_t times) {
    constexpr uint32_t kSurface = 3, kScaled = 6, kPitch = 4 * kBlitSide;
    f.method(0x184, {GCM_LOCATION_MAIN}, kSurface);
    f.method(0x300, {0xA, kPitch << 16 | kPitch}, kSurface);
    f.method(0x30C, {kDstIo}, kSurface);
    f.method(0x184, {GCM_LOCATION_MAIN}, kScaled);
    f.method(0x300, {3}, kScaled);
    f.method(0x308, {0, 0, 0, h << 16 | w, 0x100000, 0x100000}, kScaled);
    f.method(0x400, {h << 16 | w, kPitch, kSrcIo}, kScaled);
    f.word(fifo_header(0x40C, times, kScaled, false));
    for (uint32_t i = 0; i < times; i++)
        f.word(i << 20); // each from one row further down
}

// The references queued since the ring's write counter stood at `from`, published or not.
std::vector<uint32_t> refs_since(uint32_t from) {
    std::lock_guard<std::mutex> hold(gcm_state.ref_lock);
    std::vector<uint32_t> out;
    for (uint32_t c = from; c != gcm_state.ref_write; c++)
        out.push_back(gcm_state.ref_ring[c % GCM_REF_RING]);
    return out;
}

// What a stream leaves the console with: draws, references, the blits' pixels, the constants.
struct Outcome {
    Draws draws;
    std::vector<uint32_t> refs, pixels, constants;
    uint32_t get, put;
    bool operator==(const Outcome&) const = default;
};

GcmU32& budget_word(const char* name) {
    GcmState& g = gcm_state;
    std::string n = name;
    return n == "draws"    ? g.pass_draws
           : n == "pixels" ? g.pass_pixels
           : n == "words"  ? g.pass_words
                           : g.rescue_words;
}

struct HeavyStream {
    const char* name;
    const char* unit; // draws, pixels, words, rescue
    uint32_t limit;
    std::function<void(FifoWriter&)> build;
    bool live = false;
};

const HeavyStream kHeavy[] = {
    {"draws_of_one_header", "draws", 100,
     [](FifoWriter& f) {
         f.word(fifo_header(RSX_DRAW_ARRAYS, FIFO_COUNT_MASK, 0, false));
         for (uint32_t i = 0; i < FIFO_COUNT_MASK; i++)
             f.word(i);
         f.put();
     }},
    {"draws_to_the_live_renderer", "draws", 100,
     [](FifoWriter& f) {
         f.word(fifo_header(RSX_DRAW_ARRAYS, FIFO_COUNT_MASK, 0, false));
         for (uint32_t i = 0; i < FIFO_COUNT_MASK; i++)
             f.word(i);
         for (uint32_t i = 0; i < 300; i++)
             draw(f, i);
         f.put();
     },
     true},
    {"one_large_blit", "pixels", 5000,
     [](FifoWriter& f) {
         blit_words(f, kBlitSide, kBlitSide, 1);
         f.put();
     }},
    {"many_blits_of_one_header", "pixels", 300,
     [](FifoWriter& f) {
         blit_words(f, 16, 16, 64);
         f.put();
     }},
    {"long_blocks", "words", 250,
     [](FifoWriter& f) {
         for (uint32_t k = 0; k < 20; k++) {
             f.method(RSX_TRANSFORM_CONSTANT_LOAD, {k * 25});
             f.word(fifo_header(RSX_TRANSFORM_CONSTANT, 100, 0, false));
             for (uint32_t i = 0; i < 100; i++)
                 f.word(k << 16 | i);
         }
         f.put();
     }},
    {"rescue_of_a_large_range", "rescue", 5000,
     [](FifoWriter& f) {
         f.word(fifo_jump(0x500000)); // unmapped: everything up to put is given up
         for (uint32_t k = 1; k <= 4; k++) {
             f.at = k * 0x8000;
             f.method(RSX_SET_REFERENCE, {k});
         }
         FifoWriter::put_at(0x30000);
     }},
};

Outcome run_heavy(const HeavyStream& c, bool budgeted, uint32_t* passes, bool* within) {
    Bench b;
    std::memset(vm_base + TEST_IO_AREA + kSrcIo, 0, 2 * kBlitSide * kBlitSide * 4);
    for (uint32_t i = 0; i < kBlitSide * kBlitSide; i++)
        vm_write32(TEST_IO_AREA + kSrcIo + 4 * i, i * 2654435761u);
    uint32_t refs_from;
    {
        std::lock_guard<std::mutex> hold(gcm_state.ref_lock);
        gcm_state.ref_read = refs_from = gcm_state.ref_write;
    }
    display_live_draw_active.store(c.live ? 1 : 0);
    FifoWriter f;
    testing::internal::CaptureStdout();
    c.build(f);
    std::string unit = c.unit;
    if (budgeted) budget_word(c.unit).set(c.limit);
    *passes = 0;
    *within = true;
    uint32_t target = inject_word(GCM_CONTROL_PUT);
    for (; *passes < 2000; ++*passes) {
        fifo_pass();
        const GcmPassWork& w = gcm_state.walker.last_work;
        uint32_t used = unit == "draws"    ? w.draws
                        : unit == "pixels" ? w.pixels
                        : unit == "words"  ? w.words
                                           : w.rescue;
        if (budgeted && used > c.limit) *within = false;
        if (gcm_state.walker_get.get() == target && !gcm_2d_busy() && !gcm_state.walker.rescue.active &&
            !gcm_state.walker.resume_word)
            break;
    }
    testing::internal::GetCapturedStdout();
    display_live_draw_active.store(0);
    gcm_2d_reset();
    Outcome o;
    o.draws = firsts(b.rec);
    o.refs = refs_since(refs_from);
    for (uint32_t i = 0; i < kBlitSide * kBlitSide; i++)
        o.pixels.push_back(guest_word(TEST_IO_AREA + kDstIo + 4 * i));
    const RsxMethodState& s = walker_state();
    o.constants.assign(&s.constants[0][0], &s.constants[0][0] + 4 * 512);
    o.get = gcm_state.walker_get.get();
    o.put = target;
    return o;
}

// Each heavy stream: every pass stays within its budget, the stream takes several passes, and it
// ends where one unbounded pass would, with the same results.
// In a process of its own: the resync's lines count against per-process caps.
TEST(FifoBounds, HeavyStreamsRunWithinTheirBudgetsToTheSameEnd) {
    RUN_ISOLATED({}, [] {
        for (const HeavyStream& c : kHeavy) {
            uint32_t passes = 0, free_passes = 0;
            bool within = true, free_within = true;
            Outcome bounded = run_heavy(c, true, &passes, &within);
            Outcome unbounded = run_heavy(c, false, &free_passes, &free_within);
            EXPECT_TRUE(within) << c.name;
            EXPECT_GT(passes, 2u) << c.name;
            EXPECT_EQ(free_passes, 0u) << c.name;
            EXPECT_TRUE(bounded == unbounded) << c.name;
            if (std::string(c.unit) == "rescue") {
                EXPECT_EQ(bounded.refs, (std::vector<uint32_t>{1, 2, 3, 4}));
            }
            EXPECT_EQ(bounded.get, bounded.put) << c.name;
        }
        return !testing::Test::HasFailure();
    });
}

// The words past the landing point wait for the scan of the given-up ones, so the references keep
// their order.
TEST(FifoBounds, WordsPastAResyncWaitForItsScan) {
    RUN_ISOLATED({}, [] {
        Bench b;
        uint32_t refs_from = gcm_state.ref_write;
        FifoWriter f;
        f.word(fifo_jump(0x500000));
        for (uint32_t k = 1; k <= 4; k++) {
            f.at = k * 0x8000;
            f.method(RSX_SET_REFERENCE, {k});
        }
        f.at = 0x30000;
        f.method(RSX_SET_REFERENCE, {5});
        draw(f, 9);
        FifoWriter::put_at(0x30000);
        gcm_state.rescue_words.set(5000);
        fifo_pass();
        EXPECT_TRUE(gcm_state.walker.rescue.active);
        f.put();
        uint32_t pass = 1;
        for (; gcm_state.walker.rescue.active && pass < 100; pass++) {
            EXPECT_TRUE(firsts(b.rec).empty()) << pass;
            fifo_pass();
            EXPECT_LE(gcm_state.walker.last_work.rescue, 5000u);
        }
        EXPECT_GT(pass, 5u);
        fifo_pass();
        EXPECT_EQ(firsts(b.rec), Draws{9});
        EXPECT_EQ(refs_since(refs_from), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
        return !testing::Test::HasFailure();
    });
}

} // namespace
