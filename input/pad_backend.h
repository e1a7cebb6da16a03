#pragma once
// The pad back end's interface: seven ports (0..6) that everything else reads pads through. The
// first call of any entry but pad_peek_recent and pad_latency_note starts the back end once
// (settings, devices, the watcher and the sampler thread); concurrent first callers wait for it.
#include <cstdint>

#include "input/pad_types.h"

// Starts the back end if it has not started and marks it started; the previous mark (0 the first time).
int pad_backend_start();
uint32_t pad_min_interval_us();
int pad_log_level();
// 1 when the port reports connected: port 0, ports below min_ports, the keyboard players' ports, port
// 1 with a second scripted file, or a live device assigned to it.
int pad_connected(int port);
// The consumer's read of a port with the tap latch: held buttons plus every press latched since this
// consumer's last read. 1 when the devices were read during the call.
int pad_backend_sample(uint32_t port, uint32_t consumer, PadSample* out, uint32_t min_interval_us);
// The same without the latch: the port's latest sample.
int pad_sample_nolatch(uint32_t port, PadSample* out, uint32_t min_interval_us);
// Never blocks, never reads devices, never starts the back end: 1 with a sample younger than 100 ms,
// 0 without, -1 while another thread holds the port.
int pad_peek_recent(uint32_t port, PadSample* out);
// Vibration of the port's pads that have motors: small is on or off, large 0..255.
void pad_rumble(uint32_t port, uint8_t small, uint8_t large);
void pad_rumble_stop_all();
// After a game read: latency statistics when the latency log is on.
void pad_latency_note(uint32_t port, uint32_t unused, int fresh);
