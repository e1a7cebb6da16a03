// The pad back end end to end, started as qvra starts it: every 16 ms, for the seconds given, ports
// 1..7 are read as the runtime's local reads do (consumer 1), and each port whose record changed
// is printed. Every other line is the back end's own. A second argument names a file whose
// appearance ends the run early (a script that has seen what it waited for).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "host/file.h"
#include "input/pad_backend.h"

namespace {

constexpr auto kPeriod = std::chrono::milliseconds(16);
constexpr uint32_t kLocalConsumer = 1;

bool same_but_sequence(const PadSample& a, const PadSample& b) {
    PadSample x = a, y = b;
    x.sequence = y.sequence = 0;
    return std::memcmp(&x, &y, sizeof x) == 0;
}

} // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    const char* stop_file = argc > 2 ? argv[2] : nullptr;
    // A guest thread starts the back end in qvra: so does a thread of its own here.
    std::thread([] { pad_backend_start(); }).join();
    PadSample last[PAD_PORTS];
    bool seen[PAD_PORTS] = {};
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    auto next = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end && !(stop_file && host_file_exists(stop_file))) {
        for (uint32_t port = 0; port < PAD_PORTS; port++) {
            PadSample s;
            pad_backend_sample(port, kLocalConsumer, &s, 0);
            if (seen[port] && same_but_sequence(s, last[port])) continue;
            seen[port] = true;
            last[port] = s;
            std::printf("pad_probe: port %u connected %u buttons 0x%04X taps 0x%04X L=(%u,%u) R=(%u,%u) l2 "
                        "%u r2 %u\n",
                        port + 1, s.connected, s.buttons, s.taps, s.lx, s.ly, s.rx, s.ry, s.l2, s.r2);
            std::fflush(stdout);
        }
        next += kPeriod;
        std::this_thread::sleep_until(next);
    }
    std::fflush(stdout);
    std::_Exit(0); // the back end's threads live for the process
}
