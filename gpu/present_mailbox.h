#pragma once
// The hand-over of frames from the renderer's thread to a presenter thread.
// Three slots: one the presenter reads, one waiting for it, one the renderer writes. The renderer
// never waits: a frame it publishes while another still waits takes that one's place (the newest
// frame wins, as in mailbox mode), and the overtaken slot is free again.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

struct GpuPresentMailbox {
    static constexpr int SLOTS = 3;
    enum Use { FREE, WAITING, READ };

    std::mutex lock;
    std::condition_variable wake;
    Use use[SLOTS] = {FREE, FREE, FREE};
    int waiting = -1;
    bool stop = false, lost = false;

    // Renderer: a slot neither waiting nor read; -1 once the presenter lost its device.
    int free_slot() {
        std::lock_guard<std::mutex> held(lock);
        if (lost) return -1;
        for (int i = 0; i < SLOTS; i++)
            if (use[i] == FREE) return i;
        return -1; // not reached: at most one slot waits and one is read
    }
    // Renderer: the slot's frame is the newest.
    void publish(int slot) {
        {
            std::lock_guard<std::mutex> held(lock);
            if (waiting >= 0) use[waiting] = FREE;
            use[slot] = WAITING;
            waiting = slot;
        }
        wake.notify_all();
    }
    // Presenter: blocks for the newest waiting slot, now read; -1 when told to stop.
    int take() {
        std::unique_lock<std::mutex> held(lock);
        wake.wait(held, [this] { return stop || waiting >= 0; });
        if (stop) return -1;
        int slot = waiting;
        waiting = -1;
        use[slot] = READ;
        held.unlock();
        wake.notify_all(); // a renderer in wait_taken
        return slot;
    }
    // Renderer: waits at most `ms` until no frame waits for the presenter; false on a timeout.
    bool wait_taken(uint32_t ms) {
        std::unique_lock<std::mutex> held(lock);
        return wake.wait_for(held, std::chrono::milliseconds(ms), [this] { return stop || lost || waiting < 0; });
    }
    // Presenter: done reading the slot.
    void release(int slot) {
        std::lock_guard<std::mutex> held(lock);
        use[slot] = FREE;
    }
    void mark_lost() {
        std::lock_guard<std::mutex> held(lock);
        lost = true;
    }
    bool is_lost() {
        std::lock_guard<std::mutex> held(lock);
        return lost;
    }
    void close() {
        {
            std::lock_guard<std::mutex> held(lock);
            stop = true;
        }
        wake.notify_all();
    }
};
