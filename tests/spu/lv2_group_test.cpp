/*
 * Takes SPU thread groups through their life: creation against the SPU budget, thread
 * initialisation, start, join, terminate and destroy, with the error each call gives in the wrong
 * state. Created is for cases about creation and setup, while TestGroup also runs programs.
 * Several cases have to meet a thread at a known point of its run, so they use mailbox words,
 * shared flags or a hook to hold it there before the next call. The last ones run a registered
 * workload and the interpreter, whose mode is chosen by environment variables in isolated runs.
 */
#include <functional>
#include <thread>

#include "spu/elf.h"
#include "spu/fingerprint.h"
#include "spu/lifted_worker.h"
#include "spu/lv2_runner.h"
#include "spu/mfc.h"
#include "spu_lv2_programs.h"
#include "src/kernel/lv2_event_queue.h"

namespace {

using namespace lv2prog;
using SpuGroups = SpuLv2Case;

// Creates a group and gives the creation's answer; the group is destroyed with the scope.
struct Created {
    uint32_t id = 0;
    int64_t result;
    // Writes the name length at offset 0 of the attributes and the type at 8. The id is read back
    // on success alone, so it stays 0 for a refused group and the destructor leaves that one
    // alone.
    Created(uint32_t n, int32_t type, int32_t prio = 100, uint32_t name_len = 0) {
        uint32_t attr = scratch(16), out = scratch(8);
        put32(attr, name_len);
        put32(attr + 8, static_cast<uint32_t>(type));
        result = sc(SYS_SPU_GROUP_CREATE, {out, n, static_cast<uint64_t>(prio), attr});
        if (result == 0) id = be32(out);
    }
    ~Created() {
        if (id) {
            EXPECT_EQ(sc(SYS_SPU_GROUP_DESTROY, {id}), 0);
        }
    }
};

TEST_F(SpuGroups, BudgetAndCreationCheckTypesCountsAndPriorities) {
    struct Case {
        const char* name;
        std::function<void(std::vector<std::unique_ptr<Created>>&)> before;
        uint32_t n;
        int32_t type, prio;
        int64_t result;
    };
    // Makes a `before` step that creates the listed groups of {threads, type}. They are held by
    // pointer because a copy of a Created would destroy the same group a second time.
    auto groups = [](std::vector<std::pair<uint32_t, int32_t>> list) {
        return [list](std::vector<std::unique_ptr<Created>>& keep) {
            for (auto [n, type] : list)
                keep.push_back(std::make_unique<Created>(n, type));
        };
    };
    // Type-0 groups may share SPUs, so two groups of 6 fit together. Type 24 is counted against
    // the budget: 5 threads fit where 6 do not. Type 32 needs more than one thread and allows no
    // second group beside it. The lower priority bound depends on the type as well: 15 is refused
    // for type 0, but 0 is accepted for type 24.
    const Case cases[] = {
        {"type 0 of 6", groups({}), 6, 0, 100, 0},
        {"two type-0 groups of 6", groups({{6, 0}}), 6, 0, 100, 0},
        {"type 24 of 6", groups({}), 6, 24, 100, ERR(CELL_EBUSY)},
        {"type 24 of 5", groups({}), 5, 24, 100, 0},
        {"second exclusive group", groups({{2, 32}}), 2, 32, 100, ERR(CELL_EBUSY)},
        {"type 32 of one", groups({}), 1, 32, 100, ERR(CELL_EINVAL)},
        {"type 2", groups({}), 1, 2, 100, ERR(CELL_EINVAL)},
        {"type 6", groups({}), 1, 6, 100, ERR(CELL_EINVAL)},
        {"type 34", groups({}), 2, 34, 100, ERR(CELL_EINVAL)},
        {"type 0x102", groups({}), 1, 0x102, 100, ERR(CELL_EINVAL)},
        {"type 0 priority 15", groups({}), 1, 0, 15, ERR(CELL_EINVAL)},
        {"type 0 priority 256", groups({}), 1, 0, 256, ERR(CELL_EINVAL)},
        {"type 24 priority 0", groups({}), 1, 24, 0, 0},
        {"no threads", groups({}), 0, 0, 100, ERR(CELL_EINVAL)},
        {"seven threads", groups({}), 7, 0, 100, ERR(CELL_EINVAL)},
    };
    for (const Case& c : cases) {
        // Declared before g, so the groups that set the scene outlive the one under test, and both
        // are gone before the next row.
        std::vector<std::unique_ptr<Created>> keep;
        c.before(keep);
        Created g(c.n, c.type, c.prio);
        EXPECT_EQ(g.result, c.result) << c.name;
    }
    EXPECT_EQ(Created(1, 0, 100, 129).result, ERR(CELL_EINVAL)) << "name length";
    EXPECT_EQ(sc(SYS_SPU_INITIALIZE, {0, 6}), ERR(CELL_EINVAL));
    {
        // While this group of 2 exists, setting 5 of the six SPUs aside would leave one, so the
        // call is refused.
        Created two(2, 0);
        EXPECT_EQ(sc(SYS_SPU_INITIALIZE, {0, 5}), ERR(CELL_EBUSY));
    }
    EXPECT_EQ(sc(SYS_SPU_INITIALIZE, {0, 2}), 0);
    EXPECT_EQ(Created(5, 0).result, ERR(CELL_EINVAL)) << "four SPUs are left for groups";
    // Gives the two SPUs back, as the setting outlasts the call and would shrink the budget from
    // here on.
    EXPECT_EQ(sc(SYS_SPU_INITIALIZE, {0, 0}), 0);
    std::vector<std::unique_ptr<Created>> all;
    for (int i = 0; i < SPU_GROUP_SLOTS; i++) {
        all.push_back(std::make_unique<Created>(1, 0));
        ASSERT_EQ(all.back()->result, 0);
    }
    EXPECT_EQ(Created(1, 0).result, ERR(CELL_EAGAIN)) << "33rd group";
}

TEST_F(SpuGroups, ThreadInitialiseChecksArgumentsImagesAndIndexes) {
    uint32_t image = image_of(EXIT_ARG);
    Created g(2, 0);
    ASSERT_EQ(g.result, 0);
    uint32_t attr = scratch(16), args = scratch(32);
    // A 0 for the attributes, arguments or output address means the default, so the row with a
    // null output address has to make the call itself.
    auto init = [&](uint32_t group, uint64_t number, uint32_t img, uint32_t a = 0, uint32_t r = 0,
                    uint32_t out = 0) {
        return sc(SYS_SPU_THREAD_INITIALIZE,
                  {out ? out : scratch(8), group, number, img, a ? a : attr, r ? r : args});
    };
    uint32_t long_name = scratch(16), bad_option = scratch(16);
    put32(long_name + 4, 129);
    put32(bad_option + 8, 4);
    // User images.
    auto user = [](std::initializer_list<SpuSegment> segs) {
        // Builds a user image in guest memory. Each segment takes 24 bytes: type at 0, local-store
        // address at 4, size at 8 and source at 16, which is a guest address for a copy and 0
        // otherwise. The descriptor then gets its type at 0, the array at 8 and the count at 12.
        uint32_t arr = scratch(24 * 40), d = scratch(16), k = 0;
        uint32_t src = scratch(0x200);
        for (const SpuSegment& s : segs) {
            uint32_t at = arr + 24 * k++;
            put32(at, s.type);
            put32(at + 4, s.ls_addr);
            put32(at + 8, s.size);
            put32(at + 16, s.type == SPU_SEG_COPY ? src + s.source : 0);
        }
        put32(d, SPU_IMAGE_USER);
        put32(d + 8, arr);
        put32(d + 12, k);
        return d;
    };
    struct Case {
        const char* name;
        int64_t result;
        std::function<int64_t()> call;
    };
    // The rows share one group of 2, so the refused ones must leave it unchanged for the last
    // five. There, numbers up to 255 are accepted whatever the group's size: 7 is taken as it
    // stands, and 8 goes to the first free index. These two threads complete the group, after
    // which a further one is refused.
    const Case cases[] = {
        {"SPU number 256", ERR(CELL_EINVAL), [&] { return init(g.id, 256, image); }},
        {"null out address", ERR(CELL_EFAULT),
         [&] {
             return sc(SYS_SPU_THREAD_INITIALIZE, {0, g.id, 0, image, attr, args});
         }},
        {"null image", ERR(CELL_EFAULT), [&] { return init(g.id, 0, 0); }},
        {"attributes past the top", ERR(CELL_EFAULT), [&] { return init(g.id, 0, image, 0xFFFFFFF8u); }},
        {"name length 129", ERR(CELL_EINVAL), [&] { return init(g.id, 0, image, long_name); }},
        {"option 4", ERR(CELL_EINVAL), [&] { return init(g.id, 0, image, bad_option); }},
        {"closed image", ERR(CELL_ESRCH),
         [&] {
             // Imported and closed inside the row, so the descriptor is still readable but its
             // image is gone.
             uint32_t d = import_kernel_image(test_elf(EXIT_ARG));
             sc(SYS_SPU_IMAGE_CLOSE, {d});
             return init(g.id, 0, d);
         }},
        {"no group", ERR(CELL_ESRCH), [&] { return init(0x7777, 0, image); }},
        {"segment size not a multiple of 16", ERR(CELL_EINVAL),
         [&] {
             return init(g.id, 0, user({{SPU_SEG_COPY, 0x100, 0x18, 0}}));
         }},
        {"overlapping copies", ERR(CELL_EINVAL),
         [&] {
             // The copies cover 0 to 0x100 and 0x80 to 0x180, which makes them overlap from 0x80
             // to 0x100.
             return init(g.id, 0, user({{SPU_SEG_COPY, 0, 0x100, 0}, {SPU_SEG_COPY, 0x80, 0x100, 0}}));
         }},
        {"fill only", ERR(CELL_EINVAL),
         [&] {
             return init(g.id, 0, user({{SPU_SEG_FILL, 0, 0x100, 0}}));
         }},
        {"two info segments", ERR(CELL_EINVAL),
         [&] {
             return init(
                 g.id, 0,
                 user({{SPU_SEG_COPY, 0, 0x10, 0}, {SPU_SEG_INFO, 0, 8, 0}, {SPU_SEG_INFO, 0, 8, 0}}));
         }},
        {"unknown segment type", ERR(CELL_EINVAL),
         [&] {
             return init(g.id, 0, user({{SPU_SEG_COPY, 0, 0x10, 0}, {3, 0x100, 0x10, 0}}));
         }},
        {"index 7 of a group of 2", 0, [&] { return init(g.id, 7, image); }},
        {"index 7 again", ERR(CELL_EBUSY), [&] { return init(g.id, 7, image); }},
        {"number 8 takes the first free index", 0, [&] { return init(g.id, 8, image); }},
        {"number 8 again", ERR(CELL_EBUSY), [&] { return init(g.id, 8, image); }},
        {"group ready: no more threads", ERR(CELL_EBUSY), [&] { return init(g.id, 1, image); }},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.call(), c.result) << c.name;
    Created building(2, 0);
    EXPECT_EQ(sc(SYS_SPU_GROUP_JOIN, {building.id, scratch(8), scratch(8)}), ERR(CELL_ESTAT));
    EXPECT_EQ(sc(SYS_SPU_GROUP_START, {building.id}), ERR(CELL_ESTAT));
}

TEST_F(SpuGroups, RunsEndWithTheirCauseAndStatus) {
    struct Case {
        const char* name;
        uint32_t program;
        uint32_t threads;
        uint64_t arg;
        uint32_t cause;
        int32_t status;
        uint32_t thread_status;
    };
    // The argument comes back in a different place each time: 7 as the thread's status, 5 as the
    // group's status with the thread's left at 0. A stop without a word loses its argument 3 and
    // reports 0. No function serves the entry 0x3F000, so that row goes to the interpreter.
    const Case cases[] = {
        {"thread exits", EXIT_ARG, 2, 7, SPU_CAUSE_ALL_EXITED, 0, 7},
        {"group exit", GROUP_EXIT_ARG, 1, 5, SPU_CAUSE_GROUP_EXIT, 5, 0},
        {"stop without a word is a fault", EXIT_NO_WORD, 1, 3, SPU_CAUSE_ALL_EXITED, 0, 0},
        {"interpreted (the interpreter halts)", 0x3F000, 2, 0, SPU_CAUSE_ALL_EXITED, 0, 0},
    };
    for (const Case& c : cases) {
        TestGroup g(c.threads, image_of(c.program), {c.arg});
        ASSERT_EQ(g.created, 0) << c.name;
        // Twice, since a joined group may be started again and must give the same answers.
        for (int run = 0; run < 2; run++) {
            ASSERT_EQ(g.start(), 0) << c.name;
            auto [cause, status] = g.join();
            EXPECT_EQ(cause, c.cause) << c.name;
            EXPECT_EQ(status, c.status) << c.name;
            uint32_t s = 0;
            EXPECT_EQ(g.exit_status(0, &s), 0);
            EXPECT_EQ(s, c.thread_status) << c.name;
        }
        EXPECT_EQ(g.destroy(), 0);
    }
}

TEST_F(SpuGroups, JoinHandshakeTerminateAndStaleGenerations) {
    TestGroup g(2, image_of(ECHO_MBOX));
    ASSERT_EQ(g.created, 0);
    EXPECT_EQ(sc(SYS_SPU_GROUP_TERMINATE, {g.id, 1}), ERR(CELL_ESTAT)) << "not running";
    ASSERT_EQ(g.start(), 0);
    EXPECT_EQ(g.start(), ERR(CELL_ESTAT)) << "running";
    EXPECT_EQ(g.destroy(), ERR(CELL_EBUSY));
    uint32_t s;
    EXPECT_EQ(g.exit_status(0, &s), ERR(CELL_ENOSYS)) << "still running";
    std::pair<int64_t, int32_t> joined{-1, -1};
    std::thread joiner([&] { joined = g.join(); });
    SpuThreadGroup* rec = spu_group_find(g.id);
    // Waits until the other thread is registered as the joiner. Otherwise the join below could
    // come first and block for good, because the mailbox words that let the SPUs finish are sent
    // after it.
    ASSERT_SOON([&] {
        std::lock_guard<std::mutex> hold(spu_group_lock);
        return rec->joiner_waiting != 0;
    }());
    EXPECT_EQ(g.join().first, ERR(CELL_EBUSY)) << "a second joiner";
    uint32_t generation;
    {
        std::lock_guard<std::mutex> hold(spu_group_lock);
        generation = rec->generation;
    }
    // Status 99 for thread 1 under the previous generation. Were it accepted, the group would
    // count that thread as finished before it had its word.
    spu_group_thread_done(g.id, generation - 1, 1, 99); // a runner of an older run: no effect
    EXPECT_EQ(sc(SYS_SPU_THREAD_WRITE_SPU_MB, {g.tids[0], 11}), 0);
    EXPECT_EQ(sc(SYS_SPU_THREAD_WRITE_SPU_MB, {g.tids[1], 12}), 0);
    // `joined` is written by the other thread, so it may be read from here on.
    joiner.join();
    EXPECT_EQ(joined, (std::pair<int64_t, int32_t>{SPU_CAUSE_ALL_EXITED, 0}));
    EXPECT_EQ(g.exit_status(1, &s), 0);
    EXPECT_EQ(s, 12u);
    // Terminate during a blocked read; the run ends once, and join finds it without waiting.
    ASSERT_EQ(g.start(), 0);
    // No mailbox word was sent in this run, so both threads would wait in their read without end.
    EXPECT_EQ(sc(SYS_SPU_GROUP_TERMINATE, {g.id, 7}), 0);
    EXPECT_EQ(g.join(), (std::pair<int64_t, int32_t>{SPU_CAUSE_TERMINATED, 7}));
    EXPECT_EQ(sc(SYS_SPU_THREAD_GET_EXIT_STATUS, {0x7FFF, scratch(8)}), ERR(CELL_ESRCH));
    EXPECT_EQ(g.destroy(), 0);
    EXPECT_EQ(g.destroy(), ERR(CELL_ESRCH));
    EXPECT_EQ(g.join().first, ERR(CELL_ESRCH));
}

TEST_F(SpuGroups, ARunnerThatOutlivesTerminateKeepsItsRecordUntilItEnds) {
    // Both flags may hold values from an earlier run, which would let the program or the wait
    // below pass too soon.
    release.store(0);
    spinning.store(0);
    TestGroup g(1, image_of(SPIN));
    ASSERT_EQ(g.created, 0);
    ASSERT_EQ(g.start(), 0);
    ASSERT_SOON(spinning.load());
    std::string log = stderr_of([&] { EXPECT_EQ(sc(SYS_SPU_GROUP_TERMINATE, {g.id, 3}), 0); });
    EXPECT_NE(log.find("did not stop within 5 s"), std::string::npos);
    EXPECT_EQ(g.join(), (std::pair<int64_t, int32_t>{SPU_CAUSE_TERMINATED, 3}));
    EXPECT_EQ(g.start(), ERR(CELL_ESTAT)) << "its runner still owns the context";
    uint32_t tid = g.tids[0];
    // Kept because the lookup by id fails after the destroy, while the record's state still has to
    // be followed.
    SpuThread* t = spu_thread_find(tid);
    ASSERT_NE(t, nullptr);
    log = stderr_of([&] { EXPECT_EQ(g.destroy(), 0); });
    EXPECT_NE(log.find("leaking its context"), std::string::npos);
    EXPECT_EQ(spu_thread_find(tid), nullptr);
    EXPECT_EQ(std::atomic_ref<int32_t>(t->state).load(), SPU_SLOT_ORPHANED) << "not handed to a new thread";
    // Lets the program leave its loop. Only when its runner has ended may the slot become free for
    // a new thread.
    release.store(1);
    ASSERT_SOON(std::atomic_ref<int32_t>(t->state).load() == SPU_SLOT_FREE);
}

std::atomic<uint32_t> g_list_target{0}, g_list_puts{0};
std::atomic<int> g_mid_list{0}, g_hold_until_released{0}, g_list_released{0};

// The 100th element of the first list waits there: until the stop request is raised, or until
// the case releases it.
void hold_the_100th_element(uint32_t ea, uint32_t) {
    // The address is tested first, so puts to other places are not counted. fetch_add gives the
    // old count, so 99 + 1 picks the 100th put.
    if (ea != g_list_target.load() || g_list_puts.fetch_add(1) + 1 != 100) return;
    g_mid_list.store(1);
    if (g_hold_until_released.load())
        test_wait_until([] { return g_list_released.load() != 0; });
    else
        test_wait_until([] { return spu_shared(long_lists_spu.load()->stop_request).load() != 0; });
}

TEST_F(SpuGroups, ATerminateOrDestroyDuringALongListEndsTheSpuBeforeTheListsNextElement) {
    for (bool destroy_ends_it : {false, true}) {
        SCOPED_TRACE(destroy_ends_it ? "destroy after a terminate that gave up" : "terminate");
        uint32_t target = scratch(0x4000);
        g_list_target.store(target);
        g_list_puts.store(0);
        g_mid_list.store(0);
        // In the first pass the hook lets go as soon as the stop request is raised, so the
        // terminate succeeds. In the second it holds on until released, so the terminate gives up
        // and logs that the SPU did not stop.
        g_hold_until_released.store(destroy_ends_it);
        g_list_released.store(0);
        // Cleared so that a pass cannot follow the context of the one before it; the hook reads
        // the stop request through this pointer.
        long_lists_spu.store(nullptr);
        void (*saved)(uint32_t, uint32_t) = mfc_put_notify_hook;
        mfc_put_notify_hook = hold_the_100th_element;
        TestGroup g(1, image_of(LONG_LISTS), {target});
        ASSERT_EQ(g.created, 0);
        ASSERT_EQ(g.start(), 0);
        ASSERT_SOON(g_mid_list.load());
        std::string log = stderr_of([&] { EXPECT_EQ(sc(SYS_SPU_GROUP_TERMINATE, {g.id, 9}), 0); });
        EXPECT_EQ(log.find("did not stop") != std::string::npos, destroy_ends_it) << log;
        EXPECT_EQ(g.join(), (std::pair<int64_t, int32_t>{SPU_CAUSE_TERMINATED, 9}));
        // Released before the destroy, which then sees the runner end and has no context to leak.
        g_list_released.store(1);
        log = stderr_of([&] { EXPECT_EQ(g.destroy(), 0); });
        EXPECT_EQ(log.find("leaking"), std::string::npos) << log;
        // The 100th put was under way when the stop came, so a count of 101 would mean that the
        // list went on.
        EXPECT_EQ(g_list_puts.load(), 100u) << "not one element after the request";
        mfc_put_notify_hook = saved;
    }
}

TEST_F(SpuGroups, ArgumentsReachRegistersAtTheNextStart) {
    TestGroup g(1, image_of(EXIT_ARG), {0x100000002ull});
    ASSERT_EQ(g.created, 0);
    uint32_t args = scratch(32);
    // Replaces the argument from the group's creation before the first start, so the program exits
    // with 0x33.
    put64(args, 0x33);
    EXPECT_EQ(sc(SYS_SPU_THREAD_SET_ARGUMENT, {g.tids[0], args}), 0);
    EXPECT_EQ(sc(SYS_SPU_THREAD_SET_ARGUMENT, {0x7FFF, args}), 0) << "no thread: nothing";
    ASSERT_EQ(g.start(), 0);
    g.join();
    uint32_t s;
    g.exit_status(0, &s);
    EXPECT_EQ(s, 0x33u);
    EXPECT_EQ(g.destroy(), 0);
    SpuContext c{};
    const uint64_t a[4] = {0x100000002ull, 0, 0, ~0ull};
    SpuContextSetup setup{0x2001, 0x1001, EXIT_ARG, 0, nullptr, 0, {a[0], a[1], a[2], a[3]}, 0};
    spu_context_init(&c, &setup);
    // An argument is split over two words of its register, the upper half first: 0x100000002
    // becomes 1 and 2. The arguments go to registers 3 to 6, which puts the fourth, with its bits
    // set, in gpr[6].
    EXPECT_EQ(c.gpr[3][0], 1u);
    EXPECT_EQ(c.gpr[3][1], 2u);
    EXPECT_EQ(c.gpr[6][0], 0xFFFFFFFFu);
    EXPECT_EQ(c.image_id, kImage) << "from the function registered at the entry";
    EXPECT_EQ(c.ls, c.ls_inline);
}

TEST_F(SpuGroups, LiftedWorkloadRunsOnACopyOfTheThreadStore) {
    register_all();
    // The workload's ELF: its fingerprint is registered under image id 0, so it is no lifted image.
    std::vector<uint8_t> elf = test_elf(0x3BF00, 32, 0, 0x61); // no function serves its entry
    uint32_t at = put_bytes(elf);
    // Taken from the copy in guest memory, over the size the ELF itself gives. The workload is
    // registered under this value, by which it must be found when the thread starts.
    uint64_t fp = spu_image_fingerprint(vm_base + at, spu_elf_guest_image_size(at));
    spu_workload_register_img(fp, echo_mbox, 0, "echo workload");
    uint32_t d = import_kernel_image(elf);
    TestGroup g(1, d);
    ASSERT_EQ(g.created, 0);
    uint32_t queue = test_queue();
    ASSERT_NE(queue, 0u);
    EXPECT_EQ(sc(SYS_SPU_GROUP_CONNECT_EVENT, {g.id, queue, 0}), 0);
    EXPECT_EQ(sc(SYS_SPU_THREAD_WRITE_SPU_MB, {g.tids[0], 0x4242}), 0)
        << "before the start: the pending word";
    ASSERT_EQ(g.start(), 0);
    EXPECT_EQ(g.join(), (std::pair<int64_t, int32_t>{SPU_CAUSE_ALL_EXITED, 0}));
    // The word it echoed stayed in its outbound mailbox and reached the group's queue.
    Lv2Event ev{};
    ASSERT_EQ(lv2_event_queue_pop(queue, 0, &ev), 0);
    // The thread id is in the upper half of the source and 2 in the lower.
    EXPECT_EQ(ev.source, uint64_t{g.tids[0]} << 32 | 2);
    EXPECT_EQ(ev.data1, 0x4242u);
    EXPECT_EQ(g.destroy(), 0);
    EXPECT_EQ(sc(SYS_SPU_IMAGE_CLOSE, {d}), 0);
    EXPECT_EQ(spurs_lifted_worker_run(nullptr, nullptr, 0, 0, nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(spurs_lifted_worker(0x7FFF, 0, 0, 0x1234), 0xFFFFFFFFu) << "no such fingerprint";
}

} // namespace

namespace {

// An interpreted thread (no function serves its entry) of a new group bound to a new queue.
bool interpreted_run(bool async, bool rerun) {
    TestGroup g(1, lv2prog::image_of(0x3F000));
    ISO_CHECK(g.created == 0);
    uint32_t q = lv2_event_queue_create_direct(0x5A1000FF, 8);
    ISO_CHECK(sc(SYS_SPU_THREAD_CONNECT_EVENT, {g.tids[0], q, 0, 1}) == 0);
    int64_t started = -1;
    // The start's log is what tells the modes apart: the line about a spawned host thread must be
    // there in asynchronous mode and absent otherwise.
    std::string log = stderr_of([&] { started = g.start(); });
    ISO_CHECK(started == 0);
    ISO_CHECK(g.join() == (std::pair<int64_t, int32_t>{SPU_CAUSE_ALL_EXITED, 0}));
    ISO_CHECK((log.find("-> spawned host thread") != std::string::npos) == async);
    int32_t reran = -1;
    // Asks for the interpreted thread tied to this queue to run again with a work value; 1 means
    // it did.
    log = stderr_of([&] { reran = spu_interp_frame_rerun(static_cast<int32_t>(q), 0x1234); });
    ISO_CHECK(reran == (rerun ? 1 : 0));
    ISO_CHECK((log.find(" work=0x00001234 -> re-run") != std::string::npos) == rerun);
    // The next queue id belongs to no thread, so nothing is run in any mode.
    ISO_CHECK(spu_interp_frame_rerun(static_cast<int32_t>(q) + 1, 0) == 0);
    return g.destroy() == 0;
}

TEST_F(SpuGroups, InterpretedThreadsRunAsynchronouslyOrAreRerunByTheirQueue) {
    // With RD_SPU_INTERP_ASYNC the thread gets a host thread of its own and the queue does not
    // re-run it. With RD_SPU_INTERP it is the other way round, and with neither variable set there
    // is no host thread and no re-run.
    RUN_ISOLATED(({{"RD_SPU_INTERP_ASYNC", "1"}}), [] { return interpreted_run(true, false); });
    RUN_ISOLATED(({{"RD_SPU_INTERP", "1"}}), [] { return interpreted_run(false, true); });
    RUN_ISOLATED(({}), [] { return interpreted_run(false, false); });
}

} // namespace
