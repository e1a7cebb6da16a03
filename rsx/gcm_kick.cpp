/*
 * Runs the ticker's timed wait and the calls that cut it short, around one host event made at most
 * once. Waiters and gcm_kick_make create that event on demand, while gcm_kick only loads what is
 * there. With the switch off, waits run with no event.
 */
#include "rsx/gcm_kick.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "host/kick_wait.h"
#include "src/core/process/env.h"

namespace {

constexpr uint32_t kMaxWaitUs = 4000;
constexpr uint32_t kSlackMs = 20;  // the timer is due well before this

EnvSwitch g_kick_on{"GCM_FIFO_KICK", ENV_NOT_0};
std::atomic<HostEvent*> g_event{nullptr};
std::once_flag g_made;

void sleep_ms(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

} // namespace

HostEvent* cellGcm_fifo_kick_event() {
    std::call_once(g_made, [] { g_event.store(host_event_create()); });
    return g_event.load();
}

void gcm_kick() { host_event_set(g_event.load(std::memory_order_acquire)); }

void gcm_kick_make() { host_event_set(cellGcm_fifo_kick_event()); }

void cellGcm_fifo_kick_wait_us(uint32_t us) {
    if (us > kMaxWaitUs) us = kMaxWaitUs;
    HostEvent* event = g_kick_on.on() ? cellGcm_fifo_kick_event() : nullptr;
    if (us == 0) {
        if (event) host_event_wait(event, 0);
        return;
    }
    // The last argument is a backstop: 2500 us gives 2 + 20 = 22 ms. A failed timer falls to the
    // coarser wait below, where the same 2500 us becomes 2 ms.
    if (host_timer_wait(us, event, us / 1000 + kSlackMs) != HOST_WAKE_FAILED) return;
    if (event)
        host_event_wait(event, us / 1000);
    else
        sleep_ms(us / 1000);
}

void cellGcm_fifo_kick_wait(uint32_t ms) {
    HostEvent* event = g_kick_on.on() ? cellGcm_fifo_kick_event() : nullptr;
    if (event)
        host_event_wait(event, ms);
    else
        sleep_ms(ms);
}
