// The back end's threads at once: the sampler, the watcher, a report-file pad's reader and three
// consumers with a peeking renderer, while a script presses buttons and appends reports.
#include <fstream>
#include <thread>

#include "input/pad_assign.h"
#include "input/pad_hid.h"
#include "input/pad_host.h"
#include "pad_test_support.h"
#include "test_support.h"

namespace {

// Written by the test's own thread and read by whichever thread samples the device. Relaxed loads
// are enough because no other data depends on the value.
std::atomic<uint32_t> g_buttons{0};
std::atomic<int> g_hid_passes{0};

// Bit n of down[0] is button code n. The device pointer is not touched, so the device needs no
// handle.
bool atomic_read(PadDevice*, PadDeviceInput* out) {
    out->down[0] = g_buttons.load(std::memory_order_relaxed);
    return true;
}
void no_rumble(PadDevice*, uint16_t, uint16_t) {}
void no_close(PadDevice*) {}
const PadDeviceOps kAtomicOps = {atomic_read, no_rumble, no_close};

// Counts after the enumeration returns, so a counted pass is a finished one.
void fake_enum_hid() {
    pad_enum_hid_fake();
    g_hid_passes.fetch_add(1);
}

// One report as a line of hex, twelve bytes long, with the buttons in byte 8. The low digit 8
// leaves the hat centred; 0x28 presses CROSS and 0x48 CIRCLE.
std::string usb_report(uint8_t buttons) {
    char line[160];
    std::snprintf(line, sizeof line, "01808080807f0000%02x000000\n", buttons);
    return line;
}

TEST(PadThreads, SamplerWatcherReadersAndConsumersAtOnce) {
    pad_test_reset();
    std::string path = test_temp_file("qvra_pad_threads_test.txt");
    std::ofstream(path, std::ios::binary) << usb_report(0x28);
    PadHostOps saved = pad_host_ops;
    // Only the HID enumeration is filled in, so the watcher looks for no real devices. The saved
    // table goes back once the threads have stopped.
    pad_host_ops = PadHostOps{"test", nullptr, nullptr, nullptr, fake_enum_hid, nullptr};
    pad_hid_fake_parse(("dualsense,usb," + path).c_str(), &pad_settings.hid_fake_kind,
                       &pad_settings.hid_fake_bt, pad_settings.hid_fake_file);
    int passes = g_hid_passes.load();
    {
        // The device is put on port 0 by hand before any thread starts, which leaves port 1 for
        // the report-file pad.
        std::unique_lock lock(pad_devices.lock);
        PadDevice* d = pad_device_add(PAD_KIND_XINPUT, &kAtomicOps);
        d->port = 0;
        d->bindings.binding[d->bindings.count++] = {12, PAD_CROSS};
        d->bindings.binding[d->bindings.count++] = {13, PAD_CIRCLE};
    }
    pad_threads_stop.store(false);
    ASSERT_TRUE(pad_sampler_start());
    ASSERT_TRUE(pad_watcher_start());
    std::atomic<bool> done{false};
    std::atomic<uint64_t> reads[4] = {};
    std::atomic<uint32_t> seen_cross{0};
    std::vector<std::thread> threads;
    // The consumer number is captured by value because the loop changes it; the rest is shared by
    // reference and outlives the threads, which are joined below.
    for (uint32_t c = 0; c < PAD_CONSUMERS; c++)
        threads.emplace_back([&, c] {
            while (!done.load()) {
                for (uint32_t port = 0; port < 2; port++) {
                    PadSample s;
                    pad_backend_sample(port, c, &s, c == 1 ? 0 : 1000);
                    if (port == 0 && (s.buttons & PAD_CROSS)) seen_cross.fetch_or(1u << c);
                }
                reads[c].fetch_add(1);
            }
        });
    threads.emplace_back([&] {
        while (!done.load()) {
            PadSample s;
            pad_peek_recent(0, &s);
            reads[3].fetch_add(1);
        }
    });
    // Presses of one sampling period and reports appended while everything runs.
    for (int i = 0; i < 50; i++) {
        // Even rounds press CIRCLE and odd ones CROSS, on both pads. Each round then waits for
        // consumer 0 to get further: round 49 needs more than 147 of its loops.
        g_buttons.store(i % 2 ? 1u << 12 : 1u << 13);
        std::ofstream(path, std::ios::binary | std::ios::app) << usb_report(i % 2 ? 0x28 : 0x48);
        ASSERT_SOON(reads[0].load() > static_cast<uint64_t>(i) * 3);
    }
    ASSERT_SOON(g_hid_passes.load() >= passes + 2);
    // The last round, 49, leaves CROSS held, so a consumer that missed the short presses still
    // gets to see it. 7 is one bit for each of the three consumers.
    ASSERT_SOON(seen_cross.load() == 7u);
    done.store(true);
    for (std::thread& t : threads)
        t.join();
    pad_threads_stop.store(true);
    // The back end's threads must be gone before the devices are dropped and the host table is put
    // back.
    ASSERT_SOON(pad_threads_running.load() == 0);
    pad_threads_stop.store(false);
    {
        std::unique_lock lock(pad_devices.lock);
        bool hid_port = false;
        for (PadDevice& d : pad_devices.slot) {
            // The port is checked before pad_device_lost below handles the slots marked here.
            hid_port = hid_port || (d.kind == PAD_KIND_HID && d.port == 1);
            d.lost.store(d.kind != PAD_KIND_FREE);
        }
        EXPECT_TRUE(hid_port) << "the watcher gave the report-file pad a port";
        pad_device_lost(false);
    }
    pad_host_ops = saved;
    std::filesystem::remove(path);
    for (auto& r : reads)
        EXPECT_GT(r.load(), 0u);
}

} // namespace
