/*
 * Emulates an inbound firewall for one socket during a test. The start of a session picks the mode
 * and empties the sets, noting a sent packet records its destination, and the pass check compares
 * a datagram's source with that record or with loopback. One mutex guards the shared state, so
 * these calls may come from different threads.
 */
#include "netplay/firewall.h"

#include <cctype>
#include <mutex>
#include <set>
#include <string>

#include "netplay/wire.h"

namespace {

// Limits the log lines, not the drops: once eight sources are logged, further ones are still
// dropped and counted.
constexpr size_t kLoggedSourcesMax = 8;
constexpr uint32_t kLoopback = 0x7F000001;

struct FirewallSim {
    std::mutex mutex;
    HostSocket sock = HOST_SOCKET_NONE;
    NetFirewallMode mode = NET_FIREWALL_OFF;
    std::set<uint64_t> sent_to, logged;
    uint64_t dropped = 0;
};

FirewallSim& sim() {
    static FirewallSim f;
    return f;
}

bool is_word(const char* v, const char* word) {
    std::string a = v;
    for (char& c : a)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return a == word;
}

} // namespace

void net_firewall_sim_init(HostSocket sock, const char* setting) {
    FirewallSim& f = sim();
    std::lock_guard<std::mutex> lock(f.mutex);
    f.sock = sock;
    f.sent_to.clear();
    f.logged.clear();
    f.mode = NET_FIREWALL_OFF;
    f.dropped = 0;
    // The old state is already cleared here, so an unset or "off" setting also ends an earlier
    // session's emulation.
    if (!setting || !*setting || is_word(setting, "off") || is_word(setting, "0")) return;
    if (is_word(setting, "stateful")) {
        f.mode = NET_FIREWALL_STATEFUL;
        net_log("TEST: inbound firewall emulated (%s): %s", setting,
                "only replies to this socket's own packets get in (Windows Firewall blocking qvra.exe)");
    } else if (is_word(setting, "block")) {
        f.mode = NET_FIREWALL_BLOCK;
        net_log("TEST: inbound firewall emulated (%s): %s", setting, "nothing but 127.0.0.1 gets in");
    } else {
        net_log("QV_NET_TEST_INBOUND=%s: expected stateful or block -- ignored", setting);
    }
}

void net_firewall_note_sent(HostSocket sock, const HostNetAddr& to) {
    FirewallSim& f = sim();
    std::lock_guard<std::mutex> lock(f.mutex);
    if (f.mode == NET_FIREWALL_STATEFUL && sock == f.sock) f.sent_to.insert(net_endpoint_key(to));
}

bool net_firewall_pass(HostSocket sock, const HostNetAddr& from) {
    FirewallSim& f = sim();
    std::lock_guard<std::mutex> lock(f.mutex);
    if (f.mode == NET_FIREWALL_OFF || sock != f.sock) return true;
    bool stateful = f.mode == NET_FIREWALL_STATEFUL;
    // Stateful compares address and port together, so having sent to port 5000 of a host does not
    // admit its port 5001. Block ignores the port.
    bool pass = stateful ? f.sent_to.count(net_endpoint_key(from)) != 0 : from.ip == kLoopback;
    if (pass) return true;
    f.dropped++;
    // The insert succeeds only for a source not yet logged, which gives one line per source.
    if (f.logged.size() < kLoggedSourcesMax && f.logged.insert(net_endpoint_key(from)).second)
        net_log("TEST: inbound firewall dropped a packet from %s (%s)", net_addr_text(from).c_str(),
                stateful ? "this socket never sent there" : "not 127.0.0.1");
    return false;
}

uint64_t net_firewall_dropped() {
    FirewallSim& f = sim();
    std::lock_guard<std::mutex> lock(f.mutex);
    return f.dropped;
}
