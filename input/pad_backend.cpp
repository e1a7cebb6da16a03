#include "input/pad_backend.h"

#include <mutex>
#include <shared_mutex>

#include "host/coarse_clock.h"
#include "host/tick_clock.h"
#include "input/pad_device.h"
#include "input/pad_settings.h"
#include "input/pad_state.h"

constinit PadBackendPort pad_ports[PAD_PORTS]{};
std::atomic<int> pad_started{0};
int64_t pad_qpc_frequency = 1;
int64_t pad_ticks_per_us = 0;
int64_t pad_tap_max_age_ticks = 0;
int64_t pad_coarse_lag_ms = 0;

namespace {

constexpr int64_t kPeekFreshMs = 100; // a peek sees samples younger than this
constexpr uint16_t kMotorFull = 65535;
constexpr uint16_t kMotorStep = 257; // a byte to a 16-bit speed

std::once_flag g_init;

int mark_started() {
    // Once started the back end is whole: the mark is set after the start-up returned.
    if (pad_started.load(std::memory_order_acquire)) return 1;
    pad_backend_init_once();
    return pad_started.exchange(1);
}

// True when the coarse clock alone shows that less than interval_us has passed since the port's
// last sampling (the span it shows plus the most it trails stays within the interval), so the
// reading is not due and the precise counter, which costs as much as the lock, need not be read.
// Port lock held.
bool surely_not_due(const PadBackendPort* p, uint32_t interval_us) {
    constexpr int64_t kUsPerMs = 1000;
    return p->has_sample &&
           (host_coarse_ms() - p->sample_end_ms + pad_coarse_lag_ms) * kUsPerMs <= interval_us;
}

// Samples when due; 1 when it did. Port lock held.
int sample_if_due(int port, PadBackendPort* p, uint32_t interval_us, int64_t now) {
    if (interval_us && p->has_sample && now - p->sample_end < pad_us_to_ticks(interval_us)) return 0;
    pad_sample_port(port, p, now);
    return 1;
}

// A read of a port that does not exist: the empty record. Every other read overwrites the whole
// record, so only this path clears it (the read stays a lock, the clock and a copy).
int reject(PadSample* out) {
    *out = pad_empty_sample();
    return 0;
}

} // namespace

int64_t pad_now() {
    return host_ticks_now();
}

void pad_backend_init_once() {
    std::call_once(g_init, pad_backend_init);
}

int pad_backend_start() {
    return mark_started();
}

uint32_t pad_min_interval_us() {
    mark_started();
    return static_cast<uint32_t>(pad_settings.min_interval_us);
}

int pad_log_level() {
    mark_started();
    return pad_settings.log;
}

int pad_connected(int port) {
    mark_started();
    const PadSettings& s = pad_settings;
    if (port < 0 || port >= PAD_PORTS) return 0;
    if (port == 0 || port < s.min_ports || port == s.keyboard_port || port == s.keyboard2_port) return 1;
    if (port == 1 && s.pad_file[1][0]) return 1;
    std::shared_lock lock(pad_devices.lock);
    for (const PadDevice& d : pad_devices.slot)
        if (d.kind != PAD_KIND_FREE && d.port == port && !d.lost.load(std::memory_order_relaxed)) return 1;
    return 0;
}

int pad_sample_nolatch(uint32_t port, PadSample* out, uint32_t min_interval_us) {
    mark_started();
    if (port >= PAD_PORTS) return reject(out);
    PadBackendPort* p = &pad_ports[port];
    std::lock_guard lock(p->lock);
    int sampled = surely_not_due(p, min_interval_us)
                      ? 0
                      : sample_if_due(static_cast<int>(port), p, min_interval_us, pad_now());
    *out = p->sample;
    return sampled;
}

int pad_backend_sample(uint32_t port, uint32_t consumer, PadSample* out, uint32_t min_interval_us) {
    mark_started();
    if (!pad_settings.tap_latch.load(std::memory_order_relaxed) || consumer >= PAD_CONSUMERS)
        return pad_sample_nolatch(port, out, min_interval_us);
    if (port >= PAD_PORTS) return reject(out);
    PadBackendPort* p = &pad_ports[port];
    std::lock_guard lock(p->lock);
    // Not due and nothing sampled since this consumer's last read: its record as handed out then,
    // as the delivery below would give it, without the counter that only a delivery needs.
    if (pad_cached_current(p, consumer) && surely_not_due(p, min_interval_us)) {
        *out = p->cached[consumer];
        return 0;
    }
    int64_t now = pad_now();
    int sampled = sample_if_due(static_cast<int>(port), p, min_interval_us, now);
    pad_deliver(p, consumer, now, pad_tap_max_age_ticks, pad_settings.port[port].socd, out);
    return sampled;
}

int pad_peek_recent(uint32_t port, PadSample* out) {
    *out = PadSample{};
    if (port >= PAD_PORTS || !pad_started.load(std::memory_order_acquire)) return 0;
    PadBackendPort* p = &pad_ports[port];
    if (!p->lock.try_lock_shared()) return -1;
    int result = 0;
    // The render path cannot pay for the precise counter: the coarse clock decides 100 ms well enough.
    if (p->has_sample && host_coarse_ms() - p->sample_end_ms < kPeekFreshMs) {
        *out = p->sample;
        result = 1;
    }
    p->lock.unlock_shared();
    return result;
}

void pad_rumble(uint32_t port, uint8_t small, uint8_t large) {
    mark_started();
    if (port >= PAD_PORTS) return;
    std::shared_lock lock(pad_devices.lock);
    for (PadDevice& d : pad_devices.slot) {
        if (d.kind == PAD_KIND_FREE || d.port != static_cast<int32_t>(port) || d.lost.load() ||
            !d.ops->rumble)
            continue;
        uint16_t sent = static_cast<uint16_t>((small ? 1 : 0) << 8 | large);
        if (d.rumble_sent.exchange(sent) == sent) continue;
        d.ops->rumble(&d, static_cast<uint16_t>(large * kMotorStep), small ? kMotorFull : 0);
    }
}

void pad_rumble_stop_all() {
    for (uint32_t port = 0; port < PAD_PORTS; port++)
        pad_rumble(port, 0, 0);
}
