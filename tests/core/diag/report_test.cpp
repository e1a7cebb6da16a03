/*
 * Exercises the watchdog's check times, its report text and the sampling of other host threads, up
 * to whole reports caught from standard error. The sampling tests that need live threads start
 * them, wait until all have announced themselves, sample or report, and only then release and join
 * them. Cases that depend on environment switches are table entries holding the switches, a body
 * and a regular expression for the output, and run_isolated_case runs them.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <semaphore>
#include <thread>

#include "diag_fixture.h"
#include "host/kick_wait.h"
#include "host/thread_sample.h"
#include "src/core/diag/report.h"
#include "src/core/hle/hle_dispatch.h"
#include "src/core/diag/watchdog.h"
#include "live_draw/frame_number.h"

namespace {

TEST(Watchdog, CheckTimesComeFromTheSwitchOnlyWhenTheyMakeSense) {
    // Both numbers must be present, above zero and rising. "5,3" falls, "0,5" starts at zero, "7"
    // has one number and nullptr stands for a switch that is not set, so all four give 8 and 15
    // seconds.
    const std::pair<const char*, WatchdogTimes> cases[] = {
        {"3,5", {3, 5}}, {"5,3", {8, 15}}, {"0,5", {8, 15}}, {"7", {8, 15}}, {nullptr, {8, 15}}, {"1,2", {1, 2}}};
    for (const auto& c : cases) {
        WatchdogTimes t = watchdog_times(c.first);
        EXPECT_EQ(t.first, c.second.first) << (c.first ? c.first : "unset");
        EXPECT_EQ(t.second, c.second.second) << (c.first ? c.first : "unset");
    }
}

TEST(Watchdog, CapturedTextIsCutAt16383Bytes) {
    report_capture_begin();
    // Twenty chunks make 20000 bytes, more than the capture holds. Sixteen whole chunks take
    // 16000, and 383 bytes of the seventeenth fit before the terminator.
    std::string chunk(1000, 'x');
    for (int i = 0; i < 20; i++) diag_report_printf("%s", chunk.c_str());
    const char* text = report_capture_end();
    EXPECT_EQ(std::strlen(text), REPORT_CAPTURE_BYTES - 1);
    // The capture has ended, so the same print function must write to standard error again and
    // carry nothing over from the captured text.
    std::string err = captured_stderr([] { diag_report_printf("after %d\n", 1); });
    EXPECT_EQ(err, "after 1\n");
}

// Threads blocked in each kind of wait, sampled again and again: each wait still ends as it would
// have without the samples.
TEST(ThreadSample, WaitsEndWithTheirOwnResultsWhileSampled) {
    std::atomic<int> started{0}, done{0};
    std::atomic<uint64_t> tids[7] = {};
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    std::atomic<uint32_t> word{0};
    // It starts empty, so the reader blocks until the release below.
    std::counting_semaphore<1> semaphore(0);
    bool sleep_ok = false, cv_ok = false, atomic_ok = false, read_ok = false, lock_ok = false, event_ok = false,
         timer_ok = false;
    static HostEvent* const event = host_event_create();  // events live until exit
    ASSERT_NE(event, nullptr);
    // Taken here before the locker starts, so that thread is certain to block. The unlock must
    // come from this thread too, because a std::mutex belongs to the thread that locked it.
    std::mutex held;
    held.lock();
    // The id is stored before the counter rises, so once started reads 7 every slot in tids holds
    // a real id and the sampling loop can use it.
    auto mark = [&](int i) {
        tids[i] = host_thread_id();
        started++;
    };
    std::thread sleeper([&] {
        mark(0);
        auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // A sleep cut short by a sample would show here as less than 300 ms.
        sleep_ok = std::chrono::steady_clock::now() - t0 >= std::chrono::milliseconds(300);
        done++;
    });
    std::thread waiter([&] {
        mark(1);
        std::unique_lock<std::mutex> lock(m);
        // The predicate makes the wait go on after a wake that came without go. It gives false
        // only if 60 seconds pass and go is still unset.
        cv_ok = cv.wait_for(lock, std::chrono::seconds(60), [&] { return go; });
        done++;
    });
    std::thread atomic_waiter([&] {
        mark(2);
        word.wait(0);
        // The wait returns only when the value is no longer 0, so reading 7 shows it was the store
        // below that ended it.
        atomic_ok = word.load() == 7;
        done++;
    });
    std::thread reader([&] {
        mark(3);
        read_ok = semaphore.try_acquire_for(std::chrono::seconds(60));
        done++;
    });
    std::thread locker([&] {
        mark(4);
        held.lock();
        lock_ok = true;
        held.unlock();
        done++;
    });
    std::thread event_waiter([&] {
        mark(5);
        event_ok = host_event_wait(event, 60000);
        done++;
    });
    std::thread timer_waiter([&] {
        mark(6);
        // Nothing in this test signals this wait, so it has to end through its own timer; any
        // other reason for waking counts as a failure.
        timer_ok = host_timer_wait(300000, nullptr, 60000) == HOST_WAKE_TIMER;
        done++;
    });
    ASSERT_SOON(started == 7);
    // A thread that does not answer in time is skipped (a thread sanitizer holds signals back from
    // some waits): what counts is that every wait still ends with its own result.
    int sampled = 0;
    // Ten rounds over seven threads make 70 tries. A try without an answer adds nothing to the
    // count, and one success among them is enough.
    for (int round = 0; round < 10; round++)
        for (auto& t : tids)
            sampled += host_thread_sample(t, [](const HostThreadRegs* r, void*) { EXPECT_NE(r->sp, 0u); }, nullptr);
    EXPECT_GT(sampled, 0);
    {
        // The flag changes under the mutex the waiter tests it with. Without the lock, the change
        // and its notification could fall between that test and the start of the wait, and the
        // wake would be lost.
        std::lock_guard<std::mutex> lock(m);
        go = true;
    }
    cv.notify_all();
    // The value has to change before the notification: a waiter woken while the word is still 0
    // would go back to waiting.
    word = 7;
    word.notify_all();
    semaphore.release();
    held.unlock();
    host_event_set(event);
    sleeper.join(), waiter.join(), atomic_waiter.join(), reader.join(), locker.join();
    event_waiter.join(), timer_waiter.join();
    // The flags are plain bools written by the other threads. Reading them is sound only after the
    // joins above, which order those writes before this line.
    EXPECT_TRUE(sleep_ok && cv_ok && atomic_ok && read_ok && lock_ok && event_ok && timer_ok)
        << sleep_ok << cv_ok << atomic_ok << read_ok << lock_ok << event_ok << timer_ok;
    // A thread cannot sample itself: the call is refused, not left waiting for its own answer.
    EXPECT_FALSE(host_thread_sample(host_thread_id(), [](const HostThreadRegs*, void*) {}, nullptr));
}

TEST(ThreadSample, AThreadThatEndedIsNotSampled) {
    std::atomic<uint64_t> tid{0};
    std::thread t([&] { tid = host_thread_id(); });
    t.join();
    bool ran = false;
    // The join has finished, so the id names a thread that is gone. The flag checks separately
    // that the callback did not run, beyond the false result.
    EXPECT_FALSE(host_thread_sample(tid, [](const HostThreadRegs*, void* a) { *static_cast<bool*>(a) = true; }, &ran));
    EXPECT_FALSE(ran);
}

// The report stops threads that may hold the heap's lock; it must never wait for it meanwhile.
TEST(ThreadSample, ReportsDoNotDeadlockOnThreadsThatHoldTheHeapLock) {
    std::atomic<bool> stop{false};
    std::atomic<int> running{0};
    std::vector<std::thread> churn;
    for (int i = 0; i < 3; i++)
        churn.emplace_back([&] {
            running++;
            while (!stop) {
                // Sizes run from 64 to 1087 bytes. Three threads doing nothing else make it likely
                // that a report stops one of them inside the allocator.
                void* p = std::malloc(64 + (std::rand() & 1023));
                std::free(p);
            }
        });
    ASSERT_SOON(running == 3);  // a thread still starting blocks every signal
    std::string err;
    for (int i = 0; i < 5; i++) err += captured_stderr([] { diag_thread_report("heap"); });
    stop = true;
    for (auto& t : churn) t.join();
    EXPECT_EQ(count_lines_with(err, "[WATCHDOG] heap; last HLE call = 0x00000000 ()\n"), 5);
    // On a loaded machine a thread may not answer in time and is passed over; the reports end.
    EXPECT_GE(count_lines_with(err, "[WATCHDOG]   tid "), 1);
}

// Frames presented by the live-draw renderer: both checks write the frames line, no report; with
// WATCHDOG_ALWAYS (even empty) both write the report.
TEST(Watchdog, ChecksLookAtTheFrameCounter) {
    const IsolatedCase cases[] = {
        {"frames presented",
         {{"WATCHDOG_AT", "1,2"}},
         [] {
             std::atomic<bool> stop{false};
             std::thread frames([&] {
                 // The counter rises about every 5 ms and the watchdog looks at the last half
                 // second, so both checks find new frames.
                 while (!stop) {
                     ld_frame_counter++;
                     std::this_thread::sleep_for(std::chrono::milliseconds(5));
                 }
             });
             // Called directly, not started as a thread: it returns after the second check, and
             // the frame thread must keep counting until then.
             watchdog_thread(nullptr);
             stop = true;
             frames.join();
             return true;
         },
         "^\\[WATCHDOG\\] 1s: [0-9]+ frames presented in the last 0.5 s, no sample \\(WATCHDOG_ALWAYS=1 samples anyway\\)\n"
         "\\[WATCHDOG\\] 2s: [0-9]+ frames presented in the last 0.5 s, no sample [^\n]*\n$"},
        {"always",
         {{"WATCHDOG_AT", "1,2"}, {"WATCHDOG_ALWAYS", ""}},
         [] {
             watchdog_thread(nullptr);
             return true;
         },
         "^\\[WATCHDOG\\] 1s sample; last HLE call = [^\n]*\n.*\\[WATCHDOG\\] 2s sample; "},
    };
    for (const IsolatedCase& c : cases) run_isolated_case(c);
}

TEST(Watchdog, ReportListsGuestThreadsInLibraryCallsAndEveryHostThread) {
    // The index is the guest thread id that the report prints, so slot 3 appears as guest-tid 3.
    // It is cleared after the first report because the second one must find no thread inside a
    // call.
    hle_current_call[3].store("cellFsOpen");
    std::string err = captured_stderr([] { diag_thread_report("console"); });
    hle_current_call[3].store(nullptr);
    EXPECT_NE(err.find("[WATCHDOG] console; last HLE call = 0x00000000 ()\n[WATCHDOG] guest threads inside an HLE:\n"
                       "[WATCHDOG]   guest-tid 3   in cellFsOpen\n[WATCHDOG] guest threads, by guest lr:\n"),
              std::string::npos)
        << err;
    err = captured_stderr([] { diag_thread_report("8s sample"); });
    EXPECT_NE(err.find("[WATCHDOG] no guest thread is inside an HLE\n"), std::string::npos);
}

} // namespace
