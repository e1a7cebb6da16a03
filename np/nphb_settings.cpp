// The client's settings: whether it is configured, the online id and the P2P port.
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "libs/ipv4_text.h"
#include "np/nphb_state.h"
#include "src/core/process/env.h"

namespace {

constexpr uint32_t kIdMin = 3;
constexpr const char* kIdFallback = "PS3Player";
enum Trace { TRACE_UNKNOWN = -1, TRACE_OFF, TRACE_ON };

std::mutex g_id_lock;
// An empty first byte means no id has been chosen yet.
char g_id[NPHB_ONLINE_ID_BYTES + 1];
std::atomic<int> g_trace{TRACE_UNKNOWN};
std::atomic<bool> g_port_said{false};
std::atomic<int> g_online{-1};

// Letters, digits, '-' and '_' kept, at most 16; accepted from 3 kept with a letter first.
bool filter_id(const char* raw, char* out) {
    uint32_t n = 0;
    for (const char* p = raw; *p && n < NPHB_ONLINE_ID_BYTES; p++) {
        // The character tests are undefined for negative values, which a plain char can hold for
        // non-ASCII text.
        unsigned char c = static_cast<unsigned char>(*p);
        if (std::isalnum(c) || c == '-' || c == '_') out[n++] = static_cast<char>(c);
    }
    out[n] = 0;
    // "my name!" becomes "myname" and passes; "7up" fails on its first character and "a-" on its
    // length.
    return n >= kIdMin && std::isalpha(static_cast<unsigned char>(out[0]));
}

} // namespace

// Read once: every pump asks, and the environment does not change under a running game.
int nphb_online() {
    int v = g_online.load(std::memory_order_relaxed);
    if (v < 0) {
        // Both variables must be set. Threads that race here compute the same value, so relaxed
        // ordering is enough.
        v = env_get("PS3_NET_ONLINE") && env_get("NPHB_SERVER") ? 1 : 0;
        g_online.store(v, std::memory_order_relaxed);
    }
    return v;
}

int nphb_trace_on() {
    int t = g_trace.load();
    if (t == TRACE_UNKNOWN) {
        t = env_get("PS3_NP_TRACE") ? TRACE_ON : TRACE_OFF;
        g_trace.store(t);
    }
    return t == TRACE_ON;
}

// Tries PS3_NP_ONLINE_ID, then USERNAME, then the fallback, and keeps the first that passes the
// filter. The pointer leads into the shared buffer, so its text changes if the id is chosen again
// after a reset.
const char* nphb_online_id() {
    std::lock_guard<std::mutex> hold(g_id_lock);
    if (g_id[0]) return g_id;
    char kept[NPHB_ONLINE_ID_BYTES + 1];
    const char* chosen = nullptr;
    const char* wanted = env_get("PS3_NP_ONLINE_ID");
    if (wanted && filter_id(wanted, kept)) {
        chosen = kept;
    } else {
        // An empty variable is passed over without a message.
        if (wanted && *wanted)
            std::printf("[nphb] \"%s\" is not a valid online ID (3-16 letters, digits, - or _)\n", wanted);
        const char* user = env_get("USERNAME");
        chosen = user && filter_id(user, kept) ? kept : kIdFallback;
    }
    std::snprintf(g_id, sizeof g_id, "%s", chosen);
    return g_id;
}

// Reads the environment on each call, unlike the cached settings. Unlike the server port, 0 is
// accepted here.
uint16_t nphb_p2p_port() {
    const char* text = env_get("PS3_NET_P2P_PORT");
    if (!text) return NPHB_P2P_PORT_DEFAULT;
    uint32_t port = 0;
    if (!ipv4_parse_port(text, SIZE_MAX, &port)) {
        // The exchange lets one caller print, so repeated calls do not fill the log.
        if (!g_port_said.exchange(true))
            std::printf("[nphb] PS3_NET_P2P_PORT \"%s\" is not a port (0-65535): %u kept\n", text,
                        NPHB_P2P_PORT_DEFAULT);
        return NPHB_P2P_PORT_DEFAULT;
    }
    return static_cast<uint16_t>(port);
}

// Brings back the unread state, so the next question to each setting reads the environment again.
void nphb_settings_reset() {
    std::lock_guard<std::mutex> hold(g_id_lock);
    g_id[0] = 0;
    g_trace.store(TRACE_UNKNOWN);
    g_port_said.store(false);
    g_online.store(-1);
}
