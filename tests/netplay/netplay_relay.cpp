// A seeded lossy UDP relay between two netplay peers on 127.0.0.1: the joiner talks to its front
// socket, the host sees its back socket. Every datagram may be dropped, delayed (with jitter),
// duplicated or held back past later ones, by a generator that the seed fixes; at chosen times it
// also sends crafted, cut, bit-flipped, replayed and spoofed datagrams of its own.
//   netplay_relay --to 127.0.0.1:PORT --seed N [--drop %] [--delay MS] [--jitter MS] [--dup %]
//                 [--reorder %] [--inject KIND@MS[,KIND@MS...]] [--starve MS] [--hello-version N]
//                 [--hide-rules-ack N]
// KIND: crafted, cut, flip, replay, stale (a datagram of an earlier session), spoof (from a third
// port). Times count from the first datagram. --starve: from MS on, each inputs message of the
// joiner's is replaced by its last one before MS, so the host hears a peer that does not advance.
// --hello-version: the host's hellos reach the joiner with that protocol version. --hide-rules-ack:
// the host's first N rules messages that acknowledge the joiner's rules reach it without the
// acknowledgement, so the host has confirmed a match's rules well before the joiner. Stops at SIGTERM
// or when its input closes, and then prints its counts.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "host/net.h"

namespace {

constexpr size_t kDatagramMax = 4096;
constexpr size_t kCutBytes = 3000;
constexpr int kPollMs = 5;
constexpr size_t kKeptForReplay = 64;
constexpr uint32_t kPercent = 100;
// The header bytes the relay reads or rewrites.
constexpr size_t kTypeAt = 4, kVersionAt = 5;
constexpr uint8_t kTypeHello = 1, kTypeInputs = 2, kTypeRules = 8;
// A rules message: the match, its flags and the match of the peer's rules acknowledged.
constexpr size_t kRulesAckAt = 24, kRulesBytes = 28;
constexpr uint32_t kByteMax = 0xFF;

std::atomic<bool> g_stop{false};

struct Settings {
    HostNetAddr to = {};
    uint32_t seed = 1;
    uint32_t drop = 0, dup = 0, reorder = 0;
    uint32_t delay_ms = 0, jitter_ms = 0;
    uint64_t starve_ms = UINT64_MAX;
    int32_t hello_version = -1;
    uint32_t hide_rules_acks = 0;
    struct Injection {
        std::string kind;
        uint64_t at_ms;
        bool done;
    };
    std::vector<Injection> injections;
};

struct Pending {
    uint64_t due_us;
    bool to_host;
    std::vector<uint8_t> bytes;
};

struct Counts {
    unsigned long long forwarded = 0, dropped = 0, duplicated = 0, reordered = 0, acks_hidden = 0;
};

uint64_t now_us() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

struct Rng {
    uint32_t x;
    uint32_t next() {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    }
    bool percent(uint32_t p) { return p > 0 && next() % kPercent < p; }
};

bool parse_addr(const char* text, HostNetAddr* out) {
    unsigned a, b, c, d, port;
    if (std::sscanf(text, "%u.%u.%u.%u:%u", &a, &b, &c, &d, &port) != 5 || a > 255 || b > 255 || c > 255 ||
        d > 255 || port > 0xFFFF)
        return false;
    *out = {a << 24 | b << 16 | c << 8 | d, static_cast<uint16_t>(port)};
    return true;
}

bool parse_injections(const char* text, Settings* s) {
    std::string all = text;
    size_t at = 0;
    while (at <= all.size()) {
        size_t comma = all.find(',', at);
        std::string item = all.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        size_t sep = item.find('@');
        if (sep == std::string::npos) return false;
        s->injections.push_back(
            {item.substr(0, sep), std::strtoull(item.c_str() + sep + 1, nullptr, 10), false});
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return true;
}

bool parse(int argc, char** argv, Settings* s) {
    bool have_to = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const char* k = argv[i];
        const char* v = argv[i + 1];
        uint32_t n = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
        if (!std::strcmp(k, "--to"))
            have_to = parse_addr(v, &s->to);
        else if (!std::strcmp(k, "--seed"))
            s->seed = n ? n : 1;
        else if (!std::strcmp(k, "--drop"))
            s->drop = n;
        else if (!std::strcmp(k, "--delay"))
            s->delay_ms = n;
        else if (!std::strcmp(k, "--jitter"))
            s->jitter_ms = n;
        else if (!std::strcmp(k, "--dup"))
            s->dup = n;
        else if (!std::strcmp(k, "--reorder"))
            s->reorder = n;
        else if (!std::strcmp(k, "--starve"))
            s->starve_ms = n;
        else if (!std::strcmp(k, "--hello-version")) {
            if (n > kByteMax) return false;
            s->hello_version = static_cast<int32_t>(n);
        } else if (!std::strcmp(k, "--hide-rules-ack")) {
            s->hide_rules_acks = n;
        } else if (!std::strcmp(k, "--inject")) {
            if (!parse_injections(v, s)) return false;
        } else
            return false;
    }
    return have_to;
}

bool open_bound(HostSocket* out, HostNetAddr* bound) {
    if (host_net_open(HOST_SOCKET_DATAGRAM, 0, out) < 0) return false;
    if (host_net_bind(*out, {0x7F000001, 0}) < 0) return false;
    return host_net_local_address(*out, bound) == 0;
}

void watch_input() {
    while (std::fgetc(stdin) != EOF) {
    }
    g_stop = true;
}

class Relay {
  public:
    Relay(const Settings& s) : s_(s), rng_{s.seed} {}

    bool start() {
        if (!host_net_start()) return false;
        HostNetAddr back_at = {}, spoof_at = {};
        if (!open_bound(&front_, &front_at_) || !open_bound(&back_, &back_at) ||
            !open_bound(&spoof_, &spoof_at))
            return false;
        std::printf("relay: 127.0.0.1:%u -> 127.0.0.1:%u\n", front_at_.port, s_.to.port);
        std::fflush(stdout);
        return true;
    }

    void run() {
        uint8_t buffer[kDatagramMax];
        while (!g_stop) {
            HostPollEntry e[2] = {{front_, HOST_POLL_READ, 0}, {back_, HOST_POLL_READ, 0}};
            host_net_poll(e, 2, kPollMs);
            for (int side = 0; side < 2; side++) {
                if (!(e[side].seen & HOST_POLL_READ)) continue;
                HostNetAddr from = {};
                int64_t n = host_net_receive(e[side].socket, buffer, sizeof buffer, 0, &from);
                if (n <= 0) continue;
                bool to_host = side == 0;
                if (to_host) joiner_ = from, joiner_known_ = true;
                if (first_us_ == 0) first_us_ = now_us();
                take(to_host, std::vector<uint8_t>(buffer, buffer + n));
            }
            inject();
            release();
        }
        std::printf(
            "relay: %llu forwarded, %llu dropped, %llu duplicated, %llu reordered, %llu rules acks hidden\n",
            c_.forwarded, c_.dropped, c_.duplicated, c_.reordered, c_.acks_hidden);
        std::fflush(stdout);
    }

  private:
    uint64_t delay_us() {
        uint64_t d = uint64_t{s_.delay_ms} * 1000;
        if (s_.jitter_ms) d += rng_.next() % (uint64_t{s_.jitter_ms} * 1000 + 1);
        return d;
    }

    // Past the starve time the joiner's inputs stop advancing: its last earlier message stands in.
    void starve(bool to_host, std::vector<uint8_t>* bytes) {
        if (!to_host || bytes->size() <= kTypeAt || (*bytes)[kTypeAt] != kTypeInputs) return;
        if ((now_us() - first_us_) / 1000 < s_.starve_ms)
            last_inputs_ = *bytes;
        else if (!last_inputs_.empty())
            *bytes = last_inputs_;
    }

    void hide_rules_ack(bool to_host, std::vector<uint8_t>* bytes) {
        if (to_host || s_.hide_rules_acks == 0 || bytes->size() != kRulesBytes ||
            (*bytes)[kTypeAt] != kTypeRules)
            return;
        uint8_t* ack = bytes->data() + kRulesAckAt;
        if ((ack[0] | ack[1] | ack[2] | ack[3]) == 0) return;
        std::memset(ack, 0, 4);
        s_.hide_rules_acks--;
        c_.acks_hidden++;
    }

    void take(bool to_host, std::vector<uint8_t> bytes) {
        if (to_host) {
            kept_.push_back(bytes);
            if (kept_.size() > kKeptForReplay) kept_.pop_front();
        }
        if (!to_host && s_.hello_version >= 0 && bytes.size() > kVersionAt && bytes[kTypeAt] == kTypeHello)
            bytes[kVersionAt] = static_cast<uint8_t>(s_.hello_version);
        starve(to_host, &bytes);
        hide_rules_ack(to_host, &bytes);
        if (rng_.percent(s_.drop)) {
            c_.dropped++;
            return;
        }
        uint64_t due = now_us() + delay_us();
        if (rng_.percent(s_.reorder)) {
            // Held back long enough for the next few to overtake it.
            due += 3 * (uint64_t{s_.delay_ms} + s_.jitter_ms + 10) * 1000;
            c_.reordered++;
        }
        if (rng_.percent(s_.dup)) {
            queue_.push_back({due + delay_us(), to_host, bytes});
            c_.duplicated++;
        }
        queue_.push_back({due, to_host, std::move(bytes)});
    }

    void send(bool to_host, const std::vector<uint8_t>& bytes, HostSocket via) {
        if (to_host)
            host_net_send(via == HOST_SOCKET_NONE ? back_ : via, bytes.data(), bytes.size(), &s_.to);
        else if (joiner_known_)
            host_net_send(front_, bytes.data(), bytes.size(), &joiner_);
    }

    void release() {
        uint64_t now = now_us();
        for (size_t i = 0; i < queue_.size();) {
            if (queue_[i].due_us > now) {
                i++;
                continue;
            }
            send(queue_[i].to_host, queue_[i].bytes, HOST_SOCKET_NONE);
            c_.forwarded++;
            queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }

    void inject() {
        if (first_us_ == 0 || kept_.empty()) return;
        uint64_t ms = (now_us() - first_us_) / 1000;
        for (Settings::Injection& j : s_.injections) {
            if (j.done || ms < j.at_ms) continue;
            j.done = true;
            std::vector<uint8_t> d = kept_.back();
            HostSocket via = HOST_SOCKET_NONE;
            if (j.kind == "crafted") {
                // An inputs message whose counts and frames reach for the far ends of the rings.
                d.resize(16);
                d[4] = 2;
                uint8_t body[13] = {0xFF, 0xFF, 0xFF, 0x7F, 0xF0, 0xFF, 0xFF, 0xFF, 0, 1, 1, 0x80, 0xFF};
                d.insert(d.end(), body, body + sizeof body);
                uint8_t hash[12] = {0xF0, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8};
                uint8_t mark[8] = {0x00, 0x00, 0x01, 0x00, 0xF0, 0xFF, 0xFF, 0xFF};
                d.insert(d.end(), hash, hash + sizeof hash);
                d.insert(d.end(), mark, mark + sizeof mark);
            } else if (j.kind == "cut") {
                d.resize(kCutBytes, 0x55);
            } else if (j.kind == "flip") {
                size_t bit = rng_.next() % (d.size() * 8);
                d[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            } else if (j.kind == "replay") {
                d = kept_.front();
            } else if (j.kind == "stale") {
                if (d.size() >= 12) d[8] ^= 0x5A; // another session's id
            } else if (j.kind == "spoof") {
                via = spoof_;
            } else {
                continue;
            }
            std::fprintf(stderr, "relay: injected %s (%u bytes) at %llu ms\n", j.kind.c_str(),
                         static_cast<unsigned>(d.size()), static_cast<unsigned long long>(ms));
            send(true, d, via);
        }
    }

    Settings s_;
    Rng rng_;
    HostSocket front_ = HOST_SOCKET_NONE, back_ = HOST_SOCKET_NONE, spoof_ = HOST_SOCKET_NONE;
    HostNetAddr front_at_ = {}, joiner_ = {};
    bool joiner_known_ = false;
    uint64_t first_us_ = 0;
    std::deque<std::vector<uint8_t>> kept_;
    std::vector<uint8_t> last_inputs_;
    std::vector<Pending> queue_;
    Counts c_;
};

} // namespace

int main(int argc, char** argv) {
    Settings s;
    if (!parse(argc, argv, &s)) {
        std::fprintf(stderr, "usage: netplay_relay --to 127.0.0.1:PORT --seed N [--drop %%] [--delay MS] "
                             "[--jitter MS] [--dup %%] "
                             "[--reorder %%] [--inject KIND@MS,...] [--starve MS] [--hello-version N]\n");
        return 2;
    }
    std::signal(SIGTERM, [](int) { g_stop = true; });
    std::signal(SIGINT, [](int) { g_stop = true; });
    Relay relay(s);
    if (!relay.start()) {
        std::fprintf(stderr, "relay: cannot open its sockets\n");
        return 1;
    }
    std::thread(watch_input).detach();
    relay.run();
    return 0;
}
