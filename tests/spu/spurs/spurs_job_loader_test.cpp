// The job loader: the local-store layout a job finds, what it leaves for the job runner, the
// refusals and the misses.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "spu/channels.h"
#include "spu/job_output.h"
#include "spu/spu_test_support.h"
#include "spurs_job_test_support.h"

using namespace spurs_test;

namespace {

// What the last job saw at its entry.
struct SeenJob {
    SpuReg r0, r1, r3, r4;
    int32_t image;
    bool job_active;
    std::vector<uint8_t> ls;
};
SeenJob g_seen_job;

uint64_t capture_job(SpuContext* c) {
    g_seen_job = {c->gpr[0],
                  c->gpr[1],
                  c->gpr[3],
                  c->gpr[4],
                  c->image_id,
                  spu_job_active(),
                  std::vector<uint8_t>(c->ls, c->ls + SPU_LS_SIZE)};
    return 0;
}
// Fills its local store above the code, so that the next job on the thread shows what is zeroed.
uint64_t scribble_job(SpuContext* c) {
    std::memset(c->ls + 0x1000, 0xAA, SPU_LS_SIZE - 0x1000);
    return 0;
}
uint64_t posting_loader_job(SpuContext* c) {
    SpuReg v{0xC0DE0105u, 0, 0, 0};
    spu_wrch(c, SPU_WR_OUT_MBOX, &v);
    return 0;
}

uint32_t job_seen32(uint32_t at) {
    return ls_load32(g_seen_job.ls.data(), at);
}
uint16_t seen16(uint32_t at) {
    return static_cast<uint16_t>(g_seen_job.ls[at] << 8 | g_seen_job.ls[at + 1]);
}

constexpr int32_t kLoaderImage = 140;

struct Area {
    uint32_t base = case_area();
    uint32_t desc = base;
    uint32_t bin = base + 0x10000;
    uint32_t data = base + 0x80000;
};

} // namespace

struct LayoutCase {
    const char* name;
    uint16_t units;
    uint32_t input_size, output_size;
    uint16_t stack_units, scratch_units;
    uint32_t io, out, scratch, stack_top;
};

TEST(SpursJobLoader, LayoutSumsInSixtyFourBitsAndCutsAtTheEndOfLocalStore) {
    test_guest_memory();
    const LayoutCase cases[] = {
        {"default stack", 0x100, 0, 0, 0, 0, 0x1000, 0x1000, 0x1000, 0x3000},
        {"rounded to 1 KB", 0x41, 0x10, 0x401, 0x100, 0x10, 0x800, 0xC00, 0x1400, 0x2800},
        {"whole store code", 0x4000, 0, 0, 0, 0, 0x40000, 0x40000, 0x40000, 0x40000},
        {"input past 4 GB", 0x100, 0xFFFFFC00u, 0x1000, 0, 0, 0x1000, 0x40000, 0x40000, 0x40000},
        {"output past 4 GB", 0x100, 0x400, 0xFFFFFFFFu, 0xFFFF, 0xFFFF, 0x1000, 0x1400, 0x40000, 0x40000},
    };
    Area a;
    for (const LayoutCase& c : cases) {
        JobDesc d{a.desc, a.bin, c.units};
        d.input_size = c.input_size;
        d.output_size = c.output_size;
        d.stack_units = c.stack_units;
        d.scratch_units = c.scratch_units;
        d.write();
        SpursJobLayout l;
        ASSERT_TRUE(spurs_job_layout(a.desc, 0, &l)) << c.name;
        EXPECT_EQ(l.io, c.io) << c.name;
        EXPECT_EQ(l.out, c.out) << c.name;
        EXPECT_EQ(l.scratch, c.scratch) << c.name;
        EXPECT_EQ(l.stack_top, c.stack_top) << c.name;
    }
}

TEST(SpursJobLoader, BinarySizeOfTheWholeStoreRunsAndOneUnitMoreIsRefused) {
    test_guest_memory();
    Area a;
    put_job_binary(a.bin, 0x1000, 1, capture_job, kLoaderImage);
    JobDesc{a.desc, a.bin, 0x4000}.write();
    EXPECT_EQ(spurs_job_exec(capture_job, kLoaderImage, a.desc, 0), 0);
    JobDesc{a.desc, a.bin, 0x4001}.write();
    std::string log = stderr_of([&] { EXPECT_EQ(spurs_job_exec(capture_job, kLoaderImage, a.desc, 0), -1); });
    EXPECT_NE(log.find("bad sizeBinary=262160 -- not run"), std::string::npos) << log;
    JobDesc{a.desc, a.bin, 0}.write();
    EXPECT_EQ(spurs_job_exec(capture_job, kLoaderImage, a.desc, 0), -1);
    EXPECT_EQ(spurs_job_exec(capture_job, kLoaderImage, 0, 0), -1);
    EXPECT_EQ(spurs_job_exec(nullptr, kLoaderImage, a.desc, 0), -1);
}

TEST(SpursJobLoader, EntryRegistersContextAndDescriptorCopy) {
    test_guest_memory();
    Area a;
    uint64_t fp = put_job_binary(a.bin, 0x1000, 2, capture_job, kLoaderImage);
    JobDesc d{a.desc, a.bin, 0x100};
    d.input = {{0x8000 | 0x20, a.data}, {0x30, a.data + 0x100}}; // bit 15 of a size is not counted
    d.cache = {{0x400, a.data + 0x200},
               {0, a.data},
               {0x10, a.data + 0x300},
               {0x10, a.data + 0x400},
               {0x10, a.data + 0x500}};
    d.write();
    for (uint32_t i = 0; i < 0x600; i += 4)
        put_be32(a.data + i, 0xD0000000u + i);
    ASSERT_EQ(spurs_job_run(vm_base + a.bin, 0x1000, fp, a.desc, 0), 1);
    EXPECT_EQ(g_seen_job.r0[0], SPURS_JOB_RETURN_LS);
    EXPECT_EQ(g_seen_job.r1[0], 0x2FF0u);
    EXPECT_EQ(g_seen_job.r3[0], SPURS_JOB_CONTEXT_LS);
    EXPECT_EQ(g_seen_job.r4[0], SPURS_JOB_DESC_LS);
    EXPECT_EQ(g_seen_job.image, kLoaderImage);
    EXPECT_TRUE(g_seen_job.job_active);
    EXPECT_FALSE(spu_job_active());
    EXPECT_EQ(job_seen32(0), 2 * 0x9E3779B1u); // the code at LS 0
    // Input entries one after the other, each rounded up to 16 bytes.
    EXPECT_EQ(job_seen32(0x1000), 0xD0000000u);
    EXPECT_EQ(job_seen32(0x1000 + 0x1C), 0xD000001Cu);
    EXPECT_EQ(job_seen32(0x1020), 0xD0000100u);
    EXPECT_EQ(job_seen32(0x1050), 0u);
    const uint32_t ctx = SPURS_JOB_CONTEXT_LS;
    EXPECT_EQ(job_seen32(ctx + 0x00), 0x1000u);
    EXPECT_EQ(job_seen32(ctx + 0x04), 0x3000u); // cache buffers from the stack top
    EXPECT_EQ(job_seen32(ctx + 0x08), 0x1000u); // an entry of size 0 is not copied: io
    EXPECT_EQ(job_seen32(ctx + 0x0C), 0x3400u);
    EXPECT_EQ(job_seen32(ctx + 0x10), 0x3800u);
    EXPECT_EQ(job_seen32(0x3000), 0xD0000200u);
    EXPECT_EQ(job_seen32(0x3800), 0xD0000400u);
    EXPECT_EQ(g_seen_job.ls[ctx + 0x14], (256 / 8) & 0xF0);
    EXPECT_EQ(seen16(ctx + 0x18), 2u);
    EXPECT_EQ(seen16(ctx + 0x1A), 4u); // five in the list, four used
    EXPECT_EQ(job_seen32(ctx + 0x1C), 0x1000u);
    EXPECT_EQ(job_seen32(ctx + 0x20), 0x1000u);
    EXPECT_EQ(job_seen32(ctx + 0x24), 0x14u);
    EXPECT_EQ(job_seen32(ctx + 0x2C), a.desc);
    EXPECT_EQ(job_seen32(SPURS_JOB_DESC_LS + JOB_BINARY + 4), a.bin);
}

TEST(SpursJobLoader, DescriptorSizeZeroCopiesTheDefaultAndLargeSizesTheMost) {
    test_guest_memory();
    Area a;
    put_job_binary(a.bin, 0x100, 3, nullptr, 0);
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 256}, {96, 96}, {4096, 1024}};
    for (auto [given, copied] : cases) {
        JobDesc{a.desc, a.bin, 0x10}.write();
        for (uint32_t i = 0x50; i < SPURS_JOB_DESC_MAX; i += 4)
            put_be32(a.desc + i, 0xDE5C0000u + i);
        ASSERT_EQ(spurs_job_exec(capture_job, kLoaderImage, a.desc, given), 0);
        EXPECT_EQ(job_seen32(SPURS_JOB_DESC_LS + copied - 4), 0xDE5C0000u + copied - 4) << given;
        if (copied < SPURS_JOB_DESC_MAX) {
            EXPECT_EQ(job_seen32(SPURS_JOB_DESC_LS + copied), 0u) << given;
        }
        EXPECT_EQ(g_seen_job.ls[SPURS_JOB_CONTEXT_LS + 0x14], (copied / 8) & 0xF0) << given;
    }
}

TEST(SpursJobLoader, EachJobFindsWhatItUsesZeroedOnTheThreadsContext) {
    test_guest_memory();
    Area a;
    // Cache regions that end exactly at the job context: all of LS above the code is zeroed.
    JobDesc d{a.desc, a.bin, 0x100};
    d.cache = {{SPURS_JOB_CONTEXT_LS - 0x3000, a.data}};
    d.write();
    std::memset(vm_base + a.data, 0, SPURS_JOB_CONTEXT_LS - 0x3000);
    std::thread([&] {
        spu_job_ls_snapshot_enable(0); // as the list workers run: the context stays the thread's
        ASSERT_EQ(spurs_job_exec(scribble_job, kLoaderImage, a.desc, 0), 0);
        ASSERT_EQ(spurs_job_exec(capture_job, kLoaderImage, a.desc, 0), 0);
    }).join();
    for (uint32_t at = 0x1000; at < SPURS_JOB_CONTEXT_LS; at += 4)
        ASSERT_EQ(job_seen32(at), 0u) << std::hex << at;
    for (uint32_t at = SPURS_JOB_CONTEXT_LS + 0x30; at < SPURS_JOB_DESC_LS; at += 4)
        ASSERT_EQ(job_seen32(at), 0u) << std::hex << at;
    for (uint32_t at = SPURS_JOB_DESC_LS + 256; at < SPU_LS_SIZE; at += 4)
        ASSERT_EQ(job_seen32(at), 0u) << std::hex << at;
}

namespace {

// The whole context a job found at its entry, the local-store pointer aside.
std::vector<uint8_t> g_whole;
uint64_t capture_whole(SpuContext* c) {
    const auto* b = reinterpret_cast<const uint8_t*>(c);
    g_whole.assign(b, b + sizeof *c);
    constexpr size_t kPointer = 8;
    std::fill_n(g_whole.begin() + offsetof(SpuContext, ls), kPointer, uint8_t{0});
    return 0;
}
// Dirties every register, the whole local store, and the state that interrupts and stalled DMA
// lists leave.
uint64_t dirty_all(SpuContext* c) {
    std::memset(c->gpr, 0xA5, sizeof c->gpr);
    std::memset(c->ls, 0xAA, SPU_LS_SIZE);
    std::memset(c->irq_gpr_snapshot, 0x5A, sizeof c->irq_gpr_snapshot);
    std::memset(c->list_elem_lsa, 0x3C, sizeof c->list_elem_lsa);
    std::memset(c->list_eah, 0x3C, sizeof c->list_eah);
    c->irq_saved = 1;
    c->srr0 = 0x1230;
    c->event_mask = 0x20;
    c->list_parked_mask = 2;
    c->out_mbox.front = 0x77;
    c->out_mbox.count = 1;
    c->drain_return_pc = 0x440;
    return 0;
}

struct ReuseCase {
    const char* name;
    std::vector<std::pair<uint16_t, uint32_t>> input; // size field, offset into the data
    std::vector<std::pair<uint32_t, uint32_t>> cache;
    uint32_t input_size, output_size;
    uint16_t stack_units;
};

} // namespace

// A job on a thread whose context an earlier job dirtied finds, byte for byte, what it finds on a
// new thread's context: the loader's partial zeroing leaves nothing of the earlier job.
TEST(SpursJobLoader, AReusedContextShowsTheJobWhatAFreshOneShows) {
    const ReuseCase cases[] = {
        {"one kilobyte in, the default stack", {{0x400, 0}}, {}, 0x400, 0, 0},
        {"inputs with rounding gaps",
         {{0x13, 0}, {0, 0}, {0x20, 0x100}, {0x7, 0x200}},
         {},
         0x400,
         0x800,
         0x10},
        {"inputs past the stack's top over a cache",
         {{0x2000, 0}, {0x1005, 0x2000}},
         {{0x400, 0x4000}},
         0,
         0,
         0x10},
        {"caches reaching the context", {{0x40, 0}}, {{0x3C000, 0}}, 0x400, 0, 0},
    };
    test_guest_memory();
    Area a;
    for (uint32_t i = 0; i < 0x40000; i += 4)
        put_be32(a.data + i, 0xE0000000u + i);
    for (const ReuseCase& c : cases) {
        SCOPED_TRACE(c.name);
        JobDesc d{a.desc, a.bin, 0x10};
        for (auto [size, off] : c.input)
            d.input.push_back({size, a.data + off});
        for (auto [size, off] : c.cache)
            d.cache.push_back({size, a.data + off});
        d.input_size = c.input_size;
        d.output_size = c.output_size;
        d.stack_units = c.stack_units;
        d.write();
        std::vector<uint8_t> fresh, reused;
        std::thread([&] {
            ASSERT_EQ(spurs_job_exec(capture_whole, kLoaderImage, a.desc, 0), 0);
            fresh = g_whole;
        }).join();
        std::thread([&] {
            spu_job_ls_snapshot_enable(0); // as the list workers run: the context stays the thread's
            ASSERT_EQ(spurs_job_exec(dirty_all, kLoaderImage, a.desc, 0), 0);
            ASSERT_EQ(spurs_job_exec(capture_whole, kLoaderImage, a.desc, 0), 0);
            reused = g_whole;
        }).join();
        // What the loader sets: the registers, the local store from the code to the end of the
        // layout and the job context's top, and everything after the local store.
        SpursJobLayout l;
        ASSERT_TRUE(spurs_job_layout(a.desc, 0, &l));
        const size_t ls = offsetof(SpuContext, ls_inline);
        const size_t end = l.cache_end > SPURS_JOB_CONTEXT_LS ? SPU_LS_SIZE : l.cache_end;
        const std::pair<size_t, size_t> spans[] = {{0, ls},
                                                   {ls + l.code_bytes, ls + end},
                                                   {ls + SPURS_JOB_CONTEXT_LS, ls + SPU_LS_SIZE},
                                                   {offsetof(SpuContext, ls), sizeof(SpuContext)}};
        ASSERT_EQ(fresh.size(), reused.size());
        for (auto [from, to] : spans)
            for (size_t at = from; at < to; at++)
                ASSERT_EQ(fresh[at], reused[at]) << "context offset 0x" << std::hex << at;
    }
}

namespace {

uint32_t g_shelved_inside = 0;
uint64_t note_shelf_job(SpuContext*) {
    g_shelved_inside = spurs_job_contexts_shelved();
    return 0;
}
// Runs a second job from inside the first, on the same thread.
uint32_t g_nested_desc = 0;
uint64_t nesting_job(SpuContext*) {
    EXPECT_EQ(spurs_job_exec(note_shelf_job, kLoaderImage, g_nested_desc, 0), 0);
    return 0;
}

} // namespace

// A job's context is lent for the job alone: a thread that ran jobs and then parks (as the pooled
// chain and list workers park for the process's life) holds none, and a job inside a job takes a
// second one.
TEST(SpursJobLoader, AJobsContextGoesBackToTheShelfWhenTheJobEnds) {
    test_guest_memory();
    const int snapshots = spu_job_ls_snapshot_enabled();
    spu_job_ls_snapshot_enable(0); // a job with snapshots on keeps its context (the next case)
    Area a;
    JobDesc{a.desc, a.bin, 0x10}.write();
    g_nested_desc = a.desc;
    ASSERT_EQ(spurs_job_exec(nesting_job, kLoaderImage, a.desc, 0), 0);
    const uint32_t shelved = spurs_job_contexts_shelved();
    ASSERT_GE(shelved, 2u);
    EXPECT_EQ(g_shelved_inside, shelved - 2);

    std::mutex m;
    std::condition_variable cv;
    bool ran = false, done = false;
    std::thread parked([&] {
        spu_job_ls_snapshot_enable(0);
        EXPECT_EQ(spurs_job_exec(note_shelf_job, kLoaderImage, a.desc, 0), 0);
        std::unique_lock<std::mutex> hold(m);
        ran = true;
        cv.notify_all();
        cv.wait(hold, [&] { return done; });
    });
    {
        std::unique_lock<std::mutex> hold(m);
        cv.wait(hold, [&] { return ran; });
        EXPECT_EQ(g_shelved_inside, shelved - 1);
        EXPECT_EQ(spurs_job_contexts_shelved(), shelved);
        done = true;
    }
    cv.notify_all();
    parked.join();
    EXPECT_EQ(spurs_job_contexts_shelved(), shelved);
    spu_job_ls_snapshot_enable(snapshots);
}

namespace {

uint32_t g_mark = 0;
uint64_t marking_job(SpuContext* c) {
    ls_store32(c->ls, 0x2000, g_mark);
    return 0;
}

} // namespace

// With snapshots on, a job's store is the snapshot where it lies: its context stays out of the
// shelf until the next such job, which puts it back. The first two jobs may each need a new context
// (none on the shelf, no snapshot to give back, as when this runs first); from the third on, the
// shelf holds the one the second gave back, so each job takes one and returns one.
TEST(SpursJobLoader, AJobWithSnapshotsOnLeavesItsStoreAsTheSnapshot) {
    test_guest_memory();
    ASSERT_EQ(spu_job_ls_snapshot_enabled(), 1);
    Area a;
    JobDesc{a.desc, a.bin, 0x10}.write();
    constexpr uint32_t kId = 0x5A5A0000;
    spu_job_ls_snapshot_publish(kId);
    uint32_t shelved = 0;
    for (uint32_t mark : {0x1111u, 0x2222u, 0x3333u, 0x4444u}) {
        SCOPED_TRACE(mark);
        g_mark = mark;
        ASSERT_EQ(spurs_job_exec(marking_job, kLoaderImage, a.desc, 0), 0);
        uint8_t seen[4] = {};
        ASSERT_TRUE(spu_job_ls_snapshot_for(kId, 0x2000, seen, 4));
        EXPECT_EQ(ls_load32(seen, 0), mark);
        if (mark == 0x2222u) {
            EXPECT_GE(spurs_job_contexts_shelved(), 1u);
        } else if (mark != 0x1111u) {
            EXPECT_EQ(spurs_job_contexts_shelved(), shelved);
        }
        shelved = spurs_job_contexts_shelved();
    }
    spu_job_ls_snapshot_publish(0);
}

TEST(SpursJobLoader, RegionsPastTheEndAreCutAndCachesOverTheContextWarn) {
    test_guest_memory();
    Area a;
    JobDesc d{a.desc, a.bin, 0x100};
    d.cache = {{0x3CC00, a.data},
               {0x1001, a.data}}; // the first reaches 0x3FC00, the second would pass the end
    d.input = {{0x7FFF, a.data}, {0x7FFF, a.data}, {0x7FFF, a.data}, {0x7FFF, a.data},
               {0x7FFF, a.data}, {0x7FFF, a.data}, {0x7FFF, a.data}, {0x7FFF, a.data}};
    d.write();
    SpursJobLayout l;
    ASSERT_TRUE(spurs_job_layout(a.desc, 0, &l));
    EXPECT_EQ(l.cache_end, 0x3FC00u);
    EXPECT_EQ(l.cache_copied, 1u);
    EXPECT_EQ(l.input_end, 0x1000u + 7 * 0x8000); // the eighth would pass the end
    std::string log = stderr_of([&] { EXPECT_EQ(spurs_job_exec(capture_job, kLoaderImage, a.desc, 0), 0); });
    EXPECT_NE(log.find("WARNING regions reach 0x3FC00, past the context at 0x3FBC0"), std::string::npos)
        << log;
}

TEST(SpursJobLoader, ReadsStopAtTheTopOfGuestMemory) {
    test_guest_memory();
    Area a;
    const uint32_t near_top = static_cast<uint32_t>(vm_guest_top() - 0x100);
    JobDesc d{a.desc, near_top, 0x40}; // 1 KB of code, of which 256 bytes lie in guest memory
    d.input = {{0x200, near_top}, {0x10, a.data}};
    d.cache = {{0x200, near_top}};
    d.write();
    put_be32(a.data, 0x600D600D);
    ASSERT_EQ(spurs_job_exec(capture_job, kLoaderImage, a.desc, 0), 0);
    EXPECT_EQ(job_seen32(0x100), 0u);
    EXPECT_EQ(job_seen32(SPURS_JOB_CONTEXT_LS + 0x04), 0x400u); // the cache entry was not copied
    EXPECT_EQ(job_seen32(0x400), 0u);                           // nor the input entry, which ends the copies
    SpursJobLayout l;
    ASSERT_TRUE(spurs_job_layout(a.desc, 0, &l));
    EXPECT_EQ(l.input_used, 0u);
}

TEST(SpursJobLoader, ResultsAreTheMailboxAndTheKindHalfWord) {
    test_guest_memory();
    Area a;
    JobDesc d{a.desc, a.bin, 0x10};
    d.kind_address = a.data + 0x10;
    d.write();
    put_be16(a.data + 0x10, 0x105);
    ASSERT_EQ(spurs_job_exec(posting_loader_job, kLoaderImage, a.desc, 0), 0);
    SpursJobResults r = spurs_job_results();
    EXPECT_EQ(r.out_mbox, 0xC0DE0105u);
    EXPECT_EQ(r.out_intr_mbox, 0u);
    EXPECT_EQ(r.posted, 1u);
    EXPECT_EQ(r.kind, 0x105);
    d.kind_address = 0;
    d.write();
    ASSERT_EQ(spurs_job_exec(capture_job, kLoaderImage, a.desc, 0), 0);
    r = spurs_job_results();
    EXPECT_EQ(r.posted, 0u);
    EXPECT_EQ(r.kind, 0);
}

TEST(SpursJobLoader, MissesAreCountedAndEachFingerprintDumpedOnceSixtyFourAtMost) {
    // The isolated body runs in a process of its own, which names its own folder.
    const std::string folder = test_temp_dir("spurs_job_misses").string();
    RUN_ISOLATED(({{"SPU_DUMP_MISS", folder.c_str()}}), [&] {
        std::filesystem::create_directories(folder);
        Area a;
        uint64_t before = spurs_job_miss_count();
        for (uint32_t i = 0; i < 70; i++) {
            put_job_binary(a.bin, 0x40, 0x7000 + i, nullptr, 0);
            ISO_CHECK(spurs_job_run_fingerprinted(vm_base + a.bin, 0x40, a.desc, 0) == 0);
            ISO_CHECK(spurs_job_run_fingerprinted(vm_base + a.bin, 0x40, a.desc, 0) == 0);
        }
        ISO_CHECK(spurs_job_miss_count() == before + 140);
        size_t files = 0;
        for (const auto& e : std::filesystem::directory_iterator(folder)) {
            ISO_CHECK(std::filesystem::file_size(e.path()) == 0x40u);
            ISO_CHECK(e.path().filename().string().rfind("spujob_", 0) == 0);
            files++;
        }
        std::filesystem::remove_all(folder);
        ISO_CHECK(files == SPURS_JOB_DUMPS_MAX);
        return true;
    });
}

TEST(SpursJobLoader, ANullCodePointerOrSizeIsNoJob) {
    EXPECT_EQ(spurs_job_run(nullptr, 16, 1, 0x1000, 0), 0);
    test_guest_memory();
    EXPECT_EQ(spurs_job_run(vm_base + 0x1000, 0, 1, 0x1000, 0), 0);
}
