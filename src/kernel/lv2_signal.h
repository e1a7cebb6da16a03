#pragma once
// A manual-reset signal: set once, waited for by any number of threads. (The standard library's
// atomic wait can miss a notify on the Windows target's thread library; a condition variable
// cannot.)
#include <condition_variable>
#include <mutex>

struct Lv2Signal {
    std::mutex m;
    std::condition_variable cv;
    bool is_set = false;
    int waiting = 0; // threads in wait()

    void set() {
        std::lock_guard<std::mutex> hold(m);
        is_set = true;
        cv.notify_all();
    }
    void reset() {
        std::lock_guard<std::mutex> hold(m);
        is_set = false;
    }
    void wait() {
        std::unique_lock<std::mutex> hold(m);
        waiting++;
        cv.wait(hold, [this] { return is_set; });
        waiting--;
    }
    // Threads held in wait() now: whoever must know that one waits here before it goes on.
    int waiters() {
        std::lock_guard<std::mutex> hold(m);
        return waiting;
    }
};
