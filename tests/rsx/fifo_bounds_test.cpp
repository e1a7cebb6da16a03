// The walker runs only what the guest wrote below put, refuses the branches it cannot follow and
// the IO maps that would overlap, and bounds each pass's work: what a budget cuts off runs in the
// next passes, to the same result.
#include <cstring>
#include <functional>

#include "display/live_draw_state.h"
#include "gcm_test_support.h"
#include "rsx/fifo_resync.h"
#include "rsx/gcm_2d.h"

namespace {

using Draws = std::vector<uint32_t>;
constexpr uint32_t MB = 0x100000;
constexpr uint32_t kStale = 900;       // the first vertex of every draw that must not run
constexpr uint32_t kStaleLabel = 0xBAD;
constexpr uint32_t kRing = 0x10000;    // bytes of ring filled with stale commands
constexpr uint32_t kLabelA = 0x10, kLabelB = 0x20;
constexpr uint32_t kMainA = 0x40000000, kMainB = 0x40200000, kMainC = 0x40400000;

void draw(FifoWriter& f, uint32_t first) { f.method(RSX_DRAW_ARRAYS, {first}); }
void label(FifoWriter& f, uint32_t offset, uint32_t value) {
    f.method(RSX_FIFO_SEMAPHORE_OFFSET, {offset});
    f.method(RSX_FIFO_SEMAPHORE_RELEASE, {value});
}
uint32_t label_at(uint32_t offset) { return inject_word(offset); }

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
    uint32_t start;                          // where get begins
    std::function<bool(FifoWriter&)> build;  // writes below put, moves put, maps; false: a call failed
    Draws draws;
    uint32_t label_a, label_b;
    const char* line;  // appears exactly once; null: none expected
    int passes = 3;
};

const StreamCase kStreams[] = {
    {"count_past_put", 0,
     [](FifoWriter& f) {
         draw(f, 1);
         label(f, kLabelA, 1);
         uint32_t header = f.at;
         f.method(RSX_DRAW_ARRAYS, {2, 3, 4}, 0, false);
         FifoWriter::put_at(header + 8);  // only the first data word is the guest's yet
         return true;
     },
     {1}, 1, 0, nullptr},
    {"misaligned_put", 0,
     [](FifoWriter& f) {
         draw(f, 1);
         label(f, kLabelB, 2);
         FifoWriter::put_at(f.at + 2);
         return true;
     },
     {1}, 0, 2, "[cellGcmSys] FIFO put 0x0000001A is not word aligned -- walking to 0x00000018\n"},
    {"ret_without_call", 0x100,
     [](FifoWriter& f) {
         f.at = 0x100;
         draw(f, 1);
         label(f, kLabelA, 1);
         f.word(FIFO_RET);
         f.put();
         return true;
     },
     {1}, 1, 0,
     "[cellGcmSys] FIFO RET at IO 0x00000118 without a CALL (word 0x00020000) -- not taken, drain stops here\n"},
    {"nested_call", 0x100,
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
     {1, 2}, 0, 3,
     "[cellGcmSys] FIFO CALL to IO 0x00000500 inside a CALL (word 0x00000502) -- not taken, drain stops here\n"},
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
     "[cellGcmSys] FIFO walker circling (get=0x00000108, put=0x00001000, full budget burned x4) -- following the "
     "write head\n",
     40},
    {"overlapping_maps", 0,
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
     {5}, 5, 0,
     "[cellGcmSys] MapEaIoAddress REFUSED: ea 0x40200000 / io 0x00400000 + size 0x100000 overlaps a live mapping\n"},
    {"automap_after_explicit_map", 0,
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
     {5, 6}, 0, 0, "[cellGcmSys] MapMainMemory(ea=0x40400000, size=0x100000)\n"},
    {"map_over_the_command_buffer", 0,
     [](FifoWriter& f) {
         GcmMappingSnapshot before = gcm_mapping_snapshot();
         if (cellGcmMapEaIoAddress(kMainA, 0, MB) != GCM_ERROR_ADDRESS_OVERWRAP || !(gcm_mapping_snapshot() == before))
             return false;
         stale_at_ea(kMainA);
         draw(f, 1);
         label(f, kLabelB, 4);
         f.put();
         return true;
     },
     {1}, 0, 4,
     "[cellGcmSys] MapEaIoAddress REFUSED: ea 0x40000000 / io 0x00000000 + size 0x100000 overlaps a live mapping\n"},
    {"zero_size_maps", 0,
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
     {5}, 0, 0, "[cellGcmSys] sys_rsx IO map of ea 0x40000000 io 0x00400000 refused: size 0\n"},
};

// A fresh library and walker with old ring contents everywhere, and a renderer that records.
struct Bench {
    BackendRecorder rec;
    RsxBackendOps ops = rec.table();
    explicit Bench(uint32_t start = 0) {
        gcm_test_fresh();
        fifo_test_reset(start);
        rsx_set_backend_ops(&ops);
        std::memset(vm_base + gcm_inject(GCM_LABELS), 0, GCM_LABEL_COUNT * GCM_LABEL_STRIDE);
        stale_from(0);
    }
    ~Bench() { rsx_set_backend_ops(nullptr); }
};

// Every stream in one fresh process: the diagnostic lines count against per-process caps.
TEST(FifoBounds, OnlyTheWordsBelowPutReachTheRenderer) {
    RUN_ISOLATED({}, [] {
        for (const StreamCase& c : kStreams) {
            Bench b(c.start);
            FifoWriter f;
            testing::internal::CaptureStdout();
            bool built = c.build(f);
            for (int pass = 0; pass < c.passes; pass++) fifo_pass();
            std::string out = testing::internal::GetCapturedStdout();
            Draws got = firsts(b.rec);
            if (!built || got != c.draws || label_at(kLabelA) != c.label_a || label_at(kLabelB) != c.label_b ||
                (c.line && count_lines_with(out, c.line) != 1)) {
                std::fprintf(stderr, "%s: built %d, %zu draws (first %u), labels 0x%X 0x%X\n%s", c.name, built,
                             got.size(), got.empty() ? 0 : got[0], label_at(kLabelA), label_at(kLabelB),
                             out.c_str());
                return false;
            }
        }
        return true;
    });
}

} // namespace
