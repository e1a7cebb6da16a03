#pragma once
// cellPad in tests: a PadLib over a back end whose samples the case sets, an injector over a table
// of variables and a clock the case moves, and a swallow query the case turns on.
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "kernel/kernel_test_support.h"
#include "libs/cellPad.h"

struct FakeBackend {
    PadSample sample[CELLPAD_PORTS];
    bool connected[CELLPAD_PORTS];
    int starts = 0;
    std::vector<std::vector<uint32_t>> rumbles; // port, small, large; {} for a stop of all
    std::vector<int> fresh_notes;
    std::atomic<uint32_t> intervals_asked{0};
    int log_level = 0;
};
inline FakeBackend* g_fake_backend;
inline std::map<std::string, std::string>* g_fake_env;
inline uint64_t g_fake_now_ns;
inline bool g_fake_swallow;

inline PadBackendCalls fake_backend_calls() {
    return {
        [] { return g_fake_backend->starts++; },
        [](int port) { return port >= 0 && port < PAD_PORTS && g_fake_backend->connected[port] ? 1 : 0; },
        [](uint32_t port, uint32_t, PadSample* out, uint32_t interval) {
            g_fake_backend->intervals_asked = interval;
            *out = port < CELLPAD_PORTS ? g_fake_backend->sample[port] : pad_empty_sample();
            return 1;
        },
        [] { return 1000u; },
        [] { return g_fake_backend->log_level; },
        [](uint32_t port, uint8_t small, uint8_t large) {
            g_fake_backend->rumbles.push_back({port, small, large});
        },
        [] { g_fake_backend->rumbles.push_back({}); },
        [](uint32_t, uint32_t, int fresh) { g_fake_backend->fresh_notes.push_back(fresh); },
    };
}

inline PadInjectSource fake_inject_source() {
    return {[](const char* name) -> const char* {
                auto it = g_fake_env->find(name);
                return it == g_fake_env->end() ? nullptr : it->second.c_str();
            },
            [] { return g_fake_now_ns; }};
}

constexpr uint64_t kNsPerMs = 1000000;

// One library, its back end, its variables and its clock, for the case's life.
struct PadFixture : testing::Test {
    FakeBackend backend{};
    std::map<std::string, std::string> env;
    PadInjector* injector = nullptr;
    PadLib* lib = nullptr;
    uint32_t seq[CELLPAD_PORTS] = {};

    void SetUp() override {
        test_guest_memory();
        g_fake_backend = &backend;
        g_fake_env = &env;
        g_fake_now_ns = 1000 * kNsPerMs;
        g_fake_swallow = false;
        for (PadSample& s : backend.sample)
            s = pad_empty_sample();
        backend.connected[0] = true;
        backend.sample[0].connected = 1;
    }
    // Made on first use, so that a case sets its variables first.
    PadLib& pad() {
        if (!lib) {
            injector = new PadInjector(fake_inject_source());
            lib = new PadLib({fake_backend_calls(), injector,
                              [](uint32_t, uint16_t) -> int32_t { return g_fake_swallow; }});
        }
        return *lib;
    }
    // The library and its injector gone, with the read log they keep open.
    void release() {
        delete lib;
        delete injector;
        lib = nullptr;
        injector = nullptr;
    }
    void TearDown() override { release(); }
    // A new sample on `port` holding `buttons`.
    void press(uint32_t port, PadButtons buttons) {
        backend.sample[port].buttons = buttons;
        backend.sample[port].sequence = ++seq[port];
    }
    void advance_ms(uint64_t ms) { g_fake_now_ns += ms * kNsPerMs; }
    // cellPadGetData into fresh guest memory; the record in host order.
    PadData read(uint32_t port, uint32_t* result = nullptr) {
        uint32_t at = test_scratch(PAD_DATA_BYTES);
        uint32_t r = pad().get_data(port, at);
        if (result) *result = r;
        PadData d;
        d.len = static_cast<int32_t>(be32_at(at));
        for (uint32_t i = 0; i < PAD_BUTTON_WORDS; i++)
            d.button[i] = vm_read16(at + 4 + 2 * i);
        return d;
    }
};
